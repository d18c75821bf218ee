# Run after a test program is linked (cmake -D PARAMS=... -P this file): lists
# the program's tests and writes a CTest file with one test per test suite,
# each running the program with a filter on its suite.
cmake_minimum_required(VERSION 3.25)
include(${PARAMS})

set(listing ${suites_file}.json)
file(REMOVE ${listing})
execute_process(
  COMMAND ${program} --gtest_list_tests --gtest_output=json:${listing}
  WORKING_DIRECTORY ${workdir}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out
  TIMEOUT 300)
if(NOT rc EQUAL 0 OR NOT EXISTS ${listing})
  file(REMOVE ${suites_file})
  message(FATAL_ERROR "${program} could not list its tests (${rc}):\n${out}")
endif()
file(READ ${listing} json)
file(REMOVE ${listing})

# A suite whose tests all skip is reported as skipped; a failure anywhere is a failure.
set(content [=[set(all_skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")
]=])
string(JSON count LENGTH "${json}" testsuites)
set(indexes)
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(APPEND indexes ${i})
  endforeach()
endif()
foreach(i IN LISTS indexes)
  string(JSON suite GET "${json}" testsuites ${i} name)
  # Disabled tests run only when asked for by name (e.g. inside a child copy of the program).
  if(suite MATCHES "(^|/)DISABLED_")
    continue()
  endif()
  set(enabled 0)
  string(JSON tests LENGTH "${json}" testsuites ${i} testsuite)
  foreach(j RANGE 1 ${tests})
    math(EXPR k "${j} - 1")
    string(JSON test GET "${json}" testsuites ${i} testsuite ${k} name)
    if(NOT test MATCHES "^DISABLED_")
      set(enabled 1)
      break()
    endif()
  endforeach()
  if(NOT enabled)
    continue()
  endif()
  set(labels ${folder})
  foreach(entry IN LISTS suite_labels)
    if(entry MATCHES "^([^=]+)=(.+)$")
      if(CMAKE_MATCH_1 STREQUAL suite OR CMAKE_MATCH_1 STREQUAL "*")
        list(APPEND labels ${CMAKE_MATCH_2})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES labels)
  # Suites that start programs or serve TLS mostly wait: start them first.
  set(cost 1)
  if("program" IN_LIST labels OR "tls" IN_LIST labels)
    set(cost 20)
  endif()
  string(APPEND content
"add_test([==[${folder}/${suite}]==] [==[${program}]==] [==[--gtest_filter=${suite}.*]==])
set_tests_properties([==[${folder}/${suite}]==] PROPERTIES
  WORKING_DIRECTORY [==[${workdir}]==]
  LABELS [==[${labels}]==]
  TIMEOUT 900
  COST ${cost}
  SKIP_REGULAR_EXPRESSION \"\${all_skipped}\")
")
endforeach()
file(WRITE ${suites_file} "${content}")
