#!/usr/bin/env bash
# Configures (once) and builds orbelin and its tests with Ninja into build/.
# ORBELIN_SANITIZE=1 builds into build-asan/ with AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
extra=()
if [ "${ORBELIN_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  extra=(-DORBELIN_SANITIZE=ON)
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
fi
cmake --build "$dir" -- -j"$(nproc)" "$@"
