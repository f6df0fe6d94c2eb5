# Runs lv2info on the built bundle with LV2_PATH set to the folder holding it, and
# checks that lv2info finds the plug-in and shows its name, audio ports and latency port.
#   cmake -DLV2INFO=<lv2info> -DBUNDLE=<path of the .lv2 bundle> -DURI=<plug-in URI> -P RunLv2info.cmake

foreach(var LV2INFO BUNDLE URI)
    if(NOT ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

get_filename_component(lv2_path "${BUNDLE}" DIRECTORY)
set(ENV{LV2_PATH} "${lv2_path}")

execute_process(COMMAND "${LV2INFO}" "${URI}"
                RESULT_VARIABLE result
                OUTPUT_VARIABLE output
                ERROR_VARIABLE errors)
message("${output}")

if(NOT result EQUAL 0)
    message(FATAL_ERROR "lv2info ${URI} failed (${result}) with LV2_PATH=${lv2_path}:\n${errors}")
endif()

foreach(expected "Name:[ \t]+QX Limiter" "Has latency:[ \t]+yes" "lv2core#AudioPort")
    if(NOT output MATCHES "${expected}")
        message(FATAL_ERROR "lv2info output lacks '${expected}'")
    endif()
endforeach()
