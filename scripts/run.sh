#!/usr/bin/env bash
# Sets up, builds and runs orbelin with the given arguments. With nothing configured (no
# ORBELIN_GRPC / ORBELIN_REST, no stored endpoint of another service) it uses the local sandbox
# of ${ORBELIN_SANDBOX_DATA:-~/.orbelin-sandbox}, started when it does not run, and signs in as
# its demo user; anything else on the default ports stops it with a message naming it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" orbelin >&2

config="$HOME/.orbelin/config.json"
uses_defaults() {
  [ -z "${ORBELIN_GRPC:-}" ] && [ -z "${ORBELIN_REST:-}" ] || return 1
  [ -f "$config" ] || return 0
  # A stored endpoint other than the built-in ones means another service is configured.
  ! grep -Eq '"(endpoint|rest_endpoint)": *"[^"]' "$config" ||
    ! grep -Ev '"endpoint": *"127\.0\.0\.1:9090"|"rest_endpoint": *"http://127\.0\.0\.1:8080"' \
      "$config" | grep -Eq '"(endpoint|rest_endpoint)": *"[^"]'
}
signed_in() {
  [ -n "${ORBELIN_TOKEN:-}" ] || [ -n "${ORBELIN_CLIENT_ID:-}" ] && return 0
  [ -f "$config" ] && grep -Eq '"token": *"[^"]|"principal"' "$config"
}
case "${1:-}" in
  ""|-h|--help|help|completion|login|logout) ;;
  *)
    if uses_defaults; then
      "$root/scripts/sandbox.sh" start
      if ! signed_in; then
        echo "orbelin: using the local sandbox (scripts/sandbox.sh stop ends it); signed in as demo@example.com" >&2
        "$root/scripts/sandbox.sh" token 2>/dev/null | "$root/build/orbelin" login --with-token >/dev/null
      fi
    fi
    ;;
esac
exec "$root/build/orbelin" "$@"
