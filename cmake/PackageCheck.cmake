# Builds the Debian package once into a scratch folder, checks it as Debian's own tools do
# (lintian, desktop-file-validate, appstreamcli), unpacks it with dpkg -x into a scratch root and
# checks its control fields and files. Run by ctest as package.deb; the package stays in
# package-check/out for package.install.
set(scratch ${BINARY_DIR}/package-check)
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch}/out ${scratch}/root)

execute_process(COMMAND cpack -G DEB -B ${scratch}/out --config ${BINARY_DIR}/CPackConfig.cmake
                RESULT_VARIABLE built OUTPUT_VARIABLE cpack_out ERROR_VARIABLE cpack_out)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${cpack_out}")
endif()
file(GLOB debs ${scratch}/out/*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package, found: ${debs}")
endif()
list(GET debs 0 deb)
get_filename_component(deb_name ${deb} NAME)
if(NOT deb_name STREQUAL "lumra-chat_${DEB_VERSION}_amd64.deb")
  message(FATAL_ERROR "unexpected package file name ${deb_name}")
endif()

# The first bytes are those the updater's installer check looks for.
file(READ ${deb} head LIMIT 21 HEX)
if(NOT head STREQUAL "213c617263683e0a64656269616e2d62696e617279")  # "!<arch>\ndebian-binary"
  message(FATAL_ERROR "the package does not start as a Debian package does")
endif()

# lintian: no error and no warning (information and pedantic tags are shown, not counted).
execute_process(COMMAND lintian --fail-on error,warning ${deb}
                RESULT_VARIABLE linted OUTPUT_VARIABLE lintian_out ERROR_VARIABLE lintian_out)
if(NOT linted EQUAL 0)
  message(FATAL_ERROR "lintian:\n${lintian_out}")
endif()

foreach(field Package Version Architecture Depends Recommends Suggests)
  execute_process(COMMAND dpkg-deb -f ${deb} ${field} OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE read)
  set(control_${field} "${value}")
endforeach()
if(NOT control_Package STREQUAL "lumra-chat" OR NOT control_Version STREQUAL "${DEB_VERSION}" OR
   NOT control_Architecture STREQUAL "amd64")
  message(FATAL_ERROR "control fields: ${control_Package} ${control_Version} ${control_Architecture}")
endif()
foreach(needed pkexec xdg-utils "gnome-keyring | org.freedesktop.secrets" fonts-noto-color-emoji
       libqt6webenginecore6-bin libsodium23 libcurl4)
  string(FIND "${control_Depends}" "${needed}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Depends lacks ${needed}: ${control_Depends}")
  endif()
endforeach()

if(NOT control_Recommends STREQUAL "libpulse0" OR NOT control_Suggests STREQUAL "qt6-wayland")
  message(FATAL_ERROR "Recommends ${control_Recommends}, Suggests ${control_Suggests}")
endif()

execute_process(COMMAND dpkg -x ${deb} ${scratch}/root RESULT_VARIABLE unpacked)
if(NOT unpacked EQUAL 0)
  message(FATAL_ERROR "dpkg -x failed")
endif()
set(root ${scratch}/root)
set(expected
    ${PROGRAM}
    "/usr/share/applications/${DESKTOP_ENTRY}"
    /usr/share/metainfo/${METAINFO}
    /usr/share/man/man1/lumra-chat.1.gz
    /usr/share/doc/lumra-chat/copyright
    /usr/share/doc/lumra-chat/changelog.gz
    /usr/share/icons/hicolor/16x16/apps/lumra-chat.png
    /usr/share/icons/hicolor/24x24/apps/lumra-chat.png
    /usr/share/icons/hicolor/32x32/apps/lumra-chat.png
    /usr/share/icons/hicolor/48x48/apps/lumra-chat.png
    /usr/share/icons/hicolor/64x64/apps/lumra-chat.png
    /usr/share/icons/hicolor/128x128/apps/lumra-chat.png
    /usr/share/icons/hicolor/256x256/apps/lumra-chat.png
    /usr/share/icons/hicolor/512x512/apps/lumra-chat.png
    /usr/share/icons/hicolor/scalable/apps/lumra-chat.svg)
foreach(path IN LISTS expected)
  if(NOT EXISTS "${root}${path}")
    message(FATAL_ERROR "missing from the package: ${path}")
  endif()
endforeach()
file(GLOB_RECURSE all RELATIVE ${root} ${root}/*)
list(LENGTH all all_count)
list(LENGTH expected expected_count)
if(NOT all_count EQUAL expected_count)
  message(FATAL_ERROR "the package holds other files too: ${all}")
endif()

file(READ "${root}/usr/share/applications/${DESKTOP_ENTRY}" entry)
foreach(line "Name=Lumra Chat" "Exec=${PROGRAM}" "Icon=lumra-chat" "Type=Application")
  string(FIND "${entry}" "\n${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the desktop entry lacks the line ${line}:\n${entry}")
  endif()
endforeach()
foreach(line "StartupNotify=true" "StartupWMClass=example.lumra.chat" "Version=1.4")
  string(FIND "${entry}" "\n${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the desktop entry lacks the line ${line}:\n${entry}")
  endif()
endforeach()
execute_process(COMMAND desktop-file-validate "${root}/usr/share/applications/${DESKTOP_ENTRY}"
                RESULT_VARIABLE valid OUTPUT_VARIABLE validate_out ERROR_VARIABLE validate_out)
if(NOT valid EQUAL 0 OR NOT validate_out STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate:\n${validate_out}")
endif()
execute_process(COMMAND appstreamcli validate --no-net --pedantic --explain "${root}/usr/share/metainfo/${METAINFO}"
                RESULT_VARIABLE valid OUTPUT_VARIABLE validate_out ERROR_VARIABLE validate_out)
if(NOT valid EQUAL 0)
  message(FATAL_ERROR "appstreamcli validate:\n${validate_out}")
endif()

execute_process(COMMAND file -b ${root}${PROGRAM} OUTPUT_VARIABLE kind)
if(NOT kind MATCHES "ELF 64-bit LSB pie executable, x86-64")
  message(FATAL_ERROR "the program is not an x86-64 executable: ${kind}")
endif()
file(REMOVE_RECURSE ${scratch}/root)
message(STATUS "package ${deb_name}: ${expected_count} files, Depends: ${control_Depends}")
