#!/usr/bin/env bash
# Builds the Debian package: build/orbelin_<version>_<arch>.deb (stripped; runtime
# dependencies from dpkg-shlibdeps, plus libcurl4, which is opened at run time).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --tests
"$root/scripts/build.sh"
cd "$root/build"
cpack -G DEB -B "$root/build" >&2
ls "$root"/build/orbelin_*_*.deb
