# The Debian package: `bash scripts/package` → build/pirve_<version>_amd64.deb
# with pirve, pirve-tv and pirve-cli in /usr/bin, pirve-tv's HEIF module in
# /usr/lib/pirve, the launchers, the icon and the television's user unit.
# Library dependencies come from dpkg-shlibdeps (the module's too);
# what the programs load at run time without linking it is listed here.
include(GNUInstallDirs)

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Installing needs only the programs and the icon, not the tests and
# benchmarks that "all" holds; scripts/package builds what is installed.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pirve)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Pirve developers <pirve@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "files, texts, remote keys and screen mirroring for a TV on the same network")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Pirve puts things on a television from the devices you already hold.\n"
    "pirve is the desktop companion, pirve-tv the television receiver for Linux\n"
    "TV boxes (full screen, with a systemd user unit for kiosk sessions) and\n"
    "pirve-cli the companion's actions for terminals and scripts.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "fonts-roboto-unhinted | fonts-roboto, fonts-material-design-icons-iconfont, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, node-tweetnacl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, gstreamer1.0-libav")
include(CPack)
