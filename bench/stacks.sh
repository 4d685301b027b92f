#!/usr/bin/env bash
# A stack of 30 resources against the real sandbox with its default operation duration (2 s):
# one SSH key, two firewalls, nine volumes, nine instances each with its volume and its own
# floating IP. Times the apply from an empty app (one run: what it costs is the waits), then a
# re-apply of the same file, which only lists (hyperfine, median; target: at most 1 s).
# BENCH_DIR: an existing build folder to use (default build/).
set -euo pipefail
source "$(dirname "$0")/common.sh"
bench_with_sandbox

cp "$root/examples/deploy.pub" "$tmp/deploy.pub"
{
  echo "name: bench"
  echo "ssh_keys:"
  echo "  - {name: deploy, public_key_file: ./deploy.pub}"
  echo "firewalls:"
  echo "  - name: web"
  echo "    rules: [{direction: in, protocol: tcp, port: \"443\", remote: 0.0.0.0/0, action: accept}]"
  echo "  - name: ssh"
  echo "    rules: [{direction: in, protocol: tcp, port: \"22\", remote: 10.0.0.0/8, action: accept}]"
  echo "volumes:"
  for i in $(seq 9); do echo "  - {name: data-$i, size: 10}"; done
  echo "instances:"
  for i in $(seq 9); do
    echo "  - {name: web-$i, ssh_keys: [deploy], firewalls: [web, ssh], volumes: [data-$i], floating_ip: true}"
  done
} >"$tmp/bench.yaml"

for width in 8 32; do
  t0=$(date +%s%N)
  "$dir/orbelin" stack apply -f "$tmp/bench.yaml" --parallelism "$width" | tail -1
  echo "apply from empty, 30 resources, --parallelism $width: $(( ($(date +%s%N) - t0) / 1000000 )) ms"
  [ "$width" = 32 ] && break
  t0=$(date +%s%N)
  "$dir/orbelin" stack destroy -f "$tmp/bench.yaml" --yes --parallelism "$width" | tail -1
  echo "destroy, --parallelism $width: $(( ($(date +%s%N) - t0) / 1000000 )) ms"
done
"$dir/orbelin" stack show bench | tail -n +2 | wc -l | sed 's/^/resources carrying the mark: /'
hyperfine -N -w 2 -r 20 --export-json "$tmp/again.json" \
  "$dir/orbelin stack apply -f $tmp/bench.yaml" "$dir/orbelin stack plan -f $tmp/bench.yaml" >/dev/null
python3 - "$tmp/again.json" <<'PY'
import json, sys, statistics
for x in json.load(open(sys.argv[1]))["results"]:
    verb = x["command"].split()[2]
    print(f"  re-{verb} (lists only)  min {min(x['times'])*1000:7.2f} ms  median {statistics.median(x['times'])*1000:7.2f} ms  max {max(x['times'])*1000:7.2f} ms")
PY
