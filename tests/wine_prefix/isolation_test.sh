#!/usr/bin/env bash
# Two prefixes are two machines: a popup manager runs in prefix A, and a
# second one must start beside it in prefix B, whose wineserver does not
# see A's window, while a second one in A must find it and refuse. The Windows
# configurations of ./run test run at once on that ground, each in a prefix
# of its own, with the popup manager's fixed window name.
#   isolation_test.sh PEER_EXE KIND
set -uo pipefail
peer="$1"
kind="$2"
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-isolation.XXXXXX")" || exit 1
pids=()
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  local pid p
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  for p in a b; do "$scripts/wine-prefix.sh" destroy "$work/$p" >/dev/null 2>&1; done
  rm -rf -- "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  local f
  for f in "$work"/*.out; do [ -f "$f" ] && { echo "--- $(basename "$f")"; cat "$f"; }; done
  exit 1
}

# start_peer NAME PREFIX: a popup manager in PREFIX for 60 s at most, its
# lines in $work/NAME.out.
start_peer() {
  (
    unset DISPLAY WAYLAND_DISPLAY
    export WINEPREFIX="$work/$2" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wineserver -p5 </dev/null >/dev/null 2>&1
    exec timeout -k 2 60 wine "$peer" --exit-after-ms 60000 </dev/null >"$work/$1.out" 2>&1
  ) &
  pids+=($!)
}
# wait_for NAME TEXT: TEXT in $work/NAME.out within 30 s.
wait_for() {
  local i
  for ((i = 0; i < 300; i++)); do
    grep -q -F -- "$2" "$work/$1.out" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

for p in a b; do "$scripts/wine-prefix.sh" create "$work/$p" "$kind" >/dev/null || fail "no $kind prefix"; done
start_peer first a
wait_for first '"event":"ready"' || fail "the popup manager did not start in prefix A"
start_peer beside b
wait_for beside '"event":"ready"' || fail "prefix B saw the popup manager of prefix A"
start_peer second a
wait_for second 'another popup manager owns the window' || fail "a second popup manager in prefix A did not see the first"
echo "PASS: the popup manager's window is seen in its own prefix only"
