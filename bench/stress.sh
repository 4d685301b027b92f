#!/usr/bin/env bash
# Many orbelin processes at once against the real sandbox, on loopback only:
#   bench/stress.sh [invocations=1000] [parallel=32] [build-dir=build]
# One home holds a browser session whose access tokens need a refresh 5 seconds after each
# issue (they live 65 s; the CLI refreshes in the last minute). Jobs mix `token`, reads over
# gRPC (`instance list`) and REST (`service list`) and `app use` in that home, and
# `login --with-token` / `logout` pairs in a second home. Checked after every job: the exit
# status, config.json parses and has mode 0600, the lock file stays. At the end: no temporary
# file is left, the session still works, and the provider saw at most one refresh per expiry
# and never a spent refresh token.
set -euo pipefail
count=${1:-1000}
parallel=${2:-32}
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(readlink -f "${3:-$root/build}")
orbelin=$build/orbelin sandbox=$build/orbelin-sandbox
for tool in curl jq; do
  command -v "$tool" >/dev/null || { echo "stress: $tool is needed" >&2; exit 1; }
done

work=$(mktemp -d)
sandbox_pid=
cleanup() {
  [ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
unset ORBELIN_TOKEN ORBELIN_OUTPUT ORBELIN_CLIENT_ID ORBELIN_TENANT ORBELIN_CLIENT_SECRET ORBELIN_APP

for attempt in 1 2 3 4 5; do
  grpc=127.0.0.1:$((20000 + RANDOM % 20000)) http=127.0.0.1:$((20000 + RANDOM % 20000))
  "$sandbox" serve --grpc "$grpc" --http "$http" --data "$work/state" --token-lifetime 65s \
    --operation-duration 50ms 2>>"$work/sandbox.log" &
  sandbox_pid=$!
  for _ in $(seq 150); do curl -sf "http://$http/iam/common/keys" >/dev/null && break; sleep 0.1; done
  kill -0 "$sandbox_pid" 2>/dev/null && curl -sf "http://$http/iam/common/keys" >/dev/null && break
  sandbox_pid=
done
[ -n "$sandbox_pid" ] || { echo "stress: the sandbox did not start" >&2; exit 1; }
export ORBELIN_GRPC=$grpc ORBELIN_REST=http://$http

# The session home: a browser sign-in completed by following the sign-in page with curl.
session=$work/session paste=$work/paste
mkdir -p "$session" "$paste"
HOME=$session "$orbelin" login --no-browser >"$work/login.out" 2>&1 &
login_pid=$!
for _ in $(seq 100); do grep -q '^  http' "$work/login.out" && break; sleep 0.1; done
url=$(grep '^  http' "$work/login.out" | head -1 | sed 's/^  //')
form=$(curl -sf "$url" | sed -n '1,/<\/form>/p' | grep -o 'name="[^"]*" value="[^"]*"' |
  sed 's/&amp;/\&/g')
args=()
while IFS= read -r field; do
  name=${field#name=\"}; name=${name%%\"*}
  value=${field#*value=\"}; value=${value%\"}
  args+=(--data-urlencode "$name=$value")
done <<<"$form"
callback=$(curl -s -o /dev/null -w '%{redirect_url}' "${args[@]}" "http://$http/iam/common/authorize")
curl -sf "$callback" >/dev/null
wait "$login_pid" || { cat "$work/login.out" >&2; exit 1; }
# The gRPC side may start listening a moment after the HTTP side answers.
for _ in $(seq 150); do HOME=$session "$orbelin" instance list >/dev/null 2>&1 && break; sleep 0.1; done
HOME=$session "$orbelin" instance create --name web --wait >/dev/null
"$sandbox" token --http "$http" --data "$work/state" >"$work/token"

# One job: a command in its home, then the checks. Prints "ok" or what went wrong.
job() {
  local n=$1 home=$session out status
  local -a cmd
  case $((n % 10)) in
    0|1|2|3) cmd=(token) ;;
    4|5) cmd=(instance list) ;;
    6) cmd=(service list) ;;
    7) cmd=(app use app_default) ;;
    8) home=$paste; cmd=(login --with-token) ;;
    9) home=$paste; cmd=(logout) ;;
  esac
  [ $((n % 16)) -eq 0 ] && sleep 0.$((RANDOM % 10))  # spread the run over several expiries
  status=0
  out=$(HOME=$home "$orbelin" "${cmd[@]}" <"$work/token" 2>&1) || status=$?
  [ "$status" -eq 0 ] || { echo "job $n (${cmd[*]}): exit $status: $out"; return; }
  local file=$home/.orbelin/config.json
  if ! jq -e . "$file" >/dev/null 2>&1; then echo "job $n: config.json does not parse"; return; fi
  [ "$(stat -c %a "$file")" = 600 ] || { echo "job $n: config.json mode $(stat -c %a "$file")"; return; }
  if [ "$home" = "$session" ] && [ ! -e "$file.lock" ]; then echo "job $n: the lock file is gone"; return; fi
  echo ok
}
export -f job
export orbelin session paste work

start=$(date +%s.%N)
seq "$count" | xargs -P "$parallel" -I{} bash -c 'job {}' >"$work/results"
end=$(date +%s.%N)

failures=$(grep -vc '^ok$' "$work/results" || true)
grep -v '^ok$' "$work/results" | head -5 >&2 || true
leftover=$(find "$session/.orbelin" "$paste/.orbelin" -name '*.tmp-*' | wc -l)
HOME=$session "$orbelin" instance list >/dev/null || { echo "the session no longer works" >&2; failures=$((failures + 1)); }
refreshes=$(grep -c 'token "refresh_token" ok' "$work/sandbox.log" || true)
refused=$(grep -c 'token "refresh_token" invalid_grant' "$work/sandbox.log" || true)
seconds=$(echo "$end - $start" | bc)
expiries=$(echo "$seconds / 5 + 1" | bc)
echo "invocations: $count, $parallel at a time, $seconds s"
echo "failed jobs: $failures; temporary files left: $leftover"
echo "refreshes at the provider: $refreshes (at most $expiries expiries in the run); refused refreshes: $refused"
[ "$failures" -eq 0 ] && [ "$leftover" -eq 0 ] && [ "$refused" -eq 0 ] && [ "$refreshes" -le "$expiries" ]
