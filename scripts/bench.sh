#!/usr/bin/env bash
# ./run bench: builds the optimised native tree (native-release) and the
# Windows trees with the benchmark programs (build/bench-windows, 32-bit, and
# build/bench-windows-x64, 64-bit), runs every figure and prints one line per
# figure and target: name, measured ratio, target, MET / NOT MET.
#   bench.sh [--update-doc]
# Results go to build/bench/ (raw outputs, results.md); --update-doc also
# writes the results table into BENCHMARKS.md. Exit code 0 when every target
# is met, 1 when one is not, 2 when a step failed.
# The Wine programs, their children and the wineserver run on the processors
# POPMGR_BENCH_CPUS names (a taskset list; default the last four this
# process may use; "none" for no pinning).
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
# shellcheck source=env.sh
. "$here/env.sh"

update_doc=0
load_at_start="$(cut -d' ' -f1-3 /proc/loadavg | tr ' ' ',' | sed 's/,/, /g')"
for a in "$@"; do
  case "$a" in
    --update-doc) update_doc=1 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown argument $a" >&2; exit 2 ;;
  esac
done

out="$root/build/bench"
mkdir -p "$out"
log="$out/bench.log"
: >"$log"
fail() {
  echo "bench: FAILED - $* (log: $log)" >&2
  tail -n 30 "$log" >&2
  exit 2
}
say() { echo "bench: $*"; }

say "set-up"
bash "$here/setup.sh" >>"$log" 2>&1 || fail "set-up"

say "native-release build"
(cd "$root" && cmake --workflow --preset bench-native) >>"$log" 2>&1 || fail "native build"
native_bench="$root/build/native-release/bench/native_bench"

# The benchmark programs for each Windows target, in a tree of its own:
# build/bench-windows (32-bit) and build/bench-windows-x64 (64-bit).
say "Windows builds (32-bit, 64-bit)"
(cd "$root" && cmake --workflow --preset bench-windows) >>"$log" 2>&1 || fail "Windows build"
(cd "$root" && cmake --workflow --preset bench-windows-x64) >>"$log" 2>&1 || fail "64-bit Windows build"
bin32="$root/build/bench-windows/bench/bin"
bin64="$root/build/bench-windows-x64/bench/bin"
bin="$bin32"

work="$(mktemp -d "${TMPDIR:-/tmp}/popmgr-bench.XXXXXX")" || fail "temporary folder"
prefix="$work/prefix"
# The idle figure's reference runs in a prefix of its own, so that each
# wineserver serves one of the two processes.
ref_prefix="$work/prefix-ref"
# The 64-bit programs run in a 64-bit prefix.
prefix64="$work/prefix64"
cpus="${POPMGR_BENCH_CPUS:-$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[-4:])))')}"
pin=()
[ "$cpus" = none ] || pin=(taskset -c "$cpus")
jobs_started=()
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  local pid
  for pid in "${jobs_started[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid" 2>/dev/null; fi
  done
  for pid in "${jobs_started[@]}"; do wait "$pid" 2>/dev/null; done
  "$here/wine-prefix.sh" destroy "$prefix" >/dev/null 2>&1
  "$here/wine-prefix.sh" destroy "$ref_prefix" >/dev/null 2>&1
  "$here/wine-prefix.sh" destroy "$prefix64" >/dev/null 2>&1
  rm -rf -- "$work"
}
trap cleanup EXIT
"$here/wine-prefix.sh" create "$prefix" >>"$log" 2>&1 || fail "Wine prefix"
"$here/wine-prefix.sh" create "$ref_prefix" >>"$log" 2>&1 || fail "Wine prefix"
"$here/wine-prefix.sh" create "$prefix64" win64 >>"$log" 2>&1 || fail "64-bit Wine prefix"

# Runs a benchmark program from its folder ($bin) in a private prefix (the
# first by default, run_wine_in PREFIX for another), pinned; its output
# (result lines) on standard output, its diagnostics in the log. The prefix's
# wineserver is started by the first program, so it runs on the same processors.
run_wine_in() {
  local p="$1"
  shift
  (cd "$bin" && POPMGR_WINEPREFIX="$p" POPMGR_WINE_TIMEOUT="${timeout_s:-180}" \
     "${pin[@]}" "$here/wine-run.sh" "$@") 2>>"$log"
}
run_wine() { run_wine_in "$prefix" "$@"; }
# The same with the 64-bit programs in the 64-bit prefix.
run_wine64() { (bin="$bin64" && run_wine_in "$prefix64" "$@"); }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# Processor time (ms) of a process, all its threads, from the scheduler.
cpu_ms() {
  local sum=0 f v
  for f in /proc/"$1"/task/*/schedstat; do
    read -r v _ <"$f" 2>/dev/null || continue
    sum=$((sum + v))
  done
  awk -v ns="$sum" 'BEGIN { printf "%.3f", ns / 1e6 }'
}
# The benchmark program among the descendants of a job.
program_of() {
  local pids=("$1") next=() p c
  while [ ${#pids[@]} -gt 0 ]; do
    next=()
    for p in "${pids[@]}"; do
      for c in $(pgrep -P "$p"); do
        [ "$(cat "/proc/$c/comm" 2>/dev/null)" = "bench-host.exe" ] && { echo "$c"; return; }
        next+=("$c")
      done
    done
    pids=("${next[@]}")
  done
}
# Voluntary context switches of a process, all its threads: for the
# wineserver, one per wake-up to handle requests or a timer.
wakeups() {
  local sum=0 f v
  for f in /proc/"$1"/task/*/status; do
    v="$(sed -n 's/^voluntary_ctxt_switches:[[:space:]]*//p' "$f" 2>/dev/null)"
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}
# The wineserver of a prefix: its working folder is named after the
# prefix's device and inode.
server_of_prefix() {
  local name p dev ino
  read -r dev ino < <(stat -c '%d %i' "$1")
  name="$(printf 'server-%x-%x' "$dev" "$ino")"
  for p in /proc/[0-9]*; do
    case "$(cat "$p/comm" 2>/dev/null)" in wineserver*) ;; *) continue ;; esac
    [ "$(basename "$(readlink "$p/cwd" 2>/dev/null)")" = "$name" ] && { basename "$p"; return; }
  done
}

