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
