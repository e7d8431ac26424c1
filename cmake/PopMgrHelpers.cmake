# Build helpers shared by every folder.

function(popmgr_setup_sanitizers)
  if(POPMGR_SANITIZE STREQUAL "asan")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  elseif(POPMGR_SANITIZE STREQUAL "tsan")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  endif()
endfunction()

# Windows build: no path of the build machine in any object (file names in
# strings and debug information), so two checkouts at different places with
# their caches at different places build the same bytes. GCC tries the map
# given last first: the more specific paths come last.
function(popmgr_setup_reproducible)
  set(maps "${PROJECT_SOURCE_DIR}=popmgr" "${CMAKE_BINARY_DIR}=popmgr-build")
  foreach(prefix_name IN ITEMS "POPMGR_PROTOBUF_PREFIX;protobuf" "POPMGR_GTEST_PREFIX;googletest")
    list(GET prefix_name 0 var)
    list(GET prefix_name 1 name)
    if(${var})
      get_filename_component(real "${${var}}" REALPATH)
      list(APPEND maps "${${var}}=${name}")
      if(NOT real STREQUAL "${${var}}")
        list(APPEND maps "${real}=${name}")
      endif()
    endif()
  endforeach()
  if(NOT POPMGR_MINGW_CLANG)
    foreach(map IN LISTS maps)
      add_compile_options(-ffile-prefix-map=${map})
    endforeach()
    return()
  endif()
  # clang: file names in the code as above; in the debug information under
  # C:/, which lld keeps as written (a relative name it would make absolute
  # from its working folder). clang tries the longer of two nested paths first.
  add_compile_options(-fdebug-compilation-dir=.)
  foreach(map IN LISTS maps)
    string(REGEX REPLACE "=([^=]*)$" "=C:/\\1" debug_map "${map}")
    add_compile_options(-fmacro-prefix-map=${map} -fdebug-prefix-map=${debug_map})
  endforeach()
endfunction()

# popmgr_link_from_build_tree(IMPORTED_TARGET): links the library through a
# link in the build tree, which the link command names relatively (lld writes
# every input's path, and the command, into the PDB).
function(popmgr_link_from_build_tree target)
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  foreach(config IN LISTS configs)
    get_target_property(location ${target} IMPORTED_LOCATION_${config})
    get_filename_component(name "${location}" NAME)
    set(link ${CMAKE_BINARY_DIR}/linked/${config}/${name})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/linked/${config})
    file(CREATE_LINK ${location} ${link} SYMBOLIC)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${config} ${link})
  endforeach()
endfunction()

