#!/usr/bin/env bash
# Configures and builds one preset: build.sh PRESET [TARGET...]
# Without targets everything of the preset is built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/env.sh"
if [ $# -lt 1 ] || [ -z "$1" ]; then echo "usage: build.sh PRESET [TARGET...]" >&2; exit 2; fi
preset="$1"
shift
cd "$root"
mkdir -p "$root/build"
echo "build: $preset"
# A tree configured against another cache folder is configured afresh.
fresh=()
used="$(sed -n 's/^POPMGR_CACHE_USED:INTERNAL=//p' "$root/build/$preset/CMakeCache.txt" 2>/dev/null || true)"
if [ -n "$used" ] && [ "$used" != "$POPMGR_CACHE" ]; then
  echo "build: POPMGR_CACHE changed ($used -> $POPMGR_CACHE); configuring build/$preset afresh"
  fresh=(--fresh)
fi
cmake --preset "$preset" "${fresh[@]}" >"$root/build/configure-$preset.log" 2>&1 ||
  { mkdir -p "$root/build"; cat "$root/build/configure-$preset.log" >&2; exit 1; }
if [ $# -gt 0 ]; then
  cmake --build --preset "$preset" --target "$@"
else
  cmake --build --preset "$preset"
fi
