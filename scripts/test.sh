#!/usr/bin/env bash
# Builds both targets and runs every test; exits non-zero when anything fails.
#   native-asan  every native test under ASan + UBSan
#   native-tsan  the tests labelled "threaded", under TSan
#   native-clang-tsa  clang 14 over the library targets, -Wthread-safety as errors (no tests)
#   windows      the Windows build; its tests run under Wine in a private prefix
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/env.sh"
jobs="$(nproc)"

bash "$here/setup.sh" || exit 1

summary=()
passed=0
failed=0
status=0

# run_ctest NAME ARGS...: runs ctest, keeps its closing counts.
run_ctest() {
  local name="$1"
  shift
  local log="$root/build/ctest-$name.log"
  ctest "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line="$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)"
  if [ -n "$line" ]; then
    local total fail
    total="$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")"
    fail="$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")"
    passed=$((passed + total - fail))
    failed=$((failed + fail))
    summary+=("$name: $((total - fail)) passed, $fail failed")
  else
    summary+=("$name: ctest did not finish (rc $rc)")
    failed=$((failed + 1))
  fi
  [ "$rc" -eq 0 ] || status=1
}

cd "$root"
mkdir -p build

# Native, ASan + UBSan: everything.
if bash "$here/build.sh" native-asan; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest native-asan --preset native-asan -j "$jobs"
else
  summary+=("native-asan: build failed"); status=1; failed=$((failed + 1))
fi

# Native, TSan: only what the threaded tests need.
if cmake --preset native-tsan >build/configure-native-tsan.log 2>&1; then
  mapfile -t tsan_targets < <(ctest --preset native-tsan -N 2>/dev/null | sed -nE 's/^ *Test +#[0-9]+: (.*)$/\1/p')
  if [ ${#tsan_targets[@]} -gt 0 ] && bash "$here/build.sh" native-tsan "${tsan_targets[@]}"; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      run_ctest native-tsan --preset native-tsan -j "$jobs"
  else
    summary+=("native-tsan: build failed"); status=1; failed=$((failed + 1))
  fi
else
  cat build/configure-native-tsan.log >&2
  summary+=("native-tsan: configure failed"); status=1; failed=$((failed + 1))
fi

# Clang 14 over the library targets: the thread-safety analysis of the lock
# annotations, and every other warning, as errors. Nothing runs.
if bash "$here/build.sh" native-clang-tsa; then
  summary+=("native-clang-tsa: built")
else
  summary+=("native-clang-tsa: build failed"); status=1; failed=$((failed + 1))
fi

# Windows build, tests under Wine in a private prefix made for this run.
prefix="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-test-prefix.XXXXXX")"
rmdir "$prefix"
cleanup() { bash "$here/wine-prefix.sh" destroy "$prefix" >/dev/null 2>&1 || true; }
trap cleanup EXIT
if bash "$here/build.sh" windows; then
  bash "$here/wine-prefix.sh" create "$prefix" >/dev/null
  # One at a time: the tests share the prefix's desktop, where the popup
  # manager's window name is fixed.
  POPMGR_WINEPREFIX="$prefix" run_ctest windows --preset windows -j "${POPMGR_WINE_JOBS:-1}"
  if [ -x "$here/dist.sh" ] || [ -f "$here/dist.sh" ]; then
    bash "$here/dist.sh" >/dev/null || { summary+=("dist: failed"); status=1; }
  fi
else
  summary+=("windows: build failed"); status=1; failed=$((failed + 1))
fi

# The "run" report end to end: a Windows build whose statistics host is a
# local endpoint started by the test (only the targets that test needs).
stat_build="$root/build/windows-stat-e2e"
if cmake -S "$root" -B "$stat_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
     -DCMAKE_BUILD_TYPE=Release -DPOPMGR_STATISTICS_HOST=http://127.0.0.1:47613 \
     >"$root/build/configure-windows-stat-e2e.log" 2>&1 &&
   cmake --build "$stat_build" --target PopMgrSub statistics_win_stat_host statistics_win_viewer \
     statistics_win_stat_seed; then
  run_ctest windows-stat-e2e --test-dir "$stat_build" -R '^statistics_wine_run_report$' --output-on-failure
else
  summary+=("windows-stat-e2e: build failed"); status=1; failed=$((failed + 1))
fi

echo
echo "== summary =="
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
exit "$status"
