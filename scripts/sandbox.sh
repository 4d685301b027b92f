#!/usr/bin/env bash
# The local sandbox of the cloud service, for demos, scripts and CI, built from this checkout:
# a thin caller of orbelin-sandbox start|stop|status|env|token (data and log in
# ${ORBELIN_SANDBOX_DATA:-~/.orbelin-sandbox}).
#   scripts/sandbox.sh start   build it and start it in the background; a sandbox of the same
#                              folder already running is used, anything else on its ports is
#                              named and nothing is started
#   scripts/sandbox.sh state export|import FILE | state reset   keep, restore, reset its state
#   scripts/sandbox.sh stop    stop the one serving the data folder
#   scripts/sandbox.sh status|env [--token]|token [--user EMAIL]   as orbelin-sandbox says
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${ORBELIN_SANDBOX_DATA:-$HOME/.orbelin-sandbox}"
bin="$root/build/orbelin-sandbox"

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The program listening on a loopback port, as ss names it ("orbelin-sandbox (pid 4242)").
listener() {
  local line
  line=$(ss -Hltnp "sport = :$1" 2>/dev/null | grep -o 'users:(([^)]*))' | head -1) || true
  if [[ "$line" =~ \(\(\"([^\"]*)\",pid=([0-9]+) ]]; then
    echo "${BASH_REMATCH[1]} (pid ${BASH_REMATCH[2]})"
  else
    echo "a process this user cannot see"
  fi
}

case "${1:-}" in
  start)
    "$root/scripts/build.sh" orbelin-sandbox >&2
    # This folder's sandbox is the one to use; anything else on the default ports is not
    # talked to (it could be another user's server, or no sandbox at all).
    if "$bin" status --data "$data" >/dev/null 2>&1; then exit 0; fi
    for port in 9090 8080; do
      if answers "$port"; then
        echo "scripts/sandbox.sh: $(listener "$port") listens on 127.0.0.1:$port, and it is not" \
          "the sandbox of $data; stop it, or point orbelin elsewhere (ORBELIN_GRPC and" \
          "ORBELIN_REST, or ORBELIN_SANDBOX_DATA for that sandbox's folder)" >&2
        exit 1
      fi
    done
    exec "$bin" start --data "$data" "${@:2}" >&2
    ;;
  stop | status | env | token | state)
    [ -x "$bin" ] || "$root/scripts/build.sh" orbelin-sandbox >&2
    exec "$bin" "$1" --data "$data" "${@:2}"
    ;;
  *)
    echo "usage: scripts/sandbox.sh start|stop|status|env|token|state" >&2
    exit 2
    ;;
esac
