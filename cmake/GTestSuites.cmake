# Run by ctest before it starts (a test-include file): registers one test per GoogleTest
# suite of TEST_EXE instead of one per test case. Every test process of ours pays for
# loading a large sanitised binary; a process per suite keeps that cost off each case.
# Set by the caller: TEST_EXE, TEST_DIR, TEST_LIST (the variable that receives the names, for
# include files read after this one).
if(NOT EXISTS "${TEST_EXE}")
  add_test("${TEST_EXE}_NOT_BUILT" "${TEST_EXE}")
  return()
endif()
execute_process(COMMAND "${TEST_EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_DIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_err
                RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXE} failed (${rc}):\n${listing}${listing_err}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines start in column 0 and end in "." (a typed suite adds a "# TypeParam" note).
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    add_test("${suite}" "${TEST_EXE}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}" PROPERTIES WORKING_DIRECTORY "${TEST_DIR}")
    list(APPEND "${TEST_LIST}" "${suite}")
  endif()
endforeach()
