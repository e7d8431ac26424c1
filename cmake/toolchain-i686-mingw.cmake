# Cross toolchain: 32-bit Windows (i686, PE32) with MinGW-w64, tests under Wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(_popmgr_arch i686)
set(_popmgr_suffix I686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
