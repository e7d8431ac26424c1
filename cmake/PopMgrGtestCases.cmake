# Read by CTest (a directory's TEST_INCLUDE_FILES, written by popmgr_gtest_cases):
# one test entry per test the program lists with --gtest_list_tests, named
# PREFIX_CASE for the cases of SUITE and PREFIX_SUITE_CASE for any other suite.
# The list is asked again whenever the program is newer than the one kept; a
# program that cannot list its tests, or lists none, is a failing entry; else
# PREFIX_listed asks the program again when it runs and fails on a test
# without its entry (PopMgrGtestListed.cmake).
# Set by the including file: popmgr_program, popmgr_emulator, popmgr_suite,
# popmgr_prefix, popmgr_timeout, popmgr_labels, popmgr_properties (more test
# properties), popmgr_list, popmgr_cmake, popmgr_listed.
set(popmgr_error "")
set(popmgr_built TRUE)
if(NOT EXISTS "${popmgr_program}")
  # A tree that builds only some targets: nothing to ask, and nothing to say
  # unless the entry is run.
  set(popmgr_built FALSE)
  set(popmgr_error "${popmgr_program} is not built")
elseif(NOT EXISTS "${popmgr_list}" OR "${popmgr_program}" IS_NEWER_THAN "${popmgr_list}")
  execute_process(COMMAND ${popmgr_emulator} "${popmgr_program}" --gtest_list_tests
                  OUTPUT_VARIABLE popmgr_out ERROR_VARIABLE popmgr_err RESULT_VARIABLE popmgr_rc
                  TIMEOUT 120)
  if(popmgr_rc STREQUAL "0")
    # Two runs of one tree at once (two prefixes) may both ask: each writes
    # a file of its own and renames it over the list.
    string(RANDOM LENGTH 12 popmgr_tag)
    file(WRITE "${popmgr_list}.${popmgr_tag}" "${popmgr_out}")
    file(STRINGS "${popmgr_list}.${popmgr_tag}" popmgr_lines)
    file(RENAME "${popmgr_list}.${popmgr_tag}" "${popmgr_list}")
  else()
    file(REMOVE "${popmgr_list}")
    set(popmgr_error "${popmgr_program} --gtest_list_tests: ${popmgr_rc}\n${popmgr_out}${popmgr_err}")
  endif()
else()
  file(STRINGS "${popmgr_list}" popmgr_lines)
endif()

set(popmgr_cases 0)
if(popmgr_error STREQUAL "")
  set(popmgr_current "")
  foreach(popmgr_line IN LISTS popmgr_lines)
    # "Suite." then "  Case", either followed by a comment on parameters.
    if(popmgr_line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
      set(popmgr_current "${CMAKE_MATCH_1}")
    elseif(popmgr_line MATCHES "^  ([A-Za-z0-9_/]+)( .*)?$" AND NOT popmgr_current STREQUAL "")
      set(popmgr_case "${CMAKE_MATCH_1}")
      if(popmgr_current STREQUAL popmgr_suite)
        set(popmgr_name "${popmgr_prefix}_${popmgr_case}")
      else()
        set(popmgr_name "${popmgr_prefix}_${popmgr_current}_${popmgr_case}")
      endif()
      string(REPLACE "/" "_" popmgr_name "${popmgr_name}")
      add_test("${popmgr_name}" ${popmgr_emulator} "${popmgr_program}"
               "--gtest_filter=${popmgr_current}.${popmgr_case}")
      set_tests_properties("${popmgr_name}" PROPERTIES TIMEOUT "${popmgr_timeout}"
                           LABELS "${popmgr_labels}"
                           FAIL_REGULAR_EXPRESSION "\\[==========\\] Running 0 tests from"
                           ${popmgr_properties})
      if("${popmgr_current}.${popmgr_case}" MATCHES "(^|\\.)DISABLED_")
        set_tests_properties("${popmgr_name}" PROPERTIES DISABLED TRUE)
      endif()
      math(EXPR popmgr_cases "${popmgr_cases} + 1")
    endif()
  endforeach()
  if(popmgr_cases EQUAL 0)
    set(popmgr_error "${popmgr_program} lists no test")
  endif()
endif()

if(popmgr_error STREQUAL "")
  # Fails when the program lists a test that has no entry here.
  add_test("${popmgr_prefix}_listed" "${popmgr_cmake}" "-Dpopmgr_program=${popmgr_program}"
           "-Dpopmgr_emulator=${popmgr_emulator}" "-Dpopmgr_list=${popmgr_list}"
           -P "${popmgr_listed}")
  set_tests_properties("${popmgr_prefix}_listed" PROPERTIES TIMEOUT 150 LABELS "${popmgr_labels}"
                       ${popmgr_properties})
else()
  if(popmgr_built)
    message(WARNING "${popmgr_error}")
  endif()
  add_test("${popmgr_prefix}_listed" "${popmgr_cmake}" -E echo "${popmgr_error}")
  set_tests_properties("${popmgr_prefix}_listed" PROPERTIES WILL_FAIL TRUE LABELS "${popmgr_labels}")
endif()
