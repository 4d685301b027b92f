#!/usr/bin/env bash
# Every example in the help texts is a real command line. The examples are read from the
# command tree (the Markdown reference orbelin-gendocs writes) and run with bash against a
# signed-in sandbox, in an order that makes the ids they name exist: creates first, deletes
# last. Those that need a browser or another service are only checked to parse (--help).
# Usage: examples.sh ORBELIN ORBELIN_SANDBOX ORBELIN_GENDOCS
set -euo pipefail
source "$(dirname "$0")/sandbox.sh"
gendocs=$(readlink -f "$3")
start_sandbox "$1" "$2" --operation-duration 100ms
"$gendocs" markdown "$work/reference" >/dev/null

# Commands in the order their examples run; the rest follow in name order.
order=(
  app_create app_list app_get
  instance_create instance_list instance_get
  volume_create volume_list volume_get
  snapshot_create snapshot_list snapshot_get
  floating-ip_allocate floating-ip_list floating-ip_get
  firewall_create firewall_list firewall_get
  ssh-key_create ssh-key_list ssh-key_get
  service_list service_get service_deploy
  operation_wait api token completion
  snapshot_delete volume_delete instance_delete firewall_delete ssh-key_delete
  floating-ip_release app_delete
)
# Examples of these commands need a browser or another service.
parse_only=(login)

examples() {  # the example lines of one reference page
  awk '/^### Examples/ {on = 1; next} on && /^```$/ {n++; if (n == 2) exit; next}
       on && n == 1 && $1 == "orbelin" {print}' "$1"
}
pages=()
for name in "${order[@]}"; do pages+=("$work/reference/orbelin_$name.md"); done
for page in "$work"/reference/*.md; do
  [[ " ${pages[*]} " == *" $page "* ]] || pages+=("$page")
done

mkdir -p "$work/cwd"
cd "$work/cwd"
ran=0 failures=0
for page in "${pages[@]}"; do
  [ -f "$page" ] || { echo "FAIL: no page $page" >&2; failures=$((failures + 1)); continue; }
  name=$(basename "$page" .md)
  name=${name#orbelin_}
  while IFS= read -r line; do
    # Checked to parse only: without the input they would read.
    [[ " ${parse_only[*]} " == *" $name "* ]] && line="${line%% <*} --help"
    if ! out=$(bash -c "$line" 2>&1 </dev/null); then
      echo "FAIL: $line" >&2
      echo "$out" | sed 's/^/    /' >&2
      failures=$((failures + 1))
    fi
    ran=$((ran + 1))
  done < <(examples "$page")
done
[ "$ran" -gt 0 ] || { echo "FAIL: no examples found" >&2; exit 1; }
[ "$failures" -eq 0 ] || exit 1
echo "$ran examples run"
