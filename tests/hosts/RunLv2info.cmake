# Runs lv2info on the built bundle with LV2_PATH set to the folder holding it (and the
# folder of the LV2 vocabularies, where the plug-in classes are defined), and checks that
# lv2info finds the plug-in and shows its name, class, maintainer's address, audio ports
# and latency port.
#   cmake -DLV2INFO=<lv2info> -DBUNDLE=<path of the .lv2 bundle> -DURI=<plug-in URI>
#         [-DSCHEMAS=<folder holding core.lv2>] -P RunLv2info.cmake

foreach(var LV2INFO BUNDLE URI)
    if(NOT ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

get_filename_component(lv2_path "${BUNDLE}" DIRECTORY)
if(SCHEMAS)
    set(lv2_path "${lv2_path}:${SCHEMAS}")
endif()
set(ENV{LV2_PATH} "${lv2_path}")

execute_process(COMMAND "${LV2INFO}" "${URI}"
                RESULT_VARIABLE result
                OUTPUT_VARIABLE output
                ERROR_VARIABLE errors)
message("${output}")

if(NOT result EQUAL 0)
    message(FATAL_ERROR "lv2info ${URI} failed (${result}) with LV2_PATH=${lv2_path}:\n${errors}")
endif()

set(checks "Name:[ \t]+QX Limiter" "Has latency:[ \t]+yes" "lv2core#AudioPort" "Author Email:[ \t]+mailto:")
if(SCHEMAS)
    list(APPEND checks "Class:[ \t]+Limiter Plugin")
endif()
foreach(expected IN LISTS checks)
    if(NOT output MATCHES "${expected}")
        message(FATAL_ERROR "lv2info output lacks '${expected}'")
    endif()
endforeach()

# The UI asks the host only for features: opts:interface is extension data the UI itself
# offers, and hosts warn about a feature they do not know.
file(READ "${BUNDLE}/ui.ttl" ui)
string(REGEX MATCH "lv2:optionalFeature[^;.]*" optional "${ui}")
if(optional MATCHES "opts:interface")
    message(FATAL_ERROR "the UI lists opts:interface as a feature:\n${optional}")
endif()
