# The format owners' own checks, run on the built plug-ins:
#   qx_vst3_validator  Steinberg's VST3 validator on the VST3 bundle (label vst3)
#   qx_lv2_validate    sord_validate: the LV2 bundle's Turtle checked against the LV2
#                      vocabularies (label lv2)
#
# include() it where QX_VST3_BUNDLE and QX_LV2_BUNDLE name the two bundles (paths or
# generator expressions). The validator comes from scripts/vst3-validator, which builds it
# once into the per-user cache; -DQX_VST3_VALIDATOR=<path> uses another build of it, and
# -DQX_VALIDATORS=OFF leaves both tests out.
#
# The same file runs the tests themselves in script mode:
#   cmake -DCHECK=vst3 -DVALIDATOR=<validator> -DBUNDLE=<.vst3 bundle> -P Validators.cmake
#   cmake -DCHECK=lv2 -DSORD_VALIDATE=<sord_validate> -DSCHEMAS=<dir holding core.lv2>
#         -DBUNDLE=<.lv2 bundle> -DURI=<plug-in URI> -P Validators.cmake

# The vocabularies LV2 itself ships (package lv2-dev); other bundles in the same folder
# are installed plug-ins and are no part of the schema.
set(QX_LV2_SCHEMA_BUNDLES
    atom buf-size core data-access dynmanifest event instance-access log midi morph
    options parameters patch port-groups port-props presets resize-port schemas state
    time ui units uri-map urid worker)

if(NOT CMAKE_SCRIPT_MODE_FILE)
    #---------------------------------------------------------------------------------------
    # Configure time: find the tools and add the tests.
    option(QX_VALIDATORS "Run the VST3 validator and the LV2 Turtle validation as tests" ON)
    if(NOT QX_VALIDATORS)
        return()
    endif()

    foreach(_qx_var QX_VST3_BUNDLE QX_LV2_BUNDLE)
        if(NOT ${_qx_var})
            message(FATAL_ERROR "Validators.cmake: ${_qx_var} is not set")
        endif()
    endforeach()

    # VST3: the validator built from the distribution's SDK source package (cached).
    set(QX_VST3_VALIDATOR "" CACHE FILEPATH "Steinberg's VST3 validator (default: built by scripts/vst3-validator)")
    if(NOT QX_VST3_VALIDATOR OR NOT EXISTS "${QX_VST3_VALIDATOR}")
        execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/vst3-validator"
                        RESULT_VARIABLE _qx_result
                        OUTPUT_VARIABLE _qx_validator
                        OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT _qx_result EQUAL 0 OR NOT EXISTS "${_qx_validator}")
            message(FATAL_ERROR
                "scripts/vst3-validator could not provide the VST3 validator (${_qx_result}).\n"
                "Pass -DQX_VST3_VALIDATOR=<validator>, or -DQX_VALIDATORS=OFF to leave the validators out.")
        endif()
        set(QX_VST3_VALIDATOR "${_qx_validator}" CACHE FILEPATH "Steinberg's VST3 validator" FORCE)
    endif()
    message(STATUS "QX Limiter: VST3 validator ${QX_VST3_VALIDATOR}")

    add_test(NAME qx_vst3_validator
             COMMAND ${CMAKE_COMMAND} -DCHECK=vst3 -DVALIDATOR=${QX_VST3_VALIDATOR}
                     -DBUNDLE=${QX_VST3_BUNDLE} -P ${CMAKE_CURRENT_LIST_FILE})
    set_tests_properties(qx_vst3_validator PROPERTIES LABELS vst3 TIMEOUT 300)

    # LV2: sord_validate (Debian package sordi) with the vocabularies from lv2-dev.
    find_program(QX_SORD_VALIDATE sord_validate)
    find_path(QX_LV2_SCHEMA_DIR core.lv2/lv2core.ttl
              PATHS /usr/lib/lv2 /usr/local/lib/lv2 /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lv2
              DOC "The folder holding the LV2 vocabularies (core.lv2, schemas.lv2, ...)")
    if(NOT QX_SORD_VALIDATE OR NOT QX_LV2_SCHEMA_DIR)
        message(FATAL_ERROR
            "sord_validate (package sordi) or the LV2 vocabularies (package lv2-dev) are missing.\n"
            "Install them (scripts/bootstrap does), or pass -DQX_VALIDATORS=OFF.")
    endif()

    add_test(NAME qx_lv2_validate
             COMMAND ${CMAKE_COMMAND} -DCHECK=lv2 -DSORD_VALIDATE=${QX_SORD_VALIDATE}
                     -DSCHEMAS=${QX_LV2_SCHEMA_DIR} -DBUNDLE=${QX_LV2_BUNDLE}
                     -DURI=urn:quillonwick:qx-limiter -P ${CMAKE_CURRENT_LIST_FILE})
    set_tests_properties(qx_lv2_validate PROPERTIES LABELS lv2 TIMEOUT 120)
    return()
endif()

#-------------------------------------------------------------------------------------------
# Script mode: run one check.

