#!/usr/bin/env bash
# End-to-end test of the "run" report under Wine: a host calls InitStub with
# the product installed in a private prefix, and the statistics endpoint (a
# local HTTP server on 127.0.0.1) must receive exactly one GET of /dot with
# the query keys in template order. The endpoint holds its answer while the
# host shuts the stub down and unloads the library, so the report thread
# must keep the library loaded until it ends. The request is also checked
# field by field against the field table of NETWORK.md.
#
#   wine_run_report_test.sh --port PORT --dll PopMgrSub.dll --host win_stat_host.exe \
#       --viewer VistraViewer.exe --seed win_stat_seed.exe --modver 1.0.0.1 \
#       --doc NETWORK.md [--prefix-kind win32|win64]
#
# PORT is the one compiled into the library's statistics host
# (POPMGR_STATISTICS_HOST=http://127.0.0.1:PORT); a 64-bit DLL needs a win64 prefix.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scripts="$(cd "$here/../../scripts" && pwd)"

port="" dll="" host="" viewer="" seed="" modver="" doc="" kind=win32
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port="$2"; shift 2 ;;
    --dll) dll="$2"; shift 2 ;;
    --host) host="$2"; shift 2 ;;
    --viewer) viewer="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --modver) modver="$2"; shift 2 ;;
    --doc) doc="$2"; shift 2 ;;
    --prefix-kind) kind="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
for v in port dll host viewer seed modver doc; do
  [ -n "${!v}" ] || { echo "missing --$v" >&2; exit 2; }
done

# shellcheck source=stat_e2e_lib.sh
. "$here/stat_e2e_lib.sh"
e2e_begin stat-e2e
markers="$work/markers"
mkdir -p "$markers"
has_request() { [ "$(e2e_requests requests)" -ge 1 ]; }

"$scripts/wine-prefix.sh" create "$prefix" "$kind" >/dev/null || fail "no $kind Wine prefix"
e2e_endpoint requests "$port"
e2e_install_product "$viewer" "$seed" "$dll" bin

# The host, in the background; it coordinates through the marker files.
win_markers="Z:$(echo "$markers" | tr '/' '\\')"
POPMGR_WINEPREFIX="$prefix" POPMGR_WINE_TIMEOUT=90 \
  "$scripts/wine-run.sh" "$host" "$e2e_install_win\bin\PopMgrSub.dll" "$win_markers" \
  >"$work/host.out" 2>&1 &
host_pid=$!
e2e_track "$host_pid"

wait_until 600 test -e "$markers/returned" || fail "InitStub did not return"
wait_until 300 has_request || fail "no request reached the endpoint"
touch "$markers/seen"
wait_until 300 test -e "$markers/freed" || fail "the host did not unload the library"
touch "$work/requests.release"
wait "$host_pid"
host_rc=$?
[ "$host_rc" -eq 0 ] || fail "host exit code $host_rc"
grep -q '^InitStub=1 ' "$work/host.out" || fail "InitStub did not return 1"
grep -q '^held=1' "$work/host.out" || fail "the library was unloaded under the report thread"
grep -q '^unloaded=1' "$work/host.out" || fail "the report thread did not release the library"
grep -q 'hold-timeout' "$work/requests.log" && fail "the endpoint's answer was waited for"

# The version-2 id as the run left it cached (it may have replaced the seeded one).
mid2="$(e2e_cached_m2)"
[[ "$mid2" =~ ^[0-9a-f]{44}$ ]] || fail "no cached m2 (got '$mid2')"

# The sampling number drawn on this fresh machine was kept.
settings="$(find "$prefix/drive_c/users" -path '*/AppData/Roaming/sh/sh.set' 2>/dev/null | head -n 1)"
[ -n "$settings" ] || fail "no sh.set written"
stat_rand="$(tr -d '\r' <"$settings" | sed -n 's/^stat_rand=//p')"
[[ "$stat_rand" =~ ^[0-9]+$ ]] && [ "$stat_rand" -ge 1 ] && [ "$stat_rand" -le 100 ] ||
  fail "stat_rand '$stat_rand' in sh.set"

[ "$(e2e_requests requests)" -eq 1 ] || fail "expected exactly one request, got $(e2e_requests requests)"
expected="$(e2e_expected_path "$modver" "$mid2")"
line="$(grep '^GET ' "$work/requests.log")"
read -r method path host_header <<<"$line"
echo "received: $method http://$host_header$path"
[ "$method" = "GET" ] || fail "method $method"
[ "$host_header" = "127.0.0.1:$port" ] || fail "Host header $host_header"
python3 "$here/report_fields_check.py" --doc "$doc" --request "$path" >"$work/fields.out" 2>&1 ||
  fail "the request differs from the field table of $doc"
cat "$work/fields.out"
[ "$path" = "$expected" ] || fail "path
  got      $path
  expected $expected"
cat "$work/host.out"
echo "PASS"
