#!/usr/bin/env bash
# Builds every tree and runs every test; exits non-zero when anything fails.
#   native-asan       every native test under ASan + UBSan
#   native-tsan       the tests labelled "threaded", under TSan
#   native-clang-tsa  clang 14 over the library targets, -Wthread-safety as errors (no tests)
#   windows           the 32-bit DLL's suite in a 32-bit prefix (the tree's own, made by CTest)
#   windows-wow64     the same tree in a 64-bit prefix (WoW64)
#   windows-x64       the 64-bit DLL's suite in a 64-bit prefix (the tree's own)
#   windows-stat-e2e  the "run" report against a local endpoint
#   windows-mixed     a 32-bit and a 64-bit host at once beside one popup manager
#   windows-clang, windows-x64-clang  clang's builds of the DLL (with a PDB): their SDK tests
#   windows-debug-dll, windows-x64-debug-dll  the DLL of each architecture in Debug, built only
# The jobs run side by side, each as soon as the jobs it follows succeeded,
# at most POPMGR_TEST_JOBS at once (default: half the cores, at least 2); a
# job's output is shown when it ends, and kept in build/logs/. Each Windows
# configuration runs in a Wine prefix of its own (a wineserver, a desktop and
# a C: drive of its own), one test at a time inside it.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/env.sh"
cpus="$(nproc)"
half=$(((cpus + 1) / 2))
max_jobs="${POPMGR_TEST_JOBS:-$((half > 2 ? half : 2))}"
# Two builds run at once at most; each gets half the cores.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$half}"

bash "$here/setup.sh" || exit 1

cd "$root" || exit 1
mkdir -p build
results="$root/build/results"
logs="$root/build/logs"
rm -rf "$results" "$logs"
mkdir -p "$results" "$logs"
summary() { python3 "$here/ctest_summary.py" "$@"; }

# --- What a job runs -------------------------------------------------------

# tree PRESET...: the workflow preset of each PRESET in turn (configure and build).
tree() {
  local preset
  for preset in "$@"; do bash "$here/build.sh" --workflow "$preset" || return 1; done
}

# tests NAME: the workflow preset NAME, whose test step writes
# build/ctest-NAME.xml (no report and no test started: a failed build).
tests() {
  rm -f "build/ctest-$1.xml"
  CTEST_PARALLEL_LEVEL="$cpus" bash "$here/build.sh" --workflow "$1"
  local rc=$?
  summary record "$results" "$1" --junit "build/ctest-$1.xml" --rc "$rc" --log "$job_log"
  return "$rc"
}

# built NAME: the workflow preset NAME, a tree that is only built.
built() {
  if bash "$here/build.sh" --workflow "$1"; then
    summary record "$results" "$1" --done built
  else
    summary record "$results" "$1" --failed "build failed"
    return 1
  fi
}

# ctest_run NAME NOTE ARGS...: ctest ARGS, counted from its JUnit report
# build/ctest-NAME.xml; NOTE and the time go into the summary line.
ctest_run() {
  local name="$1" note="$2" start=$SECONDS rc
  shift 2
  rm -f "build/ctest-$name.xml"
  ctest "$@" --output-junit "$root/build/ctest-$name.xml"
  rc=$?
  summary record "$results" "$name" --junit "build/ctest-$name.xml" --rc "$rc" \
    --note "$note, $((SECONDS - start)) s"
  return "$rc"
}

