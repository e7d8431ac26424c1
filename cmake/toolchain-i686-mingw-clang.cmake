# Cross toolchain: 32-bit Windows (i686, PE32) with clang and lld over MinGW-w64 and the GCC
# runtime; PopMgrSub.dll with a PDB (CodeView) instead of a DWARF file.
set(_popmgr_clang ON)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-i686-mingw.cmake)
