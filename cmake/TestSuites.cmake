# One CTest test per GoogleTest suite: the suite's tests run in one process. A sanitizer build's
# test program takes about a third of a second to start, which across a thousand one-test
# processes was a third of the test stage. Labels, timeouts and environment apply per suite, and
# the suites are listed again whenever the program is newer than the list.

# vdc_test_suites(<target> LABEL <label> TIMEOUT <seconds> [ENVIRONMENT <VAR=value>...])
# At configure time: arranges for CTest to list the program's suites before it runs tests.
function(vdc_test_suites target)
  cmake_parse_arguments(S "" "LABEL;TIMEOUT" "ENVIRONMENT" ${ARGN})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT "
set(program [==[$<TARGET_FILE:${target}>]==])
set(list_file [==[${list_file}]==])
if(EXISTS \"\${program}\")
  if(NOT EXISTS \"\${list_file}\" OR \"\${program}\" IS_NEWER_THAN \"\${list_file}\")
    include([==[${PROJECT_SOURCE_DIR}/cmake/TestSuites.cmake]==])
    vdc_write_suite_tests(\"\${program}\" \"\${list_file}\" [==[${S_LABEL}]==] [==[${S_TIMEOUT}]==]
                          [==[${CMAKE_CURRENT_BINARY_DIR}]==] [==[${S_ENVIRONMENT}]==] [==[${CMAKE_COMMAND}]==])
  endif()
  include(\"\${list_file}\")
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# At test time: asks the program for its suites and writes the tests to the list file.
function(vdc_write_suite_tests program list_file label timeout directory environment cmake)
  # CTest does not define CMAKE_COMMAND: the configure step hands it over.
  execute_process(COMMAND "${cmake}" -E env ${environment} "${program}" --gtest_list_tests
                  WORKING_DIRECTORY "${directory}" TIMEOUT 60
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${program} did not list its tests (${result}):\n${listing}${errors}")
  endif()
  # A suite's line starts in the first column and ends its name with a dot; its tests are indented.
  string(REGEX MATCHALL "\n[A-Za-z_][A-Za-z0-9_/]*\\." suite_lines "\n${listing}")
  set(script "")
  foreach(line IN LISTS suite_lines)
    string(REGEX REPLACE "^\n(.*)\\.$" "\\1" suite "${line}")
    string(APPEND script
      "add_test([==[${suite}]==] [==[${program}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${label}]==] TIMEOUT ${timeout}"
      " WORKING_DIRECTORY [==[${directory}]==]")
    if(environment)
      string(APPEND script " ENVIRONMENT [==[${environment}]==]")
    endif()
    string(APPEND script ")\n")
  endforeach()
  file(WRITE "${list_file}" "${script}")
endfunction()
