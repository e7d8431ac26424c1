#!/usr/bin/env bash
# Lays out the Windows build for host developers:
#   dist.sh [BUILD_DIR [DIST_DIR]]     (defaults: build/windows, dist/win32)
# DIST_DIR/bin      PopMgrSub.dll, popmgr-peer.exe, demo-host.exe
# DIST_DIR/lib      libPopMgrSub.dll.a (MinGW), PopMgrSub.lib (Microsoft's linker),
#                   PopMgrSub.def
# DIST_DIR/include  PopMgr/IPopMgr.h
# Then checks that the DLL exports GetPopMgr undecorated and imports only
# system DLLs.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build/windows}"
dist="${2:-$root/dist/win32}"

need=("$build/src/stub/PopMgrSub.dll" "$build/src/stub/libPopMgrSub.dll.a"
      "$build/src/stub/PopMgrSub.lib" "$build/tools/peer/popmgr-peer.exe"
      "$build/tools/demo/demo-host.exe")
for f in "${need[@]}"; do
  [ -f "$f" ] || { echo "dist: $f is missing; build the windows preset first" >&2; exit 1; }
done

rm -rf -- "$dist"
mkdir -p "$dist/bin" "$dist/lib" "$dist/include/PopMgr"
for f in PopMgrSub.dll; do cp "$build/src/stub/$f" "$dist/bin/"; done
cp "$build/tools/peer/popmgr-peer.exe" "$build/tools/demo/demo-host.exe" "$dist/bin/"
i686-w64-mingw32-strip --strip-debug "$dist/bin/"*.dll "$dist/bin/"*.exe
cp "$build/src/stub/libPopMgrSub.dll.a" "$build/src/stub/PopMgrSub.lib" "$dist/lib/"
cp "$root/src/stub/PopMgrSub.def" "$dist/lib/"
cp "$root/include/PopMgr/IPopMgr.h" "$dist/include/PopMgr/"

# The export and the imports.
dump="$(i686-w64-mingw32-objdump -p "$dist/bin/PopMgrSub.dll")"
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
