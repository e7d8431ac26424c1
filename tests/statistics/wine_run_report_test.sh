#!/usr/bin/env bash
# End-to-end test of the "run" report under Wine: a host calls InitStub with
# the product installed in a private prefix, and the statistics endpoint (a
# local HTTP server on 127.0.0.1) must receive exactly one GET of /dot with
# the query keys in template order. The endpoint holds its answer while the
# host shuts the stub down and unloads the library, so the report thread
# must keep the library loaded until it ends.
#
#   wine_run_report_test.sh --port PORT --dll PopMgrSub.dll --host win_stat_host.exe \
#       --viewer VistraViewer.exe --seed win_stat_seed.exe --modver 1.0.0.1
#
# PORT is the one compiled into the library's statistics host
# (POPMGR_STATISTICS_HOST=http://127.0.0.1:PORT).
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scripts="$(cd "$here/../../scripts" && pwd)"

port="" dll="" host="" viewer="" seed="" modver=""
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port="$2"; shift 2 ;;
    --dll) dll="$2"; shift 2 ;;
    --host) host="$2"; shift 2 ;;
    --viewer) viewer="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --modver) modver="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
for v in port dll host viewer seed modver; do
  [ -n "${!v}" ] || { echo "missing --$v" >&2; exit 2; }
done

readonly mid="0123456789abcdef0123456789abcdef"
readonly pid_value="VX 100&234"
readonly pid_encoded="VX%20100%26234"

work="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-stat-e2e.XXXXXX")" || exit 125
prefix="$work/prefix"
markers="$work/markers"
mkdir -p "$markers"
server_pid=""
host_pid=""

cleanup() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then kill -TERM "$host_pid" 2>/dev/null; fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  "$scripts/wine-prefix.sh" destroy "$prefix" >/dev/null 2>&1
  rm -rf -- "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work/endpoint.out" "$work/requests.log" "$work/host.out"; do
    [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; cat "$f" >&2; }
  done
  exit 1
}

# Waits (bounded, in tenths of a second) until the command succeeds.
wait_until() {
  local tenths="$1"; shift
  local i
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
request_count() {
  local n=0
  [ -f "$work/requests.log" ] && n="$(grep -c '^GET ' "$work/requests.log")"
  echo "${n:-0}"
}
has_request() { [ "$(request_count)" -ge 1 ]; }

wine_in_prefix() { POPMGR_WINEPREFIX="$prefix" POPMGR_WINE_TIMEOUT=60 "$scripts/wine-run.sh" "$@"; }

"$scripts/wine-prefix.sh" create "$prefix" >/dev/null || fail "no Wine prefix"

# The endpoint.
python3 "$here/stat_endpoint.py" --port "$port" --log "$work/requests.log" \
  --release "$markers/release" --hold 30 >"$work/endpoint.out" 2>&1 &
server_pid=$!
wait_until 100 grep -q '^listening' "$work/endpoint.out" || fail "endpoint did not start on port $port"

# The product: library and viewer, its "PID", and machine ids from an earlier run.
install="$prefix/drive_c/Program Files/Vistra"
mkdir -p "$install/bin"
cp "$dll" "$install/bin/PopMgrSub.dll" || fail "copy $dll"
cp "$viewer" "$install/VistraViewer.exe" || fail "copy $viewer"
wine_in_prefix reg add 'HKLM\SOFTWARE\Vistra' /v PID /t REG_SZ /d "$pid_value" /f >/dev/null ||
  fail "reg add PID"
wine_in_prefix "$seed" "$mid" >/dev/null || fail "seeding the machine ids"

# The host, in the background; it coordinates through the marker files.
win_markers="Z:$(echo "$markers" | tr '/' '\\')"
POPMGR_WINEPREFIX="$prefix" POPMGR_WINE_TIMEOUT=90 \
  "$scripts/wine-run.sh" "$host" 'C:\Program Files\Vistra\bin\PopMgrSub.dll' "$win_markers" \
  >"$work/host.out" 2>&1 &
host_pid=$!

wait_until 600 test -e "$markers/returned" || fail "InitStub did not return"
wait_until 300 has_request || fail "no request reached the endpoint"
touch "$markers/seen"
wait_until 300 test -e "$markers/freed" || fail "the host did not unload the library"
touch "$markers/release"
wait "$host_pid"
host_rc=$?
host_pid=""
[ "$host_rc" -eq 0 ] || fail "host exit code $host_rc"
grep -q '^InitStub=1 ' "$work/host.out" || fail "InitStub did not return 1"
grep -q '^held=1' "$work/host.out" || fail "the library was unloaded under the report thread"
grep -q '^unloaded=1' "$work/host.out" || fail "the report thread did not release the library"
grep -q 'hold-timeout' "$work/requests.log" && fail "the endpoint's answer was waited for"

# The version-2 id as the run left it cached (it may have replaced the seeded one).
mid2="$(wine_in_prefix reg query 'HKLM\SOFTWARE\ComCorvid' /v m2 | tr -d '\r' |
        awk '$1 == "m2" { print $3 }')"
[[ "$mid2" =~ ^[0-9a-f]{44}$ ]] || fail "no cached m2 (got '$mid2')"

# The sampling number drawn on this fresh machine was kept.
settings="$(find "$prefix/drive_c/users" -path '*/AppData/Roaming/sh/sh.set' 2>/dev/null | head -n 1)"
[ -n "$settings" ] || fail "no sh.set written"
stat_rand="$(tr -d '\r' <"$settings" | sed -n 's/^stat_rand=//p')"
[[ "$stat_rand" =~ ^[0-9]+$ ]] && [ "$stat_rand" -ge 1 ] && [ "$stat_rand" -le 100 ] ||
  fail "stat_rand '$stat_rand' in sh.set"

[ "$(request_count)" -eq 1 ] || fail "expected exactly one request, got $(request_count)"
expected="/dot?ptype=zelt&pid=$pid_encoded&type=popmgrstub&action=run&appver=3.2.1.45"
expected+="&modver=$modver&mid=$mid&mid2=$mid2&app=zelt"
line="$(grep '^GET ' "$work/requests.log")"
read -r method path host_header <<<"$line"
echo "received: $method http://$host_header$path"
[ "$method" = "GET" ] || fail "method $method"
[ "$host_header" = "127.0.0.1:$port" ] || fail "Host header $host_header"
[ "$path" = "$expected" ] || fail "path
  got      $path
  expected $expected"
cat "$work/host.out"
echo "PASS"
