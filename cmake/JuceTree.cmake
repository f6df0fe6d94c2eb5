# Locates the JUCE 8 tree and adds it to the build.
#
# By default this is the tree that scripts/bootstrap unpacked from the distribution's
# source package into the per-user cache; -DQX_JUCE_DIR=<path> selects any other
# JUCE 8 tree (an upstream checkout on macOS, for instance).

if(NOT QX_JUCE_DIR)
    if(DEFINED ENV{QX_CACHE_DIR})
        set(_qx_cache "$ENV{QX_CACHE_DIR}")
    elseif(DEFINED ENV{XDG_CACHE_HOME})
        set(_qx_cache "$ENV{XDG_CACHE_HOME}/qx-limiter")
    else()
        set(_qx_cache "$ENV{HOME}/.cache/qx-limiter")
    endif()
    file(GLOB _qx_candidates LIST_DIRECTORIES true "${_qx_cache}/juce-8.*")
    list(SORT _qx_candidates COMPARE NATURAL ORDER DESCENDING)
    list(GET _qx_candidates 0 _qx_found)
    if(_qx_found)
        set(QX_JUCE_DIR "${_qx_found}" CACHE PATH "A JUCE 8 source tree" FORCE)
    endif()
endif()

if(NOT QX_JUCE_DIR OR NOT EXISTS "${QX_JUCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR
        "No JUCE tree found at '${QX_JUCE_DIR}'.\n"
        "Run scripts/bootstrap (it fetches JUCE 8 into the cache), or pass -DQX_JUCE_DIR=<a JUCE 8 tree>.")
endif()

file(STRINGS "${QX_JUCE_DIR}/CMakeLists.txt" _qx_juce_project REGEX "^project\\(JUCE VERSION [0-9.]+")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" QX_JUCE_VERSION "${_qx_juce_project}")
if(NOT QX_JUCE_VERSION MATCHES "^8\\.")
    message(FATAL_ERROR "'${QX_JUCE_DIR}' is not a JUCE 8 tree (found version '${QX_JUCE_VERSION}').")
endif()
message(STATUS "QX Limiter: JUCE ${QX_JUCE_VERSION} from ${QX_JUCE_DIR}")

add_subdirectory("${QX_JUCE_DIR}" "${CMAKE_BINARY_DIR}/juce" EXCLUDE_FROM_ALL)

# The distribution's JUCE tree has its bundled zlib, libpng, libjpeg and FLAC removed
# and expects the system libraries instead.
add_library(qx_juce_system_libs INTERFACE)
file(READ "${QX_JUCE_DIR}/modules/juce_core/juce_core.h" _qx_core_header)
if(_qx_core_header MATCHES "JUCE_INCLUDE_ZLIB_CODE 0")
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(QX_SYSLIBS REQUIRED IMPORTED_TARGET zlib libpng libjpeg flac)
    target_link_libraries(qx_juce_system_libs INTERFACE PkgConfig::QX_SYSLIBS)
    message(STATUS "QX Limiter: linking the system zlib, libpng, libjpeg and FLAC")
endif()

# Settings every JUCE target of this project shares.
add_library(qx_juce_settings INTERFACE)
target_compile_definitions(qx_juce_settings INTERFACE
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_MP3AUDIOFORMAT=0
    JUCE_USE_LAME_AUDIO_FORMAT=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)
target_link_libraries(qx_juce_settings INTERFACE qx_juce_system_libs)
