#!/usr/bin/env bash
# Builds the Windows product in the preset windows-stat-e2e, whose statistics
# host is a local endpoint, then runs the end-to-end "run" report test under Wine.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

bash "$root/scripts/build.sh" windows-stat-e2e
cd "$root"
ctest --preset windows-stat-e2e -V
