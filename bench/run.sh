#!/usr/bin/env bash
# Whole-process benchmarks: orbelin next to minimal programs doing the same work, timed with
# hyperfine (several runs; minimum and median reported). Prints the ratios.
set -euo pipefail
source "$(dirname "$0")/common.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --tests
bench_tools hyperfine time
# BENCH_DIR: an existing build folder to measure instead (it gets -DORBELIN_BENCH=ON).
dir="${BENCH_DIR:-$root/build-bench}"
if [ -n "${BENCH_DIR:-}" ]; then
  cmake "$dir" -DORBELIN_BENCH=ON >/dev/null
else
  [ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja -DORBELIN_BENCH=ON \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$dir" --target orbelin orbelin-sandbox fake_api fake_rest minimal_list minimal_help \
  minimal_help_shared verify_bench tree_bench >/dev/null

tmp=$(mktemp -d)
trap 'exec 3>&- 4>&-; rm -rf "$tmp"' EXIT
# A fake API holding N instances, kept alive by the descriptor given (closed: it ends); its
# address in the file named.
fake_api() {  # n, fd, address file
  mkfifo "$tmp/in-$1"
  "$dir/bench/fake_api" "$1" <"$tmp/in-$1" >"$3" &
  eval "exec $2>\"$tmp/in-$1\""
  for _ in $(seq 100); do [ -s "$3" ] && break; sleep 0.05; done
}
fake_api 1000 3 "$tmp/addr"
fake_api 10000 4 "$tmp/addr-10000"
export ORBELIN_GRPC=$(head -1 "$tmp/addr") HOME="$tmp" ORBELIN_TOKEN=bench

measure() {  # name, command...
  local json="$tmp/$1.json"
  hyperfine -N -w 5 -r 40 --export-json "$json" "${@:2}" >/dev/null
  python3 - "$json" <<'PY'
import json, sys, statistics
r = json.load(open(sys.argv[1]))["results"]
for x in r:
    print(f"  {x['command']:<45} min {min(x['times'])*1000:7.2f} ms  median {statistics.median(x['times'])*1000:7.2f} ms")
a, b = (statistics.median(x["times"]) for x in r)
print(f"  ratio (median): {a / b:.2f}")
PY
}

echo "instance list, 1000 instances:"
measure list "$dir/orbelin instance list" "$dir/bench/minimal_list"
echo "instance list, 10000 instances:"
measure list-10000 "env ORBELIN_GRPC=$(head -1 "$tmp/addr-10000") $dir/orbelin instance list" \
  "env ORBELIN_GRPC=$(head -1 "$tmp/addr-10000") $dir/bench/minimal_list"
echo "the hand-over to orbelin-core (instance list through orbelin, and orbelin-core alone):"
measure handover "$dir/orbelin instance list" "$dir/orbelin-core instance list"
# Peak resident memory in KiB: the median of 11 runs.
peak() {
  rm -f "$tmp/peak"
  for _ in $(seq 11); do /usr/bin/time -a -o "$tmp/peak" -f %M "$@" >/dev/null 2>&1 || true; done
  sort -n "$tmp/peak" | sed -n 6p
}

echo "start-up, each next to the plain program in one run:"
hyperfine -N -i -w 5 -r 60 --export-json "$tmp/start.json" "$dir/bench/minimal_help" \
  "$dir/orbelin --help" "$dir/orbelin instance --help" "$dir/orbelin instanse" \
  "$dir/orbelin __complete instance ''" "$dir/orbelin --version" "$dir/orbelin-core --help" \
  "$dir/bench/minimal_help_shared" >/dev/null
python3 - "$tmp/start.json" <<'PY'
import json, sys, statistics
r = json.load(open(sys.argv[1]))["results"]
base = statistics.median(r[0]["times"])
for x in r:
    m = statistics.median(x["times"])
    print(f"  {x['command'].split('/')[-1]:<38} min {min(x['times'])*1000:6.2f} ms  median {m*1000:6.2f} ms  ratio {m / base:5.2f}")
PY
echo "peak memory (KiB): plain $(peak "$dir/bench/minimal_help"), orbelin --help $(peak "$dir/orbelin" --help), shared-library floor $(peak "$dir/bench/minimal_help_shared"), instance list $(peak "$dir/orbelin" instance list), minimal list $(peak "$dir/bench/minimal_list")"
for program in orbelin orbelin-core; do
  strip -o "$tmp/$program.stripped" "$dir/$program"
  echo "$program: $(stat -c %s "$dir/$program") bytes, $(stat -c %s "$tmp/$program.stripped") stripped; shared libraries: $( (ldd "$dir/$program" 2>/dev/null || true) | grep -c '=>\|ld-linux')"
done
echo "command tree:"
"$dir/bench/tree_bench" 2>/dev/null | grep BM_
echo "service list, 200 apps (one request per app after /api/auth/me):"
mkfifo "$tmp/rin"
"$dir/bench/fake_rest" 200 <"$tmp/rin" >"$tmp/raddr" 2>"$tmp/rstats" &
exec 4>"$tmp/rin"
for _ in $(seq 100); do [ -s "$tmp/raddr" ] && break; sleep 0.05; done
rest=$(head -1 "$tmp/raddr")
# curl's floor: the same 201 requests in one process over one connection.
{
  echo "url = \"$rest/api/auth/me\""; echo "output = /dev/null"
  for i in $(seq 0 199); do
    echo "url = \"$rest/v1/paas\""; echo "header = \"X-Orbelin-App: a$i\""; echo "output = /dev/null"
  done
} >"$tmp/curl.cfg"
ORBELIN_REST=$rest ORBELIN_TOKEN=bench "$dir/orbelin" service list | tail -1
echo stats >&4; sleep 0.3; echo "  one run of orbelin: $(tail -1 "$tmp/rstats")"
export ORBELIN_REST=$rest ORBELIN_TOKEN=bench
measure rest "$dir/orbelin service list" "curl -s -K $tmp/curl.cfg"
exec 4>&-

echo "sandbox:"
gp=$(free_port); hp=$(free_port)
t0=$(date +%s%N)
"$dir/orbelin-sandbox" serve --grpc "127.0.0.1:$gp" --http "127.0.0.1:$hp" --data "$tmp/sandbox" \
  --operation-duration 1ms 2>"$tmp/sandbox.log" &
sandbox_pid=$!
until curl -sf "http://127.0.0.1:$hp/iam/common/keys" >/dev/null; do sleep 0.002; done
echo "  start to first answer (fresh data directory: key, database, seed): $(( ($(date +%s%N) - t0) / 1000000 )) ms"
token=$("$dir/orbelin-sandbox" token --http "127.0.0.1:$hp" --data "$tmp/sandbox")
seq 1000 | xargs -P 4 -I{} env ORBELIN_GRPC="127.0.0.1:$gp" ORBELIN_TOKEN="$token" \
  "$dir/orbelin" instance create --name "n{}" >/dev/null
echo "instance list, 1000 instances: the sandbox (verifies the token, reads SQLite) vs the minimal server:"
export ORBELIN_TOKEN="$token"  # in the environment, so the token is not printed with the commands
measure sandbox "env ORBELIN_GRPC=127.0.0.1:$gp $dir/orbelin instance list" \
  "env ORBELIN_GRPC=$ORBELIN_GRPC $dir/orbelin instance list"
echo "a first connection that cannot be made ends at once (not after the reads' retries):"
nothing=$(free_port)
hyperfine -N -i -w 2 -r 20 --export-json "$tmp/fail.json" \
  "env ORBELIN_GRPC=127.0.0.1:$nothing $dir/orbelin instance list" \
  "env ORBELIN_GRPC=https://127.0.0.1:$hp $dir/orbelin instance list" >/dev/null
python3 - "$tmp/fail.json" <<'PY'
import json, sys, statistics
for x in json.load(open(sys.argv[1]))["results"]:
    what = "refused" if "https" not in x["command"] else "TLS to a plaintext port"
    print(f"  {what:<30} median {statistics.median(x['times'])*1000:7.2f} ms  max {max(x['times'])*1000:7.2f} ms")
PY
kill "$sandbox_pid"
echo "orbelin-sandbox start (returns once both ports answer) and stop (returns once it ended):"
t0=$(date +%s%N)
"$dir/orbelin-sandbox" start --data "$tmp/background" --grpc "127.0.0.1:$(free_port)" \
  --http "127.0.0.1:$(free_port)" >/dev/null
t1=$(date +%s%N)
"$dir/orbelin-sandbox" stop --data "$tmp/background"
echo "  start $(( (t1 - t0) / 1000000 )) ms (fresh data folder), stop $(( ($(date +%s%N) - t1) / 1000000 )) ms"

echo "token verification:"
"$dir/bench/verify_bench" --benchmark_min_time=0.5 2>/dev/null | grep BM_
