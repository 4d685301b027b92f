#!/usr/bin/env bash
# Checks that every C++ file of the repository is as clang-format writes it (.clang-format:
# Google style, 100 columns). `scripts/format.sh --fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/setup.sh" --tests
mapfile -t files < <(git ls-files '*.cc' '*.h' '*.cpp')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
