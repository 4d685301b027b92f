#!/usr/bin/env bash
# Completion in real shells: bash, zsh and fish, each driven through a tmux pseudo-terminal
# with the generated script loaded, against a real sandbox holding one instance. Checks that
# a command name, a resource id and a flag name complete.
# Usage: completion_shells.sh ORBELIN ORBELIN_SANDBOX   (exit 77: tmux or a shell is missing)
set -euo pipefail

for tool in tmux bash zsh fish; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed" >&2
    exit 77
  fi
done
source "$(dirname "$0")/sandbox.sh"
socket="orbelin-completion-$$"
start_sandbox "$1" "$2" --operation-duration 100ms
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
  # A flag's value after "=", as after a space; images, a service's containers.
  expect_completion "$shell" "orbelin instance list --app=app_st" \
    "orbelin instance list --app=app_staging"
  expect_completion "$shell" "orbelin instance create --image debian-1" \
    "orbelin instance create --image debian-12"
  expect_completion "$shell" "orbelin service logs svc-web --container w" \
    "orbelin service logs svc-web --container web"
done

[ "$failures" -eq 0 ] || exit 1
echo "completion works in bash, zsh and fish"