# Warnings for our own targets (not for generated protobuf code); errors
# unless POPMGR_WARNINGS_AS_ERRORS is OFF (a newer compiler, a local try).
option(POPMGR_WARNINGS_AS_ERRORS "Treat warnings of the project's own targets as errors" ON)
function(popmgr_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(POPMGR_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(POPMGR_THREAD_SAFETY_ANALYSIS)
    # The beta part checks the declared lock order (POPMGR_ACQUIRED_BEFORE).
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta
                                             -Werror=thread-safety -Werror=thread-safety-beta)
  endif()
endfunction()

# What every compile against the Windows headers defines; linking the target
# popmgr_win32_definitions gives a program the same.
set(POPMGR_WIN32_DEFINITIONS UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
add_library(popmgr_win32_definitions INTERFACE)
target_compile_definitions(popmgr_win32_definitions INTERFACE ${POPMGR_WIN32_DEFINITIONS})

# popmgr_mingw_cxx_includes(TRIPLE OUT): the C++ library's include folders of
# the MinGW-w64 compiler for TRIPLE, in search order, for clang compiling for
# that target (--target=TRIPLE -nostdinc++, each as -isystem); empty when no
# such compiler is installed.
function(popmgr_mingw_cxx_includes triple out)
  find_program(POPMGR_MINGW_CXX_${triple} NAMES ${triple}-g++-posix ${triple}-g++)
  set(${out} "" PARENT_SCOPE)
  if(NOT POPMGR_MINGW_CXX_${triple})
    return()
  endif()
  execute_process(COMMAND ${POPMGR_MINGW_CXX_${triple}} -print-file-name=include
                  OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(cxx ${gcc_include}/c++)
  if(NOT EXISTS ${cxx}/${triple}/bits/c++config.h)
    return()
  endif()
  set(${out} ${cxx} ${cxx}/${triple} ${cxx}/backward PARENT_SCOPE)
endfunction()

# popmgr_library(NAME SOURCES ... DEPS ...): one static library per folder.
function(popmgr_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  popmgr_warnings(${name})
  if(POPMGR_PLATFORM STREQUAL "win32")
    # Debug information for the DLL's separate debug file.
    target_compile_options(${name} PRIVATE -g)
  endif()
endfunction()

# popmgr_test(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest executable run by CTest.
# In the Windows build CTest runs it through the Wine emulator of the toolchain file.
function(popmgr_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include
                             ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  popmgr_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${POPMGR_PLATFORM};${ARG_LABELS}")
  popmgr_gtest_must_run(${name})
  # What the TSan tree builds: the programs of the tests it runs.
  if("threaded" IN_LIST ARG_LABELS)
    if(NOT TARGET popmgr_threaded_tests)
      add_custom_target(popmgr_threaded_tests)
    endif()
    add_dependencies(popmgr_threaded_tests ${name})
  endif()
endfunction()

# A CTest entry whose GoogleTest program ran no test fails (a renamed test, a
# filter that matches nothing), instead of passing on an empty run.
function(popmgr_gtest_must_run name)
  set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "\\[==========\\] Running 0 tests from")
endfunction()

# The test properties that put a test of a Windows tree into the tree's Wine
# prefix (tests/wine_prefix): it needs the fixture that makes the prefix, and
# scripts/wine-run.sh runs it there unless POPMGR_WINEPREFIX names another.
function(popmgr_wine_prefix_properties out)
  set(${out} FIXTURES_REQUIRED popmgr_wine_prefix ENVIRONMENT_MODIFICATION
      "POPMGR_FIXTURE_WINEPREFIX=set:${CMAKE_BINARY_DIR}/wine-prefix" PARENT_SCOPE)
endfunction()

# popmgr_gtest_cases(PROGRAM TARGET SUITE NAME PREFIX NAME [TIMEOUT S] [LABELS ...]):
# one CTest entry PREFIX_CASE per test of the program, running TARGET
# --gtest_filter=SUITE.CASE. CTest asks the program for its tests (through the
# emulator) when the program is newer than its last answer
# (PopMgrGtestCases.cmake): a test added to the program runs, one removed is gone.
function(popmgr_gtest_cases)
  cmake_parse_arguments(ARG "" "PROGRAM;SUITE;PREFIX;TIMEOUT" "LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${ARG_PREFIX}_cases.cmake)
  popmgr_wine_prefix_properties(properties)
  file(GENERATE OUTPUT ${include} CONTENT "set(popmgr_program [==[$<TARGET_FILE:${ARG_PROGRAM}>]==])
set(popmgr_emulator [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])
set(popmgr_suite [==[${ARG_SUITE}]==])
set(popmgr_prefix [==[${ARG_PREFIX}]==])
set(popmgr_timeout [==[${ARG_TIMEOUT}]==])
set(popmgr_labels [==[${POPMGR_PLATFORM};${ARG_LABELS}]==])
set(popmgr_properties [==[${properties}]==])
set(popmgr_list [==[${CMAKE_CURRENT_BINARY_DIR}/${ARG_PREFIX}_cases.txt]==])
set(popmgr_cmake [==[${CMAKE_COMMAND}]==])
set(popmgr_listed [==[${PROJECT_SOURCE_DIR}/cmake/PopMgrGtestListed.cmake]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/PopMgrGtestCases.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# popmgr_host_program(NAME SOURCES ... [LIBS ...]): a Windows program of the
# tests that a driver starts (wmain, the Windows definitions, the headers of
# include/, src/ and tests/).
function(popmgr_host_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE popmgr_win32_definitions ${ARG_LIBS})
  target_link_options(${name} PRIVATE -municode)
  popmgr_warnings(${name})
endfunction()

# popmgr_wine_driver(PROGRAM SOURCES ... SUITE NAME PREFIX NAME [TIMEOUT S]
# [LABELS ...] [LIBS ...] [HOSTS ...]): a GoogleTest program that starts the
# programs HOSTS (built first), one CTest entry per test (popmgr_gtest_cases).
function(popmgr_wine_driver program)
  cmake_parse_arguments(ARG "" "SUITE;PREFIX;TIMEOUT" "SOURCES;LABELS;LIBS;HOSTS" ${ARGN})
  add_executable(${program} ${ARG_SOURCES})
  target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${program} PRIVATE popmgr_win32_definitions GTest::gtest GTest::gtest_main
                        ${ARG_LIBS})
  popmgr_warnings(${program})
  if(ARG_HOSTS)
    add_dependencies(${program} ${ARG_HOSTS})
  endif()
  popmgr_gtest_cases(PROGRAM ${program} SUITE ${ARG_SUITE} PREFIX ${ARG_PREFIX} TIMEOUT ${ARG_TIMEOUT}
                     LABELS ${ARG_LABELS})
endfunction()

# popmgr_dll_beside(DIR [PEER] FOR ... LOADERS ...): PopMgrSub.dll (and
# popmgr-peer.exe with PEER) copied into DIR whenever the built file changes,
# before any target of FOR or LOADERS builds (a copy made after a program links
# goes stale when only the library changes). LOADERS, the programs that load
# the copy, get POPMGR_BUILT_DLL, the built file's path under Wine, for
# wintest::LoadBuiltLibrary to compare what it loaded with.
function(popmgr_dll_beside)
  cmake_parse_arguments(ARG "PEER" "DIR" "FOR;LOADERS" ${ARGN})
  set(copied PopMgrSub)
  set(outputs ${ARG_DIR}/PopMgrSub.dll)
  if(ARG_PEER)
    list(APPEND copied popmgr-peer)
    list(APPEND outputs ${ARG_DIR}/popmgr-peer.exe)
  endif()
  list(TRANSFORM copied REPLACE "(.+)" "$<TARGET_FILE:\\1>" OUTPUT_VARIABLE built)
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${built} ${ARG_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${outputs}
    DEPENDS ${copied}
    VERBATIM)
  file(RELATIVE_PATH name ${CMAKE_BINARY_DIR} ${ARG_DIR})
  string(MAKE_C_IDENTIFIER "beside_${name}" name)
  add_custom_target(${name} ALL DEPENDS ${outputs})
  foreach(target IN LISTS ARG_FOR ARG_LOADERS)
    add_dependencies(${target} ${name})
  endforeach()
  popmgr_checks_built_dll(${ARG_LOADERS})
endfunction()

# popmgr_checks_built_dll(TARGETS ...): POPMGR_BUILT_DLL for programs that load
# a copy of PopMgrSub.dll through wintest::LoadBuiltLibrary.
function(popmgr_checks_built_dll)
  foreach(target IN LISTS ARGN)
    target_compile_definitions(${target} PRIVATE "POPMGR_BUILT_DLL=L\"Z:$<TARGET_FILE:PopMgrSub>\"")
  endforeach()
endfunction()

# popmgr_compile_cases(PREFIX SOURCE file COMMAND compiler args... EXPECT regex...):
# the must-not-compile cases of one source, each run by cmake/compile_case.cmake.
# PREFIX_0 compiles SOURCE with -DPOPMGR_MISUSE=0 and must succeed (the
# control); PREFIX_N compiles it with -DPOPMGR_MISUSE=N and passes only when
# the compiler fails with a diagnostic matching the Nth regex of EXPECT, so a
# syntax error in a case fails it. To add a case: an
# `#elif POPMGR_MISUSE == N` block in the source and its regex appended to
# EXPECT (no semicolons or brackets in a regex). A case about a lock of src/
# includes the .cpp that declares the lock and touches what it guards
# (tests/channel/timings_lock_misuse.cpp); its COMMAND names the include
# folders that .cpp needs.
function(popmgr_compile_cases prefix)
  cmake_parse_arguments(ARG "" "SOURCE" "COMMAND;EXPECT" ${ARGN})
  set(script ${PROJECT_SOURCE_DIR}/cmake/compile_case.cmake)
  add_test(NAME ${prefix}_0
           COMMAND ${CMAKE_COMMAND} -P ${script} -- ${ARG_COMMAND} -DPOPMGR_MISUSE=0 ${ARG_SOURCE})
  set(names ${prefix}_0)
  set(n 0)
  foreach(expect IN LISTS ARG_EXPECT)
    math(EXPR n "${n} + 1")
    add_test(NAME ${prefix}_${n}
             COMMAND ${CMAKE_COMMAND} "-DEXPECT=${expect}" -P ${script} --
                     ${ARG_COMMAND} -DPOPMGR_MISUSE=${n} ${ARG_SOURCE})
    list(APPEND names ${prefix}_${n})
  endforeach()
  set_tests_properties(${names} PROPERTIES LABELS "${POPMGR_PLATFORM};compile" TIMEOUT 120)
endfunction()

# popmgr_test_folder(DEPS ...): one test executable per *_test.cpp in the
# calling folder. sim_*_test.cpp run only natively (they script the
# simulation), win_*_test.cpp only in the Windows build, the rest in both.
function(popmgr_test_folder)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    if(base MATCHES "^sim_" AND NOT POPMGR_PLATFORM STREQUAL "sim")
      continue()
    endif()
    if(base MATCHES "^win_" AND NOT POPMGR_PLATFORM STREQUAL "win32")
      continue()
    endif()
    popmgr_test(${folder}_${base} SOURCES ${src} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS})
  endforeach()
endfunction()

# The version resource of a Windows image of the SDK, the project's version
# (from include/PopMgr/PopMgrVersion.h) and maker:
#   popmgr_version_resource(TARGET FILE NAME.EXT DESCRIPTION TEXT TYPE VFT_DLL|VFT_APP)
function(popmgr_version_resource target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILE;DESCRIPTION;TYPE" "")
  set(_rc_file ${arg_FILE})
  set(_rc_description ${arg_DESCRIPTION})
  set(_rc_type ${arg_TYPE})
  get_filename_component(_rc_name ${arg_FILE} NAME_WE)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/PopMgrVersion.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
endfunction()

# popmgr_thread_layer_link(TARGET): a DLL whose POSIX threading calls are the
# thread layer's (platform/win32/dll_threads.cpp, linked in by the caller),
# never the toolchain's thread library: it links without that library
# (-no-pthread), so a call the layer lacks is an undefined reference, and the
# link, through cmake/thread_layer_check.py, then names each such call and the
# inputs that want it in one line. The link map is TARGET's file name + ".map",
# named relative to the build tree (where Ninja links): lld writes the link
# command into a PDB, which must not hold the build's path.
function(popmgr_thread_layer_link target)
  target_link_options(${target} PRIVATE -no-pthread
                      "-Wl,-Map=$<PATH:RELATIVE_PATH,$<TARGET_FILE:${target}>.map,${CMAKE_BINARY_DIR}>")
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(Python3_Interpreter_FOUND)
    set(launcher ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/thread_layer_check.py link
                 --nm ${CMAKE_NM})
    if(POPMGR_SYMBOL_PREFIX)
      list(APPEND launcher --prefix=${POPMGR_SYMBOL_PREFIX})
    endif()
    list(JOIN launcher " " launcher)
    set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK "${launcher} --")
  endif()
endfunction()
