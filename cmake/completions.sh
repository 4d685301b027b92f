#!/bin/sh
# Writes the completion scripts of BIN for bash, zsh and fish into DIR, named after BIN.
set -eu
bin=$1 dir=$2
name=$(basename "$bin")
mkdir -p "$dir"
"$bin" completion bash >"$dir/$name.tmp" && mv "$dir/$name.tmp" "$dir/$name"
"$bin" completion zsh >"$dir/_$name.tmp" && mv "$dir/_$name.tmp" "$dir/_$name"
"$bin" completion fish >"$dir/$name.fish.tmp" && mv "$dir/$name.fish.tmp" "$dir/$name.fish"
