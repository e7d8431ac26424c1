#!/usr/bin/env bash
# popmgr-peer.exe as a host developer drives it, under Wine:
#   peer_test.sh PEER_EXE FRAME_SENDER_EXE   (POPMGR_WINEPREFIX: the prefix; else a private one)
set -uo pipefail
peer="$1"
sender="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scripts="$here/../../scripts"
work="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-peer-test.XXXXXX")" || exit 1
own=""
if [ -z "${POPMGR_WINEPREFIX:-}" ]; then
  own="$work/prefix"
  "$scripts/wine-prefix.sh" create "$own" "$("$scripts/wine-prefix.sh" kind "$peer")" >/dev/null || exit 1
  POPMGR_WINEPREFIX="$own"
fi
first=""
cleanup() {
  [ -z "$first" ] || { kill "$first" 2>/dev/null; wait "$first" 2>/dev/null; }
  [ -z "$own" ] || "$scripts/wine-prefix.sh" destroy "$own" >/dev/null 2>&1
  rm -rf -- "$work"
}
trap cleanup EXIT
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="$POPMGR_WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p5 </dev/null >/dev/null 2>&1
cp "$peer" "$work/peer.exe" && cp "$sender" "$work/sender.exe" || exit 1
cd "$work" || exit 1

failures=0
check() { if [ "$2" -eq 0 ]; then echo "ok - $1"; else echo "FAIL - $1"; failures=$((failures + 1)); fi; }

timeout 30 wine peer.exe --help >help.out 2>&1
rc=$?
[ "$rc" -eq 0 ] && grep -q '^usage: popmgr-peer' help.out && grep -q -- '--exit-after-ms' help.out &&
  grep -q -- '--strict' help.out && grep -q 'TESTING-HOSTS.md' help.out && ! grep -qiE 'source|scripts/' help.out
check "--help prints the options, names only what the SDK ships, and exits 0" $?
timeout 30 wine peer.exe --tick-ms >bad.out 2>&1
rc=$?
[ "$rc" -eq 2 ] && grep -q -- '--tick-ms needs a number' bad.out
check "an option without its number is named, exit 2" $?

# Commands on a pipe; its end ends the peer as quit does.
printf 'send nostub 1 2\nsend a b\nsend a b x\nfoo\n' | timeout 30 wine peer.exe >cmds.out 2>&1
rc=$?
[ "$rc" -eq 0 ] && grep -q '"event":"exit"' cmds.out
check "the end of standard input ends the peer" $?
grep -q '"what":"no window of stub nostub ' cmds.out
check "send to a stub without a window reports it" $?
grep -q '"what":"send needs STUB ID EVENT \[GROUP\], got 2 argument(s): send a b"' cmds.out &&
  grep -q "\"what\":\"send: EVENT 'x' is not a number\"" cmds.out &&
  grep -q "\"what\":\"unknown command 'foo'" cmds.out
check "malformed commands name what is wrong" $?
iso='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}'
! grep -q $'\r' cmds.out && [ "$(grep -c . cmds.out)" -eq 6 ] &&
  [ "$(grep -cE ",\"time\":\"$iso\"}\$" cmds.out)" -eq 6 ]
check "every line ends in LF and carries a millisecond time with its UTC offset" $?
# The offset is the local one, east and west of UTC, half hours included.
for zone in Asia/Kolkata America/St_Johns; do
  echo quit | TZ="$zone" timeout 30 wine peer.exe >tz.out 2>&1
  offset="$(TZ="$zone" date +%:z)"
  [ "$(grep -c . tz.out)" -eq 2 ] && [ "$(grep -cE ",\"time\":\"$iso\"}\$" tz.out)" -eq 2 ] &&
    [ "$(grep -c -- "$offset\"}\$" tz.out)" -eq 2 ]
  check "times in $zone carry $offset" $?
done

