# A Debian package of everything that installs: the VST3, the LV2, the Standalone app
# and qx-limiter. Packages need the system layout, so configure with
#   cmake -S . -B build-deb -DQX_USER_INSTALL=OFF -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
# With the default per-user install the destinations are absolute paths in $HOME, and
# CPack refuses them rather than package someone's home folder.

set(CPACK_PACKAGE_NAME "qx-limiter")
set(CPACK_PACKAGE_VENDOR "Quillonwick")
set(CPACK_PACKAGE_CONTACT "Quillonwick <support@quillonwick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QX Limiter: true-peak brick-wall limiter (VST3, LV2, Standalone, CLI)")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "qx-limiter_${PROJECT_VERSION}_${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_GENERATOR "DEB")
set(CPACK_ERROR_ON_ABSOLUTE_INSTALL_DESTINATION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
