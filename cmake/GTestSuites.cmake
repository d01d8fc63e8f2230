# Read by CTest, through the include file that morvane_test_target writes for
# a unit test program: registers one CTest test per GoogleTest suite of the
# program, run as `program --gtest_filter=Suite.*`.
#
# A sanitizer build of a test program takes about a second to start, longer
# than most of its tests take to run; one process per suite pays that once for
# every test of the suite. GoogleTest still reports each test by name, and a
# failing suite names the test that failed.
#
# Set by the include file: morvane_binary, morvane_label, morvane_environment
# (a list) and morvane_properties (name value ..., may be empty).

if(NOT EXISTS "${morvane_binary}")
  add_test("${morvane_label}_NOT_BUILT" "${morvane_binary}")
  return()
endif()

execute_process(
  COMMAND "${morvane_binary}" --gtest_list_tests
  OUTPUT_VARIABLE morvane_listing
  ERROR_VARIABLE morvane_listing_error
  RESULT_VARIABLE morvane_listing_status
  TIMEOUT 120)
if(NOT morvane_listing_status EQUAL 0)
  add_test("${morvane_label}_NOT_LISTED" "${morvane_binary}" --gtest_list_tests)
  return()
endif()

string(REPLACE "\n" ";" morvane_lines "${morvane_listing}")
foreach(morvane_line IN LISTS morvane_lines)
  # A suite's line is its name and a dot (typed suites add a comment); test
  # lines are indented.
  if(morvane_line MATCHES "^([A-Za-z0-9_/]+)\\.( |$)")
    set(morvane_suite "${CMAKE_MATCH_1}")
    add_test("${morvane_suite}" "${morvane_binary}" "--gtest_filter=${morvane_suite}.*")
    set_tests_properties("${morvane_suite}" PROPERTIES
      LABELS "${morvane_label}" ENVIRONMENT "${morvane_environment}" ${morvane_properties})
  endif()
endforeach()
