#!/usr/bin/env bash
# Configures (once) and builds orbelin and its tests with Ninja into build/.
# ORBELIN_SANITIZE=1 builds into build-asan/ instead: clang, everything with AddressSanitizer
# and UBSan, and the fuzz targets as well, so that one instrumented build serves both the
# sanitizer suite and the fuzz regression. It is optimised lightly (-O1, line tables only):
# it is built once per CI run, and compiling is what takes the time there.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
if [ "${ORBELIN_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  if [ ! -f "$dir/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DORBELIN_FUZZ=ON -DORBELIN_STATIC_DEPS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" >/dev/null
  fi
elif [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja >/dev/null
fi
cmake --build "$dir" -- -j"$(nproc)" "$@"