# --strict: an error line gives 3, a malformed frame 4, both 5; a clean run 0.
printf 'foo\n' | timeout 30 wine peer.exe --strict >strict-cmd.out 2>&1
rc=$?
[ "$rc" -eq 3 ] && grep -q "unknown command 'foo'" strict-cmd.out && grep -q '"event":"exit"' strict-cmd.out
check "--strict: a command error exits 3 (got $rc)" $?
# strict_run NAME COMMAND FRAME...: a strict peer on a FIFO held open here;
# each FRAME ("TYPE HEX") is sent by a stub, then COMMAND and quit go in.
strict_run() {
  local name="$1" command="$2" pid f
  shift 2
  rm -f strict.in
  mkfifo strict.in
  exec 4<>strict.in
  timeout 40 wine peer.exe --strict <strict.in >"$name.out" 2>&1 &
  pid=$!
  for _ in $(seq 200); do grep -q '"event":"ready"' "$name.out" && break; sleep 0.1; done
  for f in "$@"; do
    # shellcheck disable=SC2086  # TYPE and HEX
    timeout 30 wine sender.exe s1 $f || echo "sender: $f not delivered" >>"$name.out"
  done
  [ -z "$command" ] || echo "$command" >&4
  echo quit >&4
  wait "$pid"
  rc=$?
  exec 4>&-
}
hello=0a0167120169  # HelloToPopMgr{groupid "g", id "i"}
strict_run strict-clean "" "5 $hello" "3 0a0167120169187b"
[ "$rc" -eq 0 ] && [ "$(grep -c '"dir":"in"' strict-clean.out)" -eq 2 ] && ! grep -q 'malformed\|"error"' strict-clean.out
check "--strict: well-formed frames only exit 0 (got $rc)" $?
strict_run strict-frame "" "5 $hello" "3 18"
[ "$rc" -eq 4 ] && grep -q '"type":3,"stub":"s1","kind":"ClientToPopMgrEvent","message":null,"error":"malformed","bytes":"18"' strict-frame.out
check "--strict: a malformed frame exits 4 (got $rc)" $?
strict_run strict-both "foo" "1 0a"
[ "$rc" -eq 5 ] && grep -q '"error":"malformed"' strict-both.out && grep -q "unknown command 'foo'" strict-both.out
check "--strict: both exit 5 (got $rc)" $?
# Events queued just before quit still reach their stub, one that takes a
# second to answer: the peer waits until they are sent before it closes.
mkfifo late.in
exec 5<>late.in
timeout 40 wine peer.exe <late.in >late.out 2>&1 &
late=$!
for _ in $(seq 200); do grep -q '"event":"ready"' late.out && break; sleep 0.1; done
timeout 30 wine sender.exe s2 5 "$hello" 2 >/dev/null 2>&1 &
stub=$!
for _ in $(seq 200); do grep -q '"dir":"in","route":0,"type":5,"stub":"s2"' late.out && break; sleep 0.1; done
printf 'send s2 i 9 g\nsend s2 i 10 g\nquit\n' >&5
wait "$late"
wait "$stub"
rc=$?
exec 5>&-
[ "$rc" -eq 0 ] && grep -q '"dir":"out","route":1,"type":4,"stub":"s2"' late.out && grep -q '"event":"exit"' late.out
check "events sent just before quit reach a slow stub (the stub's exit code: $rc)" $?

# quit through a FIFO held open here: the input does not end with it.
mkfifo quit.in
exec 3<>quit.in
timeout 20 wine peer.exe <quit.in >quit.out 2>&1 &
quitter=$!
echo quit >&3
wait "$quitter"
rc=$?
exec 3>&-
[ "$rc" -eq 0 ] && grep -q '"event":"exit"' quit.out
check "quit ends the peer while its input stays open" $?

# A null standard input is not read; a second peer on the desktop refuses to start.
timeout 40 wine peer.exe --exit-after-ms 20000 </dev/null >first.out 2>&1 &
first=$!
for _ in $(seq 200); do grep -q '"event":"ready"' first.out && break; sleep 0.1; done
timeout 30 wine peer.exe </dev/null >second.out 2>&1
rc=$?
[ "$rc" -eq 1 ] && grep -q '"what":"another popup manager owns the window PopMgrWndClassName-' second.out &&
  kill -0 "$first" 2>/dev/null && ! grep -q '"event":"exit"' first.out
check "a second peer refuses; the first, on a null input, runs on" $?
kill "$first" 2>/dev/null
wait "$first" 2>/dev/null
first=""

[ "$failures" -eq 0 ] && echo "peer: PASS" && exit 0
for f in *.out; do echo "== $f"; cat "$f"; done
exit 1
