#!/usr/bin/env bash
# The console of a TLS sandbox in headless Chromium: refused as an unknown authority at first,
# then opened without a certificate error once ca.pem is trusted with the very certutil line
# `orbelin-sandbox start --tls` prints (the browser's NSS database in a temporary HOME).
# Usage: console_tls.sh ORBELIN_SANDBOX
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server=$(readlink -f "$1")
work=$(mktemp -d)
trap '"$server" stop --data "$work/s" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
command -v certutil >/dev/null || { echo "certutil is not installed; run scripts/setup.sh --tests" >&2; exit 1; }
"$server" start --data "$work/s" --grpc 127.0.0.1:0 --http 127.0.0.1:0 --tls >"$work/start"
base=$(sed -n 's/.* and HTTP \(https:\/\/[^ ]*\) (pid.*/\1/p' "$work/start")
trust=$(sed -n 's/^  Chromium: //p' "$work/start")
[ -n "$base" ] && [ -n "$trust" ] || { cat "$work/start"; echo "FAIL: start --tls names no address or no certutil line" >&2; exit 1; }
mkdir -p "$work/home/.pki/nssdb"
HOME="$work/home" certutil -d "sql:$work/home/.pki/nssdb" -N --empty-password
ORBELIN_REST=$base TRUST=$trust BROWSER_HOME="$work/home" node "$here/../browser/console_tls.mjs"
