#!/usr/bin/env bash
# Every ```sh block of the README and the docs runs, as written, against a real sandbox:
# blocks tagged ```shell need the service itself, a browser, a secret or a build and are only
# shown. The blocks run in the order of the files below, each in a bash of its own with
# `set -euo pipefail`, from a folder where `scripts/run.sh` is the orbelin under test,
# `scripts/sandbox.sh` the sandbox's own commands on the test's data folder, and docs/examples/
# and examples/ the files they name; /tmp/ in a block means a folder of this test. Before them,
# what the examples name exists: i-1 (op-1), vol-1, key-1, fw-1 and volume.json.
# Usage: doc_examples.sh ORBELIN ORBELIN_SANDBOX SOURCE_DIR
set -euo pipefail
orbelin=$(readlink -f "$1")
server=$(readlink -f "$2")
src=$(readlink -f "$3")
work=$(mktemp -d)
data="$work/state"
cleanup() {
  for d in "$data" "$work"/tmp/* "$work"/run/.sandbox; do
    [ -d "$d" ] && "$server" stop --data "$d" >/dev/null 2>&1
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/home" "$work/tmp" "$work/run/scripts" "$work/run/docs"
ln -s "$orbelin" "$work/bin/orbelin"
ln -s "$server" "$work/bin/orbelin-sandbox"
ln -s "$src/docs/examples" "$work/run/docs/examples"
ln -s "$src/examples" "$work/run/examples"
export HOME="$work/home" PATH="$work/bin:$PATH"
unset ORBELIN_TOKEN ORBELIN_OUTPUT ORBELIN_PROFILE ORBELIN_CLIENT_ID ORBELIN_TENANT \
  ORBELIN_CLIENT_SECRET ORBELIN_CA_FILE
port() { python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"; }
grpc=127.0.0.1:$(port) http=127.0.0.1:$(port)
start="orbelin-sandbox start --grpc $grpc --http $http --data $data --operation-duration 1ms"
# As the real ones: run.sh starts the sandbox when it is not running, sandbox.sh passes on.
printf '#!/bin/sh\n%s >/dev/null\nexec orbelin "$@"\n' "$start" >"$work/run/scripts/run.sh"
printf '#!/bin/sh\ncmd=$1; shift\nexec orbelin-sandbox "$cmd" --data "%s" "$@"\n' "$data" \
  >"$work/run/scripts/sandbox.sh"
chmod +x "$work/run/scripts/"*.sh
$start >/dev/null
export ORBELIN_GRPC=$grpc ORBELIN_REST=http://$http
orbelin-sandbox token --data "$data" | orbelin login --with-token >/dev/null
cd "$work/run"
{
  orbelin instance create --name first --wait
  orbelin volume create --name data --size 10 --wait
  orbelin ssh-key create --name laptop --out "$work/laptop.key"
  orbelin firewall create --name edge --wait
} >/dev/null
echo '{"volume": {"name": "from-json", "size_gb": 10}}' >volume.json

failed=0 ran=0
for doc in docs/stacks.md docs/scripting.md docs/environments.md docs/auth.md docs/sandbox.md README.md \
  docs/performance.md docs/reliability.md docs/adding-a-command.md docs/architecture.md; do
  # Each block as one script, with the line it starts on.
  mapfile -d '' blocks < <(awk -v doc="$doc" '
    /^```sh$/ { inside = 1; start = NR; text = ""; next }
    /^```/ && inside { inside = 0; printf "%s:%d\n%s%c", doc, start, text, 0; next }
    inside { text = text $0 "\n" }' "$src/$doc")
  for block in "${blocks[@]}"; do
    where=${block%%$'\n'*}
    script=${block#*$'\n'}
    script=${script//\/tmp\//$work\/tmp\/}
    ran=$((ran + 1))
    if ! out=$(bash -c "set -euo pipefail; $script" 2>&1 </dev/null); then
      echo "FAIL: the example at $where:"
      echo "$script"
      echo "--- it printed:"
      echo "$out"
      failed=$((failed + 1))
    fi
  done
done
[ $ran -gt 5 ] || { echo "FAIL: found only $ran examples"; exit 1; }
echo "$((ran - failed)) passed, $failed failed"
[ $failed = 0 ]
