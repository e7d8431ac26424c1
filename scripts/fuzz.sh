#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, ASan + UBSan, no recovery) in their
# own tree and runs each for its share of POPMGR_FUZZ_SECONDS (60 in all) on a
# copy of its committed corpus (fuzz/corpus/<target>) plus freshly made seeds.
# Prints one line per target; exits non-zero on any crash, leak, sanitizer
# report, time-out or out-of-memory, and on a build failure.
#   fuzz.sh [TARGET...]              only the named targets (ipc_frame, ...)
#   fuzz.sh --update-corpus [TARGET...]
#                                    afterwards, merge what each run found into
#                                    fuzz/corpus/<target>, minimised (-merge=1)
# Environment: POPMGR_FUZZ_SECONDS (total run time), POPMGR_FUZZ_BUILD (tree,
# default build/fuzz), POPMGR_FUZZ_ARGS (extra libFuzzer flags for every run).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${POPMGR_FUZZ_BUILD:-$root/build/fuzz}"
total="${POPMGR_FUZZ_SECONDS:-60}"
update=0
if [ "${1:-}" = "--update-corpus" ]; then
  update=1
  shift
fi

for tool in clang-14 clang++-14 cmake ninja; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (apt-get install clang-14 libclang-rt-14-dev cmake ninja-build)" >&2; exit 1; }
done

# Every library is instrumented for coverage and the sanitizers; the targets
# add the libFuzzer main themselves.
flags="-O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
mkdir -p "$build"
if ! CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DPOPMGR_SANITIZE= -DPOPMGR_BUILD_TESTS=OFF -DPOPMGR_BUILD_FUZZ=ON \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  echo "fuzz: configure failed" >&2
  exit 1
fi

mapfile -t all < <(grep -v '^$' "$build/fuzz_targets.txt")
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=("${all[@]}")
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets" >&2; exit 1; }
build_targets=(fuzz_make_seeds)
for t in "${targets[@]}"; do
  printf '%s\n' "${all[@]}" | grep -qx "$t" || { echo "fuzz: unknown target $t (have: ${all[*]})" >&2; exit 1; }
  build_targets+=("fuzz_$t")
done
if ! cmake --build "$build" --target "${build_targets[@]}" >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log" >&2
  echo "fuzz: build failed (full log: $build/build.log)" >&2
  exit 1
fi

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz/fuzz_make_seeds" "$seeds" || { echo "fuzz: seed generator failed" >&2; exit 1; }

share=$((total / ${#targets[@]}))
[ "$share" -ge 1 ] || share=1
status=0
read -r -a extra <<<"${POPMGR_FUZZ_ARGS:-}"
for t in "${targets[@]}"; do
  work="$build/work/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  rm -rf "$work" "$artifacts"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  [ -d "$root/fuzz/corpus/$t" ] && cp "$root/fuzz/corpus/$t"/. "$work"/ -r
  [ -d "$seeds/$t" ] && cp "$seeds/$t"/. "$work"/ -r
  start_files=$(find "$work" -type f | wc -l)

  # fuzz/<target>.options: further libFuzzer flags of that target, on one line.
  opts=()
  [ -f "$root/fuzz/$t.options" ] && read -r -a opts <"$root/fuzz/$t.options"
  "$build/fuzz/fuzz_$t" -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${opts[@]}" "${extra[@]}" "$work" >"$log" 2>&1
  rc=$?
  runs="$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n 1)"
  end_files=$(find "$work" -type f | wc -l)
  reports="$(grep -cE '^==[0-9]+==ERROR|runtime error:|^SUMMARY: |fuzz check failed' "$log")"
  if [ "$rc" -eq 0 ] && [ "$reports" -eq 0 ] && [ -n "$runs" ]; then
    printf 'fuzz %-16s ok      %10s executions in %ss, corpus %s -> %s inputs\n' \
      "$t" "$runs" "$share" "$start_files" "$end_files"
  else
    status=1
    crash="$(ls -t "$artifacts" 2>/dev/null | head -n 1)"
    printf 'fuzz %-16s FAILED  %10s executions (exit %s); input: %s; log: %s\n' \
      "$t" "${runs:-?}" "$rc" "${crash:+$artifacts/$crash}" "$log"
    grep -m 3 -E '^==[0-9]+==ERROR|runtime error:|^SUMMARY: |fuzz check failed|deadly signal' "$log" |
      sed 's/^/    /'
  fi

  if [ "$update" -eq 1 ] && [ "$rc" -eq 0 ]; then
    merged="$build/merged/$t"
    rm -rf "$merged"
    mkdir -p "$merged" "$root/fuzz/corpus/$t"
    if "$build/fuzz/fuzz_$t" -merge=1 "$merged" "$root/fuzz/corpus/$t" "$work" \
        >"$build/logs/$t.merge.log" 2>&1; then
      rm -f "$root/fuzz/corpus/$t"/*
      cp "$merged"/. "$root/fuzz/corpus/$t"/ -r
      echo "fuzz $t: corpus merged, $(find "$root/fuzz/corpus/$t" -type f | wc -l) inputs"
    else
      echo "fuzz $t: merge failed, corpus left as it was ($build/logs/$t.merge.log)" >&2
      status=1
    fi
  fi
done
exit "$status"
