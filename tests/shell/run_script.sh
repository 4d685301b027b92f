#!/usr/bin/env bash
# scripts/run.sh and scripts/sandbox.sh as a shared machine sees them: nothing on standard
# error when nothing is built, and a server on the default ports that is not the sandbox of
# the folder is named, never talked to. Runs the checkout's own scripts, so only from its
# build/ folder (exit 77, skipped, elsewhere).
# Usage: run_script.sh SOURCE_DIR BINARY_DIR
set -euo pipefail
src=$(readlink -f "$1")
[ "$(readlink -f "$2")" = "$src/build" ] || { echo "not the checkout's build folder"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
holder=
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work" ORBELIN_SANDBOX_DATA="$work/sandbox"
unset ORBELIN_GRPC ORBELIN_REST ORBELIN_TOKEN

"$src/scripts/run.sh" --help >/dev/null 2>"$work/err" || fail "run.sh --help"
[ ! -s "$work/err" ] || { cat "$work/err"; fail "run.sh --help wrote to standard error"; }

# Something else on the default gRPC port: named, and nothing is started or signed in.
if (exec 3<>/dev/tcp/127.0.0.1/9090) 2>/dev/null; then
  echo "127.0.0.1:9090 is in use on this machine; the rest is not tried"
  exit 0
fi
python3 -c "
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 9090)); s.listen(8); time.sleep(60)" &
holder=$!
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/9090) 2>/dev/null && break; sleep 0.1; done
if "$src/scripts/run.sh" instance list >"$work/out" 2>"$work/err"; then fail "run.sh used a stranger's port"; fi
grep -q "^scripts/sandbox.sh: python3 (pid $holder) listens on 127.0.0.1:9090, and it is not the sandbox of $work/sandbox" \
  "$work/err" || { cat "$work/err"; fail "the listener named"; }
[ ! -e "$work/.orbelin/config.json" ] || fail "a session was stored for a stranger's server"
echo "run.sh ok"
