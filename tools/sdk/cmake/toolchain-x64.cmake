# 64-bit Windows (x64, PE32+) with MinGW-w64:
#   cmake -S <SDK>/examples -B ex -DCMAKE_TOOLCHAIN_FILE=<SDK>/cmake/toolchain-x64.cmake -DCMAKE_PREFIX_PATH=<SDK>
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(POPMGR_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
