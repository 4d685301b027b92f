#!/usr/bin/env bash
# Lists that span pages and commands that meet transient faults, against the real sandbox:
#  - instance list of 10,000 instances (a first page of the server's 50, then pages of 1,000 as
#    the client asks), on loopback and through the latency
#    proxy (+20 ms before every request reaches the server): wall time (hyperfine, median) and
#    peak memory (/usr/bin/time, maximum resident set);
#  - 100 instance list and 20 service list runs against `serve --fail-rate 0.1`: how many
#    succeed, and their median time.
# BENCH_DIR: an existing build folder to use (default build/).
set -euo pipefail
source "$(dirname "$0")/common.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --tests
bench_tools hyperfine time
dir="${BENCH_DIR:-$root/build}"
[ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" --target orbelin orbelin-sandbox >/dev/null

tmp=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
export HOME="$tmp"

start_sandbox() {  # data folder, extra serve flags...; sets gp, hp
  gp=$(free_port); hp=$(free_port)
  "$dir/orbelin-sandbox" serve --grpc "127.0.0.1:$gp" --http "127.0.0.1:$hp" --data "$1" \
    --operation-duration 1ms "${@:2}" 2>"$1.log" &
  pids+=($!)
  until curl -sf "http://127.0.0.1:$hp/iam/common/keys" >/dev/null; do sleep 0.01; done
}

start_sandbox "$tmp/pages"
export ORBELIN_TOKEN=$("$dir/orbelin-sandbox" token --data "$tmp/pages")
export ORBELIN_GRPC="127.0.0.1:$gp" ORBELIN_REST="http://127.0.0.1:$hp"
echo "creating 10,000 instances..."
seq 10000 | xargs -P 4 -n 50 sh -c 'for i; do "$0" instance create --name "n$i" >/dev/null; done' \
  "$dir/orbelin"
rows=$("$dir/orbelin" instance list -o json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
echo "instance list reads $rows rows"

slow=$(free_port)
python3 "$root/bench/latency_proxy.py" "$slow" "127.0.0.1:$gp" 20 >"$tmp/proxy" &
pids+=($!)
until [ -s "$tmp/proxy" ]; do sleep 0.01; done

report() {  # label, hyperfine json, command...
  /usr/bin/time -f '%M' -o "$tmp/rss" "${@:3}" >/dev/null
  python3 - "$2" "$(cat "$tmp/rss")" "$1" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"][0]["times"]
print(f"  {sys.argv[3]}: median {statistics.median(r)*1000:.0f} ms, min {min(r)*1000:.0f} ms, "
      f"peak memory {int(sys.argv[2])/1024:.1f} MiB")
PY
}
echo "instance list, 10,000 instances (50, then pages of 1,000):"
hyperfine -N -w 1 -r 10 --export-json "$tmp/direct.json" "$dir/orbelin instance list" >/dev/null
report "loopback" "$tmp/direct.json" "$dir/orbelin" instance list
hyperfine -N -w 1 -r 5 --export-json "$tmp/slow.json" \
  "env ORBELIN_GRPC=127.0.0.1:$slow $dir/orbelin instance list" >/dev/null
report "+20 ms a request" "$tmp/slow.json" env ORBELIN_GRPC="127.0.0.1:$slow" "$dir/orbelin" instance list

start_sandbox "$tmp/faults" --fail-rate 0.1
export ORBELIN_TOKEN=$("$dir/orbelin-sandbox" token --data "$tmp/faults")
export ORBELIN_GRPC="127.0.0.1:$gp" ORBELIN_REST="http://127.0.0.1:$hp"
runs() {  # count, command...
  local ok=0 start end
  start=$(date +%s%N)
  for _ in $(seq "$1"); do "${@:2}" >/dev/null 2>&1 && ok=$((ok + 1)); done
  end=$(date +%s%N)
  echo "  ${*:2}: $ok of $1 succeeded, $(( (end - start) / $1 / 1000000 )) ms a run on average"
}
echo "against serve --fail-rate 0.1 (one call in ten refused with Unavailable / 503):"
runs 100 "$dir/orbelin" instance list
runs 20 "$dir/orbelin" service list
