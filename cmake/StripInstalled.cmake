# Run at install time (install(SCRIPT)): when the install strips (cmake --install --strip,
# CPack with CPACK_STRIP_FILES), strips the ELF files under QX_STRIP_PATHS, which are
# install destinations (relative to the prefix, or absolute), folders or files.
if(NOT CMAKE_INSTALL_DO_STRIP OR NOT QX_STRIP_PROGRAM)
    return()
endif()

foreach(_qx_path IN LISTS QX_STRIP_PATHS)
    if(NOT IS_ABSOLUTE "${_qx_path}")
        set(_qx_path "${CMAKE_INSTALL_PREFIX}/${_qx_path}")
    endif()
    set(_qx_path "$ENV{DESTDIR}${_qx_path}")
    if(IS_DIRECTORY "${_qx_path}")
        file(GLOB_RECURSE _qx_files "${_qx_path}/*.so")
    else()
        set(_qx_files "${_qx_path}")
    endif()
    foreach(_qx_file IN LISTS _qx_files)
        execute_process(COMMAND "${QX_STRIP_PROGRAM}" --strip-unneeded "${_qx_file}" RESULT_VARIABLE _qx_result)
        if(NOT _qx_result EQUAL 0)
            message(FATAL_ERROR "cannot strip ${_qx_file}")
        endif()
    endforeach()
endforeach()
