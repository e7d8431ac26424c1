# shellcheck shell=bash
# Cache paths shared by the set-up, the Wine runner and the build.
# Source it: . scripts/env.sh
# Every path can be overridden by exporting it before sourcing.

export POPMGR_CACHE="${POPMGR_CACHE:-${HOME:-/root}/.cache/popmgr}"
# libprotobuf (static) cross-built for each Windows target: include/, lib/, lib/cmake/protobuf/
# ("r2": built with file prefix maps, no cache path inside)
export POPMGR_PROTOBUF_I686="${POPMGR_PROTOBUF_I686:-$POPMGR_CACHE/i686/protobuf-r2}"
export POPMGR_PROTOBUF_X86_64="${POPMGR_PROTOBUF_X86_64:-$POPMGR_CACHE/x86_64/protobuf-r2}"
# GoogleTest + GoogleMock (static) for each Windows target: include/, lib/, lib/cmake/GTest/
export POPMGR_GTEST_I686="${POPMGR_GTEST_I686:-$POPMGR_CACHE/i686/googletest}"
export POPMGR_GTEST_X86_64="${POPMGR_GTEST_X86_64:-$POPMGR_CACHE/x86_64/googletest}"
# Wine prefixes (null graphics driver) that private test prefixes are copied from:
# win32 (32-bit only) and win64 (64-bit, 32-bit programs under WoW64).
export POPMGR_WINE_TEMPLATE="${POPMGR_WINE_TEMPLATE:-$POPMGR_CACHE/wine/template}"
export POPMGR_WINE_TEMPLATE_WIN64="${POPMGR_WINE_TEMPLATE_WIN64:-$POPMGR_CACHE/wine/template-win64}"
