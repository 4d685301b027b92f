#!/usr/bin/env bash
# Stacks of 30 and 300 resources against the real sandbox with its default operation duration
# (2 s): one SSH key, two firewalls, then N volumes and N instances each with its volume and
# its own floating IP (N = 9 and 99). Times the apply from an empty app and the destroy (one run
# each: what they cost is the waits), with the default --parallelism, and the re-apply and
# re-plan of the 300, which only list (hyperfine, median). Targets: 30 resources <= 8 s, 300
# <= 25 s each way (the longest chain is firewall -> instance -> attach | associate, the address
# allocated meanwhile: three 2 s operations), a re-plan of 300 <= 25 ms.
# Then a counted stack of 100 servers planned from empty and re-planned (target <= 1 s).
# BENCH_DIR: an existing build folder to use (default build/).
set -euo pipefail
source "$(dirname "$0")/common.sh"
bench_with_sandbox

cp "$root/examples/deploy.pub" "$tmp/deploy.pub"
stack_of() {
  echo "name: bench$1"
  echo "ssh_keys:"
  echo "  - {name: deploy, public_key_file: ./deploy.pub}"
  echo "firewalls:"
  echo "  - name: web"
  echo "    rules: [{direction: in, protocol: tcp, port: \"443\", remote: 0.0.0.0/0, action: accept}]"
  echo "  - name: ssh"
  echo "    rules: [{direction: in, protocol: tcp, port: \"22\", remote: 10.0.0.0/8, action: accept}]"
  echo "volumes:"
  for i in $(seq "$1"); do echo "  - {name: data-$i, size: 10}"; done
  echo "instances:"
  for i in $(seq "$1"); do
    echo "  - {name: web-$i, ssh_keys: [deploy], firewalls: [web, ssh], volumes: [data-$i], floating_ip: true}"
  done
}
verdict() { [ "$1" -le "$2" ] && echo ok || echo "OVER TARGET"; }

for n in 9 99; do
  resources=$((3 + 3 * n))
  target=$([ "$n" = 9 ] && echo 8000 || echo 25000)
  stack_of "$n" >"$tmp/bench$n.yaml"
  t0=$(date +%s%N)
  "$dir/orbelin" stack apply -f "$tmp/bench$n.yaml" | tail -1
  ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  echo "apply from empty, $resources resources: $ms ms ($(verdict "$ms" "$target"), target <= $target ms)"
  "$dir/orbelin" stack show "bench$n" | tail -n +2 | wc -l | sed 's/^/  resources carrying the mark: /'
  if [ "$n" = 99 ]; then
    hyperfine -N -w 2 -r 10 --export-json "$tmp/again.json" \
      "$dir/orbelin stack apply -f $tmp/bench$n.yaml" "$dir/orbelin stack plan -f $tmp/bench$n.yaml" >/dev/null
    python3 - "$tmp/again.json" <<'PY'
import json, sys, statistics
for x in json.load(open(sys.argv[1]))["results"]:
    verb = x["command"].split()[2]
    med = statistics.median(x['times'])*1000
    note = f" ({'ok' if med <= 25 else 'OVER TARGET'}, target <= 25 ms)" if verb == "plan" else ""
    print(f"  re-{verb} of 300 (lists only)  min {min(x['times'])*1000:7.2f} ms  median {med:7.2f} ms{note}")
PY
  fi
  t0=$(date +%s%N)
  "$dir/orbelin" stack destroy -f "$tmp/bench$n.yaml" --yes | tail -1
  ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  echo "destroy, $resources resources: $ms ms ($(verdict "$ms" "$target"), target <= $target ms)"
done

# A counted stack: one entry of 100 servers (count: ${vars.servers}), planned from empty, applied,
# and re-planned with no change. Target: the re-plan <= 1 s.
cat >"$tmp/counted.yaml" <<'YAML'
name: counted
vars:
  servers: {type: int, default: 100}
instances:
  - name: web-{index}
    count: ${vars.servers}
YAML
t0=$(date +%s%N)
"$dir/orbelin" stack plan -f "$tmp/counted.yaml" | tail -1 || true
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
echo "plan from empty, 100 counted servers: $ms ms"
"$dir/orbelin" stack apply -f "$tmp/counted.yaml" | tail -1
t0=$(date +%s%N)
"$dir/orbelin" stack plan -f "$tmp/counted.yaml"
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
echo "re-plan with no change, 100 counted servers: $ms ms ($(verdict "$ms" 1000), target <= 1000 ms)"
"$dir/orbelin" stack destroy -f "$tmp/counted.yaml" --yes | tail -1
