#!/usr/bin/env bash
# Waits and deletes as a person at a terminal sees them, driven through a tmux pseudo-terminal
# against a real sandbox whose operations take two seconds: the live status line appears and
# is gone at the end, Ctrl-C prints how to resume while the operation goes on, and deletes ask
# (n, y, --yes), a stack's apply shows its progress and stops on Ctrl-C, an error is shown once
# and JSON indented, and a protected profile takes only its name. Without a terminal the same commands print what they always did.
# Usage: terminal_waits.sh ORBELIN ORBELIN_SANDBOX   (exit 77: tmux is missing)
set -euo pipefail
if ! command -v tmux >/dev/null; then
  echo "skipped: tmux is not installed" >&2
  exit 77
fi
source "$(dirname "$0")/sandbox.sh"
socket="orbelin-terminal-$$"
start_sandbox "$1" "$2" --operation-duration 2s

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
screen() { tmux -L "$socket" capture-pane -p -t t; }
type_line() {
  tmux -L "$socket" send-keys -t t -l "$1"
  tmux -L "$socket" send-keys -t t Enter
}
# Waits up to 15 s for the screen to match the extended regular expression.
await() {
  for _ in $(seq 150); do
    screen | grep -Eq -- "$1" && return 0
    sleep 0.1
  done
  fail "the screen never matched '$1'; it was:"
  screen >&2
  return 1
}

tmux -L "$socket" new-session -d -s t -x 150 -y 40 "env TERM=xterm bash --norc --noprofile -i"
type_line "PS1='$ '; clear"
await '^\$ *$'

# 1. A wait shows one live line after "waiting" and leaves the screen as a pipe would.
# The piped run goes on meanwhile, so the two waits take the time of one.
piped_file=$work/piped
type_line 'orbelin instance create --name web --wait; echo "rc=$?"'
orbelin instance create --name web2 --wait >"$piped_file" 2>&1 &
piped_pid=$!
await '^waiting op-[0-9]+ OPERATION_STATE_[A-Z]+( [0-9]+%)? [0-9]+s$' || true
await '^rc=0$' || true
got=$(screen | sed -n '/instance create --name web/,/^rc=/p' | sed '1d;$d')
wait "$piped_pid" || fail "the piped wait failed"
piped=$(cat "$piped_file")
shape() { sed -E 's/op-[0-9]+/op-N/g; s/i-[0-9]+/i-N/g; s/10\.0\.0\.[0-9]+/10.0.0.N/g'; }
[ "$(shape <<<"$got")" = "$(shape <<<"$piped")" ] ||
  fail "the screen after the wait differs from the piped output:
--- screen
$got
--- piped
$piped"

# 2. Ctrl-C ends the wait with the resume line and status 130; the operation finishes anyway.
type_line 'clear; orbelin instance create --name ctrlc --wait; echo "rc=$?"'
await '^waiting op-[0-9]+ ' || true
tmux -L "$socket" send-keys -t t C-c
await '^rc=130$' || true
resume=$(screen | grep -E '^operation op-[0-9]+ continues on the server; follow it with: orbelin operation wait op-[0-9]+$' || true)
if [ -z "$resume" ]; then
  fail "no resume line after Ctrl-C:"
  screen >&2
