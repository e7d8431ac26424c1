# One compile case, run by CTest (see popmgr_compile_cases):
#   cmake [-DEXPECT=<regex>] -P compile_case.cmake -- <compiler> <arguments>...
# Without EXPECT the command must compile. With it the command must fail and
# its output must match EXPECT, so a case that fails for another reason (a
# syntax error, a missing header) does not pass.
set(command "")
set(seen_separator OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(seen_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen_separator ON)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "compile case: no command after --")
endif()

execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT DEFINED EXPECT OR EXPECT STREQUAL "")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compile case: the control did not compile:\n${output}")
  endif()
  message("compile case: the control compiled")
elseif(rc EQUAL 0)
  message(FATAL_ERROR "compile case: compiled, expected a diagnostic matching: ${EXPECT}")
elseif(NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR
    "compile case: failed without a diagnostic matching: ${EXPECT}\n${output}")
else()
  message("compile case: failed as expected: ${CMAKE_MATCH_0}")
endif()
