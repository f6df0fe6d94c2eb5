# qx_fix_juce_lv2_client()
#
# Builds the LV2 plug-in from a copy of JUCE's LV2 client source with one small change,
# instead of the file in the JUCE tree (which stays untouched; it may be a user's own).
#
# The change: JUCE's wrapper refuses to start unless the host's bufs:maxBlockLength option
# is a number of exactly the size its atom type promises. Audacity 3.2 types the block
# lengths atom:Int but hands over 8-byte values (a size_t), so the plug-in never started
# there and Audacity listed it as incompatible. The patched wrapper also takes an 8-byte
# atom:Int. Everything else, including hosts that pass a proper 32-bit value, is as before.
#
# When the JUCE tree's source does not hold the expected lines (another JUCE version, or
# one that fixed it), the original file is used and a message says so.

function(qx_fix_juce_lv2_client)
    if(NOT TARGET juce_audio_plugin_client_LV2)
        return()
    endif()

    get_target_property(sources juce_audio_plugin_client_LV2 INTERFACE_SOURCES)
    list(FILTER sources INCLUDE REGEX "juce_audio_plugin_client_LV2\\.cpp$")
    list(LENGTH sources count)
    if(NOT count EQUAL 1)
        message(STATUS "QX Limiter: JUCE's LV2 client source not found; LV2 built as JUCE has it")
        return()
    endif()
    list(GET sources 0 original)

    set(old [=[            const auto blockSize = parser.parseNumericOption<int64_t> (findMatchingOption (options, blockLengthUrid));
]=])
    set(new [=[            const auto* blockLengthOption = findMatchingOption (options, blockLengthUrid);
            auto blockSize = parser.parseNumericOption<int64_t> (blockLengthOption);

            // Audacity 3.2 types the block lengths atom:Int but passes 8-byte values.
            if (! blockSize.hasValue() && blockLengthOption != nullptr && blockLengthOption->value != nullptr
                && blockLengthOption->size == sizeof (int64_t)
                && blockLengthOption->type == mapFeature->map (mapFeature->handle, LV2_ATOM__Int))
            {
                int64_t value = 0;
                std::memcpy (&value, blockLengthOption->value, sizeof (value));
                if (value > 0 && value <= std::numeric_limits<int>::max())
                    blockSize = value;
            }
]=])

    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${original}")
    file(READ "${original}" text)
    string(FIND "${text}" "${old}" at)
    if(at EQUAL -1)
        message(STATUS "QX Limiter: JUCE's LV2 client differs from 8.0.6; its block-length option is read as JUCE has it")
        return()
    endif()
    string(REPLACE "${old}" "${new}" text "${text}")

    # Written only when it changes, so a new configure does not rebuild the plug-in.
    set(patched "${CMAKE_CURRENT_BINARY_DIR}/juce_lv2_client/juce_audio_plugin_client_LV2.cpp")
    set(current "")
    if(EXISTS "${patched}")
        file(READ "${patched}" current)
    endif()
    if(NOT current STREQUAL text)
        file(WRITE "${patched}" "${text}")
    endif()

    get_target_property(all juce_audio_plugin_client_LV2 INTERFACE_SOURCES)
    list(TRANSFORM all REPLACE "^.*juce_audio_plugin_client_LV2\\.cpp$" "${patched}")
    set_target_properties(juce_audio_plugin_client_LV2 PROPERTIES INTERFACE_SOURCES "${all}")
    message(STATUS "QX Limiter: LV2 client built from ${patched}")
endfunction()
