#!/usr/bin/env bash
# orbelin answers help, mistyped commands and the completion of commands and flags from its
# snapshot of the command tree, and hands everything else to orbelin-core. For every command's
# help and a table of other requests, both print the same bytes on both streams and exit the
# same way; and orbelin answers the first kind without orbelin-core at all.
# Usage: front.sh ORBELIN ORBELIN_CORE
set -uo pipefail
front=$1 core=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Nothing here may reach a service: an address where nothing listens, no session.
export HOME=$tmp ORBELIN_GRPC=127.0.0.1:9 ORBELIN_REST=http://127.0.0.1:9
unset ORBELIN_OUTPUT ORBELIN_PROFILE ORBELIN_TOKEN
failures=0

same() {  # words...
  "$front" "$@" >"$tmp/front.out" 2>"$tmp/front.err"
  local f=$?
  "$core" "$@" >"$tmp/core.out" 2>"$tmp/core.err"
  local c=$?
  if [ "$f" != "$c" ] || ! cmp -s "$tmp/front.out" "$tmp/core.out" ||
     ! cmp -s "$tmp/front.err" "$tmp/core.err"; then
    echo "FAIL: orbelin $*: exit $f, orbelin-core exit $c" >&2
    diff "$tmp/core.out" "$tmp/front.out" | head -5 >&2
    diff "$tmp/core.err" "$tmp/front.err" | head -5 >&2
    failures=$((failures + 1))
  fi
}

# Help pages of each kind (every page is compared in-process by the snapshot test).
same --help
same instance list --help
same service deploy --help
same admin entitlement --help
same api --help

# Help in its other forms, mistakes, completion, and what only the program can answer.
same
same -h
same instance
same help instance list
same help nosuch
same completion bash
same completion fish
same admin --help
same instanse
same instance lst
same instance lst --app app-1
same $'inst\x1b[31mance' list
same volume delet vol-1
same -o json instanse
same --jq .id instanse
ORBELIN_OUTPUT=json same instanse
same instance list --limit x --help
same instance list --bogus --help
same instance --bogus
same instance list --help=maybe
same instance get
same __complete ""
same __complete instance ""
same __complete instance list --
same __complete instance list -o ""
same __complete instance get ""
same __complete --output=""
same __complete nosuch ""
same --version

# Without orbelin-core next to it, orbelin still answers help and completion, and says what is
# missing for a command that calls.
mkdir "$tmp/alone"
cp "$front" "$tmp/alone/orbelin"
"$tmp/alone/orbelin" instance list --help | grep -q "orbelin instance list \[flags\]" ||
  { echo "FAIL: help without orbelin-core" >&2; failures=$((failures + 1)); }
"$tmp/alone/orbelin" __complete instance "" | grep -qx "list" ||
  { echo "FAIL: completion without orbelin-core" >&2; failures=$((failures + 1)); }
out=$("$tmp/alone/orbelin" instance list 2>&1)
status=$?
if [ "$status" != 1 ] || [[ "$out" != "error: orbelin-core is missing"* ]]; then
  echo "FAIL: a call without orbelin-core: exit $status: $out" >&2
  failures=$((failures + 1))
fi

# Without /proc (a container or chroot), orbelin finds itself from argv[0], as a path or in
# PATH. Needs a mount namespace of its own (root, or unshare allowed).
if unshare -m true 2>/dev/null; then
  for how in path PATH; do
    if [ "$how" = path ]; then run=("$front"); else run=(env PATH="$(dirname "$front"):$PATH" orbelin); fi
    out=$(unshare -m sh -c 'mount -t tmpfs none /proc && exec "$@"' sh "${run[@]}" \
      instance list 2>&1)
    if [[ "$out" == *"own path"* || "$out" == *"orbelin-core is missing"* ]]; then
      echo "FAIL: without /proc ($how): $out" >&2
      failures=$((failures + 1))
    fi
  done
fi

[ "$failures" -eq 0 ] || exit 1
echo "orbelin answers as orbelin-core does, and alone what needs only the tree"
