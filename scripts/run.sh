#!/usr/bin/env bash
# Sets up, builds and runs orbelin with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" orbelin >&2
exec "$root/build/orbelin" "$@"
