#!/usr/bin/env bash
# The sandbox in the background as a CI job uses it: start returns once it answers, env points
# a clean shell's orbelin at it, status and stop say and do what they should, a failed start
# shows why, and stop never signals a process that is not the folder's server. Plaintext and
# --tls, and tokens made for an address given with or without its scheme.
# Usage: background_sandbox.sh ORBELIN ORBELIN_SANDBOX
set -euo pipefail
orbelin=$(readlink -f "$1")
server=$(readlink -f "$2")
work=$(mktemp -d)
bystander=
cleanup() {
  "$server" stop --data "$work/plain" >/dev/null 2>&1 || true
  "$server" stop --data "$work/tls" >/dev/null 2>&1 || true
  "$server" stop --data "$work/crowd" >/dev/null 2>&1 || true
  [ -n "$bystander" ] && kill "$bystander" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/home"
ln -s "$orbelin" "$work/bin/orbelin"
ln -s "$server" "$work/bin/orbelin-sandbox"
export HOME="$work/home" PATH="$work/bin:$PATH"
# A failure, with the end of every sandbox log of the run: a server that ended says why there.
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*/sandbox.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 15 "$log" >&2; }
  done
  exit 1
}
# A port the system just handed out as free.
port() { python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"; }
# A clean shell: only PATH and HOME, as a CI step starts.
clean() { env -i PATH="$PATH" HOME="$HOME" bash -c "$1"; }

grpc=127.0.0.1:$(port) http=127.0.0.1:$(port)
out=$(orbelin-sandbox start --grpc "$grpc" --http "$http" --data "$work/plain" --operation-duration 1ms)
pid=$(sed -n 's/.*(pid \([0-9]*\);.*/\1/p' <<<"$out" | head -1)
[ -n "$pid" ] && kill -0 "$pid" || fail "start printed no running pid: $out"
grep -q "on gRPC $grpc and HTTP http://$http" <<<"$out" || fail "start: $out"
again=$(orbelin-sandbox start --data "$work/plain")
grep -q "runs already.*(pid $pid;" <<<"$again" || fail "second start: $again"
status=$(orbelin-sandbox status --data "$work/plain") || fail "status of a running sandbox"
grep -q "^running since 20.*(pid $pid)$" <<<"$status" || fail "status: $status"
grep -qx "gRPC  $grpc" <<<"$status" || fail "status: $status"

listing=$(clean "eval \"\$(orbelin-sandbox env --token --data '$work/plain')\" && orbelin instance create --name web --wait >/dev/null && orbelin instance list")
grep -q "web" <<<"$listing" || fail "instance list through env: $listing"
[ ! -e "$HOME/.orbelin" ] || fail "env needs no stored session"
[ "$(orbelin-sandbox env --data "$work/plain")" = "export ORBELIN_GRPC=$grpc ORBELIN_REST=http://$http" ] ||
  fail "env: $(orbelin-sandbox env --data "$work/plain")"

# A record naming another process is not that process's to stop.
orbelin-sandbox stop --data "$work/plain" || fail "stop"
# Ended: gone, or a zombie where nothing reaps orphans (a container without an init).
alive() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }
! alive "$pid" || fail "the server still runs after stop"
set +e
orbelin-sandbox status --data "$work/plain" >/dev/null
[ $? = 3 ] || fail "status of a stopped sandbox exits 3"
set -e
sleep 300 &
bystander=$!
echo "$bystander" >"$work/plain/sandbox.pid"
echo "{\"grpc\":\"$grpc\",\"http\":\"$http\",\"pid\":$bystander}" >"$work/plain/addresses"
err=$(orbelin-sandbox stop --data "$work/plain" 2>&1) || fail "stop with nothing running"
grep -q "no sandbox serves" <<<"$err" || fail "stop with nothing running: $err"
kill -0 "$bystander" || fail "stop signalled a process that is not the sandbox"
! orbelin-sandbox env --data "$work/plain" 2>/dev/null || fail "env with nothing running"

# A start that cannot serve says why, from the log, and leaves nothing running.
taken=$(port)
exec 7< <(exec python3 -c "import socket,sys,time; s=socket.socket(); s.bind(('127.0.0.1',$taken)); s.listen(); print('ok', flush=True); time.sleep(30)")
holder=$!
read -r _ <&7
set +e
err=$(orbelin-sandbox start --grpc 127.0.0.1:$(port) --http 127.0.0.1:$taken --data "$work/plain" 2>&1)
code=$?
set -e
[ $code = 1 ] || fail "a start on a taken port exits 1 ($code)"
grep -q "did not start" <<<"$err" && grep -q "listen on 127.0.0.1:$taken" <<<"$err" ||
  fail "a failed start: $err"
kill "$holder"
exec 7<&-

# Three starts at once, as parallel CI steps might: one server, and every start answers with it.
starts=()
for i in 1 2 3; do
  orbelin-sandbox start --data "$work/crowd" --grpc 127.0.0.1:0 --http 127.0.0.1:0 >"$work/start$i" 2>&1 &
  starts+=($!)
done
for p in "${starts[@]}"; do wait "$p" || fail "a start among three at once failed: $(cat "$work"/start?)"; done
pids=$(sed -n 's/.*(pid \([0-9]*\);.*/\1/p' "$work"/start? | sort -u)
[ "$(wc -l <<<"$pids")" = 1 ] && [ -n "$pids" ] || fail "three starts at once: $(cat "$work"/start?)"
orbelin-sandbox stop --data "$work/crowd"

# TLS: env adds the authority, and tokens name the issuer the server answers as whether
# --http has its scheme or not.
tgrpc=127.0.0.1:$(port) thttp=127.0.0.1:$(port)
orbelin-sandbox start --tls --grpc "$tgrpc" --http "$thttp" --data "$work/tls" >/dev/null
exports=$(orbelin-sandbox env --data "$work/tls")
grep -q "ORBELIN_GRPC=https://$tgrpc ORBELIN_REST=https://$thttp" <<<"$exports" &&
  grep -qx "export ORBELIN_CA_FILE=$work/tls/ca.pem" <<<"$exports" || fail "TLS env: $exports"
for given in "$thttp" "https://$thttp"; do
  token=$(orbelin-sandbox token --http "$given" --data "$work/tls")
  clean "eval \"\$(orbelin-sandbox env --data '$work/tls')\" && ORBELIN_TOKEN='$token' orbelin instance list" >/dev/null ||
    fail "a token made for --http $given is refused by the server it was made for"
done
orbelin-sandbox stop --data "$work/tls"
echo "background sandbox: all cases passed"
