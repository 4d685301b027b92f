#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan) in build-fuzz/ and runs them.
#   scripts/fuzz.sh [seconds-per-target]   fuzz each target for that long (default 60), growing
#                                          its corpus in build-fuzz/corpus/<target>/
#   scripts/fuzz.sh --regression           run each target once over its seed corpus (CI)
# A finding leaves crash-*/leak-*/timeout-* files in build-fuzz/findings/ and exits non-zero.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
# Fuzzing wants optimised code; the regression run only needs the sanitizers, and an
# unoptimised build of its own compiles much faster.
dir="$root/build-fuzz" build_type=RelWithDebInfo
if [ "${1:-}" = "--regression" ]; then dir="$root/build-fuzz-regression" build_type=Debug; fi
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DORBELIN_FUZZ=ON \
    -DORBELIN_STATIC_DEPS=OFF -DCMAKE_BUILD_TYPE=$build_type >/dev/null
fi
targets=(fuzz_text fuzz_numbers fuzz_config fuzz_apps fuzz_cli fuzz_answers fuzz_token)
cmake --build "$dir" --target "${targets[@]}"
mkdir -p "$dir/findings"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
for t in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/$t"
  if [ "${1:-}" = "--regression" ]; then
    echo "== $t: seed corpus"
    "$dir/fuzz/$t" -runs=0 "$seeds" 2>&1 | grep -E 'INITED|DONE|ERROR|SUMMARY' || true
    "$dir/fuzz/$t" -runs=0 -artifact_prefix="$dir/findings/$t-" "$seeds" >/dev/null 2>&1 ||
      { echo "$t: a seed input fails" >&2; status=1; }
    continue
  fi
  work="$dir/corpus/$t"
  mkdir -p "$work"
  echo "== $t: ${1:-60} s"
  "$dir/fuzz/$t" -max_total_time="${1:-60}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/$t-" "$work" "$seeds" 2>"$dir/$t.log" ||
    { echo "$t: finding, see $dir/$t.log" >&2; status=1; }
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov: ' "$dir/$t.log" | tail -3
done
exit $status
