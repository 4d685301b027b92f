#!/usr/bin/env bash
# Completion in real shells: bash, zsh and fish, each driven through a tmux pseudo-terminal
# with the generated script loaded, against a real sandbox holding one instance. Checks that
# a command name, a resource id and a flag name complete.
# Usage: completion_shells.sh ORBELIN ORBELIN_SANDBOX   (exit 77: tmux or a shell is missing)
set -euo pipefail

orbelin=$(readlink -f "$1")
sandbox=$(readlink -f "$2")
for tool in tmux bash zsh fish; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed" >&2
    exit 77
  fi
done

work=$(mktemp -d)
socket="orbelin-completion-$$"
sandbox_pid=
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  [ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/home"
ln -s "$orbelin" "$work/bin/orbelin"
export HOME="$work/home" PATH="$work/bin:$PATH"
unset ORBELIN_TOKEN ORBELIN_OUTPUT ORBELIN_CLIENT_ID ORBELIN_TENANT ORBELIN_CLIENT_SECRET

# A sandbox on free ports (tried until one starts).
for attempt in 1 2 3 4 5; do
  grpc=127.0.0.1:$((20000 + RANDOM % 20000))
  http=127.0.0.1:$((20000 + RANDOM % 20000))
  "$sandbox" serve --grpc "$grpc" --http "$http" --data "$work/state" \
    --operation-duration 100ms 2>>"$work/sandbox.log" &
  sandbox_pid=$!
  export ORBELIN_GRPC=$grpc ORBELIN_REST=http://$http
  for _ in $(seq 150); do
    "$sandbox" token --http "$http" --data "$work/state" >"$work/token" 2>/dev/null && break
    sleep 0.1
  done
  if kill -0 "$sandbox_pid" 2>/dev/null && [ -s "$work/token" ]; then break; fi
  sandbox_pid=
done
[ -n "$sandbox_pid" ] || { echo "the sandbox did not start" >&2; cat "$work/sandbox.log" >&2; exit 1; }
orbelin login --with-token <"$work/token" >/dev/null
# The gRPC side may start listening a moment after the HTTP side answers.
for _ in $(seq 150); do orbelin instance list >/dev/null 2>&1 && break; sleep 0.1; done
orbelin instance create --name web --wait >/dev/null

failures=0
# Types keys into the shell's pane and waits up to 10 s for want to appear on the screen.
expect_completion() {
  local shell=$1 typed=$2 want=$3 screen
  screen=$(tmux -L "$socket" capture-pane -p -t "$shell")
  if [[ "$screen" == *"$want"* ]]; then
    echo "$shell: '$want' was on the screen before completing '$typed'" >&2
    failures=$((failures + 1))
    return
  fi
  tmux -L "$socket" send-keys -t "$shell" -l "$typed"
  tmux -L "$socket" send-keys -t "$shell" Tab
  for _ in $(seq 100); do
    screen=$(tmux -L "$socket" capture-pane -p -t "$shell")
    if [[ "$screen" == *"$want"* ]]; then
      tmux -L "$socket" send-keys -t "$shell" C-c
      return
    fi
    sleep 0.1
  done
  echo "$shell: completing '$typed' did not show '$want'; the screen:" >&2
  echo "$screen" >&2
  failures=$((failures + 1))
  tmux -L "$socket" send-keys -t "$shell" C-c
}

for shell in bash zsh fish; do
  orbelin completion "$shell" >"$work/completion.$shell"
  case $shell in
    bash) start="bash --norc --noprofile -i"
          setup="source $work/completion.bash; PS1='$ '" ;;
    zsh)  start="zsh -f -i"
          setup="autoload -Uz compinit; compinit -u -D; source $work/completion.zsh; PS1='$ '" ;;
    fish) start="fish --no-config -i"
          setup="source $work/completion.fish; function fish_prompt; echo '$ '; end" ;;
  esac
  tmux -L "$socket" new-session -d -s "$shell" -x 200 -y 50 "env TERM=xterm $start"
  tmux -L "$socket" send-keys -t "$shell" -l "$setup"
  tmux -L "$socket" send-keys -t "$shell" Enter
  # Ready when the new prompt shows on a line of its own.
  for _ in $(seq 100); do
    tmux -L "$socket" capture-pane -p -t "$shell" | grep -qx '\$ *' && break
    sleep 0.1
  done
  expect_completion "$shell" "orbelin inst" "orbelin instance"
  expect_completion "$shell" "orbelin instance get " "orbelin instance get i-1"
  expect_completion "$shell" "orbelin instance create --ty" "orbelin instance create --type"
done

[ "$failures" -eq 0 ] || exit 1
echo "completion works in bash, zsh and fish"
