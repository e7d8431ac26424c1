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
# bound. PopMgrSub.dll must lie beside the host. Wine's crash dialog is
# switched off in the prefix (HKCU\Software\Wine\WineDbg ShowCrashDialog=0),
# so a crash ends the host with winedbg's backtrace on its standard output.
# Exit codes:
#   0  the host exited 0 and the peer saw no error and no malformed frame
#   1  the host exited with another code (printed)
#   2  bad options
#   3  the peer printed an error line or received a malformed frame (its
#      --strict exit code is printed), or did not end when told to
#   4  the host did not end within --timeout and was ended
#   5  no run: Wine, the prefix or the peer could not be brought up
#   6  the host crashed: an exception no handler took (its code is printed;
#      winedbg's backtrace is in the host's output)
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
peer_pid="" host_pid="" tee_pids=""
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  trap '' INT TERM HUP
  for pid in $host_pid $peer_pid $tee_pids; do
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
  # The server's folder (wine-XXXXXX/server-*) goes with the private prefix.
  # A given prefix keeps the caller's TMPDIR: a server may already run for
  # it, and another folder would start a second one.
  mkdir -p "$work/tmp" || exit 5
  export TMPDIR="$work/tmp"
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
# Without a display the crash dialog would hold a crashed host until the
# time-out; winedbg then prints the backtrace and the host ends.
if ! tr -d '\r' <"$prefix/user.reg" 2>/dev/null |
     sed -n '/^\[Software\\\\Wine\\\\WineDbg\]/,/^\[/p' | grep -qx '"ShowCrashDialog"=dword:00000000'; then
  timeout 60 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    </dev/null >/dev/null 2>&1 || { say "the crash dialog could not be switched off in $prefix"; exit 5; }
fi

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

# The host's output is shown as it comes and kept: a crash is told by the
# lines Wine and winedbg print, as its exit code may be anything (0 on x86).
mkfifo "$work/host.out.fifo" "$work/host.err.fifo" || exit 5
tee "$work/host.out" <"$work/host.out.fifo" &
tee_pids="$!"
tee "$work/host.err" <"$work/host.err.fifo" >&2 &
tee_pids+=" $!"
timeout -k 5 "$timeout_s" wine "$host" "$@" >"$work/host.out.fifo" 2>"$work/host.err.fifo" &
host_pid=$!
wait "$host_pid"
host_rc=$?
host_pid=""
# The copies end with the host's output; a process of the host that kept it
# open is not waited for beyond 5 s.
for _ in $(seq 50); do
  alive=""
  for pid in $tee_pids; do kill -0 "$pid" 2>/dev/null && alive=1; done
  [ -n "$alive" ] || break
  sleep 0.1
done
for pid in $tee_pids; do
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
done
tee_pids=""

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

# Wine's line for an exception no handler took, e.g. "wine: Unhandled page
# fault on read access to 00000014 at address 6CEC4E10 (thread 010c), ...".
crash_code() {
  case "$1" in
    *"Unhandled page fault"*) echo c0000005 ;;
    *"Unhandled division by zero"*) echo c0000094 ;;
    *"Unhandled stack overflow"*) echo c00000fd ;;
    *"Unhandled illegal instruction"*) echo c000001d ;;
    *"Unhandled privileged instruction"*) echo c0000096 ;;
    *"Unhandled exception 0x"*) sed 's/.*Unhandled exception 0x\([0-9a-fA-F]*\).*/\1/' <<<"$1" ;;
    *) echo unknown ;;
  esac
}
crash="$(tr -d '\r' <"$work/host.err" 2>/dev/null | grep -m 1 -E '^wine: (Unhandled|Unimplemented function)')"
[ -n "$crash" ] || crash="$(tr -d '\r' <"$work/host.out" 2>/dev/null | grep -m 1 '^Unhandled exception: ')"

rc=0
if [ -n "$crash" ]; then
  crash="${crash#wine: }"
  say "the host crashed: exception 0x$(crash_code "$crash") (exit $host_rc): ${crash%, starting debugger...}"
  grep -q '^Backtrace:' "$work/host.out" 2>/dev/null || say "no backtrace from winedbg in the host's output"
  rc=6
elif [ "$host_rc" -eq 124 ] || [ "$host_rc" -eq 137 ]; then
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
