#!/usr/bin/env bash
# The scripts refuse mistakes with a clear message and touch nothing:
#   scripts_test.sh SOURCE_DIR
set -uo pipefail
root="$(cd "$1" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-scripts-test.XXXXXX")" || exit 1
trap 'rm -rf -- "$work"' EXIT
failures=0
check() {  # check NAME CONDITION-RESULT
  if [ "$2" -eq 0 ]; then echo "ok - $1"; else echo "FAIL - $1"; failures=$((failures + 1)); fi
}
# run_capture NAME CMD...: stdout+stderr into $work/NAME.out, exit code into rc
run_capture() {
  local name="$1"
  shift
  timeout 20 "$@" >"$work/$name.out" 2>&1
  rc=$?
}

# ./run: help exits 0 and shows the commands, nothing of the script itself.
run_capture help "$root/run" --help
[ "$rc" -eq 0 ] && grep -q '^  ./run test' "$work/help.out" && ! grep -q 'set -\|^#' "$work/help.out"
check "./run --help prints the commands and exits 0" $?
run_capture none "$root/run"
[ "$rc" -eq 2 ] && cmp -s "$work/none.out" "$work/help.out"
check "./run without a command prints the usage and exits 2" $?
run_capture bogus "$root/run" bogus
[ "$rc" -eq 2 ] && grep -q "unknown command 'bogus'" "$work/bogus.out"
check "./run with an unknown command names it and exits 2" $?

# demo.sh: a missing value ends at once.
run_capture host bash "$root/scripts/demo.sh" --host
[ "$rc" -eq 2 ] && grep -q -- '--host needs a program' "$work/host.out"
check "demo.sh --host without a program exits 2" $?
run_capture opt bash "$root/scripts/demo.sh" --hots x.exe
[ "$rc" -eq 2 ] && grep -q "unknown option '--hots'" "$work/opt.out"
check "demo.sh names an unknown option" $?

# dist.sh: never deletes a folder that is not an earlier SDK.
mkdir -p "$work/mine/src"
echo keep >"$work/mine/src/notes.txt"
run_capture dist-foreign bash "$root/scripts/dist.sh" "$work/no-build" "$work/mine"
[ "$rc" -eq 1 ] && [ -f "$work/mine/src/notes.txt" ] && grep -q 'holds no earlier SDK' "$work/dist-foreign.out"
check "dist.sh refuses a folder that is not an SDK" $?
mkdir -p "$work/old/bin" "$work/old/include/PopMgr"
touch "$work/old/bin/PopMgrSub.dll" "$work/old/include/PopMgr/IPopMgr.h" "$work/old/thesis.tex"
run_capture dist-extra bash "$root/scripts/dist.sh" "$work/no-build" "$work/old"
[ "$rc" -eq 1 ] && [ -f "$work/old/thesis.tex" ] && grep -q "holds 'thesis.tex'" "$work/dist-extra.out"
check "dist.sh refuses an SDK folder with foreign entries" $?
rm "$work/old/thesis.tex"
run_capture dist-old bash "$root/scripts/dist.sh" "$work/no-build" "$work/old"
[ "$rc" -eq 1 ] && [ -f "$work/old/bin/PopMgrSub.dll" ] && grep -q 'is missing; build the windows preset' "$work/dist-old.out"
check "dist.sh accepts an earlier SDK, and deletes nothing before the build is there" $?

# setup.sh: an unusable cache location gets one line.
run_capture cache env POPMGR_CACHE=/proc/popmgr-no-cache bash "$root/scripts/setup.sh"
[ "$rc" -eq 1 ] && [ "$(wc -l <"$work/cache.out")" -eq 1 ] && grep -q 'cannot create the cache folder' "$work/cache.out"
check "setup.sh explains an unwritable cache location in one line" $?

# The toolchain refuses a tree configured against another cache folder.
mkdir -p "$work/proj"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(p NONE)\n' >"$work/proj/CMakeLists.txt"
env POPMGR_CACHE="$work/cache-a" cmake -S "$work/proj" -B "$work/proj/b" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" >"$work/tc1.out" 2>&1
first=$?
env POPMGR_CACHE="$work/cache-b" cmake -S "$work/proj" -B "$work/proj/b" >"$work/tc2.out" 2>&1
second=$?
# CMake wraps the message: join its lines first.
[ "$first" -eq 0 ] && [ "$second" -ne 0 ] &&
  tr -s '\n ' '  ' <"$work/tc2.out" | grep -q "configured with POPMGR_CACHE=$work/cache-a"
check "a build tree configured against another POPMGR_CACHE says so" $?

echo "$((9 - failures)) of 9 script checks passed"
[ "$failures" -eq 0 ]
