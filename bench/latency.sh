#!/usr/bin/env bash
# `service list` over 31 apps against the sandbox, direct and through a proxy that adds 20 ms
# before each request reaches the server, next to the same 32 requests made one after another
# over one connection (curl). Also the time of one request on a reused sandbox connection.
# BENCH_DIR: an existing build folder (default build/).
set -euo pipefail
source "$(dirname "$0")/common.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${BENCH_DIR:-$root/build}"
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
cmake --build "$dir" --target orbelin orbelin-sandbox >/dev/null
tmp=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$tmp"' EXIT
gp=$(free_port); hp=$(free_port)
"$dir/orbelin-sandbox" serve --grpc "127.0.0.1:$gp" --http "127.0.0.1:$hp" --data "$tmp/sandbox" \
  --operation-duration 1ms 2>"$tmp/sandbox.log" &
pids+=($!)
until curl -sf "http://127.0.0.1:$hp/iam/common/keys" >/dev/null; do sleep 0.01; done
export HOME="$tmp" ORBELIN_GRPC="127.0.0.1:$gp" ORBELIN_REST="http://127.0.0.1:$hp"
export ORBELIN_TOKEN=$("$dir/orbelin-sandbox" token --http "127.0.0.1:$hp" --data "$tmp/sandbox")
for i in $(seq 29); do "$dir/orbelin" app create "a$i" --template web >/dev/null; done
apps=$("$dir/orbelin" app list -o json | python3 -c 'import json,sys; print(" ".join(a["id"] for a in json.load(sys.stdin)))')
echo "apps: $(echo $apps | wc -w)"

slow=$(free_port)
python3 "$root/bench/latency_proxy.py" "$slow" "127.0.0.1:$hp" 20 >"$tmp/proxy" &
pids+=($!)
until [ -s "$tmp/proxy" ]; do sleep 0.01; done

# The same requests one after another over one connection: /api/auth/me, then one per app.
curl_cfg() {  # base
  echo "url = \"$1/api/auth/me\""; echo "output = /dev/null"
  echo "header = \"Authorization: Bearer $ORBELIN_TOKEN\""
  for a in $apps; do
    echo "next"; echo "url = \"$1/v1/paas\""; echo "output = /dev/null"
    echo "header = \"Authorization: Bearer $ORBELIN_TOKEN\""; echo "header = \"X-Orbelin-App: $a\""
  done
}
curl_cfg "http://127.0.0.1:$hp" >"$tmp/direct.cfg"
curl_cfg "http://127.0.0.1:$slow" >"$tmp/slow.cfg"

report() {
  python3 - "$1" <<'PY'
import json, sys, statistics
for x in json.load(open(sys.argv[1]))["results"]:
    name = x["command"].replace(sys.argv[1].rsplit("/", 1)[0] + "/", "")
    print(f"  {name[:70]:<70} min {min(x['times'])*1000:7.1f} ms  median {statistics.median(x['times'])*1000:7.1f} ms")
PY
}
hyperfine -N -w 3 -r 20 --export-json "$tmp/list.json" \
  "$dir/orbelin service list" \
  "env ORBELIN_REST=http://127.0.0.1:$slow $dir/orbelin service list" \
  "curl -s -K $tmp/direct.cfg" "curl -s -K $tmp/slow.cfg" >/dev/null
echo "service list over $(echo $apps | wc -w) apps (direct, +20 ms per request), and curl one after another:"
report "$tmp/list.json"

# One request on a reused connection: 11 requests over one connection minus 1 on its own.
one="url = \"http://127.0.0.1:$hp/v1/paas\"
output = /dev/null
header = \"Authorization: Bearer $ORBELIN_TOKEN\""
{ echo "$one"; for _ in $(seq 10); do echo next; echo "$one"; done; } >"$tmp/eleven.cfg"
echo "$one" >"$tmp/one.cfg"
hyperfine -N -w 3 -r 30 --export-json "$tmp/reuse.json" "curl -s -K $tmp/one.cfg" \
  "curl -s -K $tmp/eleven.cfg" >/dev/null
python3 - "$tmp/reuse.json" <<'PY'
import json, sys, statistics
r = json.load(open(sys.argv[1]))["results"]
one, eleven = (statistics.median(x["times"]) for x in r)
print(f"a request on a reused sandbox connection: {(eleven - one) / 10 * 1000:.1f} ms (median of 11 minus 1, over 10)")
PY
