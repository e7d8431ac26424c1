#!/usr/bin/env bash
# Configures and builds one preset: build.sh PRESET [TARGET...]
# Without targets everything of the preset is built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/env.sh"
preset="$1"
shift
cd "$root"
mkdir -p "$root/build"
echo "build: $preset"
cmake --preset "$preset" >"$root/build/configure-$preset.log" 2>&1 ||
  { mkdir -p "$root/build"; cat "$root/build/configure-$preset.log" >&2; exit 1; }
if [ $# -gt 0 ]; then
  cmake --build --preset "$preset" --target "$@"
else
  cmake --build --preset "$preset"
fi
