#!/usr/bin/env bash
# A program CTest runs through the emulator runs in the prefix the run was
# given (POPMGR_WINEPREFIX), else in the tree's own, which the set-up made.
set -uo pipefail
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)"
want="${POPMGR_WINEPREFIX:-${POPMGR_FIXTURE_WINEPREFIX:-}}"
[ -n "$want" ] || { echo "FAIL: neither POPMGR_WINEPREFIX nor POPMGR_FIXTURE_WINEPREFIX is set"; exit 1; }
[ -f "$want/system.reg" ] || { echo "FAIL: $want is not a Wine prefix"; exit 1; }
got="$("$scripts/wine-run.sh" cmd /c echo %WINEPREFIX% | tr -d '\r')"
[ "$got" = "$want" ] || { echo "FAIL: the program ran in '$got', not in $want"; exit 1; }
echo "PASS: $got"
