#!/usr/bin/env bash
# The local sandbox of the cloud service, for demos, scripts and CI, built from this checkout:
# a thin caller of orbelin-sandbox start|stop|status|env|token (data and log in
# ${ORBELIN_SANDBOX_DATA:-~/.orbelin-sandbox}).
#   scripts/sandbox.sh start   build it and start it in the background, unless something
#                              answers on its ports
#   scripts/sandbox.sh stop    stop the one serving the data folder
#   scripts/sandbox.sh status|env [--token]|token [--user EMAIL]   as orbelin-sandbox says
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${ORBELIN_SANDBOX_DATA:-$HOME/.orbelin-sandbox}"
bin="$root/build/orbelin-sandbox"

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

case "${1:-}" in
  start)
    # Another sandbox (or anything else) on the default ports is used as it is.
    if answers 9090 || answers 8080; then exit 0; fi
    "$root/scripts/build.sh" orbelin-sandbox >&2
    exec "$bin" start --data "$data" "${@:2}" >&2
    ;;
  stop | status | env | token)
    [ -x "$bin" ] || "$root/scripts/build.sh" orbelin-sandbox >&2
    exec "$bin" "$1" --data "$data" "${@:2}"
    ;;
  *)
    echo "usage: scripts/sandbox.sh start|stop|status|env|token" >&2
    exit 2
    ;;
esac
