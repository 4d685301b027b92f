# Sourced by the shell tests: a real sandbox on free loopback ports, signed in, in a temporary
# HOME. Sets work, orbelin, sandbox_pid and ORBELIN_GRPC/ORBELIN_REST, and a trap that stops
# the sandbox and removes work.
#   start_sandbox ORBELIN ORBELIN_SANDBOX [serve flags...]
start_sandbox() {
  orbelin=$(readlink -f "$1")
  local server
  server=$(readlink -f "$2")
  shift 2
  work=$(mktemp -d)
  sandbox_pid=
  trap 'stop_sandbox' EXIT
  mkdir -p "$work/bin" "$work/home"
  ln -s "$orbelin" "$work/bin/orbelin"
  export HOME="$work/home" PATH="$work/bin:$PATH"
  unset ORBELIN_TOKEN ORBELIN_OUTPUT ORBELIN_CLIENT_ID ORBELIN_TENANT ORBELIN_CLIENT_SECRET
  # Ports are tried until one pair starts; serve records its addresses once it listens.
  for _ in 1 2 3 4 5; do
    local grpc=127.0.0.1:$((20000 + RANDOM % 20000)) http=127.0.0.1:$((20000 + RANDOM % 20000))
    "$server" serve --grpc "$grpc" --http "$http" --data "$work/state" "$@" \
      2>>"$work/sandbox.log" &
    sandbox_pid=$!
    export ORBELIN_GRPC=$grpc ORBELIN_REST=http://$http
    for _ in $(seq 150); do
      [ -s "$work/state/addresses" ] && break
      kill -0 "$sandbox_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$sandbox_pid" 2>/dev/null && [ -s "$work/state/addresses" ]; then break; fi
    sandbox_pid=
  done
  if [ -z "$sandbox_pid" ]; then
    echo "the sandbox did not start" >&2
    cat "$work/sandbox.log" >&2
    exit 1
  fi
  "$server" token --http "$http" --data "$work/state" | orbelin login --with-token >/dev/null
}

stop_sandbox() {
  [ -n "${socket:-}" ] && tmux -L "$socket" kill-server 2>/dev/null
  [ -n "${sandbox_pid:-}" ] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
