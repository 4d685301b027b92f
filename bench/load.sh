#!/usr/bin/env bash
# The sandbox under a crowd: bench/load.cc's 16 clients (ListInstances of the first page,
# GetInstance, CreateInstance in the ratio 5:4:1) for 30 s against `orbelin-sandbox serve` with
# its defaults, with 20 and then 2,700 instances in the app. For each: calls per second, p50,
# p99, errors, the sandbox's resident memory before and after the run, and the store's
# `PRAGMA integrity_check` after it (the sandbox stopped first).
# BENCH_DIR: an existing build folder to use (it gets -DORBELIN_BENCH=ON; default build/).
# LOAD_SECONDS, LOAD_CLIENTS: another length or crowd.
set -euo pipefail
source "$(dirname "$0")/common.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --tests
dir="${BENCH_DIR:-$root/build}"
[ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja >/dev/null
cmake "$dir" -DORBELIN_BENCH=ON >/dev/null
cmake --build "$dir" --target orbelin-sandbox load >/dev/null
seconds="${LOAD_SECONDS:-30}"
clients="${LOAD_CLIENTS:-16}"

tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT

for instances in 20 2700; do
  data="$tmp/state-$instances"
  serve_filled "$data" "$instances"
  before=$(rss "$pid")
  "$dir/bench/load" "127.0.0.1:$gp" "$token" --clients "$clients" --seconds "$seconds" >"$tmp/out"
  after=$(rss "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  check=$(integrity "$data")
  echo "instances $instances ($clients clients, $seconds s, 5:4:1 list/get/create):"
  sed 's/^/  /' "$tmp/out"
  echo "  memory_mib_before $before"
  echo "  memory_mib_after $after"
  echo "  integrity_check $check"
done
