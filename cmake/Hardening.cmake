# Debian's hardening for optimised builds, as dpkg-buildflags gives it (stack protector, stack
# clash and control-flow protection, fortified libc calls, read-only relocations, immediate
# binding), and links that keep only the libraries a binary uses. The build type keeps its own
# optimisation and debug flags.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: building without Debian's hardening flags")
  add_link_options(LINKER:--as-needed)
  return()
endif()

function(lumra_buildflags kind out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${DPKG_BUILDFLAGS} --get ${kind}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE got)
  if(NOT got EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # Optimisation, debug information and the source path map stay the build type's and ours.
  list(FILTER flags EXCLUDE REGEX "^-O[0-9s]?$|^-g|^-ffile-prefix-map=|^-fdebug-prefix-map=")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

lumra_buildflags(CPPFLAGS cppflags)
lumra_buildflags(CXXFLAGS cxxflags)
lumra_buildflags(CFLAGS cflags)
lumra_buildflags(LDFLAGS ldflags)
add_compile_options(${cppflags})
foreach(flag IN LISTS cxxflags)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${flag}>")
endforeach()
foreach(flag IN LISTS cflags)
  add_compile_options("$<$<COMPILE_LANGUAGE:C>:${flag}>")
endforeach()
add_link_options(${ldflags} LINKER:--as-needed)
message(STATUS "hardening from dpkg-buildflags: ${cppflags} ${cxxflags} ${ldflags}")
