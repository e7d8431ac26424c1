# shellcheck shell=bash disable=SC2034,SC2154  # names shared with the scripts that source it
# Shared parts of the Wine end-to-end tests of the "run" report; sourced by
# wine_run_report_test.sh and wine_mixed_hosts_test.sh after they set `here`
# (this folder) and `scripts`.
#
# e2e_begin NAME makes $work and the path $prefix; on exit every process
# started through e2e_track is ended by its id, then the prefix and $work go.

readonly e2e_mid="0123456789abcdef0123456789abcdef"
readonly e2e_pid_value="VX 100&234"
readonly e2e_pid_encoded="VX%20100%26234"
readonly e2e_install_win='C:\Program Files\Vistra'
e2e_pids=()

e2e_begin() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-$1.XXXXXX")" || exit 125
  prefix="$work/prefix"
  trap e2e_cleanup EXIT
}

e2e_track() { e2e_pids+=("$1"); }

# shellcheck disable=SC2317  # called by the EXIT trap
e2e_cleanup() {
  local pid
  for pid in "${e2e_pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  "$scripts/wine-prefix.sh" destroy "$prefix" >/dev/null 2>&1
  rm -rf -- "$work"
}

# fail TEXT: the reason and every output and log of the run, exit 1.
fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$work"/*.out "$work"/*.log; do
    [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; cat "$f" >&2; }
  done
  exit 1
}

# wait_until TENTHS COMMAND...: waits, in tenths of a second, until COMMAND succeeds.
wait_until() {
  local tenths="$1"; shift
  local i
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# e2e_wine PROGRAM ARGS...: runs a program in the prefix, its output shown when it ends.
e2e_wine() { POPMGR_WINEPREFIX="$prefix" POPMGR_WINE_TIMEOUT="${E2E_WINE_TIMEOUT:-60}" "$scripts/wine-run.sh" "$@"; }

# e2e_endpoint NAME PORT: the statistics endpoint on 127.0.0.1:PORT, logging
# each request to $work/NAME.log; it holds each answer until $work/NAME.release
# exists (30 s at most).
e2e_endpoint() {
  python3 "$here/stat_endpoint.py" --port "$2" --log "$work/$1.log" \
    --release "$work/$1.release" --hold 30 >"$work/$1-endpoint.out" 2>&1 &
  e2e_track $!
  wait_until 100 grep -q '^listening' "$work/$1-endpoint.out" || fail "endpoint $1 did not start on port $2"
}

# e2e_requests NAME: how many GET requests endpoint NAME has received.
e2e_requests() {
  local n=0
  [ -f "$work/$1.log" ] && n="$(grep -c '^GET ' "$work/$1.log")"
  echo "${n:-0}"
}

# e2e_install_product VIEWER SEED [DLL SUBFOLDER]...: the product in the
# prefix: the viewer in $e2e_install_win, each DLL in a SUBFOLDER of it, the
# "PID", and machine ids from an earlier run (the ids and the PID in the
# 32-bit registry view, which every build reads).
e2e_install_product() {
  local viewer="$1" seed="$2"
  shift 2
  local install="$prefix/drive_c/Program Files/Vistra"
  mkdir -p "$install"
  cp "$viewer" "$install/VistraViewer.exe" || fail "copy $viewer"
  while [ $# -gt 0 ]; do
    mkdir -p "$install/$2"
    cp "$1" "$install/$2/PopMgrSub.dll" || fail "copy $1"
    shift 2
  done
  e2e_wine reg add 'HKLM\SOFTWARE\Vistra' /v PID /t REG_SZ /d "$e2e_pid_value" /f /reg:32 >/dev/null ||
    fail "reg add PID"
  e2e_wine "$seed" "$e2e_mid" >/dev/null || fail "seeding the machine ids"
}

# e2e_cached_m2: the version-2 id as the runs left it cached.
e2e_cached_m2() {
  e2e_wine reg query 'HKLM\SOFTWARE\ComCorvid' /v m2 /reg:32 | tr -d '\r' | awk '$1 == "m2" { print $3 }'
}

# e2e_expected_path MODVER MID2: the path of the "run" request.
e2e_expected_path() {
  echo "/dot?ptype=zelt&pid=$e2e_pid_encoded&type=popmgrstub&action=run&appver=3.2.1.45&modver=$1&mid=$e2e_mid&mid2=$2&app=zelt"
}
