#!/usr/bin/env bash
# ./run soak: the long runs, with one closing table of figures.
#   fuzz  every libFuzzer target for a time or a number of executions each
#         (workers in parallel, executions summed over them)
#   tsan  the stress test with 16 host threads and FRAMES events under TSan:
#         exactly once, producer order, no callback after DelClient
#   wine  CYCLES kill-and-restart cycles of the popup manager under a host
#         posting from several threads: route-0 frames lost, duplicated,
#         reordered, the longest host call; for the 32-bit DLL in a 32-bit
#         prefix, then for the 64-bit DLL in a 64-bit one
#   soak.sh [--quick] [--cores N] [--fuzz-seconds S | --fuzz-runs N]
#           [--frames N] [--cycles N] [--host-threads N] [--rate FPS]
#           [--seed N] [--only fuzz,tsan,wine]
# Defaults take about 40 minutes on a 15-core machine, --quick about 4.
# --cores N runs everything on N processors (taskset) with N fuzz workers.
# Exits non-zero on a lost accepted frame, a sanitizer report, a fuzz finding
# or a failed step. Table and logs: build/soak/.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
# shellcheck source=env.sh
. "$here/env.sh"

cores="$(nproc)"
fuzz_seconds=180
fuzz_runs=0
frames=1000000
cycles=300
host_threads=4
rate=1500
seed=$(($(date +%s) % 100000))
only="fuzz,tsan,wine"
quick=0
usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; fuzz_seconds=10; frames=100000; cycles=30 ;;
    --cores) cores="$2"; shift ;;
    --fuzz-seconds) fuzz_seconds="$2"; fuzz_runs=0; shift ;;
    --fuzz-runs) fuzz_runs="$2"; shift ;;
    --frames) frames="$2"; shift ;;
    --cycles) cycles="$2"; shift ;;
    --host-threads) host_threads="$2"; shift ;;
    --rate) rate="$2"; shift ;;
    --seed) seed="$2"; shift ;;
    --only) only="$2"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "soak: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
for n in "$cores" "$fuzz_seconds" "$fuzz_runs" "$frames" "$cycles" "$host_threads" "$rate" "$seed"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "soak: not a number: $n" >&2; exit 2; }
done
[ "$cores" -ge 1 ] || cores=1
wants() { [[ ",$only," == *",$1,"* ]]; }

