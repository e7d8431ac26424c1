#!/usr/bin/env bash
# Lays out the SDK for host developers (cmake --install of the Windows tree):
#   dist.sh [BUILD_DIR [DIST_DIR]]     (defaults: build/windows, dist/win32)
# DIST_DIR is replaced only when it is absent, empty or an earlier SDK layout.
# Then checks that the DLL exports GetPopMgr undecorated and imports only
# system DLLs, and prints the DLL's SHA-256.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build/windows}"
dist="${2:-$root/dist/win32}"

# What an SDK layout may hold at its top; anything else is not ours to delete.
sdk_entries='^(bin|include|lib|proto|examples|CHANGELOG\.md)$'
if [ -e "$dist" ]; then
  if [ ! -d "$dist" ]; then
    echo "dist: $dist exists and is not a folder; not touching it" >&2
    exit 1
  fi
  if [ -n "$(ls -A "$dist")" ]; then
    if [ ! -f "$dist/bin/PopMgrSub.dll" ] || [ ! -f "$dist/include/PopMgr/IPopMgr.h" ]; then
      echo "dist: $dist is not empty and holds no earlier SDK (bin/PopMgrSub.dll, include/PopMgr/IPopMgr.h); not deleting it" >&2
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

need=("$build/src/stub/PopMgrSub.dll" "$build/src/stub/PopMgrSub.dll.debug" "$build/src/stub/libPopMgrSub.dll.a"
      "$build/src/stub/PopMgrSub.lib" "$build/tools/peer/popmgr-peer.exe"
      "$build/tools/demo/demo-host.exe" "$build/cmake_install.cmake")
for f in "${need[@]}"; do
  [ -f "$f" ] || { echo "dist: $f is missing; build the windows preset first" >&2; exit 1; }
done

rm -rf -- "$dist"
cmake --install "$build" --prefix "$dist" >/dev/null

# The export and the imports.
dll="$dist/bin/PopMgrSub.dll"
dump="$(i686-w64-mingw32-objdump -p "$dll")"
exports="$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^\s*\[ *[0-9]*\] //p')"
if [ "$exports" != "GetPopMgr" ]; then
  echo "dist: PopMgrSub.dll exports '$exports', expected only GetPopMgr" >&2
  exit 1
fi
system='^(kernel32|user32|advapi32|shell32|shlwapi|version|ole32|oleaut32|msvcrt|wininet|urlmon|iphlpapi|netapi32|ws2_32|gdi32|ntdll)\.dll$'
while read -r name; do
  if ! grep -Eqi "$system" <<<"$name"; then
    echo "dist: PopMgrSub.dll imports $name, which is not a system DLL" >&2
    exit 1
  fi
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$dump")

echo "dist: $dist"
(cd "$dist" && find . -type f | sort | sed 's/^\.\//  /')
echo "dist: PopMgrSub.dll sha256 $(sha256sum "$dll" | cut -d' ' -f1)"
