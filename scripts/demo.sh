#!/usr/bin/env bash
# Runs the reference popup manager and a host side by side under Wine and
# shows what passed between them: the peer's JSON lines (one per frame) and
# the host's output (one line per callback).
#   demo.sh [--arch x86|x64] [--host EXE] [DIR]
# DIR is a Windows build tree (build/windows, build/windows-x64) or the SDK
# (dist/sdk); by default dist/sdk when it holds bin/x86/PopMgrSub.dll, else
# build/windows. From the SDK the DLL, the peer and the demo host are those of
# --arch: by default the architecture of --host, else x86. --host runs another
# host that follows the demo host's scenario (the C example host does). Ends
# with one summary line; exit code 0 only when every expected frame and
# callback was seen.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

host_exe=""
dir=""
arch=""
while [ $# -gt 0 ]; do
  case "$1" in
    --arch)
      if [ $# -lt 2 ] || { [ "$2" != x86 ] && [ "$2" != x64 ]; }; then
        echo "demo: --arch needs x86 or x64 (demo.sh --help)" >&2; exit 2
      fi
      arch="$2"; shift 2 ;;
    --host)
      if [ $# -lt 2 ] || [ -z "$2" ]; then echo "demo: --host needs a program (demo.sh --help)" >&2; exit 2; fi
      host_exe="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    -*) echo "demo: unknown option '$1' (demo.sh --help)" >&2; exit 2 ;;
    *)
      if [ -n "$dir" ]; then echo "demo: one folder only ('$dir', '$1')" >&2; exit 2; fi
      dir="$1"; shift ;;
  esac
done
if [ -z "$dir" ]; then
  if [ -f "$root/dist/sdk/bin/x86/PopMgrSub.dll" ]; then dir="$root/dist/sdk"; else dir="$root/build/windows"; fi
fi

if [ -d "$dir/bin" ] && [ -f "$dir/include/PopMgr/IPopMgr.h" ]; then
  if [ -z "$arch" ] && [ -f "$host_exe" ]; then
    arch=x86
    [ "$("$here/wine-prefix.sh" kind "$host_exe")" = win64 ] && arch=x64
  fi
  arch="${arch:-x86}"
  dll="$dir/bin/$arch/PopMgrSub.dll"; peer_exe="$dir/bin/$arch/popmgr-peer.exe"
  demo_exe="$dir/bin/$arch/demo-host.exe"
else
  dll="$dir/src/stub/PopMgrSub.dll"; peer_exe="$dir/tools/peer/popmgr-peer.exe"
  demo_exe="$dir/tools/demo/demo-host.exe"
fi
[ -n "$host_exe" ] || host_exe="$demo_exe"
for f in "$dll" "$peer_exe" "$host_exe"; do
  if [ ! -f "$f" ]; then
    echo "demo: FAIL - $f is missing (build the Windows tree first)"
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-demo.XXXXXX")" || exit 1
peer_pid=""
host_pid=""
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  # A second Ctrl-C must not cut the clean-up short and leave the prefix behind.
  trap '' INT TERM HUP
  for pid in $host_pid $peer_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null
      sleep 0.5
      kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
  done
  "$here/wine-prefix.sh" destroy "$work/prefix" >/dev/null 2>&1
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The host loads the library from its own folder.
mkdir -p "$work/bin"
cp "$dll" "$peer_exe" "$work/bin/" && cp "$host_exe" "$work/bin/host.exe" || exit 1
# A 64-bit prefix for a 64-bit peer (POPMGR_WINE_KIND chooses another).
kind="${POPMGR_WINE_KIND:-$("$here/wine-prefix.sh" kind "$peer_exe")}"
"$here/wine-prefix.sh" create "$work/prefix" "$kind" >/dev/null || { echo "demo: FAIL - no Wine prefix"; exit 1; }

unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p5 </dev/null >/dev/null 2>&1
cd "$work/bin" || exit 1

# The peer answers each Hello with event 7 and echoes each client event; it
# ends after the host's two UnRegister frames (or after 30 s at the latest).
timeout -k 2 40 wine popmgr-peer.exe --hello-event 7 --echo-events --exit-after-unregister 2 \
  --exit-after-ms 30000 </dev/null >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
for _ in $(seq 200); do
  grep -q '"event":"ready"' "$work/peer.out" 2>/dev/null && break
  kill -0 "$peer_pid" 2>/dev/null || break
  sleep 0.1
done

timeout -k 2 30 wine host.exe </dev/null >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
wait "$host_pid"
host_rc=$?
host_pid=""
for _ in $(seq 100); do
  kill -0 "$peer_pid" 2>/dev/null || break
  sleep 0.1
done

echo "== popmgr-peer: one JSON line per frame received (in) or sent (out) =="
cat "$work/peer.out"
echo "== $(basename "$host_exe"): calls and callbacks =="
cat "$work/host.out"
if [ -s "$work/host.err" ]; then echo "== host stderr =="; cat "$work/host.err"; fi

count() { grep -c -F -- "$1" "$2"; }
missing=()
expect() {  # expect COUNT TEXT FILE NAME
  local n
  n="$(count "$2" "$3")"
  [ "$n" -eq "$1" ] || missing+=("$4 ($n of $1)")
}
p="$work/peer.out"
h="$work/host.out"
expect 2 '"dir":"in","route":0,"type":1,' "$p" "Register frames"
expect 2 '"dir":"in","route":0,"type":5,' "$p" "Hello frames"
expect 2 '"dir":"in","route":0,"type":3,' "$p" "ClientToPopMgrEvent frames"
expect 2 '"dir":"in","route":0,"type":2,' "$p" "UnRegister frames"
expect 4 '"dir":"out","route":1,"type":4,' "$p" "events sent"
expect 1 '"event":"exit"' "$p" "peer exit"
expect 1 'client=demo.news OnEvent event=7 ' "$h" "demo.news event 7"
expect 1 'client=demo.update OnEvent event=7 ' "$h" "demo.update event 7"
expect 1 'client=demo.news OnEvent event=42 ' "$h" "demo.news event 42"
expect 1 'client=demo.update OnEvent event=43 ' "$h" "demo.update event 43"
expect 4 ' OnEventData ' "$h" "OnEventData callbacks"
[ "$host_rc" -eq 0 ] || missing+=("host exit code $host_rc")

if [ ${#missing[@]} -eq 0 ]; then
  echo "demo: PASS - the peer received 8 frames and sent 4 events; the host received 8 callbacks"
  exit 0
fi
echo "demo: FAIL - $(IFS=';'; echo "${missing[*]}")"
exit 1
