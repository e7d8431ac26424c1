#!/usr/bin/env bash
# Configures and builds one preset: build.sh PRESET [TARGET...]
# Without targets everything of the preset is built.
#   build.sh --workflow NAME   runs the workflow preset NAME (cmake --workflow)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/env.sh"
workflow=""
if [ "${1:-}" = "--workflow" ]; then
  workflow="${2:-}"
  shift
fi
if [ $# -lt 1 ] || [ -z "$1" ]; then echo "usage: build.sh PRESET [TARGET...] | --workflow NAME" >&2; exit 2; fi
preset="$1"
shift
cd "$root"
mkdir -p "$root/build"
echo "build: $preset"
# A workflow's tree is the one of its configure step.
if [ -n "$workflow" ]; then
  preset="$(python3 - "$root/CMakePresets.json" "$workflow" <<'PY'
import json, sys
for w in json.load(open(sys.argv[1]))["workflowPresets"]:
    if w["name"] == sys.argv[2]:
        print(w["steps"][0]["name"])
PY
)"
  [ -n "$preset" ] || { echo "build: no workflow preset $workflow" >&2; exit 2; }
fi
# A tree configured against another cache folder, or other cross-built
# libraries, is configured afresh.
fresh=()
cache_file="$root/build/$preset/CMakeCache.txt"
for var in POPMGR_CACHE_USED:POPMGR_CACHE POPMGR_PROTOBUF_I686:POPMGR_PROTOBUF_I686 \
           POPMGR_GTEST_I686:POPMGR_GTEST_I686 POPMGR_PROTOBUF_X86_64:POPMGR_PROTOBUF_X86_64 \
           POPMGR_GTEST_X86_64:POPMGR_GTEST_X86_64; do
  entry="${var%%:*}"
  name="${var#*:}"
  want="${!name:-}"
  used="$(sed -n "s/^$entry:[A-Z]*=//p" "$cache_file" 2>/dev/null || true)"
  if [ -n "$used" ] && [ "$used" != "$want" ] && [ ${#fresh[@]} -eq 0 ]; then
    echo "build: build/$preset was configured with $entry=$used, now $want; configuring it afresh"
    fresh=(--fresh)
  fi
done
if [ -n "$workflow" ]; then
  exec cmake --workflow --preset "$workflow" "${fresh[@]}"
fi
cmake --preset "$preset" "${fresh[@]}" >"$root/build/configure-$preset.log" 2>&1 ||
  { mkdir -p "$root/build"; cat "$root/build/configure-$preset.log" >&2; exit 1; }
if [ $# -gt 0 ]; then
  cmake --build --preset "$preset" --target "$@"
else
  cmake --build --preset "$preset"
fi
