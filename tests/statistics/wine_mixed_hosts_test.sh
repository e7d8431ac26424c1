#!/usr/bin/env bash
# One machine, both kinds of host: in a fresh 64-bit Wine prefix a 32-bit
# and a 64-bit host of the product run at once beside one popup manager (the
# reference one of the 32-bit or of the 64-bit tree, --peer x86|x64). Every
# frame must arrive both ways with the right stub name (Register, Hello, the
# host's event and UnRegister at the popup manager; the answer to Hello and
# the echo of its own event at each host's client), and both hosts' "run"
# reports, each at the local endpoint of its tree, must carry the same
# machine ids and product id.
#
#   wine_mixed_hosts_test.sh --peer x86|x64 --tree32 DIR --tree64 DIR --modver 1.0.0.1
#
# Each tree is built with POPMGR_STATISTICS_HOST=http://127.0.0.1:PORT (the
# presets windows-stat-e2e and windows-x64-stat-e2e), on two ports.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scripts="$(cd "$here/../../scripts" && pwd)"

peer="" tree32="" tree64="" modver=""
while [ $# -gt 0 ]; do
  case "$1" in
    --peer) peer="$2"; shift 2 ;;
    --tree32) tree32="$2"; shift 2 ;;
    --tree64) tree64="$2"; shift 2 ;;
    --modver) modver="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
for v in peer tree32 tree64 modver; do
  [ -n "${!v}" ] || { echo "missing --$v" >&2; exit 2; }
done
case "$peer" in x86) peer_tree="$tree32" ;; x64) peer_tree="$tree64" ;; *) echo "--peer x86|x64" >&2; exit 2 ;; esac

# shellcheck source=stat_e2e_lib.sh
. "$here/stat_e2e_lib.sh"
e2e_begin mixed-hosts

# What each tree built, and the port of its statistics host.
for f in "$tree32/tests/statistics/"{VistraViewer,statistics_win_stat_seed}.exe \
         "$peer_tree/tools/peer/popmgr-peer.exe" \
         "$tree32/src/stub/PopMgrSub.dll" "$tree64/src/stub/PopMgrSub.dll" \
         "$tree32/tests/statistics/statistics_win_mixed_host.exe" \
         "$tree64/tests/statistics/statistics_win_mixed_host.exe"; do
  [ -f "$f" ] || fail "$f is missing (build the presets windows-stat-e2e and windows-x64-stat-e2e)"
done
port_of() {
  sed -n 's|^POPMGR_STATISTICS_HOST:[A-Z]*=http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$1/CMakeCache.txt"
}
port32="$(port_of "$tree32")"
port64="$(port_of "$tree64")"
if [ -z "$port32" ] || [ -z "$port64" ] || [ "$port32" = "$port64" ]; then
  fail "the trees need local statistics hosts on two ports (got '$port32', '$port64')"
fi

"$scripts/wine-prefix.sh" create "$prefix" win64 >/dev/null || fail "no 64-bit Wine prefix"
# Both endpoints answer at once.
touch "$work/report32.release" "$work/report64.release"
e2e_endpoint report32 "$port32"
e2e_endpoint report64 "$port64"
e2e_install_product "$tree32/tests/statistics/VistraViewer.exe" \
  "$tree32/tests/statistics/statistics_win_stat_seed.exe" \
  "$tree32/src/stub/PopMgrSub.dll" bin32 "$tree64/src/stub/PopMgrSub.dll" bin64

# The popup manager answers each Hello with event 7 and echoes each client
# event; it ends after the two UnRegister frames (60 s at the latest). Its
# lines are read while it runs, so it runs under wine directly.
(
  unset DISPLAY WAYLAND_DISPLAY
  export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  exec timeout -k 2 70 wine "$peer_tree/tools/peer/popmgr-peer.exe" --hello-event 7 --echo-events \
    --exit-after-unregister 2 --exit-after-ms 60000 </dev/null >"$work/peer.out" 2>"$work/peer-stderr.out"
) &
peer_pid=$!
e2e_track "$peer_pid"
wait_until 300 grep -q '"event":"ready"' "$work/peer.out" || fail "the popup manager did not start"

# Both hosts at once, each posting an event of its own: 32 and 64.
declare -A host_pid=()
for bits in 32 64; do
  tree_var="tree$bits"
  E2E_WINE_TIMEOUT=90 e2e_wine "${!tree_var}/tests/statistics/statistics_win_mixed_host.exe" \
    "$e2e_install_win\\bin$bits\\PopMgrSub.dll" "mixed$bits" "$bits" >"$work/host$bits.out" 2>&1 &
  host_pid[$bits]=$!
  e2e_track "$!"
done
for bits in 32 64; do
  wait "${host_pid[$bits]}"
  echo "host exit code $?" >>"$work/host$bits.out"
done
peer_ended() { ! kill -0 "$peer_pid" 2>/dev/null; }
wait_until 100 peer_ended || fail "the popup manager did not end"
wait "$peer_pid"
grep -q '"event":"exit"' "$work/peer.out" || fail "the popup manager did not see both UnRegister frames"

missing=()
# expect COUNT FILE TEXT: TEXT occurs on COUNT lines of FILE.
expect() {
  local n
  n="$(grep -c -F -- "$3" "$2")"
  [ "$n" -eq "$1" ] || missing+=("$(basename "$2"): $3 ($n of $1)")
}
for bits in 32 64; do
  other=$((96 - bits))
  stub="\"stub\":\"mixed${bits}_zelt\""  # the stub name and the product's short code
  for type in 1 5 3 2; do
    expect 1 "$work/peer.out" "\"dir\":\"in\",\"route\":0,\"type\":$type,$stub,"
  done
  expect 2 "$work/peer.out" "\"dir\":\"out\",\"route\":1,\"type\":4,$stub,"
  host="$work/host$bits.out"
  expect 1 "$host" "host exit code 0"
  expect 1 "$host" "InitStub=1"
  expect 1 "$host" "mixed$bits.client OnEvent event=7"
  expect 1 "$host" "mixed$bits.client OnEvent event=$bits"
  expect 0 "$host" "OnEvent event=$other"
  expect 1 "$work/report$bits.log" "GET "
done
[ ${#missing[@]} -eq 0 ] || fail "$(printf '\n  %s' "${missing[@]}")"

# Both reports: the seeded mid, the cached m2 and the PID, the same in each.
mid2="$(e2e_cached_m2)"
[[ "$mid2" =~ ^[0-9a-f]{44}$ ]] || fail "no cached m2 (got '$mid2')"
expected="$(e2e_expected_path "$modver" "$mid2")"
for bits in 32 64; do
  port_var="port$bits"
  read -r method path host_header <"$work/report$bits.log"
  echo "$bits-bit host: $method http://$host_header$path"
  [ "$host_header" = "127.0.0.1:${!port_var}" ] || fail "$bits-bit host: Host header $host_header"
  [ "$path" = "$expected" ] || fail "the $bits-bit host's report differs
  got      $path
  expected $expected"
done
echo "PASS: popup manager of the $peer tree; both hosts' frames arrived both ways, same ids and PID"
