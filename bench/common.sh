# What the benchmark scripts share; sourced, never run.

# Installs the Debian packages named that are missing (hyperfine, time).
bench_tools() {
  local tool sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  for tool in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$tool" 2>/dev/null | grep -q 'install ok installed'; then
      "${sudo[@]}" apt-get install -y -qq "$tool" >/dev/null
    fi
  done
}

# A loopback port that was free a moment ago.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# For a script that drives the real program against the real sandbox: installs what it needs,
# builds orbelin and the sandbox in BENCH_DIR (default build/), and starts the sandbox on free
# ports with its data and HOME in a temporary folder, this shell pointed at it (ORBELIN_GRPC,
# ORBELIN_REST, ORBELIN_TOKEN); sets root, dir and tmp, and stops the sandbox on exit.
bench_with_sandbox() {
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  "$root/scripts/setup.sh" --tests
  bench_tools hyperfine
  dir="${BENCH_DIR:-$root/build}"
  [ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja >/dev/null
  cmake --build "$dir" --target orbelin orbelin-sandbox >/dev/null
  tmp=$(mktemp -d)
  trap '"$dir/orbelin-sandbox" stop --data "$tmp/sandbox" >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
  export HOME="$tmp"
  "$dir/orbelin-sandbox" start --data "$tmp/sandbox" --grpc "127.0.0.1:$(free_port)" \
    --http "127.0.0.1:$(free_port)" >/dev/null
  eval "$("$dir/orbelin-sandbox" env --token --data "$tmp/sandbox")"
}

# For the load benchmarks (dir: the build folder): serves a sandbox from the folder DATA (its
# log DATA.log) on free ports, filled with INSTANCES instances whose operations have ended; sets
# pid, gp (its gRPC port) and token.
serve_filled() {
  local data=$1 instances=$2 hp
  gp=$(free_port); hp=$(free_port)
  "$dir/orbelin-sandbox" serve --grpc "127.0.0.1:$gp" --http "127.0.0.1:$hp" --data "$data" \
    2>"$data.log" &
  pid=$!
  # The HTTP side may answer before the gRPC port is bound: the log's line says both are.
  until grep -q '^[^ ]* serving gRPC' "$data.log" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { cat "$data.log" >&2; return 1; }
    sleep 0.01
  done
  token=$("$dir/orbelin-sandbox" token --data "$data" --lifetime 1h)
  # Filled first; the fill's operations end (2 s) before the run starts.
  "$dir/bench/load" "127.0.0.1:$gp" "$token" --fill "$instances" --seconds 0 >/dev/null
  sleep 3
}

# A process's resident memory in MiB.
rss() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

# PRAGMA integrity_check of the store in the folder DATA (the sandbox stopped first).
integrity() {
  python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("PRAGMA integrity_check").fetchone()[0])' "$1/sandbox.db"
}
