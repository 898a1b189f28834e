# Warning flags shared by every target of ours.
function(lumra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # gcc's spelling; clang (the fuzz builds) does not know it.
    target_compile_options(${target} PRIVATE -Wshadow=local)
    # gcc 14 takes the sized operator delete of Asio's coroutine frames for a mismatch with the
    # global operator new, on every coroutine that is started: a false report that hides real ones.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(LUMRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(LUMRA_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # clang 14's function-type check cannot emit coroutine frames ("difference across sections").
      target_compile_options(${target} PRIVATE -fno-sanitize=function)
    endif()
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(LUMRA_FUZZ)
    # Fuzz builds: the libraries that fuzz targets link report their coverage to libFuzzer.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                                             -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(LUMRA_SANITIZE_THREAD)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# A GUI-free static library made of every source in one folder of src/.
function(lumra_library name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    # A folder whose code has not been written yet still makes a (empty) library.
    set(sources ${PROJECT_BINARY_DIR}/empty_${name}.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  lumra_warnings(${name})
endfunction()
