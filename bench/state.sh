#!/usr/bin/env bash
# How long a test suite waits for a saved state: a sandbox filled with 1,000 instances (and
# their operations) is exported, then each round starts a new folder from it
# (`orbelin-sandbox start --state FILE`) and lists every instance through the CLI. Target: ready,
# list included, in under a second. Prints each round and the median.
# Usage: bench/state.sh [ROUNDS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
rounds=${1:-5}
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --tests
dir="${BENCH_DIR:-$root/build}"
[ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" --target orbelin orbelin-sandbox load >/dev/null
tmp=$(mktemp -d)
trap 'for d in "$tmp"/round-*; do "$dir/orbelin-sandbox" stop --data "$d" >/dev/null 2>&1 || true; done; kill "${pid:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
export HOME="$tmp"
serve_filled "$tmp/filled" 1000
"$dir/orbelin-sandbox" state export "$tmp/state.db" --data "$tmp/filled" >/dev/null
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
echo "state of 1,000 instances: $(du -k "$tmp/state.db" | cut -f1) KiB"
times=()
for i in $(seq "$rounds"); do
  data="$tmp/round-$i"
  begin=$(date +%s%N)
  "$dir/orbelin-sandbox" start --state "$tmp/state.db" --data "$data" --grpc 127.0.0.1:0 \
    --http 127.0.0.1:0 >/dev/null
  listed=$(eval "$("$dir/orbelin-sandbox" env --token --data "$data")" &&
    "$dir/orbelin" instance list --jq length)
  ms=$(( ($(date +%s%N) - begin) / 1000000 ))
  [ "$listed" -ge 1000 ] || { echo "round $i listed $listed instances" >&2; exit 1; }
  "$dir/orbelin-sandbox" stop --data "$data" >/dev/null
  echo "round $i: ready and listed in $ms ms"
  times+=("$ms")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (rounds + 1) / 2 ))p")
verdict=met
[ "$median" -lt 1000 ] || verdict="NOT met"
echo "median $median ms (target under 1000 ms: $verdict)"
