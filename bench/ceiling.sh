#!/usr/bin/env bash
# The sandbox against its ceiling: bench/load.cc's clients for a while against
# `orbelin-sandbox serve` and against bench/trivial_compute (the same service answering fixed
# messages, no storage), one after the other in one run, mixed (5:4:1 list/get/create) and
# writes only, with 20 and then 2,700 instances in the sandbox's app. Prints each figure, the
# ratios, the sandbox's memory before and after, `PRAGMA integrity_check`, and whether each
# target holds: mixed >= 0.5 of the ceiling, writes >= 0.25, p99 <= 10 ms.
# BENCH_DIR: an existing build folder (default build/). LOAD_SECONDS, LOAD_CLIENTS: another
# length or crowd (default 10 s, 16).
set -euo pipefail
source "$(dirname "$0")/common.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --tests
dir="${BENCH_DIR:-$root/build}"
[ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja >/dev/null
cmake "$dir" -DORBELIN_BENCH=ON >/dev/null
cmake --build "$dir" --target orbelin-sandbox load trivial_compute >/dev/null
seconds="${LOAD_SECONDS:-10}"
clients="${LOAD_CLIENTS:-16}"

tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
field() { awk -v k="$1" '$1 == k {print $2}' "$2"; }
verdict() { python3 -c 'import sys; print("ok" if eval(sys.argv[1]) else "BELOW TARGET")' "$1"; }

gp=$(free_port)
"$dir/bench/trivial_compute" "127.0.0.1:$gp" &
pid=$!
sleep 0.3
"$dir/bench/load" "127.0.0.1:$gp" none --clients "$clients" --seconds "$seconds" >"$tmp/ceiling-mixed"
"$dir/bench/load" "127.0.0.1:$gp" none --clients "$clients" --seconds "$seconds" --writes 1 \
  >"$tmp/ceiling-writes"
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
echo "ceiling (trivial_compute, $clients clients, $seconds s):"
echo "  mixed_calls_per_second $(field calls_per_second "$tmp/ceiling-mixed")"
echo "  writes_calls_per_second $(field calls_per_second "$tmp/ceiling-writes")"

for instances in 20 2700; do
  data="$tmp/state-$instances"
  serve_filled "$data" "$instances"
  before=$(rss "$pid")
  "$dir/bench/load" "127.0.0.1:$gp" "$token" --clients "$clients" --seconds "$seconds" \
    >"$tmp/mixed"
  "$dir/bench/load" "127.0.0.1:$gp" "$token" --clients "$clients" --seconds "$seconds" \
    --writes 1 >"$tmp/writes"
  after=$(rss "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  check=$(integrity "$data")
  mixed=$(field calls_per_second "$tmp/mixed"); writes=$(field calls_per_second "$tmp/writes")
  p99=$(field p99_ms "$tmp/mixed")
  mixed_ratio=$(python3 -c "print(round($mixed / $(field calls_per_second "$tmp/ceiling-mixed"), 2))")
  writes_ratio=$(python3 -c "print(round($writes / $(field calls_per_second "$tmp/ceiling-writes"), 2))")
  echo "sandbox with $instances instances:"
  echo "  mixed_calls_per_second $mixed"
  echo "  mixed_p50_ms $(field p50_ms "$tmp/mixed")"
  echo "  mixed_p99_ms $p99"
  echo "  writes_calls_per_second $writes"
  echo "  writes_p99_ms $(field p99_ms "$tmp/writes")"
  echo "  errors $(( $(field errors "$tmp/mixed") + $(field errors "$tmp/writes") ))"
  echo "  mixed_ratio $mixed_ratio ($(verdict "$mixed_ratio >= 0.5"), target >= 0.5)"
  echo "  writes_ratio $writes_ratio ($(verdict "$writes_ratio >= 0.25"), target >= 0.25)"
  echo "  p99 $(verdict "$p99 <= 10") (target <= 10 ms)"
  echo "  memory_mib_before $before"
  echo "  memory_mib_after $after"
  echo "  integrity_check $check"
done
