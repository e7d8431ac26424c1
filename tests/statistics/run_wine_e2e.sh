#!/usr/bin/env bash
# Builds the Windows product in a dedicated build folder whose statistics host
# is a local endpoint, then runs the end-to-end "run" report test under Wine.
#   run_wine_e2e.sh [BUILD_DIR] [PORT]
# Defaults: build/windows-stat-e2e below the source tree, port 47613.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/windows-stat-e2e}"
port="${2:-47613}"

# shellcheck source=../../scripts/env.sh
. "$root/scripts/env.sh"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DPOPMGR_STATISTICS_HOST="http://127.0.0.1:$port" >/dev/null
cmake --build "$build" --target PopMgrSub statistics_win_stat_host statistics_win_viewer \
  statistics_win_stat_seed
ctest --test-dir "$build" -R '^statistics_wine_run_report$' --output-on-failure -V
