#!/usr/bin/env bash
# The local sandbox of the cloud service, for demos, scripts and CI.
#   scripts/sandbox.sh start   build it and start it in the background (data and log in
#                              ~/.orbelin-sandbox), unless something answers on its ports
#   scripts/sandbox.sh stop    stop the one started there
#   scripts/sandbox.sh token [--user EMAIL]   print a fresh access token (default: the demo user)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${ORBELIN_SANDBOX_DATA:-$HOME/.orbelin-sandbox}"
bin="$root/build/orbelin-sandbox"

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

case "${1:-}" in
  start)
    if answers 9090 || answers 8080; then exit 0; fi
    "$root/scripts/build.sh" orbelin-sandbox >&2
    mkdir -p "$data"
    setsid "$bin" serve --data "$data" >>"$data/sandbox.log" 2>&1 < /dev/null &
    for _ in $(seq 1 100); do
      if answers 9090 && answers 8080; then exit 0; fi
      sleep 0.05
    done
    echo "sandbox: did not start; see $data/sandbox.log" >&2
    exit 1
    ;;
  stop)
    if [ -f "$data/sandbox.pid" ]; then
      kill "$(cat "$data/sandbox.pid")" 2>/dev/null || true
      for _ in $(seq 1 60); do [ -f "$data/sandbox.pid" ] || exit 0; sleep 0.05; done
    fi
    ;;
  token)
    "$root/scripts/build.sh" orbelin-sandbox >&2
    exec "$bin" token --data "$data" "${@:2}"
    ;;
  *)
    echo "usage: scripts/sandbox.sh start|stop|token" >&2
    exit 2
    ;;
esac
