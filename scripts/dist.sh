#!/usr/bin/env bash
# Lays out the SDK for host developers, x86 and x64 in one folder: cmake
# --install of the 32-bit and of the 64-bit Windows tree into the same prefix
# (bin/x86, bin/x64, lib/x86, lib/x64; one include/, lib/cmake, proto/,
# examples/, cmake/, bin/run-host-with-peer.sh, CHANGELOG.md, TESTING-HOSTS.md).
#   dist.sh [--x86 BUILD_DIR] [--x64 BUILD_DIR] [DIST_DIR]
#     (defaults: build/windows, build/windows-x64, dist/sdk)
# DIST_DIR is replaced only when it is absent, empty or an earlier SDK layout.
# Then checks that each DLL exports GetPopMgr undecorated, imports only system
# DLLs and is of its architecture, and prints the DLLs' SHA-256.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
declare -A build=([x86]="$root/build/windows" [x64]="$root/build/windows-x64")
declare -A preset=([x86]=windows [x64]=windows-x64)
declare -A triplet=([x86]=i686-w64-mingw32 [x64]=x86_64-w64-mingw32)
declare -A pe_format=([x86]=pei-i386 [x64]=pei-x86-64)
dist=""
while [ $# -gt 0 ]; do
  case "$1" in
    --x86|--x64)
      if [ $# -lt 2 ] || [ -z "$2" ]; then echo "dist: $1 needs a build folder" >&2; exit 2; fi
      build[${1#--}]="$2"; shift 2 ;;
    -*) echo "dist: unknown option '$1'" >&2; exit 2 ;;
    *)
      if [ -n "$dist" ]; then echo "dist: one folder only ('$dist', '$1')" >&2; exit 2; fi
      dist="$1"; shift ;;
  esac
done
dist="${dist:-$root/dist/sdk}"
archs=(x86 x64)

# What an SDK layout may hold at its top; anything else is not ours to delete.
sdk_entries='^(bin|cmake|include|lib|proto|examples|CHANGELOG\.md|TESTING-HOSTS\.md)$'
if [ -e "$dist" ]; then
  if [ ! -d "$dist" ]; then
    echo "dist: $dist exists and is not a folder; not touching it" >&2
    exit 1
  fi
  if [ -n "$(ls -A "$dist")" ]; then
    # This layout (bin/x86, bin/x64) or the earlier 32-bit one (bin/PopMgrSub.dll).
    if ! compgen -G "$dist/bin/*/PopMgrSub.dll" >/dev/null && [ ! -f "$dist/bin/PopMgrSub.dll" ] ||
       [ ! -f "$dist/include/PopMgr/IPopMgr.h" ]; then
      echo "dist: $dist is not empty and holds no earlier SDK (bin/x86/PopMgrSub.dll, include/PopMgr/IPopMgr.h); not deleting it" >&2
      exit 1
    fi
    while IFS= read -r entry; do
      if ! grep -Eq "$sdk_entries" <<<"$entry"; then
        echo "dist: $dist holds '$entry', which is not part of an SDK; not deleting it" >&2
        exit 1
      fi
    done < <(ls -A "$dist")
  fi
fi

for arch in "${archs[@]}"; do
  b="${build[$arch]}"
  need=("$b/src/stub/PopMgrSub.dll" "$b/src/stub/PopMgrSub.dll.debug" "$b/src/stub/libPopMgrSub.dll.a"
        "$b/src/stub/PopMgrSub.lib" "$b/tools/peer/popmgr-peer.exe"
        "$b/tools/demo/demo-host.exe" "$b/cmake_install.cmake")
  for f in "${need[@]}"; do
    [ -f "$f" ] || { echo "dist: $f is missing; build the ${preset[$arch]} preset first" >&2; exit 1; }
  done
  # Each tree installs into the folder of its own architecture: a swapped pair
  # would leave one out.
  if ! grep -q "^CMAKE_TOOLCHAIN_FILE:.*/toolchain-${triplet[$arch]%%-*}-mingw\.cmake$" "$b/CMakeCache.txt"; then
    echo "dist: $b is not a ${preset[$arch]} tree (its toolchain is not ${triplet[$arch]})" >&2
    exit 1
  fi
done

rm -rf -- "$dist"
for arch in "${archs[@]}"; do
  cmake --install "${build[$arch]}" --prefix "$dist" >/dev/null
done

# The export, the imports and the architecture of each DLL.
system='^(kernel32|user32|advapi32|shell32|shlwapi|version|ole32|oleaut32|msvcrt|wininet|urlmon|iphlpapi|netapi32|ws2_32|gdi32|ntdll)\.dll$'
for arch in "${archs[@]}"; do
  dll="$dist/bin/$arch/PopMgrSub.dll"
  dump="$("${triplet[$arch]}-objdump" -p "$dll")"
  if ! grep -q "file format ${pe_format[$arch]}\$" <<<"$dump"; then
    echo "dist: bin/$arch/PopMgrSub.dll is not ${pe_format[$arch]}" >&2
    exit 1
  fi
  exports="$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^\s*\[ *[0-9]*\] //p')"
  if [ "$exports" != "GetPopMgr" ]; then
    echo "dist: bin/$arch/PopMgrSub.dll exports '$exports', expected only GetPopMgr" >&2
    exit 1
  fi
  while read -r name; do
    if ! grep -Eqi "$system" <<<"$name"; then
      echo "dist: bin/$arch/PopMgrSub.dll imports $name, which is not a system DLL" >&2
      exit 1
    fi
  done < <(sed -n 's/^\s*DLL Name: //p' <<<"$dump")
done

echo "dist: $dist"
(cd "$dist" && find . -type f | LC_ALL=C sort | sed 's/^\.\//  /')
for arch in "${archs[@]}"; do
  echo "dist: bin/$arch/PopMgrSub.dll sha256 $(sha256sum "$dist/bin/$arch/PopMgrSub.dll" | cut -d' ' -f1)"
done