say "native benchmarks"
"$native_bench" --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
  --benchmark_display_aggregates_only=true --benchmark_out="$out/native.json" \
  --benchmark_out_format=json >>"$log" 2>&1 || fail "native benchmarks"

say "Wine: delivery throughput (32-bit, 64-bit)"
run_wine ./bench-host.exe throughput 9 10000 4 1000 >"$out/throughput.txt" || fail "throughput"
run_wine64 ./bench-host.exe throughput 9 10000 4 1000 >"$out/throughput_x64.txt" || fail "64-bit throughput"
say "Wine: host cost (32-bit, 64-bit)"
run_wine ./bench-host.exe hostcost 15 20000 >"$out/hostcost.txt" || fail "host cost"
run_wine64 ./bench-host.exe hostcost 15 20000 >"$out/hostcost_x64.txt" || fail "64-bit host cost"
say "Wine: hung popup manager (UninitStub takes up to 15 s)"
run_wine ./bench-host.exe hang 20000 >"$out/hang.txt" || fail "hang"
say "Wine: memory"
run_wine ./bench-host.exe memory 100000 >"$out/memory.txt" || fail "memory"
run_wine ./bench-host.exe threads 3 >>"$out/memory.txt" || fail "thread memory"
say "Wine: logging"
run_wine ./bench-module.exe log 7 10000 >"$out/log.txt" || fail "logging"
say "Wine: machine ids"
run_wine ./bench-module.exe mid 7 10000 >"$out/mid.txt" || fail "machine ids"

say "Wine: idle cost (10 s)"
idle_s=10
rm -f "$work/host.ready" "$work/ref.ready"
run_wine ./bench-host.exe idle $((idle_s + 4)) "$(winpath "$work/host.ready")" >"$out/idle_host.txt" &
jobs_started+=($!)
host_job=$!
run_wine_in "$ref_prefix" ./bench-host.exe sleep $((idle_s + 4)) "$(winpath "$work/ref.ready")" >"$out/idle_ref.txt" &
jobs_started+=($!)
ref_job=$!
for _ in $(seq 1 300); do
  [ -f "$work/host.ready" ] && [ -f "$work/ref.ready" ] && break
  sleep 0.1
done
if [ ! -f "$work/host.ready" ] || [ ! -f "$work/ref.ready" ]; then fail "idle programs did not start"; fi
host_pid="$(program_of "$host_job")"
ref_pid="$(program_of "$ref_job")"
server_pid="$(server_of_prefix "$prefix")"
ref_server_pid="$(server_of_prefix "$ref_prefix")"
if [ -z "$host_pid" ] || [ -z "$ref_pid" ]; then fail "idle programs not found"; fi
if [ -z "$server_pid" ] || [ -z "$ref_server_pid" ]; then fail "wineservers not found"; fi
sample() {
  echo "$(cpu_ms "$host_pid") $(cpu_ms "$ref_pid") $(cpu_ms "$server_pid") $(cpu_ms "$ref_server_pid")" \
       "$(wakeups "$server_pid") $(wakeups "$ref_server_pid") $(wakeups "$host_pid") $(wakeups "$ref_pid")"
}
read -r h0 r0 s0 q0 w0 v0 x0 y0 < <(sample)
sleep "$idle_s"
read -r h1 r1 s1 q1 w1 v1 x1 y1 < <(sample)
wait "$host_job" "$ref_job"
awk -v s="$idle_s" -v h0="$h0" -v h1="$h1" -v r0="$r0" -v r1="$r1" -v s0="$s0" -v s1="$s1" \
  -v q0="$q0" -v q1="$q1" -v w0="$w0" -v w1="$w1" -v v0="$v0" -v v1="$v1" \
  -v x0="$x0" -v x1="$x1" -v y0="$y0" -v y1="$y1" \
  'BEGIN { printf "idle seconds=%d host_cpu_ms=%.3f reference_cpu_ms=%.3f server_cpu_ms=%.3f reference_server_cpu_ms=%.3f server_wakeups=%d reference_server_wakeups=%d host_wakeups=%d reference_wakeups=%d\n", s, h1 - h0, r1 - r0, s1 - s0, q1 - q0, w1 - w0, v1 - v0, x1 - x0, y1 - y0 }' \
  >"$out/idle.txt"

report_args=(--out "$out" --load "$load_at_start")
[ "$cpus" = none ] || report_args+=(--pinned "$cpus")
[ "$update_doc" = 1 ] && report_args+=(--update-doc "$root/BENCHMARKS.md")
python3 "$root/bench/report.py" "${report_args[@]}"
