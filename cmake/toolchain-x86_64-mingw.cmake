# Cross toolchain: 64-bit Windows (x86-64, PE32+) with MinGW-w64, tests under Wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(_popmgr_arch x86_64)
set(_popmgr_suffix X86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
