#!/usr/bin/env bash
# The sandbox's console with 1,000 instances in one app: the browser test's checks, then 1,000
# instances created through the CLI and /console#app_staging loaded five times in headless
# Chromium; the median (navigation start to the first complete view) goes to
# <build>/artifacts/console-load.txt. BENCH_DIR: an existing build folder (default build/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --tests
dir="${BENCH_DIR:-$root/build}"
[ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" --target orbelin orbelin-sandbox >/dev/null
ORBELIN_CONSOLE_LOAD=1 bash "$root/tests/shell/console_browser.sh" "$dir/orbelin" \
  "$dir/orbelin-sandbox" "$dir/artifacts"
echo "console load with 1,000 instances: median $(cat "$dir/artifacts/console-load.txt") ms"
