#!/bin/sh
# Writes the completion scripts of BIN for bash, zsh and fish into DIR.
set -eu
bin=$1 dir=$2
mkdir -p "$dir"
"$bin" completion bash >"$dir/orbelin.tmp" && mv "$dir/orbelin.tmp" "$dir/orbelin"
"$bin" completion zsh >"$dir/_orbelin.tmp" && mv "$dir/_orbelin.tmp" "$dir/_orbelin"
"$bin" completion fish >"$dir/orbelin.fish.tmp" && mv "$dir/orbelin.fish.tmp" "$dir/orbelin.fish"
