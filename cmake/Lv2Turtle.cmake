# Finishes the Turtle files that JUCE's LV2 helper writes into the bundle, so that hosts
# file and show the plug-in properly. Run after every link of the LV2 target:
#   cmake -DBUNDLE=<.lv2 bundle> -P Lv2Turtle.cmake
#
# What it changes, and why:
#  - the plug-in's class: lv2:LimiterPlugin (JUCE writes the generic lv2:Plugin, which hosts
#    file under "Plugin" or no category at all);
#  - the maintainer's address as a mailto: IRI (JUCE writes the bare address, which tools
#    read as a relative file path);
#  - the UI's optional features: opts:interface is extension data the UI offers, which
#    JUCE also lists as a host feature; hosts warn about a feature they do not know;
#  - units for the parameters that have them (dB, ms and LUFS), so hosts can show them.
# Each change is made once; running the script again leaves the files as they are.

if(NOT BUNDLE OR NOT IS_DIRECTORY "${BUNDLE}")
    message(FATAL_ERROR "Lv2Turtle.cmake: BUNDLE must name the built .lv2 bundle")
endif()

# Adds a unit right after a parameter's type, unless it has one.
macro(qx_add_unit id unit)
    set(head "plug:${id}\n\ta lv2:Parameter ;\n")
    string(FIND "${text}" "${head}\tunits:unit" already)
    if(already EQUAL -1)
        string(REPLACE "${head}" "${head}\tunits:unit ${unit} ;\n" text "${text}")
    endif()
endmacro()

file(GLOB qx_turtles "${BUNDLE}/*.ttl")
if(NOT qx_turtles)
    message(FATAL_ERROR "Lv2Turtle.cmake: no Turtle files in ${BUNDLE}")
endif()

set(qx_found_class FALSE)
foreach(ttl IN LISTS qx_turtles)
    file(READ "${ttl}" text)
    set(original "${text}")

    # The plug-in's class, wherever the plug-in itself is described.
    string(REPLACE "\ta lv2:Plugin ;" "\ta lv2:LimiterPlugin , lv2:Plugin ;" text "${text}")
    if(text MATCHES "lv2:LimiterPlugin")
        set(qx_found_class TRUE)
    endif()

    # foaf:mbox <someone@example> -> foaf:mbox <mailto:someone@example>
    string(REGEX REPLACE "foaf:mbox <([^:>]+@[^>]+)>" "foaf:mbox <mailto:\\1>" text "${text}")

    # The UI: opts:interface is extension data, not a feature the host provides.
    string(REPLACE "\t\topts:interface ,\n\t\topts:options ;" "\t\topts:options ;" text "${text}")

    # Units. LUFS has no LV2 unit of its own, so it is described.
    qx_add_unit(gain "units:db")
    qx_add_unit(ceil "units:db")
    qx_add_unit(rel "units:ms")
    qx_add_unit(target "[ a units:Unit ; rdfs:label \"loudness units relative to full scale\" ; units:symbol \"LUFS\" ; units:render \"%.1f LUFS\" ]")

    if(NOT text STREQUAL original)
        file(WRITE "${ttl}" "${text}")
    endif()
endforeach()

if(NOT qx_found_class)
    message(FATAL_ERROR "Lv2Turtle.cmake: the plug-in's description was not found in ${BUNDLE}")
endif()
