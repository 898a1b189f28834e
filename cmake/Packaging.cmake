# The Debian package (cpack -G DEB): the program, its desktop entry and its icons, and a test
# that builds the package once and unpacks it into a scratch root.
if(NOT LUMRA_GUI)
  return()
endif()

include(GNUInstallDirs)

set(LUMRA_PACKAGE_DESCRIPTION "End-to-end encrypted chat and calls")
set(LUMRA_PACKAGE_PREFIX /usr)
set(LUMRA_INSTALLED_PROGRAM ${LUMRA_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR}/lumra-chat)
# This release's date, for the change log, the man page and the AppStream release.
set(LUMRA_RELEASE_DATE 2026-12-17)
set(LUMRA_RELEASE_DATE_RFC2822 "Thu, 17 Dec 2026 00:00:00 +0000")
# The package version follows the program's: a pre-release sorts before its release ("~").
set(LUMRA_DEB_VERSION "${PROJECT_VERSION}~build.${LUMRA_BUILD_NUMBER}")
# The desktop entry and the AppStream file are named after the application identifier, which
# the program gives the desktop as its desktop file name (the Wayland app id, the badge's entry).
set(LUMRA_APP_ID example.lumra.chat)
set(LUMRA_DESKTOP_ENTRY ${LUMRA_APP_ID}.desktop)
set(LUMRA_METAINFO ${LUMRA_APP_ID}.metainfo.xml)
set(packaging ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/${LUMRA_DESKTOP_ENTRY}.in ${packaging}/${LUMRA_DESKTOP_ENTRY} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/${LUMRA_METAINFO}.in ${packaging}/${LUMRA_METAINFO} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${packaging}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/lumra-chat.1.in ${packaging}/lumra-chat.1 @ONLY)
# Debian keeps the change log and the man page compressed, without a time stamp in the file.
foreach(page changelog lumra-chat.1)
  add_custom_command(OUTPUT ${packaging}/${page}.gz
                     COMMAND gzip -9nc ${packaging}/${page} > ${packaging}/${page}.gz
                     DEPENDS ${packaging}/${page} VERBATIM)
endforeach()
add_custom_target(lumra_package_docs ALL DEPENDS ${packaging}/changelog.gz ${packaging}/lumra-chat.1.gz)

install(TARGETS lumra-chat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging}/${LUMRA_DESKTOP_ENTRY} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${packaging}/${LUMRA_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${packaging}/lumra-chat.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${packaging}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lumra-chat)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME lumra-chat.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps
        RENAME lumra-chat.png)
install(FILES ${PROJECT_SOURCE_DIR}/icons/lumra-chat.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumra-chat)
set(CPACK_PACKAGE_VENDOR "Lumra")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "end-to-end encrypted team chat and calls")
# The long description under the summary (CPack indents it and marks the empty line).
set(CPACK_PACKAGE_DESCRIPTION "Lumra Chat is the desktop client of an end-to-end encrypted team chat:
channels, direct messages, files, reactions, an assistant, and voice and
video calls.

Messages, files and calls are encrypted on this computer before they leave
it, with keys that only the members of a conversation hold; the chat server
stores and forwards what it cannot read.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${LUMRA_PACKAGE_PREFIX})
set(CPACK_DEBIAN_PACKAGE_NAME lumra-chat)
set(CPACK_DEBIAN_PACKAGE_VERSION ${LUMRA_DEB_VERSION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Lumra Chat releases <releases@lumra.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec installs later updates, xdg-open opens links and folders, a Secret Service keeps the
# session's key, and the page draws emoji with the colour emoji font; the rest comes from the
# libraries the program links. Call audio goes through PulseAudio's client library where it is
# installed, and Wayland sessions need Qt's Wayland platform.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, xdg-utils, gnome-keyring | org.freedesktop.secrets, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpulse0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-wayland")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)

add_test(NAME package.deb
         COMMAND ${CMAKE_COMMAND} -DBINARY_DIR=${PROJECT_BINARY_DIR} -DDEB_VERSION=${LUMRA_DEB_VERSION}
                 -DDESKTOP_ENTRY=${LUMRA_DESKTOP_ENTRY} -DMETAINFO=${LUMRA_METAINFO}
                 -DPROGRAM=${LUMRA_INSTALLED_PROGRAM}
                 -P ${PROJECT_SOURCE_DIR}/cmake/PackageCheck.cmake)
set_tests_properties(package.deb PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE FIXTURES_SETUP package)
# The package in a fresh minimal Debian 13 system: installs with its dependencies, starts, shows
# its window (build/screens/package-fresh-install.png).
add_test(NAME package.install
         COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/fresh_install.sh
                 ${PROJECT_BINARY_DIR}/package-check/out/lumra-chat_${LUMRA_DEB_VERSION}_amd64.deb
                 ${PROJECT_BINARY_DIR}/package-install ${PROJECT_BINARY_DIR}/screens/package-fresh-install.png)
set_tests_properties(package.install PROPERTIES TIMEOUT 1500 RUN_SERIAL TRUE FIXTURES_REQUIRED package
                     SKIP_RETURN_CODE 77)
