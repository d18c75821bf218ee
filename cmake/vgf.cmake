# vgf_library(NAME DEPS...): a static library of the *.cpp files of the current folder
# (tests excluded) plus one test program of its *_test.cpp files, run by CTest.
function(vgf_library name)
  file(GLOB all_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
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
    add_executable(${name}_tests ${test_src})
    target_link_libraries(${name}_tests PRIVATE ${name} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      VGF_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VGF_BINARY_DIR="${PROJECT_BINARY_DIR}"
      VGF_PYTHON="${PYTHON_EXECUTABLE}")
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()