# The first N processors this process may use.
mapfile -t allowed < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
[ "$cores" -le ${#allowed[@]} ] || cores=${#allowed[@]}
cpus="$(IFS=,; echo "${allowed[*]:0:$cores}")"
pin=(taskset -c "$cpus")
# Builds, here (the workflow presets) and in fuzz.sh, use as many jobs as processors.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}"

out="$root/build/soak"
mkdir -p "$out"
log="$out/soak.log"
: >"$log"
rows=()      # "phase|what|figures|result"
status=0
row() { rows+=("$1|$2|$3|$4"); [ "$4" = ok ] || status=1; }
say() { echo "soak: $*"; }
started=$(date +%s)
commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
dirty="$(git -C "$root" status --porcelain 2>/dev/null | grep -qv '^??' && echo ', uncommitted changes')"

if [ "$fuzz_runs" -gt 0 ]; then fuzz_what="$fuzz_runs executions per target"; else fuzz_what="${fuzz_seconds} s per target"; fi
say "parameters: cores=$cores (processors $cpus) seed=$seed$( [ "$quick" = 1 ] && echo ' (quick)')"
say "  fuzz: $fuzz_what, $cores workers each"
say "  tsan: 16 host threads, $frames events"
say "  wine: 32-bit and 64-bit DLL, $cycles kill-and-restart cycles each, $host_threads host threads at about $rate frames/s,"
say "        peer up 200-1500 ms, down 0-1000 ms (random, seed $seed)"
say "  only: $only; logs in $out"

# ---- fuzz -------------------------------------------------------------------
if wants fuzz; then
  say "fuzz: build and corpus replay (scripts/fuzz.sh)"
  fbuild="$root/build/fuzz"
  if ! POPMGR_FUZZ_SECONDS=1 POPMGR_FUZZ_ARGS="-runs=1" "${pin[@]}" bash "$here/fuzz.sh" >>"$log" 2>&1; then
    row fuzz "build and corpus replay" "see $log" FAILED
  else
    export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
    mapfile -t targets < <(grep -v '^$' "$fbuild/fuzz_targets.txt")
    for t in "${targets[@]}"; do
      work="$out/fuzz/$t"
      rm -rf "$work"
      mkdir -p "$work/corpus" "$work/artifacts"
      cp -r "$root/fuzz/corpus/$t"/. "$work/corpus"/ 2>/dev/null
      [ -d "$fbuild/seeds/$t" ] && cp -r "$fbuild/seeds/$t"/. "$work/corpus"/
      opts=()
      [ -f "$root/fuzz/$t.options" ] && read -r -a opts <"$root/fuzz/$t.options"
      if [ "$fuzz_runs" -gt 0 ]; then
        budget=(-runs=$(((fuzz_runs + cores - 1) / cores)))
      else
        budget=(-max_total_time="$fuzz_seconds")
      fi
      say "fuzz: $t"
      t0=$(date +%s)
      (cd "$work" && "${pin[@]}" "$fbuild/fuzz/fuzz_$t" -jobs="$cores" -workers="$cores" "${budget[@]}" \
         -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
         "${opts[@]}" "$work/corpus" >"$work/main.log" 2>&1)
      rc=$?
      secs=$(($(date +%s) - t0))
      execs=0 logs=0
      for f in "$work"/fuzz-*.log; do
        [ -f "$f" ] || continue
        logs=$((logs + 1))
        n="$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$f" | tail -n 1)"
        execs=$((execs + ${n:-0}))
      done
      edges="$(grep -hoE 'cov: [0-9]+' "$work"/fuzz-*.log 2>/dev/null | awk '{ if ($2 > m) m = $2 } END { print m + 0 }')"
      reports="$(cat "$work"/fuzz-*.log "$work/main.log" 2>/dev/null |
                 grep -cE '^==[0-9]+==ERROR|runtime error:|^SUMMARY: |fuzz check failed|deadly signal')"
      found="$(find "$work/artifacts" -type f | head -n 1)"
      figures="$execs executions in ${secs} s ($logs workers), coverage $edges edges"
      if [ "$rc" -eq 0 ] && [ "$reports" -eq 0 ] && [ -z "$found" ] && [ "$logs" -eq "$cores" ] && [ "$execs" -gt 0 ]; then
        row fuzz "$t" "$figures" ok
      else
        row fuzz "$t" "$figures; exit $rc, $reports reports${found:+, input $found}" FAILED
      fi
    done
  fi
fi

# ---- tsan -------------------------------------------------------------------
if wants tsan; then
  say "tsan: build"
  if ! (cd "$root" && cmake --workflow --preset soak-tsan) >>"$log" 2>&1; then
    row tsan "16 host threads" "build failed, see $log" FAILED
  else
    say "tsan: 16 host threads, $frames events"
    tlog="$out/tsan.log"
    t0=$(date +%s)
    POPMGR_STRESS_FRAMES="$frames" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      "${pin[@]}" "$root/build/native-tsan/tests/stress/stress_stub_test" \
      --gtest_filter='StubStress.SixteenHostThreads*' >"$tlog" 2>&1
    rc=$?
    secs=$(($(date +%s) - t0))
    line="$(grep -m1 '^many:' "$tlog")"
    reports="$(grep -c 'WARNING: ThreadSanitizer' "$tlog")"
    acc="$(sed -nE 's/.*threads, ([0-9]+) events accepted.*/\1/p' <<<"$line")"
    inorder="$(sed -nE 's/.*, ([0-9]+) received in order.*/\1/p' <<<"$line")"
    dups="$(sed -nE 's/.* ([0-9]+) duplicates.*/\1/p' <<<"$line")"
    gaps="$(sed -nE 's/.* ([0-9]+) gaps.*/\1/p' <<<"$line")"
    cbs="$(sed -nE 's/.* ([0-9]+) callbacks, ([0-9]+) late.*/\1/p' <<<"$line")"
    late="$(sed -nE 's/.* callbacks, ([0-9]+) late.*/\1/p' <<<"$line")"
    uninit="$(sed -nE 's/.*UninitStub ([0-9]+) ms.*/\1/p' <<<"$line")"
    figures="${acc:-?} events accepted, ${inorder:-?} received once in producer order, ${dups:-?} duplicates, ${gaps:-?} lost or out of order; ${cbs:-?} callbacks, ${late:-?} after DelClient; $reports TSan reports; ${secs} s, UninitStub ${uninit:-?} ms"
    if [ "$rc" -eq 0 ] && [ "$reports" -eq 0 ] && [ -n "$line" ]; then
      row tsan "16 host threads" "$figures" ok
    else
      row tsan "16 host threads" "$figures; exit $rc (log $tlog)" FAILED
    fi
  fi