# wine_suite NAME PRESET [KIND [CTEST_ARGS...]]: the whole suite of the PRESET
# tree (or what CTEST_ARGS select), one test at a time (the tests share the
# prefix's desktop, where the popup manager's window name is fixed): in the
# tree's own prefix (made by its CTest fixture; KIND empty or absent), or in a
# fresh one of KIND.
wine_suite() {
  local name="$1" preset="$2" kind="${3:-}" prefix
  shift $(($# < 3 ? $# : 3))
  if [ -z "$kind" ]; then
    kind=win32
    [[ "$preset" == *x64* ]] && kind=win64
    (
      unset POPMGR_WINEPREFIX
      ctest_run "$name" "$preset tree, $kind prefix" --preset "$preset" -j 1 "$@"
    )
    return
  fi
  prefix="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-test-$name.XXXXXX")"
  rmdir "$prefix"
  # The job's own shell: the prefix goes however it ends (the trap outlives
  # this function's locals, so the path is written into it).
  # shellcheck disable=SC2064
  trap "bash $(printf %q "$here/wine-prefix.sh") destroy $(printf %q "$prefix") >/dev/null 2>&1" EXIT
  trap 'exit 143' INT TERM HUP
  if ! bash "$here/wine-prefix.sh" create "$prefix" "$kind" >/dev/null; then
    summary record "$results" "$name" --failed "no $kind prefix"
    return 1
  fi
  POPMGR_WINEPREFIX="$prefix" ctest_run "$name" "$preset tree, $kind prefix" --preset "$preset" -j 1 "$@"
}

# dist: the SDK of both Windows trees in dist/sdk.
dist() {
  if bash "$here/dist.sh"; then
    summary record "$results" dist --done "dist/sdk laid out"
  else
    summary record "$results" dist --failed failed
    return 1
  fi
}

# --- The jobs --------------------------------------------------------------
# job NAME AFTER COMMAND...: COMMAND runs once every job of AFTER (names,
# space-separated) succeeded; when one failed, NAME does not run and is
# recorded as failed. ~NAME in AFTER only waits for NAME to end (an order that
# spares the cores, not a need). exclusive LOCK NAME...: those jobs never run
# at once.
# The summary lists the configurations of `configs`, in that order.
declare -A after=() command=() state=() started=() lock=() held=() cause=()
jobs_order=()
job() {
  local name="$1"
  jobs_order+=("$name")
  after[$name]="$2"
  shift 2
  command[$name]="$(printf '%q ' "$@")"
}
exclusive() {
  local name what="$1"
  shift
  for name in "$@"; do lock[$name]="$what"; done
}

job native-asan "" tests native-asan
job native-tsan "~native-asan" tests native-tsan
job native-clang-tsa "~native-tsan" built native-clang-tsa
job build-windows "" tree windows
job windows "build-windows" wine_suite windows windows
job windows-wow64 "build-windows" wine_suite windows-wow64 windows win64
# The 64-bit tree's SDK test lays out the 32-bit tree beside it.
job build-windows-x64 "~build-windows" tree windows-x64
job windows-x64 "build-windows-x64" wine_suite windows-x64 windows-x64
job build-stat-e2e "~build-windows-x64" tree windows-stat-e2e windows-x64-stat-e2e
# The "run" report against its local endpoint; a 32-bit and a 64-bit host at
# once, each test in a 64-bit prefix of its own, against both trees' endpoints.
job windows-stat-e2e "build-stat-e2e" ctest_run windows-stat-e2e "windows-stat-e2e tree, win32 prefix" \
  --preset windows-stat-e2e
job windows-mixed "build-stat-e2e" ctest_run windows-mixed \
  "windows-stat-e2e and windows-x64-stat-e2e trees, win64 prefix" --preset windows-x64-stat-e2e
exclusive port-47613 windows-stat-e2e windows-mixed
job dist "build-windows build-windows-x64" dist
# clang's builds of the same sources, whose DLL carries a PDB: the tests
# labelled sdk, each tree in its own prefix.
job build-windows-clang "~build-stat-e2e" tree windows-clang windows-x64-clang
job windows-clang "build-windows-clang" wine_suite windows-clang windows-clang "" -L sdk
job windows-x64-clang "build-windows-clang" wine_suite windows-x64-clang windows-x64-clang "" -L sdk
# The DLL of each architecture in Debug, built only: a call of the runtime
# that the DLL's thread layer lacks fails here (the link names it).
job windows-debug-dll "~build-windows-clang" built windows-debug-dll
job windows-x64-debug-dll "~windows-debug-dll" built windows-x64-debug-dll
configs=(native-asan native-tsan native-clang-tsa windows windows-wow64 windows-x64 windows-mixed
         windows-stat-e2e windows-clang windows-x64-clang windows-debug-dll windows-x64-debug-dll dist)

# --- Running them ----------------------------------------------------------
# Each job in a process group of its own: an interrupted run ends them all.
set -m
declare -A job_of=()
# shellcheck disable=SC2317  # called by the trap
interrupted() {
  local pid
  for pid in "${!job_of[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
  wait
  exit 130
}
trap interrupted INT TERM HUP
# start_ready: starts every job whose predecessors succeeded, while there
# is room; marks those behind a failed one as failed.
start_ready() {
  local name dep ready changed=1
  while [ "$changed" -eq 1 ]; do
    changed=0
    for name in "${jobs_order[@]}"; do
      [ -z "${state[$name]:-}" ] || continue
      ready=1
      for dep in ${after[$name]}; do
        if [ "${dep#\~}" != "$dep" ]; then
          dep="${dep#\~}"
          case "${state[$dep]:-}" in ok | failed | not-run) continue ;; *) ready=0 ;; esac
          continue
        fi
        case "${state[$dep]:-}" in
          ok) ;;
          failed | not-run)
            state[$name]=not-run
            cause[$name]="${cause[$dep]:-$dep}"
            summary record "$results" "$name" --failed "not run (${cause[$name]} failed)"
            echo "== $name: not run, ${cause[$name]} failed"
            changed=1
            continue 2 ;;
          *) ready=0 ;;
        esac
      done
      if [ "$ready" -eq 0 ] || [ ${#job_of[@]} -ge "$max_jobs" ]; then continue; fi
      if [ -n "${lock[$name]:-}" ]; then
        [ -z "${held[${lock[$name]}]:-}" ] || continue
        held[${lock[$name]}]="$name"
      fi
      job_log="$logs/$name.log"
      eval "${command[$name]}" >"$job_log" 2>&1 </dev/null &
      job_of[$!]="$name"
      state[$name]=running
      started[$name]=$SECONDS
      echo "== $name: started"
    done
  done
}

while :; do
  start_ready
  [ ${#job_of[@]} -gt 0 ] || break
  finished=""
  wait -n -p finished
  rc=$?
  [ -n "$finished" ] || continue
  name="${job_of[$finished]}"
  unset "job_of[$finished]"
  [ -z "${lock[$name]:-}" ] || unset "held[${lock[$name]}]"
  if [ "$rc" -eq 0 ]; then state[$name]=ok; else state[$name]=failed; fi
  echo "== $name: ${state[$name]} after $((SECONDS - ${started[$name]})) s (build/logs/$name.log)"
  # A build that succeeded says little; everything else is shown.
  if [ "$rc" -ne 0 ] || [[ "$name" != build-* ]]; then
    cat "$logs/$name.log"
  fi
done

echo
summary report "$results" "${configs[@]}"
