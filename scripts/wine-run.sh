#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, with a hard time limit:
#   POPMGR_WINEPREFIX=DIR wine-run.sh PROGRAM.exe [ARGS...]
# DIR is a private prefix made by wine-prefix.sh create. Without it CTest's
# tests use their tree's prefix (POPMGR_FIXTURE_WINEPREFIX, set on every test
# of a Windows tree); anything else gets a throw-away prefix for this one run,
# of the kind POPMGR_WINE_KIND names (win32 or win64; by default win64 for an
# x86-64 program, else win32). Exits with the program's exit code, 124 when
# the time limit (POPMGR_WINE_TIMEOUT seconds, default 120) ran out.
#
# Processes the program leaves behind keep running in the prefix until it is
# destroyed, but never hold this script's stdout/stderr: the program writes into
# files that are copied out when it exits, and the wineserver is started here
# with its standard streams on /dev/null.
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: POPMGR_WINEPREFIX=DIR $0 PROGRAM.exe [ARGS...]" >&2
  exit 2
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
timeout_s="${POPMGR_WINE_TIMEOUT:-120}"

unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

own_prefix=""
POPMGR_WINEPREFIX="${POPMGR_WINEPREFIX:-${POPMGR_FIXTURE_WINEPREFIX:-}}"
if [ -z "$POPMGR_WINEPREFIX" ]; then
  kind="${POPMGR_WINE_KIND:-$("$here/wine-prefix.sh" kind "$1")}"
  own_prefix="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-wine.XXXXXX")" || exit 125
  rmdir "$own_prefix"
  "$here/wine-prefix.sh" create "$own_prefix" "$kind" >/dev/null || exit 125
  POPMGR_WINEPREFIX="$own_prefix"
fi
if [ ! -f "$POPMGR_WINEPREFIX/system.reg" ]; then
  echo "wine-run: $POPMGR_WINEPREFIX is not a Wine prefix (make one with wine-prefix.sh create)" >&2
  exit 125
fi
export WINEPREFIX="$POPMGR_WINEPREFIX"

out="$(mktemp "${TMPDIR:-/tmp}/popmgr-wine-out.XXXXXX")" || exit 125
err="$(mktemp "${TMPDIR:-/tmp}/popmgr-wine-err.XXXXXX")" || exit 125
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  rm -f "$out" "$err"
  if [ -n "$own_prefix" ]; then "$here/wine-prefix.sh" destroy "$own_prefix" >/dev/null 2>&1; fi
}
trap cleanup EXIT

# Start the prefix's wineserver detached from our streams (a no-op when one runs).
wineserver -p5 </dev/null >/dev/null 2>&1

# Streams go to files, not to our pipes: children left behind must not keep them open.
# In the background so that a TERM from the caller (CTest's own timeout) reaches wine.
timeout -k 5 "$timeout_s" wine "$@" </dev/null >"$out" 2>"$err" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
while :; do
  wait "$child"
  rc=$?
  kill -0 "$child" 2>/dev/null || break
done

cat "$out"
cat "$err" >&2
if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
  echo "wine-run: $1 killed after ${timeout_s}s time limit" >&2
  rc=124
fi
exit "$rc"
