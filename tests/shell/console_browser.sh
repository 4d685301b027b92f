#!/usr/bin/env bash
# The sandbox's console in headless Chromium: a real sandbox (operations slow enough to watch
# them move), the CLI signed in as the demo user, and tests/browser/console.mjs driving the
# browser. Screenshots and the load figure go to ARTIFACTS.
# Usage: console_browser.sh ORBELIN ORBELIN_SANDBOX ARTIFACTS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
artifacts=$(mkdir -p "$3" && cd "$3" && pwd)
source "$here/sandbox.sh"
start_sandbox "$1" "$2" --operation-duration 8s
if [ ! -d "$here/../browser/node_modules/playwright-core" ]; then
  echo "playwright-core is not installed; run scripts/setup.sh" >&2
  exit 1
fi
ORBELIN_ARTIFACTS=$artifacts node "$here/../browser/console.mjs" || {
  echo "--- sandbox log" >&2
  tail -n 40 "$work/sandbox.log" >&2
  exit 1
}
