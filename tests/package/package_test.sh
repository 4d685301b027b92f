#!/usr/bin/env bash
# Builds the Debian package from the build folder, unpacks it into a temporary root and runs
# what it installed: the version line, a man page through man, the completion scripts in
# their system places, and the declared dependencies. Also: a build without git still gets a
# version.
set -euo pipefail
build=$1 src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/out/orbelin_*_*.deb)
version=$(sed -n 's/^project(orbelin VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$(basename "$deb")" = "orbelin_${version}_$(dpkg --print-architecture).deb" ] || fail "package name $deb"

depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in *libcurl4*) ;; *) fail "Depends lacks libcurl4: $depends" ;; esac
case "$depends" in *libgrpc*) ;; *) fail "Depends lacks the gRPC library: $depends" ;; esac

dpkg-deb -x "$deb" "$tmp/root"
usr="$tmp/root/usr"
out=$("$usr/bin/orbelin" --version)
[[ "$out" =~ ^orbelin\ $version\ \([0-9a-f]{12}(-dirty)?,\ [0-9]{4}-[0-9]{2}-[0-9]{2}\)$ ]] || fail "version line: $out"
"$usr/bin/orbelin-sandbox" --help | grep -q "^  orbelin-sandbox \[command\]" || fail "sandbox help"
"$usr/bin/orbelin-sandbox" --version | grep -q "^orbelin-sandbox $version " || fail "sandbox version"
# Help comes from orbelin itself; a command that does more runs the installed orbelin-core.
[ -x "$usr/libexec/orbelin/orbelin-core" ] || fail "orbelin-core not in libexec/orbelin"
HOME="$tmp" "$usr/bin/orbelin" profile list >"$tmp/profiles" 2>&1 || { cat "$tmp/profiles"; fail "orbelin-core through orbelin"; }

for f in share/bash-completion/completions/orbelin share/zsh/vendor-completions/_orbelin \
         share/fish/vendor_completions.d/orbelin.fish share/man/man1/orbelin.1 \
         share/bash-completion/completions/orbelin-sandbox share/man/man1/orbelin-sandbox-start.1 \
         share/man/man1/orbelin-instance-list.1 share/doc/orbelin/README.md \
         share/doc/orbelin/reference/orbelin_instance_list.md; do
  [ -s "$usr/$f" ] || fail "missing $f"
done
grep -q "complete -o default -F __start_orbelin orbelin\|complete .*orbelin" \
  "$usr/share/bash-completion/completions/orbelin" || fail "bash completion script"

page=$(MANWIDTH=100 man -l "$usr/share/man/man1/orbelin-sandbox-start.1" 2>&1)
grep -q "orbelin-sandbox start \[flags\]" <<<"$page" || { echo "$page"; fail "the sandbox's man page"; }
grep -q -- "--profile" <<<"$page" || { echo "$page"; fail "the sandbox's man page flags"; }
# The installed sandbox in the background, as a CI job uses it, from a clean environment, and
# the installed example stack applied to it.
sdata="$tmp/sandbox"
port() { python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"; }
"$usr/bin/orbelin-sandbox" start --data "$sdata" --grpc "127.0.0.1:$(port)" \
  --http "127.0.0.1:$(port)" --operation-duration 20ms >/dev/null || fail "orbelin-sandbox start"
listed=$(env -i HOME="$tmp" PATH="$usr/bin:/usr/bin:/bin" bash -c \
  "eval \"\$(orbelin-sandbox env --token --data '$sdata')\" && orbelin instance list &&
   orbelin stack apply -f '$usr/share/doc/orbelin/examples/web.yaml' | tail -1") ||
  { "$usr/bin/orbelin-sandbox" stop --data "$sdata"; fail "orbelin through orbelin-sandbox env"; }
"$usr/bin/orbelin-sandbox" stop --data "$sdata" || fail "orbelin-sandbox stop"
grep -q "^ID" <<<"$listed" || fail "instance list against the installed sandbox: $listed"
grep -qx "8 created, 6 changed, 0 deleted" <<<"$listed" || fail "the example stack: $listed"
# start --profile from a fresh HOME: a profile signed in, kept across a stop and a start on
# the ports the system chose the first time.
phome="$tmp/phome"
mkdir -p "$phome"
pdata="$tmp/psandbox"
in_home() { env -i HOME="$phome" PATH="$usr/bin:/usr/bin:/bin" "$@"; }
in_home orbelin-sandbox start --data "$pdata" --grpc 127.0.0.1:0 --http 127.0.0.1:0 \
  --profile dev >"$tmp/pstart" 2>&1 || { cat "$tmp/pstart"; fail "start --profile"; }
grep -q "^profile dev created: .*signed in as demo@example.com" "$tmp/pstart" || { cat "$tmp/pstart"; fail "start --profile said"; }
in_home orbelin --profile dev instance list | grep -q "^ID" || fail "instance list through the written profile"
in_home orbelin-sandbox stop --data "$pdata" || fail "stop"
in_home orbelin-sandbox start --data "$pdata" --profile dev >"$tmp/pstart" 2>&1 || { cat "$tmp/pstart"; fail "start --profile again"; }
grep -q "^profile dev points at this sandbox already" "$tmp/pstart" || { cat "$tmp/pstart"; fail "the profile kept"; }
listed=$(in_home orbelin --profile dev instance list) || { in_home orbelin-sandbox stop --data "$pdata"; fail "instance list after a restart"; }
in_home orbelin-sandbox stop --data "$pdata"
grep -q "^ID" <<<"$listed" || fail "instance list after a restart: $listed"
page=$(MANWIDTH=100 man -l "$usr/share/man/man1/orbelin-instance-list.1" 2>&1)
grep -q "orbelin instance list \[flags\]" <<<"$page" || { echo "$page"; fail "man page synopsis"; }
grep -q "SEE ALSO" <<<"$page" || fail "man page sections"

# A source tarball has no git: the commit reads "unknown".
cmake -DSRC="$tmp/nogit" -DOUT="$tmp/version.cc" -DVERSION=9.9.9 -P "$src/cmake/version.cmake"
grep -q 'kCommit = "unknown"' "$tmp/version.cc" || fail "version without git"
grep -q 'kVersion = "9.9.9"' "$tmp/version.cc" || fail "version text"
echo "package ok: $(basename "$deb")"
