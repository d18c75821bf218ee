option(VGF_BUILD_TESTS "Build the test programs and register their tests with CTest" ON)
option(VGF_SANITIZE "Build our own code with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VGF_FUZZ "Build the libFuzzer targets of fuzz/ (clang only)" OFF)

# Only the project's own targets get the sanitizers: the libraries it links
# (LibTorch, XGBoost, CPython, ...) stay as Debian built them.
if(VGF_SANITIZE)
  # g++ leaves float-to-integer overflow out of -fsanitize=undefined.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -D_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
if(VGF_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VGF_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer
                      # clang 14 lacks the builtin that libstdc++'s <source_location> needs.
                      "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/fuzz/source_location.h>")
  add_link_options(-fsanitize=address,undefined)
endif()

set(VGF_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# vgf_library(NAME [SUBFOLDERS] DEPS...): a static library of the *.cpp files of the
# current folder (tests excluded) plus one test program NAME_tests of its *_test.cpp
# files. SUBFOLDERS takes the *.cpp files of its direct subfolders too.
function(vgf_library name)
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(ARGC GREATER 1 AND ARGV1 STREQUAL "SUBFOLDERS")
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
    list(POP_FRONT ARGN)
  endif()
  file(GLOB all_src CONFIGURE_DEPENDS ${patterns})
  set(lib_src)
  set(test_src)
  foreach(f IN LISTS all_src)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_src ${f})
    else()
      list(APPEND lib_src ${f})
    endif()
  endforeach()
  add_library(${name} STATIC ${lib_src})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
  if(test_src)
    vgf_test_program(${name}_tests ${test_src})
    target_link_libraries(${name}_tests PRIVATE ${name})
  endif()
endfunction()

# vgf_test_program(NAME SOURCES...): a GoogleTest program run by CTest as one
# test per test suite, named FOLDER/SUITE and labelled with the folder's name.
# With VGF_BUILD_TESTS off the target exists (so folders may still add to it)
# but is neither built by default nor registered.
function(vgf_test_program name)
  if(VGF_BUILD_TESTS)
    add_executable(${name} ${ARGN})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VGF_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VGF_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VGF_PYTHON="${PYTHON_EXECUTABLE}")
  if(NOT VGF_BUILD_TESTS)
    return()
  endif()

  # After each link the program lists its tests and a CTest file with one test
  # per suite is written; CTest reads it through the include file below.
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(params ${CMAKE_CURRENT_BINARY_DIR}/${name}_params.cmake)
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  file(GENERATE OUTPUT ${params} CONTENT
"set(program [==[$<TARGET_FILE:${name}>]==])
set(folder [==[${folder}]==])
set(workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(suites_file [==[${suites}]==])
set(suite_labels [==[$<TARGET_PROPERTY:${name},VGF_SUITE_LABELS>]==])
")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D PARAMS=${params} -P ${VGF_CMAKE_DIR}/vgf_test_suites.cmake
    BYPRODUCTS ${suites}
    VERBATIM)
  # A change of the labels or of the listing script relinks, and so lists again.
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS
    ${params} ${VGF_CMAKE_DIR}/vgf_test_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
"if(EXISTS [==[${suites}]==])
  include([==[${suites}]==])
else()
  add_test([==[${folder}/${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# vgf_test_labels(PROGRAM LABEL SUITES...): adds LABEL to the CTest tests of
# those suites of a test program (* for all of them): "program" for tests that
# start the built programs, "tls" for tests that serve TLS.
function(vgf_test_labels name label)
  foreach(suite IN LISTS ARGN)
    set_property(TARGET ${name} APPEND PROPERTY VGF_SUITE_LABELS "${suite}=${label}")
  endforeach()
endfunction()
