#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan) and runs them.
#   scripts/fuzz.sh [seconds-per-target] [target...]   fuzz each target (all by default) for that
#                                          long (default 60), growing its corpus in
#                                          build-fuzz/corpus/<target>/
#   scripts/fuzz.sh --runs N [target...]   the same, for N executions per target
#   scripts/fuzz.sh --regression           run each target once over its seed corpus, in the
#                                          sanitizer build (build-asan/, see build.sh), whose
#                                          test suite holds these runs too
# A finding leaves crash-*/leak-*/timeout-* files in <build>/findings/ and exits non-zero.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --tests
if [ "${1:-}" = "--regression" ]; then
  ORBELIN_SANITIZE=1 exec "$root/scripts/test.sh" -R '^fuzz\.'
fi
all=(fuzz_text fuzz_numbers fuzz_config fuzz_apps fuzz_cli fuzz_answers fuzz_token fuzz_sandbox
  fuzz_stack)
limit=(-max_total_time=60)
case "${1:-}" in
  --runs) limit=(-runs="$2"); shift 2 ;;
  [0-9]*) limit=(-max_total_time="$1"); shift ;;
esac
targets=("${all[@]}")
[ $# -gt 0 ] && targets=("$@")

# Fuzzing wants optimised code.
dir="$root/build-fuzz"
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DORBELIN_FUZZ=ON \
    -DORBELIN_STATIC_DEPS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$dir" --target "${targets[@]}"
mkdir -p "$dir/findings"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"

status=0
for t in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/$t"
  work="$dir/corpus/$t"
  mkdir -p "$work"
  echo "== $t: ${limit[*]}"
  "$dir/fuzz/$t" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/$t-" "$work" "$seeds" 2>"$dir/$t.log" ||
    { echo "$t: finding, see $dir/$t.log" >&2; status=1; }
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)|cov: ' \
    "$dir/$t.log" | tail -4
done
exit $status
