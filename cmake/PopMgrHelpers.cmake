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

# Warnings for our own targets (not for generated protobuf code).
function(popmgr_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# popmgr_library(NAME SOURCES ... DEPS ...): one static library per folder.
function(popmgr_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  popmgr_warnings(${name})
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
