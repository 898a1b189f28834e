# The Debian package (cpack -G DEB): the program, its desktop entry and its icons, and a test
# that builds the package once and unpacks it into a scratch root.
if(NOT LUMRA_GUI)
  return()
endif()

include(GNUInstallDirs)

set(LUMRA_PACKAGE_DESCRIPTION "End-to-end encrypted chat and calls")
set(LUMRA_PACKAGE_PREFIX /usr)
set(LUMRA_INSTALLED_PROGRAM ${LUMRA_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR}/lumra-chat)
# The desktop entry's file name is the one the launcher badge names.
set(LUMRA_DESKTOP_ENTRY "Lumra Chat.desktop")
configure_file("${PROJECT_SOURCE_DIR}/packaging/Lumra Chat.desktop.in" "${PROJECT_BINARY_DIR}/packaging/${LUMRA_DESKTOP_ENTRY}" @ONLY)

install(TARGETS lumra-chat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${PROJECT_BINARY_DIR}/packaging/${LUMRA_DESKTOP_ENTRY}" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME lumra-chat.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps
        RENAME lumra-chat.png)
install(FILES ${PROJECT_SOURCE_DIR}/icons/lumra-chat.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The package version follows the program's: a pre-release sorts before its release ("~").
set(LUMRA_DEB_VERSION "${PROJECT_VERSION}~build.${LUMRA_BUILD_NUMBER}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumra-chat)
set(CPACK_PACKAGE_VENDOR "Lumra")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lumra Chat: end-to-end encrypted chat and calls")
set(CPACK_PACKAGING_INSTALL_PREFIX ${LUMRA_PACKAGE_PREFIX})
set(CPACK_DEBIAN_PACKAGE_NAME lumra-chat)
set(CPACK_DEBIAN_PACKAGE_VERSION ${LUMRA_DEB_VERSION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Lumra Chat releases <releases@lumra.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec installs later updates, and the page draws emoji with the colour emoji font; the rest
# comes from the libraries the program links.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, fonts-noto-color-emoji")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)

add_test(NAME package.deb
         COMMAND ${CMAKE_COMMAND} -DBINARY_DIR=${PROJECT_BINARY_DIR} -DDEB_VERSION=${LUMRA_DEB_VERSION}
                 -DDESKTOP_ENTRY=${LUMRA_DESKTOP_ENTRY} -DPROGRAM=${LUMRA_INSTALLED_PROGRAM}
                 -P ${PROJECT_SOURCE_DIR}/cmake/PackageCheck.cmake)
set_tests_properties(package.deb PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