fi

# ---- wine -------------------------------------------------------------------
# One DLL's run: soak_wine LABEL PRESET [PREFIX-KIND], the build tree of the
# preset (built by the workflow preset soak-PRESET) and a private prefix of
# that kind (win64 for the 64-bit DLL).
soak_wine() {
  local label="$1" preset="$2" kind="${3:-}" prefix rc line wlog="$out/wine-$1.log" figures
  say "wine ($label): build"
  if ! (cd "$root" && bash "$here/setup.sh" && cmake --workflow --preset "soak-$preset") >>"$log" 2>&1; then
    row wine "kill and restart, $label" "build failed, see $log" FAILED
    return
  fi
  prefix="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-soak.XXXXXX")"
  rmdir "$prefix"
  # shellcheck disable=SC2317  # called by the EXIT trap
  cleanup() { bash "$here/wine-prefix.sh" destroy "$prefix" >/dev/null 2>&1 || true; }
  trap cleanup EXIT
  # shellcheck disable=SC2086  # no kind: the default 32-bit prefix
  bash "$here/wine-prefix.sh" create "$prefix" $kind >>"$log" 2>&1
  say "wine ($label): $cycles cycles"
  (cd "$root/build/$preset/tests/soak" &&
     POPMGR_WINEPREFIX="$prefix" POPMGR_WINE_TIMEOUT=$((cycles * 6 + 300)) \
     "${pin[@]}" "$here/wine-run.sh" soak-wine.exe run "$cycles" "$seed" "$host_threads" "$rate") \
    >"$wlog" 2>&1
  rc=$?
  cleanup
  trap - EXIT
  line="$(grep -m1 '^soak_wine ' "$wlog" | tr -d '\r')"
  v() { sed -nE "s/.* $1=([^ ]+).*/\\1/p" <<<"$line"; }
  if [ -n "$line" ] && [ -z "$(v error)" ]; then
    figures="$(v cycles) cycles in $(v seconds) s (peer down $(v down_ms) ms in all); route-0 frames: $(v accepted) events accepted ($(v refused) refused), $(v route0_received) received; lost $(v lost), excused at shutdown $(v excused_at_shutdown), duplicated $(v duplicated), reordered $(v reordered), unexpected $(v unexpected); longest host call $(v maxcall_us) us; UninitStub $(v uninit_ms) ms"
  else
    figures="no result (${line:-see $wlog})"
  fi
  if [ "$rc" -eq 0 ] && [ "$(v result)" = ok ]; then
    row wine "kill and restart, $label" "$figures" ok
  else
    row wine "kill and restart, $label" "$figures; exit $rc (log $wlog)" FAILED
  fi
}
if wants wine; then
  soak_wine 32-bit windows
  soak_wine 64-bit windows-x64 win64
fi
# ---- table ------------------------------------------------------------------
{
  echo "Soak run of $(date -d "@$started" '+%Y-%m-%d %H:%M'), commit $commit$dirty at the start; $(uname -m), $(nproc) processors, run on $cores ($cpus); load average at the end $(cut -d' ' -f1-3 /proc/loadavg); $(( ($(date +%s) - started + 30) / 60 )) min in all."
  echo "Parameters: fuzz $fuzz_what with $cores workers; TSan $frames events from 16 host threads; Wine $cycles cycles, $host_threads host threads at about $rate frames/s, seed $seed."
  echo
  echo "| Phase | What | Figures | Result |"
  echo "|---|---|---|---|"
  for r in "${rows[@]}"; do
    IFS='|' read -r a b c d <<<"$r"
    echo "| $a | $b | $c | $d |"
  done
} >"$out/results.md"
echo
cat "$out/results.md"
echo
if [ "$status" -eq 0 ]; then say "passed"; else say "FAILED"; fi
exit "$status"
