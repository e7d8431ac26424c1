# What both Windows toolchains share (MinGW-w64, posix thread model, tests under
# Wine); included by toolchain-i686-mingw.cmake and toolchain-x86_64-mingw.cmake
# after they set:
#   CMAKE_SYSTEM_PROCESSOR
#   _popmgr_arch   i686 or x86_64: the triplet's first part and the cache folder
#   _popmgr_suffix I686 or X86_64: the variables' suffix
#   _popmgr_clang  (optional) ON: clang and lld over the same MinGW-w64 headers
#                  and GCC runtime, CodeView debug information and a PDB
#
# Prefixes of the cross-built libraries (made by scripts/setup.sh) come from the
# CMake cache variables POPMGR_PROTOBUF_<suffix> / POPMGR_GTEST_<suffix>, else from
# the environment variables of the same names, else from the default cache folder
# (${POPMGR_CACHE:-$HOME/.cache/popmgr}), as scripts/env.sh sets them. Whichever
# target, the tree sees them as POPMGR_PROTOBUF_PREFIX / POPMGR_GTEST_PREFIX.

set(CMAKE_SYSTEM_NAME Windows)

set(_popmgr_triplet ${_popmgr_arch}-w64-mingw32)
if(NOT _popmgr_clang)
  set(CMAKE_C_COMPILER ${_popmgr_triplet}-gcc-posix)
  set(CMAKE_CXX_COMPILER ${_popmgr_triplet}-g++-posix)
endif()
set(CMAKE_RC_COMPILER ${_popmgr_triplet}-windres)
# The "-posix" suffix hides the binutils prefix from CMake's guess; name them.
set(CMAKE_AR ${_popmgr_triplet}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_popmgr_triplet}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_NM ${_popmgr_triplet}-gcc-nm-posix CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${_popmgr_triplet}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP ${_popmgr_triplet}-strip CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${_popmgr_triplet}-objcopy CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${_popmgr_triplet}-dlltool CACHE FILEPATH "")

if(DEFINED ENV{POPMGR_CACHE} AND NOT "$ENV{POPMGR_CACHE}" STREQUAL "")
  set(_popmgr_cache "$ENV{POPMGR_CACHE}")
else()
  set(_popmgr_cache "$ENV{HOME}/.cache/popmgr")
endif()

# The prefixes below are kept in the build tree's cache; a tree configured
# against one cache folder must not go on silently with another.
if(DEFINED POPMGR_CACHE_USED AND NOT POPMGR_CACHE_USED STREQUAL _popmgr_cache)
  message(FATAL_ERROR "This build tree was configured with POPMGR_CACHE=${POPMGR_CACHE_USED}, "
          "which is now ${_popmgr_cache}. Configure it afresh (cmake --fresh ...; scripts/build.sh does that itself).")
endif()
set(POPMGR_CACHE_USED "${_popmgr_cache}" CACHE INTERNAL "Cache folder this tree was configured with")

foreach(_popmgr_lib_sub IN ITEMS "PROTOBUF;protobuf-r2" "GTEST;googletest")
  list(GET _popmgr_lib_sub 0 _popmgr_lib)
  list(GET _popmgr_lib_sub 1 _popmgr_sub)
  set(_popmgr_var POPMGR_${_popmgr_lib}_${_popmgr_suffix})
  if(NOT ${_popmgr_var})
    if(DEFINED ENV{${_popmgr_var}} AND NOT "$ENV{${_popmgr_var}}" STREQUAL "")
      set(_popmgr_val "$ENV{${_popmgr_var}}")
    else()
      set(_popmgr_val "${_popmgr_cache}/${_popmgr_arch}/${_popmgr_sub}")
    endif()
    set(${_popmgr_var} "${_popmgr_val}" CACHE PATH "Install prefix of ${_popmgr_sub} built for ${_popmgr_triplet}")
  endif()
  set(POPMGR_${_popmgr_lib}_PREFIX "${${_popmgr_var}}")
  # try_compile projects read this file again; hand them the same prefixes.
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${_popmgr_var})
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${_popmgr_triplet} ${POPMGR_PROTOBUF_PREFIX} ${POPMGR_GTEST_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)   # host tools (protoc) come from the host
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the C++ runtime, libgcc and winpthreads into every image: only system DLLs are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest and add_custom_command run target programs through Wine.
get_filename_component(_popmgr_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_popmgr_root}/scripts/wine-run.sh")

if(_popmgr_clang)
  include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-clang.cmake)
endif()
