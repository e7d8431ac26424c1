# The test PREFIX_listed (cmake -P, written by PopMgrGtestCases.cmake): the
# program's tests now against the list CTest made its entries from; fails
# naming each test that has no entry, or an entry whose test is gone.
#   -Dpopmgr_program=EXE -Dpopmgr_emulator=RUNNER -Dpopmgr_list=LIST
execute_process(COMMAND ${popmgr_emulator} "${popmgr_program}" --gtest_list_tests
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "${popmgr_program} --gtest_list_tests: ${rc}\n${out}${err}")
endif()

# "Suite.Case" for each test of a --gtest_list_tests answer.
function(popmgr_listed_names text out)
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([A-Za-z0-9_/]+)( .*)?$" AND NOT suite STREQUAL "")
      list(APPEND names "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

popmgr_listed_names("${out}" now)
file(READ "${popmgr_list}" kept)
popmgr_listed_names("${kept}" entries)
set(without ${now})
list(REMOVE_ITEM without ${entries})
set(gone ${entries})
list(REMOVE_ITEM gone ${now})
if(without OR gone)
  list(JOIN without " " without)
  list(JOIN gone " " gone)
  message(FATAL_ERROR "CTest's entries are stale (${popmgr_list}): without an entry: ${without}; "
                      "gone: ${gone}")
endif()
list(LENGTH now count)
message(STATUS "${count} tests, each with its entry")