if(CHECK STREQUAL "vst3")
    foreach(var VALIDATOR BUNDLE)
        if(NOT ${var})
            message(FATAL_ERROR "${var} is not set")
        endif()
    endforeach()
    if(NOT IS_DIRECTORY "${BUNDLE}")
        message(FATAL_ERROR "no VST3 bundle at '${BUNDLE}' (build QXLimiter_VST3 first)")
    endif()

    execute_process(COMMAND "${VALIDATOR}" "${BUNDLE}"
                    RESULT_VARIABLE result
                    OUTPUT_VARIABLE output
                    ERROR_VARIABLE errors)
    message("${output}")

    # One "Result:" line per audio-processor class in the module.
    string(REGEX MATCHALL "Result: [0-9]+ tests passed, [0-9]+ tests failed" summaries "${output}")
    set(passed 0)
    set(failed 0)
    foreach(summary IN LISTS summaries)
        string(REGEX MATCH "([0-9]+) tests passed, ([0-9]+)" _ "${summary}")
        math(EXPR passed "${passed} + ${CMAKE_MATCH_1}")
        math(EXPR failed "${failed} + ${CMAKE_MATCH_2}")
    endforeach()
    # The report goes to stdout: each test opens with "[<name>]" and closes with
    # "[Succeeded]" or "[XXXXXXX Failed]", with its ERROR lines in between. Brackets and
    # semicolons would confuse CMake's lists, so they become parentheses and commas.
    string(REPLACE ";" "," lines "${output}")
    string(REPLACE "[" "(" lines "${lines}")
    string(REPLACE "]" ")" lines "${lines}")
    string(REPLACE "\n" ";" lines "${lines}")
    set(current "")
    set(failures "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^\\(XXXXXXX Failed\\)")
            list(APPEND failures "${current}")
        elseif(line MATCHES "^ERROR: ")
            string(APPEND current "\n    ${line}")
        elseif(line MATCHES "^\\((.+)\\)$" AND NOT line STREQUAL "(Succeeded)")
            set(current "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    list(JOIN failures "\n  " failures)

    if(NOT result EQUAL 0 OR failed GREATER 0 OR passed EQUAL 0)
        message("${errors}\nFailed tests:\n  ${failures}")
        message(FATAL_ERROR "VST3 validator: ${passed} tests passed, ${failed} failed (exit ${result})")
    endif()
    message(STATUS "VST3 validator: all ${passed} tests passed")

elseif(CHECK STREQUAL "lv2")
    foreach(var SORD_VALIDATE SCHEMAS BUNDLE URI)
        if(NOT ${var})
            message(FATAL_ERROR "${var} is not set")
        endif()
    endforeach()

    set(schema_files "")
    foreach(name IN LISTS QX_LV2_SCHEMA_BUNDLES)
        file(GLOB ttl "${SCHEMAS}/${name}.lv2/*.ttl")
        list(APPEND schema_files ${ttl})
    endforeach()
    if(NOT EXISTS "${SCHEMAS}/core.lv2/lv2core.ttl" OR NOT EXISTS "${SCHEMAS}/schemas.lv2/rdfs.ttl")
        message(FATAL_ERROR "no LV2 vocabularies in '${SCHEMAS}'")
    endif()
    file(GLOB bundle_files "${BUNDLE}/*.ttl")
    if(NOT EXISTS "${BUNDLE}/manifest.ttl")
        message(FATAL_ERROR "no manifest.ttl in '${BUNDLE}' (build qx_lv2_bundle first)")
    endif()

    # -l puts each finding on one line (a few put their triple on the next line, indented).
    # The exit code says little (sord_validate returns 0 on a file it cannot parse), so the
    # report is read instead.
    execute_process(COMMAND "${SORD_VALIDATE}" -l ${schema_files} ${bundle_files}
                    RESULT_VARIABLE result
                    OUTPUT_VARIABLE output
                    ERROR_VARIABLE report)
    message("${output}")
    if(NOT output MATCHES "Found [0-9]+ errors among")
        message(FATAL_ERROR "sord_validate did not finish (${result}):\n${report}")
    endif()

    # Every finding counts (also "error reading" and "Skipping file").
    string(REPLACE ";" "," report "${report}")
    string(REGEX REPLACE "\n+\t" "\t" report "${report}")
    string(REPLACE "\n" ";" lines "${report}")
    set(new_findings "")
    foreach(line IN LISTS lines)
        if(NOT line STREQUAL "")
            list(APPEND new_findings "${line}")
        endif()
    endforeach()

    list(LENGTH bundle_files n_files)
    if(new_findings)
        list(LENGTH new_findings n_new)
        list(JOIN new_findings "\n" new_findings)
        message("${new_findings}")
        message(FATAL_ERROR "sord_validate: ${n_new} findings in the ${n_files} Turtle files of '${BUNDLE}'")
    endif()
    message(STATUS "sord_validate: ${n_files} Turtle files, no findings")

else()
    message(FATAL_ERROR "CHECK must be vst3 or lv2")
endif()
