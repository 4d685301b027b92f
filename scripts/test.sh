#!/usr/bin/env bash
# Sets up, builds and runs every test through CTest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --tests
"$root/scripts/build.sh"
dir=build
[ "${ORBELIN_SANITIZE:-0}" = 1 ] && dir=build-asan
cd "$root/$dir"
ctest --output-on-failure -j"$(nproc)" "$@"
