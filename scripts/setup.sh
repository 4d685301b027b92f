#!/usr/bin/env bash
# Installs the Debian packages orbelin builds with; `setup.sh --tests` also those only the
# tests, the format check, the package and the benchmarks use (the shells of the completion
# tests, tmux, clang, the browser and Node.js), and the browser test's driver from the npm
# registry. Idempotent: apt-get runs only when something is missing, and `apt-get update`
# runs once before the install.
set -euo pipefail

# What building and running orbelin and its sandbox needs (the test framework's headers
# too: configuring the build looks for them).
packages=(
  g++ cmake ninja-build ccache pkg-config
  libfmt-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev libssl-dev libjq-dev
  libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev
)
tests=0
if [ "${1:-}" = "--tests" ]; then
  tests=1
  packages+=(
    libbenchmark-dev
    dpkg-dev file man-db groff-base
    tmux zsh fish
    clang clang-format cppcheck curl jq bc python3
    chromium nodejs libnss3-tools
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js from NodeSource brings npm with it; Debian's nodejs needs Debian's npm.
if [ $tests = 1 ] && ! command -v npm >/dev/null; then missing+=(npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser test's driver, exactly as locked (npm checks each package's integrity).
browser="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [ $tests = 1 ] && [ ! -f "$browser/node_modules/playwright-core/package.json" ]; then
  echo "setup: installing the browser test's driver (npm ci)" >&2
  (cd "$browser" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
fi
