#!/usr/bin/env bash
# Private Wine prefixes for test runs, copied from the templates that setup.sh makes.
#   wine-prefix.sh create DIR [win32|win64]   copy the template of that kind to DIR
#                                            (DIR must not exist or be empty); win32 when
#                                            omitted; win64 runs 32-bit programs under WoW64
#   wine-prefix.sh destroy DIR               end the prefix's wineserver and its processes, remove DIR
#   wine-prefix.sh kind PROGRAM              the kind a program needs: win64 for an
#                                            x86-64 image, else win32
#   wine-prefix.sh test-setup DIR KIND       CTest's set-up of a Windows tree: with
#                                            POPMGR_WINEPREFIX given, only checks it;
#                                            else DIR made afresh
#   wine-prefix.sh test-cleanup DIR          its clean-up: DIR destroyed unless
#                                            POPMGR_WINEPREFIX was given
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=env.sh
. "$here/env.sh"

usage() {
  echo "usage: $0 create DIR [win32|win64] | destroy DIR | kind PROGRAM | test-setup DIR KIND | test-cleanup DIR" >&2
  exit 2
}
[ $# -eq 2 ] || { [ $# -eq 3 ] && { [ "$1" = create ] || [ "$1" = test-setup ]; }; } || usage
if [ "$1" = kind ]; then
  # The machine field of the PE header (its offset at 0x3c): 8664 is x86-64.
  pe="$(od -An -tu4 -j60 -N4 "$2" 2>/dev/null | tr -d ' ' || true)"
  machine="$( [ -n "$pe" ] && od -An -tx2 -j$((pe + 4)) -N2 "$2" 2>/dev/null | tr -d ' ' || true)"
  if [ "$machine" = 8664 ]; then echo win64; else echo win32; fi
  exit 0
fi
if [ "$1" = test-setup ] || [ "$1" = test-cleanup ]; then
  if [ -n "${POPMGR_WINEPREFIX:-}" ]; then
    [ "$1" = test-cleanup ] && exit 0
    if [ ! -f "$POPMGR_WINEPREFIX/system.reg" ]; then
      echo "wine-prefix: POPMGR_WINEPREFIX=$POPMGR_WINEPREFIX is not a Wine prefix" >&2
      exit 1
    fi
    echo "wine-prefix: the tests run in POPMGR_WINEPREFIX=$POPMGR_WINEPREFIX"
    exit 0
  fi
  # A prefix left by an interrupted run goes first.
  bash "$0" destroy "$2"
  [ "$1" = test-cleanup ] && exit 0
  exec bash "$0" create "$2" "$3"
fi
cmd="$1"
dir="$2"
kind="${3:-win32}"
[ -n "$dir" ] || usage
case "$kind" in
  win32) template="$POPMGR_WINE_TEMPLATE" stamp=wine-template ;;
  win64) template="$POPMGR_WINE_TEMPLATE_WIN64" stamp=wine-template-win64 ;;
  *) usage ;;
esac

case "$cmd" in
  create)
    if [ ! -f "$POPMGR_CACHE/stamps/$stamp" ] || [ ! -f "$template/system.reg" ]; then
      echo "wine-prefix: no $kind template prefix at $template; run scripts/setup.sh" >&2
      exit 1
    fi
    if [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
      echo "wine-prefix: $dir exists and is not empty" >&2
      exit 1
    fi
    mkdir -p "$dir"
    # A real copy, not hard links: programs under test write into C:\ and the registry.
    cp -a "$template/." "$dir/"
    echo "$dir"
    ;;
  destroy)
    [ -e "$dir" ] || exit 0
    if [ ! -f "$dir/system.reg" ] && [ ! -d "$dir/drive_c" ]; then
      echo "wine-prefix: $dir does not look like a Wine prefix; not removing it" >&2
      exit 1
    fi
    # Ends every process of this prefix, then waits for the server to go.
    WINEPREFIX="$(cd "$dir" && pwd)" wineserver -k </dev/null >/dev/null 2>&1 || true
    WINEPREFIX="$(cd "$dir" && pwd)" timeout 20 wineserver -w </dev/null >/dev/null 2>&1 || true
    rm -rf -- "$dir"
    ;;
  *)
    usage
    ;;
esac
