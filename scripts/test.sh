#!/usr/bin/env bash
# Sets up, builds and runs every test through CTest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --tests
"$root/scripts/build.sh"
dir=build
[ "${ORBELIN_SANITIZE:-0}" = 1 ] && dir=build-asan
cd "$root/$dir"
# The suite mostly waits (operations, polls, retries' pauses, a browser), so it runs six tests
# per core (on two cores: 143 s one per core, 38 s at twelve); ORBELIN_TEST_JOBS sets another
# number, and ORBELIN_JOBS=N counts N cores whatever the machine has, for one shared with others.
# Under the sanitizers each test takes more of a core: three per core.
per_core=6
[ "${ORBELIN_SANITIZE:-0}" = 1 ] && per_core=3
cores="${ORBELIN_JOBS:-$(nproc)}"
jobs="${ORBELIN_TEST_JOBS:-$(( cores * per_core < 32 ? cores * per_core : 32 ))}"
ctest --output-on-failure -j"$jobs" "$@"
