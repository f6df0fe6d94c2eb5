# The Debian package of everything that installs: the VST3, the LV2, the Standalone app
# (qx-limiter-app), qx-limiter, and what packaging/ adds (desktop entry, icons, AppStream
# metadata, man pages, bash completion, changelog, copyright). scripts/package builds it
# from a build folder configured for the system layout:
#   cmake -S . -B build-package -DQX_USER_INSTALL=OFF -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-package && (cd build-package && cpack -G DEB)
# With the default per-user install the destinations are absolute paths in $HOME, and
# CPack refuses them rather than package someone's home folder.

set(CPACK_PACKAGE_NAME "qx-limiter")
set(CPACK_PACKAGE_VENDOR "Quillonwick")
set(CPACK_PACKAGE_CONTACT "Quillonwick <support@quillonwick.example>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "true-peak brick-wall limiter (LV2, VST3, standalone, CLI)")
# The extended description: CPack puts the summary above it, indents every line by one
# space and marks the empty line as dpkg wants it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "QX Limiter is a stereo-linked, true-peak brick-wall limiter for mastering. It
keeps every sample and every inter-sample peak under its ceiling, and its Learn
button sets the input gain so that the limited output meets a loudness target.
It has three modes (Master, Multiband and Live 0 ms), TPDF dither for 16- and
24-bit delivery, true-peak and loudness meters and a gain-reduction graph.

This package holds the LV2 and VST3 plug-ins, the standalone application
qx-limiter-app (JACK or ALSA), and qx-limiter, which limits WAV, AIFF and FLAC
files to a loudness target and measures them.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.quillonwick.example/qx-limiter")
set(CPACK_GENERATOR "DEB")
set(CPACK_ERROR_ON_ABSOLUTE_INSTALL_DESTINATION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Libraries the binaries link are found by dpkg-shlibdeps. JUCE opens the X11 client
# libraries itself when a window opens (the editor, the Standalone app), and its text
# needs a font; neither shows in the binaries' links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libx11-6, libxext6, libxcursor1, libxinerama1, libxrandr2, fonts-dejavu-core | fonts-freefont-ttf")
# JUCE opens the JACK library when the Standalone app is set to JACK.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jackd2, ardour")
# The files' owner in the package is root, whoever builds it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
