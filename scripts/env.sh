# shellcheck shell=bash
# Cache paths shared by the set-up, the Wine runner and the build.
# Source it: . scripts/env.sh
# Every path can be overridden by exporting it before sourcing.

export POPMGR_CACHE="${POPMGR_CACHE:-${HOME:-/root}/.cache/popmgr}"
# libprotobuf (static) cross-built for i686-w64-mingw32: include/, lib/, lib/cmake/protobuf/
# ("r2": built with file prefix maps, no cache path inside)
export POPMGR_PROTOBUF_I686="${POPMGR_PROTOBUF_I686:-$POPMGR_CACHE/i686/protobuf-r2}"
# GoogleTest + GoogleMock (static) for i686-w64-mingw32: include/, lib/, lib/cmake/GTest/
export POPMGR_GTEST_I686="${POPMGR_GTEST_I686:-$POPMGR_CACHE/i686/googletest}"
# Wine prefix (win32, null graphics driver) that private test prefixes are copied from.
export POPMGR_WINE_TEMPLATE="${POPMGR_WINE_TEMPLATE:-$POPMGR_CACHE/wine/template}"
