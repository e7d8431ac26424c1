# 32-bit Windows (x86, PE32) with MinGW-w64:
#   cmake -S <SDK>/examples -B ex -DCMAKE_TOOLCHAIN_FILE=<SDK>/cmake/toolchain-x86.cmake -DCMAKE_PREFIX_PATH=<SDK>
set(CMAKE_SYSTEM_PROCESSOR x86)
set(POPMGR_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
