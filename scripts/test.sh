#!/usr/bin/env bash
# Builds both targets and runs every test; exits non-zero when anything fails.
#   native-asan  every native test under ASan + UBSan
#   native-tsan  the tests labelled "threaded", under TSan
#   native-clang-tsa  clang 14 over the library targets, -Wthread-safety as errors (no tests)
#   windows      the Windows builds; their tests run under Wine, each configuration
#                in a private prefix of its own: the 32-bit DLL in a 32-bit prefix,
#                the 32-bit DLL in a 64-bit prefix (WoW64), the 64-bit DLL in a
#                64-bit prefix
#   windows-clang  clang's builds of the DLL (with a PDB): their SDK tests, each
#                architecture in a prefix of its own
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

# junit_counts FILE: "PASSED FAILED SKIPPED" of CTest's JUnit report. A test
# that did not run counts as failed unless CTest skipped it on purpose.
junit_counts() {
  python3 - "$1" <<'PY'
import sys
import xml.etree.ElementTree as ET
passed = failed = skipped = 0
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    status = case.get("status")
    if status == "run":
        passed += 1
    elif status == "disabled":
        continue
    elif status == "notrun" and any(m.get("message", "").startswith(("SKIP_RETURN_CODE", "SKIP_REGULAR"))
                                    for m in case.iter("skipped")):
        skipped += 1
    else:
        failed += 1
print(passed, failed, skipped)
PY
}

# run_ctest NAME ARGS...: runs ctest, keeps the counts of its JUnit report.
run_ctest() {
  local name="$1"
  shift
  local log="$root/build/ctest-$name.log"
  local junit="$root/build/ctest-$name.xml"
  rm -f "$junit"
  ctest "$@" --output-junit "$junit" 2>&1 | tee "$log"
  count_results "$name" "$junit" "${PIPESTATUS[0]}"
}

# run_workflow NAME: the workflow preset NAME (configure, build, test), whose
# test preset writes build/ctest-NAME.xml; counted as run_ctest counts. A run
# whose tests never started is a failed build.
run_workflow() {
  local name="$1"
  local log="$root/build/ctest-$name.log"
  local junit="$root/build/ctest-$name.xml"
  rm -f "$junit"
  CTEST_PARALLEL_LEVEL="$jobs" bash "$here/build.sh" --workflow "$name" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  if [ ! -s "$junit" ] && ! grep -q '^Test project ' "$log"; then
    summary+=("$name: build failed"); status=1; failed=$((failed + 1))
    return
  fi
  count_results "$name" "$junit" "$rc"
}

# count_results NAME JUNIT RC: adds the counts of a JUnit report to the totals
# and the summary; RC is ctest's exit status.
count_results() {
  local name="$1" junit="$2" rc="$3"
  local counts
  if [ -s "$junit" ] && counts="$(junit_counts "$junit")"; then
    local pass fail skip
    read -r pass fail skip <<<"$counts"
    passed=$((passed + pass))
    failed=$((failed + fail))
    local line="$name: $pass passed, $fail failed"
    [ "$skip" -eq 0 ] || line+=", $skip skipped"
    summary+=("$line")
    [ $((pass + fail)) -gt 0 ] || { summary+=("$name: no test ran"); failed=$((failed + 1)); }
  else
    summary+=("$name: ctest did not finish (rc $rc)")
    failed=$((failed + 1))
  fi
  [ "$rc" -eq 0 ] || status=1
}

cd "$root"
mkdir -p build

# Native, ASan + UBSan: everything (its workflow preset, whose test preset
# sets the sanitizer options).
run_workflow native-asan

# Native, TSan: only what the threaded tests need.
if cmake --preset native-tsan >build/configure-native-tsan.log 2>&1; then
  mapfile -t tsan_targets < <(ctest --preset native-tsan --show-only=json-v1 2>/dev/null |
    python3 -c 'import json, sys; [print(t["name"]) for t in json.load(sys.stdin)["tests"]]')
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

# Builds that need no Wine run beside the Wine tests, which use one core:
# start_build NAME starts one in the background, finish_build NAME waits for it
# (its output is shown when it failed) and returns its status.
declare -A build_pids=()
start_build() {
  bash "$here/build.sh" "$1" >"$root/build/build-$1.log" 2>&1 &
  build_pids[$1]=$!
}
finish_build() {
  local rc=0
  wait "${build_pids[$1]}" || rc=$?
  [ "$rc" -eq 0 ] || cat "$root/build/build-$1.log" >&2
  return "$rc"
}

# Clang 14 over the library targets: the thread-safety analysis of the lock
# annotations, and every other warning, as errors (nothing runs); the 64-bit
# Windows tree; and the "run" report's own Windows tree, whose statistics host
# is a local endpoint started by its test (only the targets that test needs);
# clang's Windows trees. They build beside the 32-bit tree's Wine run.
windows_built=0
bash "$here/build.sh" windows && windows_built=1
start_build native-clang-tsa
start_build windows-x64
start_build windows-stat-e2e
start_build windows-clang
start_build windows-x64-clang

