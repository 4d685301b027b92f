#!/usr/bin/env bash
# Configures (once) and builds orbelin and its tests with Ninja into build/.
# ORBELIN_SANITIZE=1 builds into build-asan/ instead: clang, everything with AddressSanitizer
# and UBSan, and the fuzz targets as well, so that one instrumented build serves both the
# sanitizer suite and the fuzz regression. It is optimised lightly (-O1, line tables only):
# it is built once per CI run, and compiling is what takes the time there.
# ORBELIN_SANITIZE_SCOPE=input (CI) builds and runs only the tests that feed the program outside
# input in that build; all (the default) every test.
# ORBELIN_JOBS=N (or CMake's own CMAKE_BUILD_PARALLEL_LEVEL) caps the compile jobs, for a
# shared machine; the default is one per core. Ninja's lines are shown as they come, but for
# what runs at every build: a build with nothing to do prints nothing.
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
jobs="${ORBELIN_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}"
# What runs at every build (the globbed folders checked, the commit read) is not building.
cmake --build "$dir" -- -j"$jobs" "$@" 2>&1 |
  { grep -Ev '^\[[0-9]+/[0-9]+\] (Re-checking globbed directories|cd .* -P .*/cmake/version\.cmake$)|^ninja: no work to do' || true; }
