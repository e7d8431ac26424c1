# Cross toolchain: 64-bit Windows (x86-64, PE32+) with clang and lld over MinGW-w64 and the GCC
# runtime; PopMgrSub.dll with a PDB (CodeView) instead of a DWARF file.
set(_popmgr_clang ON)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-x86_64-mingw.cmake)