# The prefixes made for this run; every one is destroyed on exit.
prefixes=()
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  local p
  for p in "${prefixes[@]}"; do bash "$here/wine-prefix.sh" destroy "$p" >/dev/null 2>&1 || true; done
}
trap cleanup EXIT

# run_windows NAME PRESET KIND [CTEST_ARGS...]: the whole suite of the PRESET
# tree (or what CTEST_ARGS select) in a fresh private prefix of KIND (win32 or
# win64), one test at a time: the tests share the prefix's desktop, where the
# popup manager's window name is fixed.
run_windows() {
  local name="$1" preset="$2" kind="$3" prefix start at
  shift 3
  prefix="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-test-$name.XXXXXX")"
  rmdir "$prefix"
  prefixes+=("$prefix")
  if ! bash "$here/wine-prefix.sh" create "$prefix" "$kind" >/dev/null; then
    summary+=("$name: no $kind prefix"); status=1; failed=$((failed + 1))
    return
  fi
  start=$SECONDS
  at=${#summary[@]}
  POPMGR_WINEPREFIX="$prefix" run_ctest "$name" --preset "$preset" -j "${POPMGR_WINE_JOBS:-1}" "$@"
  summary[at]+=" [$preset tree, $kind prefix, $((SECONDS - start)) s]"
  bash "$here/wine-prefix.sh" destroy "$prefix" >/dev/null 2>&1 || true
}

# The Windows configurations: the 32-bit DLL on a 32-bit system and under
# WoW64, the 64-bit DLL on a 64-bit system.
if [ "$windows_built" -eq 1 ]; then
  run_windows windows windows win32
  run_windows windows-wow64 windows win64
else
  summary+=("windows: build failed"); status=1; failed=$((failed + 1))
fi
if finish_build windows-x64; then
  run_windows windows-x64 windows-x64 win64
else
  summary+=("windows-x64: build failed"); status=1; failed=$((failed + 1))
fi
# clang's build of the DLL, for its PDB: the fault read from the PDB, the
# PDB reproduced elsewhere, the SDK of that tree. (Its whole suite: by hand,
# ctest --preset windows-clang.)
for clang_run in "windows-clang win32" "windows-x64-clang win64"; do
  read -r clang_preset clang_kind <<<"$clang_run"
  if finish_build "$clang_preset"; then
    run_windows "$clang_preset" "$clang_preset" "$clang_kind" -L sdk
  else
    summary+=("$clang_preset: build failed"); status=1; failed=$((failed + 1))
  fi
done
# A 32-bit and a 64-bit host at once against one popup manager, in a 64-bit
# prefix of each test's own: the hosts, DLLs and popup managers of the
# windows-stat-e2e tree and of its 64-bit counterpart, whose statistics hosts
# are local endpoints the test starts.
if finish_build windows-stat-e2e &&
  bash "$here/build.sh" windows-stat-e2e PopMgrSub popmgr-peer statistics_win_mixed_host \
    statistics_win_viewer statistics_win_stat_seed >build/build-windows-mixed-x86.log 2>&1 &&
  bash "$here/build.sh" windows-x64-stat-e2e >build/build-windows-x64-stat-e2e.log 2>&1; then
  start=$SECONDS
  at=${#summary[@]}
  run_ctest windows-mixed --preset windows-x64-stat-e2e
  summary[at]+=" [windows-stat-e2e and windows-x64-stat-e2e trees, win64 prefix, $((SECONDS - start)) s]"
else
  cat build/build-windows-mixed-x86.log build/build-windows-x64-stat-e2e.log >&2 2>/dev/null
  summary+=("windows-mixed: build failed"); status=1; failed=$((failed + 1))
fi

if finish_build native-clang-tsa; then
  summary+=("native-clang-tsa: built")
else
  summary+=("native-clang-tsa: build failed"); status=1; failed=$((failed + 1))
fi
# The SDK of both Windows trees.
if [ -x "$here/dist.sh" ] || [ -f "$here/dist.sh" ]; then
  bash "$here/dist.sh" >/dev/null || { summary+=("dist: failed"); status=1; }
fi

if finish_build windows-stat-e2e; then
  run_ctest windows-stat-e2e --preset windows-stat-e2e
else
  summary+=("windows-stat-e2e: build failed"); status=1; failed=$((failed + 1))
fi

# ---- Debug DLLs (self-contained block) ----
# PopMgrSub.dll of both architectures built in Debug, not run: a call of the
# runtime that the DLL's thread layer lacks fails here (the link names it).
for preset in windows-debug windows-x64-debug; do
  if bash "$here/build.sh" "$preset" PopMgrSub >"$root/build/build-$preset.log" 2>&1; then
    summary+=("$preset: PopMgrSub.dll built")
  else
    tail -n 30 "$root/build/build-$preset.log" >&2
    summary+=("$preset: build failed"); status=1; failed=$((failed + 1))
  fi
done
# ---- end of the Debug DLLs ----

echo
echo "== summary =="
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
exit "$status"