else
  # Followed to its end while the deletes below are tried.
  op=${resume##* }
  op_file=$work/operation-wait
  orbelin operation wait "$op" >"$op_file" 2>&1 &
  op_pid=$!
fi

# 3. Deletes ask: n keeps the instance, y deletes it, --yes does not ask.
id=$(orbelin instance list | awk '$2 == "web" {print $1; exit}')
[ -n "$id" ] || { fail "no instance named web"; orbelin instance list >&2; }
type_line "clear; orbelin instance delete $id; echo \"rc=\$?\""
await "^Delete instance web \\($id\\) in app [a-z_]+\\? \\[y/N\\] ?\$" || true
type_line n
await '^rc=1$' || true
screen | grep -qx 'cancelled' || fail "no 'cancelled' after n"
orbelin instance get "$id" >/dev/null || fail "instance $id is gone after n"
type_line "clear; orbelin instance delete $id; echo \"rc=\$?\""
await "^Delete instance web \\($id\\) in app [a-z_]+\\? \\[y/N\\] ?\$" || true
type_line y
await '^rc=0$' || true
screen | grep -Eq '^operation op-[0-9]+ \(OPERATION_STATE_[A-Z]+\)$' || fail "no operation line after y"
web=$(orbelin instance list | awk '$2 == "web2" {print $1; exit}')
# Each step after one that ended in rc=0 prints its own marker: the old screen still shows
# "rc=0" until the new line's clear has run.
type_line "clear; orbelin instance delete $web --yes; echo \"yes rc=\$?\""
await '^yes rc=0$' || true
screen | grep -q 'y/N' && fail "--yes still asked"

# 4. What a follow prints stays on the screen: the status line is erased before the result.
type_line 'clear; orbelin service deploy svc-web --wait; echo "deploy rc=$?"'
await '^deploy rc=0$' || true
screen | grep -Eq '^deployment dep-[0-9]+ succeeded$' || {
  fail "the deployment's result is not on the screen:"
  screen >&2
}

# 5. profile use without a name lists the profiles and asks for one.
type_line 'clear; orbelin profile use; echo "use rc=$?"'
await '^Profile to use:' || true
screen | grep -qx 'Profiles: default' || fail "profile use listed no profiles"
type_line default
await '^use rc=0$' || true
screen | grep -qx 'now using profile default' || fail "profile use did not use the answer"

# 6. A stack's deletions are listed and asked about: n changes nothing, y deletes them.
printf 'name: t\nfirewalls:\n  - name: edge\n' >"$work/t.yaml"
orbelin stack apply -f "$work/t.yaml" >/dev/null || fail "the stack did not apply"
type_line "clear; orbelin stack destroy -f $work/t.yaml; echo \"destroy rc=\$?\""
await '^Go on\? \[y/N\] ?$' || true
screen | grep -Eq '^Delete 1 resource of stack t\?$' || fail "the question names no stack"
screen | grep -Eq '^  - firewall edge \(fw-[0-9]+\)$' || fail "the question lists no firewall"
type_line n
await '^destroy rc=1$' || true
orbelin stack show t | grep -q edge || fail "the firewall is gone after n"
type_line "clear; orbelin stack destroy -f $work/t.yaml; echo \"again rc=\$?\""
await '^Go on\? \[y/N\] ?$' || true
type_line y
await '^again rc=0$' || true
screen | grep -qx -- '- firewall edge' || fail "no deletion line after y"
orbelin stack show t | grep -q edge && fail "the firewall is still there after y"

# 7. An apply shows how far it is; Ctrl-C starts nothing more, says what was not done and ends
# with 130; applying again finishes the job.
printf 'name: c\nfirewalls:\n  - name: c-edge\ninstances:\n  - {name: c-1, firewalls: [c-edge]}\n' \
  >"$work/c.yaml"
type_line "clear; orbelin stack apply -f $work/c.yaml; echo \"ctrlc rc=\$?\""
await '^Go on\? \[y/N\] ?$' || true
screen | grep -Eq '^Apply 2 changes to stack c in profile default, app app_default\?$' ||
  fail "apply at a terminal did not ask, naming the stack, profile and app"
screen | grep -qx '  + instance c-1 (c1.small, alpine-3.20)' || fail "the question shows no plan"
type_line y
await 'applying 2 changes: 0 done, 1 in flight [0-9]+s$' || true
tmux -L "$socket" send-keys -t t C-c
await '^ctrlc rc=130$' || true
screen | grep -qx '  + instance c-1 (c1.small, alpine-3.20)' || fail "no not-done instance after Ctrl-C"
screen | grep -q 'apply the file again to finish' || fail "no way on after Ctrl-C"
screen | grep -q 'applying' && fail "the status line stayed on the screen"
again=$(orbelin stack apply -f "$work/c.yaml" 2>&1) || fail "the apply after Ctrl-C failed: $again"
[ "$again" = "+ instance c-1 (c1.small, alpine-3.20)
1 created, 0 changed, 0 deleted" ] || fail "the apply after Ctrl-C did: $again"

# 8. An error is shown once; JSON is indented. Piped, both are as they always were.
type_line 'clear; orbelin instance get nope; echo "err rc=$?"'
await '^err rc=1$' || true
[ "$(screen | grep -c 'instance nope not found')" = 1 ] ||
  fail "the error is not shown once:
$(screen)"
piped=$(orbelin instance get nope 2>/dev/null || true)
[ "$piped" = "Error: rpc error: code = NotFound desc = instance nope not found" ] ||
  fail "piped standard output lost its Error: line: $piped"
type_line 'clear; orbelin instance list -o json --limit 1; echo "json rc=$?"'
await '^json rc=0$' || true
screen | grep -q '^    "id": "i-' || fail "JSON at a terminal is not indented:
$(screen)"
[[ "$(orbelin instance list -o json --limit 1)" == '[{"id":"i-'* ]] || fail "piped JSON changed"

# 9. In a protected profile a change asks for the profile's name: y is not enough.
orbelin profile update default --protect >/dev/null
victim=$(ORBELIN_YES=1 orbelin instance create --name guarded -o tsv | cut -f3)
type_line "clear; orbelin instance delete $victim; echo \"p rc=\$?\""
await "^Delete instance guarded \\($victim\\) in profile default, app [a-z_]+\\? Type default to go on: ?\$" || true
type_line y
await '^p rc=1$' || true
type_line "clear; orbelin instance delete $victim; echo \"p rc=\$?\""
await 'Type default to go on: ?$' || true
type_line default
await '^p rc=0$' || true
orbelin profile update default --no-protect >/dev/null

if [ -n "${op_pid:-}" ]; then
  wait "$op_pid" || fail "operation wait $op failed: $(cat "$op_file")"
  out=$(cat "$op_file")
  [[ "$out" == "operation $op OPERATION_STATE_DONE: "* ]] || fail "operation wait printed: $out"
fi

[ "$failures" -eq 0 ] || exit 1
echo "waits and deletes behave at a terminal"
