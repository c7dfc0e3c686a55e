# Installation of the desktop application and its Debian package (cpack with the DEB generator).
# The files land in the usual places of a freedesktop system, so the menu finds the program by its
# desktop entry and the window manager matches the window to it by StartupWMClass.
include(GNUInstallDirs)

install(TARGETS kavrel-studio RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kavrel-studio.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The embedded logo is already 128×128, the size of the icon theme folder it goes to; the theme
# looks it up by the name the desktop entry gives as Icon.
install(FILES ${PROJECT_SOURCE_DIR}/src/web/kavrel-logo.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps
        RENAME kavrel-studio.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavrel-studio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kavrel Studio developers")
set(CPACK_PACKAGE_CONTACT "Kavrel Studio developers <support@kavrel.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local-first trading journal with screen recordings")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "Keeps the fills and round-trip trades of MOEX shares and futures and of crypto futures in a"
       "local journal, links them to screen recordings and shows them on a Russian-language page.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kavrel.app")
# The shared libraries come from dpkg-shlibdeps; the programs run as child processes cannot be
# found that way: FFmpeg (ffmpeg, ffprobe), xdg-open for the browser, zenity for the dialogs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, xdg-utils, zenity")

include(CPack)
