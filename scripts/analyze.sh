#!/usr/bin/env bash
# Static analysis of src/: cppcheck's warning, performance and portability checks (undefined
# behaviour, leaks, wrong format strings, needless copies), every finding an error. Finds
# nothing today; a finding that is a false one is suppressed on its line with the reason
# (// cppcheck-suppress id ; why). Needs the generated contract headers: run after a build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${ORBELIN_JOBS:-$(nproc)}"
cppcheck -q -j "$jobs" --std=c++20 --enable=warning,performance,portability --inline-suppr \
  --error-exitcode=1 --suppress=missingIncludeSystem -I src -I build/gen src/
echo "static analysis: clean"
