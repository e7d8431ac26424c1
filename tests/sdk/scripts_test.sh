#!/usr/bin/env bash
# The scripts refuse mistakes with a clear message and touch nothing:
#   scripts_test.sh SOURCE_DIR
set -uo pipefail
root="$(cd "$1" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-scripts-test.XXXXXX")" || exit 1
trap 'rm -rf -- "$work"' EXIT
failures=0
checks=0
check() {  # check NAME CONDITION-RESULT
  checks=$((checks + 1))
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
nobuild=(--x86 "$work/no-build" --x64 "$work/no-build-x64")
mkdir -p "$work/mine/src"
echo keep >"$work/mine/src/notes.txt"
run_capture dist-foreign bash "$root/scripts/dist.sh" "${nobuild[@]}" "$work/mine"
[ "$rc" -eq 1 ] && [ -f "$work/mine/src/notes.txt" ] && grep -q 'holds no earlier SDK' "$work/dist-foreign.out"
check "dist.sh refuses a folder that is not an SDK" $?
mkdir -p "$work/old/bin/x64" "$work/old/include/PopMgr"
touch "$work/old/bin/x64/PopMgrSub.dll" "$work/old/include/PopMgr/IPopMgr.h" "$work/old/thesis.tex"
run_capture dist-extra bash "$root/scripts/dist.sh" "${nobuild[@]}" "$work/old"
[ "$rc" -eq 1 ] && [ -f "$work/old/thesis.tex" ] && grep -q "holds 'thesis.tex'" "$work/dist-extra.out"
check "dist.sh refuses an SDK folder with foreign entries" $?
rm "$work/old/thesis.tex"
# This layout and the earlier 32-bit one (bin/PopMgrSub.dll) count as SDKs.
mkdir -p "$work/old32/bin" "$work/old32/include/PopMgr"
touch "$work/old32/bin/PopMgrSub.dll" "$work/old32/include/PopMgr/IPopMgr.h"
accepted=0
for old in old old32; do
  run_capture "dist-$old" bash "$root/scripts/dist.sh" "${nobuild[@]}" "$work/$old"
  [ "$rc" -eq 1 ] && [ -f "$work/$old/include/PopMgr/IPopMgr.h" ] &&
    grep -q "no-build/src/stub/PopMgrSub.dll is missing; build the windows preset" "$work/dist-$old.out" ||
    accepted=1
done
check "dist.sh accepts an earlier SDK of either layout, and deletes nothing before the builds are there" $accepted
# A 64-bit tree given as the 32-bit one would leave x86 out of the SDK.
mkdir -p "$work/swapped/src/stub" "$work/swapped/tools/peer" "$work/swapped/tools/demo"
for f in src/stub/PopMgrSub.dll src/stub/PopMgrSub.dll.debug src/stub/libPopMgrSub.dll.a src/stub/PopMgrSub.lib \
         tools/peer/popmgr-peer.exe tools/demo/demo-host.exe cmake_install.cmake; do
  touch "$work/swapped/$f"
done
echo "CMAKE_TOOLCHAIN_FILE:FILEPATH=$root/cmake/toolchain-x86_64-mingw.cmake" >"$work/swapped/CMakeCache.txt"
run_capture dist-swapped bash "$root/scripts/dist.sh" --x86 "$work/swapped" --x64 "$work/swapped" "$work/old"
[ "$rc" -eq 1 ] && [ -f "$work/old/bin/x64/PopMgrSub.dll" ] &&
  grep -q "swapped is not a windows tree (its toolchain is not i686-w64-mingw32)" "$work/dist-swapped.out"
check "dist.sh refuses a 64-bit tree as the 32-bit one" $?
# GCC's tree given as clang's would ship a DLL and PDB of other builds side by side.
cp -a "$work/swapped" "$work/gcc86"
echo "CMAKE_TOOLCHAIN_FILE:FILEPATH=$root/cmake/toolchain-i686-mingw.cmake" >"$work/gcc86/CMakeCache.txt"
touch "$work/gcc86/src/stub/PopMgrSub.pdb"
run_capture dist-clang bash "$root/scripts/dist.sh" --x86 "$work/gcc86" --x86-clang "$work/gcc86" "$work/old"
[ "$rc" -eq 1 ] && [ -f "$work/old/bin/x64/PopMgrSub.dll" ] &&
  grep -q "gcc86 is not a windows-clang tree" "$work/dist-clang.out"
check "dist.sh --x86-clang refuses a tree that clang did not build" $?
run_capture dist-opt bash "$root/scripts/dist.sh" --x64
[ "$rc" -eq 2 ] && grep -q -- '--x64 needs a build folder' "$work/dist-opt.out"
check "dist.sh --x64 without a folder exits 2" $?
run_capture dist-sign bash "$root/scripts/dist.sh" --sign-cert "$work/cert.pem" "$work/old"
[ "$rc" -eq 2 ] && grep -q 'signing needs --sign-cert with --sign-key, or --sign-pkcs12' "$work/dist-sign.out" &&
  [ -d "$work/old" ]
check "dist.sh signing with a certificate but no key exits 2" $?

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

echo "$((checks - failures)) of $checks script checks passed"
[ "$failures" -eq 0 ]
