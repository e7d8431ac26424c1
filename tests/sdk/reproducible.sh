#!/usr/bin/env bash
# Builds PopMgrSub.dll a second time from a copy of the sources at another
# path, against a copy of the cross-built libprotobuf at another path, with
# the clock and SOURCE_DATE_EPOCH some 1000 days before now (faketime), and
# compares the bytes of the DLL and its debug file (the PDB, in a tree built
# by clang) with those of BUILD_DIR.
# Then checks that neither names the paths of either build.
#   reproducible.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
. "$src/scripts/env.sh"

if ! command -v faketime >/dev/null; then
  echo "reproducible: FAIL - faketime is missing (scripts/setup.sh installs it)"
  exit 1
fi
# Another day than any build of BUILD_DIR: a date or time in the library
# (__DATE__, a stamp) then differs, whether it comes from the clock or from
# SOURCE_DATE_EPOCH.
other_epoch=$(( $(date +%s) - 1000 * 86400 ))
other_clock=(env SOURCE_DATE_EPOCH="$other_epoch" faketime -f "@$(date -u -d "@$other_epoch" '+%Y-%m-%d %H:%M:%S')")
if [ "$("${other_clock[@]}" date -u +%Y)" != "$(date -u -d "@$other_epoch" +%Y)" ]; then
  echo "reproducible: FAIL - faketime does not move the clock"
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-repro.XXXXXX")" || exit 1
trap 'rm -rf -- "$work"' EXIT
other_src="$work/elsewhere/checkout"
other_cache="$work/other-cache/protobuf"
mkdir -p "$other_src" "$(dirname "$other_cache")"
tar -C "$src" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$other_src" -xf -
# The first tree's toolchain and libprotobuf (POPMGR_PROTOBUF_I686 or _X86_64).
cache_entry() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
toolchain="$(basename "$(cache_entry CMAKE_TOOLCHAIN_FILE)")"
pb_var="$(grep -o '^POPMGR_PROTOBUF_\(I686\|X86_64\)' "$build/CMakeCache.txt" | head -n 1)"
pb_prefix="$(cache_entry "$pb_var")"
cp -a "$pb_prefix" "$other_cache"
# The first tree's build type (a Debug tree is compared with a Debug build).
build_type="$(cache_entry CMAKE_BUILD_TYPE)"

if ! "${other_clock[@]}" cmake -S "$other_src" -B "$work/b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$other_src/cmake/$toolchain" \
     -DCMAKE_BUILD_TYPE="${build_type:-Release}" -DPOPMGR_BUILD_TESTS=OFF -D"$pb_var"="$other_cache" \
     >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  echo "reproducible: FAIL - the second tree did not configure"
  exit 1
fi
if ! "${other_clock[@]}" cmake --build "$work/b" --target PopMgrSub -j "${POPMGR_REPRO_JOBS:-6}" >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log"
  echo "reproducible: FAIL - the second tree did not build"
  exit 1
fi

status=0
# The debug file of GCC's build, or the PDB of clang's.
debug=PopMgrSub.dll.debug
[ ! -f "$build/src/stub/PopMgrSub.pdb" ] || debug=PopMgrSub.pdb
for f in PopMgrSub.dll "$debug"; do
  a="$build/src/stub/$f"
  b="$work/b/src/stub/$f"
  if cmp -s "$a" "$b"; then
    echo "reproducible: $f identical ($(sha256sum "$a" | cut -c1-16))"
  else
    echo "reproducible: FAIL - $f differs between $build and $work/b"
    cmp -l "$a" "$b" | head -n 5
    status=1
  fi
  for path in "$src" "$build" "$POPMGR_CACHE" "$pb_prefix" "$work" "${HOME:-/root}/"; do
    if grep -q -a -F -- "$path" "$a" "$b"; then
      echo "reproducible: FAIL - $f names the build path $path"
      status=1
    fi
  done
done
exit "$status"
