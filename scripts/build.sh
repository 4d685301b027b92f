#!/usr/bin/env bash
# Configures (once) and builds orbelin and its tests with Ninja into build/.
# ORBELIN_SANITIZE=1 builds into build-asan/ instead: clang, everything with AddressSanitizer
# and UBSan, and the fuzz targets as well, so that one instrumented build serves both the
# sanitizer suite and the fuzz regression. It is optimised lightly (-O1, line tables only):
# it is built once per CI run, and compiling is what takes the time there.
# ORBELIN_SANITIZE_SCOPE=input (CI) builds and runs only the tests that feed the program outside
# input in that build; all (the default) every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths inside the checkout count relative to it, so a clone in another folder (CI's) hits
# the cache a build here filled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
dir=build
if [ "${ORBELIN_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  scope="${ORBELIN_SANITIZE_SCOPE:-all}"
  if [ ! -f "$dir/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DORBELIN_FUZZ=ON -DORBELIN_STATIC_DEPS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELIN_SANITIZE_SCOPE="$scope" \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" >/dev/null
  elif ! grep -qx "ORBELIN_SANITIZE_SCOPE:STRING=$scope" "$dir/CMakeCache.txt"; then
    cmake "$dir" -DORBELIN_SANITIZE_SCOPE="$scope" >/dev/null
  fi
elif [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja >/dev/null
fi
cmake --build "$dir" -- -j"$(nproc)" "$@"
