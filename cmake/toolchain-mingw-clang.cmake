# clang and lld for a MinGW-w64 target (included by toolchain-mingw.cmake when
# _popmgr_clang is set): the headers, libstdc++ and libgcc of the posix-thread
# GCC, so the libraries cross-built with GCC (libprotobuf, GoogleTest) link
# as they are. Debug information is CodeView; PopMgrSub.dll gets a PDB.

find_program(_popmgr_clang_cc NAMES clang-14 clang REQUIRED)
find_program(_popmgr_clang_cxx NAMES clang++-14 clang++ REQUIRED)
set(CMAKE_C_COMPILER ${_popmgr_clang_cc})
set(CMAKE_CXX_COMPILER ${_popmgr_clang_cxx})
set(CMAKE_C_COMPILER_TARGET ${_popmgr_triplet})
set(CMAKE_CXX_COMPILER_TARGET ${_popmgr_triplet})

# clang does not recognise Debian's "12-posix" as a GCC version: name it.
file(GLOB _popmgr_gcc_dirs LIST_DIRECTORIES true /usr/lib/gcc/${_popmgr_triplet}/*-posix)
list(SORT _popmgr_gcc_dirs COMPARE NATURAL)
list(POP_BACK _popmgr_gcc_dirs _popmgr_gcc_dir)
if(NOT _popmgr_gcc_dir OR NOT EXISTS ${_popmgr_gcc_dir}/include/c++)
  message(FATAL_ERROR "no posix-thread GCC for ${_popmgr_triplet} under /usr/lib/gcc (g++-mingw-w64-*-posix)")
endif()
set(_popmgr_cxx_include ${_popmgr_gcc_dir}/include/c++)

# libstdc++ keeps its thread-local variables in emulated TLS; the code built
# here must use the same. Calls alike in two branches stay two calls: merged,
# the call loses its line (a fault in a host's GetId would show the line before).
set(_popmgr_flags "--sysroot=/usr/${_popmgr_triplet} -femulated-tls -gcodeview -mllvm -simplifycfg-sink-common=false")
set(CMAKE_C_FLAGS_INIT "${_popmgr_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_popmgr_flags} -nostdinc++ -isystem ${_popmgr_cxx_include} \
-isystem ${_popmgr_cxx_include}/${_popmgr_triplet} -isystem ${_popmgr_cxx_include}/backward")
# GCC's posix driver links winpthreads by itself; clang's does not. lld takes
# an archive's member only for a name no object defines, wherever the archive
# stands: PopMgrSub.dll's own thread calls still win. (The compile flags reach
# the link too; it has no use for them.)
foreach(_popmgr_kind EXE SHARED MODULE)
  string(APPEND CMAKE_${_popmgr_kind}_LINKER_FLAGS_INIT
         " -fuse-ld=lld -L${_popmgr_gcc_dir} -lpthread -Wno-unused-command-line-argument")
endforeach()
# Programs reserve GNU ld's 2 MiB of stack per thread, not lld's 1 MiB: the
# stub's window thread takes the program's size, and a 32-bit program under
# Wine's WoW64 receives a WM_COPYDATA on that stack.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--stack,0x200000")

# clang 14 writes its whole command line, with the absolute paths of the
# file prefix maps, into every object's CodeView build record; the launcher
# empties that record after each compilation.
set(CMAKE_C_COMPILER_LAUNCHER python3 ${CMAKE_CURRENT_LIST_DIR}/codeview_build_record.py)
set(CMAKE_CXX_COMPILER_LAUNCHER python3 ${CMAKE_CURRENT_LIST_DIR}/codeview_build_record.py)
set(POPMGR_MINGW_CLANG ON)
