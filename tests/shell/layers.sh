#!/usr/bin/env bash
# Each room of src/ includes only the rooms below it. The sandbox stands on the shared rooms
# (base, text, wire, iam) and never on the client's (net's HTTP client, rest, sdk, cliconf,
# command, cmd), so the server links without the client's code. The front (orbelin itself)
# stands on the command tree alone, so help and completion never load the API client.
# Usage: layers.sh SOURCE_DIR
set -euo pipefail
src="$1/src"
declare -A allowed=(
  [base]="base"
  [text]="base text"
  [wire]="base text wire orbelin"
  [net]="base text wire net"
  [iam]="base text wire net iam"
  [sdk]="base text wire net sdk orbelin"
  [rest]="base text wire net rest"
  [cliconf]="base text wire net iam cliconf"
  [command]="base text command"
  [front]="base text command front"
  [cmd]="base text wire net iam sdk rest cliconf command cmd orbelin"
  [sandbox]="base text wire iam sandbox orbelin"
)
failures=0
for room in "${!allowed[@]}"; do
  while IFS= read -r line; do
    file=${line%%:*}
    # The room named by the include (no process per line: there are hundreds).
    included=${line#*#include \"}
    included=${included%%/*}
    if [[ " ${allowed[$room]} " != *" $included "* ]]; then
      echo "FAIL: $file includes $included/, which $room/ may not: ${line#*:}" >&2
      failures=$((failures + 1))
    fi
  done < <(grep -rHE '^#include "[a-z0-9_]+/' "$src/$room" || true)
done
for dir in "$src"/*/; do
  room=$(basename "$dir")
  [ -n "${allowed[$room]:-}" ] || { echo "FAIL: src/$room/ has no place in the layer order" >&2; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] || exit 1
echo "every room includes only the rooms below it"
