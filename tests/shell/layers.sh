#!/usr/bin/env bash
# Each room of src/ includes only the rooms below it. The sandbox stands on the shared rooms
# (base, text, wire, crypto, cli for its command line, and of iam the token checks alone) and
# never on the client's (net,
# iam's client, rest, orbelinsdk, cliconf, cmd); with SANDBOX_BINARY given, what it links is
# checked too: no symbol of the net room. The front (orbelin itself) stands on the command
# tree alone, so help and completion never load the API client.
# Usage: layers.sh SOURCE_DIR [SANDBOX_BINARY]
set -euo pipefail
src="$1/src"
declare -A allowed=(
  [base]="base"
  [crypto]="base crypto"
  [text]="base text"
  [wire]="base text wire orbelin"
  [net]="base text wire net"
  [iam]="base text wire net crypto iam"
  [orbelinsdk]="base text wire net orbelinsdk orbelin"
  [rest]="base text wire net rest"
  [cliconf]="base text wire net crypto iam cliconf"
  [cli]="base text cli"
  [stack]="base text wire stack orbelin"
  [front]="base text cli front"
  [core]="base text cli cmd core"
  [cmd]="base text wire net crypto iam orbelinsdk rest cliconf cli stack cmd orbelin"
  [sandbox]="base text wire crypto iam cli sandbox orbelin"
)
failures=0
# The architecture page's layer line names every room.
layer_line=$(sed -n '/^Layers, each room/,/^$/p' "$1/docs/architecture.md")
for room in "${!allowed[@]}"; do
  [ "$room" = orbelin ] && continue
  if ! grep -qw "$room" <<<"$layer_line"; then
    echo "FAIL: docs/architecture.md's layer line does not name the room $room" >&2
    failures=$((failures + 1))
  fi
done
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
# Inside the sandbox the rooms stand in the same way: options (what it serves with), core (store,
# identity, world, records, settling, readers), services, http (routes, REST, identity
# endpoints, console); the server at the top wires them and nothing includes it from below.
declare -A inner=(
  [options]="options"
  [core]="options core"
  [services]="options core services"
  [http]="options core http"
)
for room in "${!inner[@]}"; do
  while IFS= read -r line; do
    included=${line#*#include \"sandbox/}
    included=${included%%/*}
    [[ "$included" == *.h* ]] && included=top
    if [[ " ${inner[$room]} " != *" $included "* ]]; then
      echo "FAIL: ${line%%:*} includes sandbox/$included, which sandbox/$room/ may not: ${line#*:}" >&2
      failures=$((failures + 1))
    fi
  done < <(grep -rHE '^#include "sandbox/' "$src/sandbox/$room" || true)
done
for dir in "$src"/sandbox/*/; do
  room=$(basename "$dir")
  [ -n "${inner[$room]:-}" ] || { echo "FAIL: src/sandbox/$room/ has no place in the sandbox's order" >&2; failures=$((failures + 1)); }
done
# The commands' toolkit (cmd/kit: App, verbs, output, waits) stands below the groups that use it.
while IFS= read -r line; do
  echo "FAIL: ${line%%:*} includes a command group's header; cmd/kit/ may not: ${line#*:}" >&2
  failures=$((failures + 1))
done < <(grep -rHE '^#include "cmd/' "$src/cmd/kit" | grep -v '"cmd/kit/' || true)
# Of iam, the sandbox takes the token checks (iam/token.h), never the client that fetches.
while IFS= read -r line; do
  echo "FAIL: ${line%%:*} includes ${line#*#include }; the sandbox takes iam/token.h only" >&2
  failures=$((failures + 1))
done < <(grep -rHE '^#include "iam/' "$src/sandbox" | grep -v '"iam/token.h"' || true)
if [ -n "${2:-}" ]; then
  linked=$(nm -C "$2" | grep -cE ' net::' || true)
  if [ "$linked" -ne 0 ]; then
    echo "FAIL: $2 holds $linked symbols of net::, the client's transport:" >&2
    nm -C "$2" | grep -E ' net::' | head -5 >&2
    failures=$((failures + 1))
  fi
fi
[ "$failures" -eq 0 ] || exit 1
echo "every room includes only the rooms below it"
