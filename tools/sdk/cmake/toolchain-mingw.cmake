# MinGW-w64 for the triplet that toolchain-x86.cmake or toolchain-x64.cmake
# sets; the posix thread model's compilers when installed (Debian and Ubuntu
# name them *-posix), else the plain ones.
set(CMAKE_SYSTEM_NAME Windows)
find_program(POPMGR_MINGW_CC NAMES ${POPMGR_MINGW_TRIPLET}-gcc-posix ${POPMGR_MINGW_TRIPLET}-gcc)
find_program(POPMGR_MINGW_CXX NAMES ${POPMGR_MINGW_TRIPLET}-g++-posix ${POPMGR_MINGW_TRIPLET}-g++)
if(NOT POPMGR_MINGW_CC OR NOT POPMGR_MINGW_CXX)
  message(FATAL_ERROR "MinGW-w64 for ${POPMGR_MINGW_TRIPLET} is not installed "
                      "(no ${POPMGR_MINGW_TRIPLET}-gcc or -g++ on PATH)")
endif()
set(CMAKE_C_COMPILER ${POPMGR_MINGW_CC})
set(CMAKE_CXX_COMPILER ${POPMGR_MINGW_CXX})
set(CMAKE_RC_COMPILER ${POPMGR_MINGW_TRIPLET}-windres)
# Programs of the build machine; the target's own libraries and headers.
set(CMAKE_FIND_ROOT_PATH /usr/${POPMGR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# CMake packages such as this SDK's are found on CMAKE_PREFIX_PATH as given.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
