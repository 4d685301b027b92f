#!/usr/bin/env bash
# What the stack's lock costs, against the real sandbox (default operation duration, 2 s) with
# examples/web.yaml: the apply from an empty app alone and with a second applier started beside
# it (the second waits for the lock, then finds nothing to do), and a re-apply, which takes and
# gives back the lock, against a plan, which takes none (hyperfine, medians).
# BENCH_DIR: an existing build folder to use (default build/).
set -euo pipefail
source "$(dirname "$0")/common.sh"
bench_with_sandbox
cp "$root/examples/web.yaml" "$root/examples/deploy.pub" "$tmp/"
file="$tmp/web.yaml"
ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

t0=$(date +%s%N)
"$dir/orbelin" stack apply -f "$file" --yes >/dev/null
echo "apply from empty, alone:                 $(ms "$t0") ms"
"$dir/orbelin" stack destroy -f "$file" --yes >/dev/null

t0=$(date +%s%N)
"$dir/orbelin" stack apply -f "$file" --yes >"$tmp/a.out" &
a=$!
"$dir/orbelin" stack apply -f "$file" --yes >"$tmp/b.out" &
b=$!
wait "$a" "$b"
echo "two applies from empty at once, both done: $(ms "$t0") ms (one: $(tail -1 "$tmp/a.out"); the other: $(tail -1 "$tmp/b.out"))"
"$dir/orbelin" stack show web | tail -n +2 | wc -l | sed 's/^/resources carrying the mark: /'

hyperfine -N -w 2 -r 20 --export-json "$tmp/again.json" \
  "$dir/orbelin stack apply -f $file" "$dir/orbelin stack plan -f $file" >/dev/null
python3 - "$tmp/again.json" <<'PY'
import json, sys, statistics
rows = {x["command"].split()[2]: statistics.median(x["times"]) * 1000
        for x in json.load(open(sys.argv[1]))["results"]}
print(f"re-apply (lock taken and given back)     median {rows['apply']:7.2f} ms")
print(f"plan (no lock)                           median {rows['plan']:7.2f} ms")
print(f"the lock's cost                                 {rows['apply'] - rows['plan']:7.2f} ms")
PY
