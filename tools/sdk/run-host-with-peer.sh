#!/usr/bin/env bash
# Runs a host beside the SDK's reference popup manager under Wine and tells
# whether both did well.
#   run-host-with-peer.sh [options] HOST.exe [HOST ARGUMENTS...]
# Options:
#   --prefix DIR       use this Wine prefix (made for the host's architecture
#                      first when DIR does not exist); by default a private one
#                      made for this run and removed afterwards
#   --timeout S        the longest the host may run (60)
#   --peer-log FILE    the peer's JSON lines (by default printed on stderr
#                      when the run fails)
#   --peer-arg ARG     one more option for the peer (repeatable), e.g.
#                      --peer-arg --hello-event --peer-arg 7
# The peer of the host's architecture (bin/x86 or bin/x64 beside this script)
# runs with --strict; once it is ready the host runs; when the host has ended
# the peer is told to quit. Each is ended by its process id if it outlasts its
# bound. PopMgrSub.dll must lie beside the host.
# Exit codes:
#   0  the host exited 0 and the peer saw no error and no malformed frame
#   1  the host exited with another code (printed)
#   2  bad options
#   3  the peer printed an error line or received a malformed frame (its
#      --strict exit code is printed), or did not end when told to
#   4  the host did not end within --timeout and was ended
#   5  no run: Wine, the prefix or the peer could not be brought up
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
say() { echo "run-host-with-peer: $*" >&2; }
usage() { say "$1 (usage: run-host-with-peer.sh [--prefix DIR] [--timeout S] [--peer-log FILE] [--peer-arg ARG]... HOST.exe [ARGS...])"; exit 2; }

prefix="" timeout_s=60 peer_log="" peer_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix|--timeout|--peer-log|--peer-arg)
      [ $# -ge 2 ] && [ -n "$2" ] || usage "$1 needs a value"
      case "$1" in
        --prefix) prefix="$2" ;;
        --timeout) [[ "$2" =~ ^[1-9][0-9]*$ ]] || usage "--timeout needs whole seconds"; timeout_s="$2" ;;
        --peer-log) peer_log="$2" ;;
        --peer-arg) peer_args+=("$2") ;;
      esac
      shift 2 ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    --) shift; break ;;
    -*) usage "unknown option '$1'" ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage "no host program"
host="$1"
shift
[ -f "$host" ] || { say "no host program at $host"; exit 2; }
command -v wine >/dev/null && command -v wineserver >/dev/null || { say "wine and wineserver are needed on PATH"; exit 5; }

# The architecture from the PE header's machine field (at the offset that 0x3c holds).
pe="$(od -An -tu4 -j60 -N4 "$host" 2>/dev/null | tr -d ' ')"
machine="$( [ -n "$pe" ] && od -An -tx2 -j$((pe + 4)) -N2 "$host" 2>/dev/null | tr -d ' ')"
case "$machine" in
  014c) arch=x86 winearch=win32 ;;
  8664) arch=x64 winearch=win64 ;;
  *) say "$host is no x86 or x64 Windows program"; exit 2 ;;
esac
peer_exe="$here/$arch/popmgr-peer.exe"
[ -f "$peer_exe" ] || { say "no peer at $peer_exe"; exit 5; }

work="$(mktemp -d "${TMPDIR:-/tmp}/run-host-with-peer.XXXXXX")" || exit 5
own=""
peer_pid="" host_pid=""
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  trap '' INT TERM HUP
  for pid in $host_pid $peer_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  exec 3>&-
  # A private prefix goes with its server and every process in it.
  if [ -n "$own" ]; then
    WINEPREFIX="$own" wineserver -k </dev/null >/dev/null 2>&1
    WINEPREFIX="$own" timeout 20 wineserver -w </dev/null >/dev/null 2>&1
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ -z "$prefix" ]; then
  own="$work/prefix"
  prefix="$own"
fi
if [ ! -e "$prefix/system.reg" ]; then
  # A new prefix of the host's architecture with the null graphics driver:
  # without a display the peer's window cannot be made otherwise.
  mkdir -p "$prefix" && prefix="$(cd "$prefix" && pwd)" || exit 5
  say "making the $winearch Wine prefix $prefix"
  ( export WINEARCH="$winearch" WINEPREFIX="$prefix"
    timeout 300 wineboot -i </dev/null >/dev/null 2>&1 &&
    timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 &&
    timeout 60 wineserver -w </dev/null >/dev/null 2>&1 ) || { say "the Wine prefix could not be made"; exit 5; }
  [ -n "$own" ] && own="$prefix"
fi
prefix="$(cd "$prefix" && pwd)"
export WINEPREFIX="$prefix"

# The peer reads its commands from a FIFO held open here: "quit" ends it.
log="${peer_log:-$work/peer.jsonl}"
: >"$log" || { say "cannot write $log"; exit 2; }
mkfifo "$work/peer.in" && exec 3<>"$work/peer.in" || exit 5
wine "$peer_exe" --strict "${peer_args[@]}" <"$work/peer.in" >"$log" 2>"$work/peer.err" &
peer_pid=$!
ready=""
for _ in $(seq 300); do
  grep -q '"event":"ready"' "$log" && { ready=1; break; }
  kill -0 "$peer_pid" 2>/dev/null || break
  sleep 0.1
done
show_log() { [ -n "$peer_log" ] || { echo "--- peer" >&2; cat "$log" "$work/peer.err" >&2; }; }
if [ -z "$ready" ]; then
  say "the $arch peer did not come up"
  show_log
  exit 5
fi

timeout -k 5 "$timeout_s" wine "$host" "$@" &
host_pid=$!
wait "$host_pid"
host_rc=$?
host_pid=""

echo quit >&3
peer_rc=""
for _ in $(seq 200); do
  kill -0 "$peer_pid" 2>/dev/null || { wait "$peer_pid"; peer_rc=$?; break; }
  sleep 0.1
done
if [ -z "$peer_rc" ]; then
  kill "$peer_pid" 2>/dev/null
  wait "$peer_pid" 2>/dev/null
fi
peer_pid=""

rc=0
if [ "$host_rc" -eq 124 ] || [ "$host_rc" -eq 137 ]; then
  say "the host did not end within ${timeout_s} s and was ended"; rc=4
elif [ "$host_rc" -ne 0 ]; then
  say "the host exited $host_rc"; rc=1
fi
if [ -z "$peer_rc" ]; then
  say "the peer did not end when told to and was ended"; [ "$rc" -ne 0 ] || rc=3
elif [ "$peer_rc" -ne 0 ]; then
  case "$peer_rc" in
    3) why="error lines" ;; 4) why="malformed frames" ;; 5) why="error lines and malformed frames" ;; *) why="" ;;
  esac
  say "the peer exited $peer_rc${why:+ ($why)}"
  [ "$rc" -ne 0 ] || rc=3
fi
[ "$rc" -eq 0 ] && say "ok: the $arch host exited 0, the peer saw no error" || show_log
exit "$rc"
