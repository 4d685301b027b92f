#!/usr/bin/env bash
# Every example in the help texts is a real command line. The examples are read from the
# command tree (the Markdown reference orbelin-gendocs writes) and run with bash against a
# signed-in sandbox, in an order that makes the ids they name exist: creates first, deletes
# last. Those that need a browser or another service are only checked to parse (--help).
# Usage: examples.sh ORBELIN ORBELIN_SANDBOX ORBELIN_GENDOCS
set -euo pipefail
source "$(dirname "$0")/sandbox.sh"
gendocs=$(readlink -f "$3")
start_sandbox "$1" "$2" --operation-duration 1ms
"$gendocs" markdown "$work/reference" >/dev/null

# The creates run first, in an order that makes the ids later examples name exist (the
# instance create attaches key-1, vol-1 and a new floating IP; the firewall create attaches
# fw-2 to i-1); then every other page in name order, with the few that depend on each other
# first; the deletes last, after the stack is applied, planned again (nothing to change), shown
# and destroyed, so that its ids come after those the other examples name.
creates=(
  app_create ssh-key_create volume_create floating-ip_allocate instance_create firewall_create
  snapshot_create image_create backup-policy_create profile_create
  app_list app_get instance_list instance_get volume_list volume_get snapshot_list snapshot_get
  floating-ip_list floating-ip_get firewall_list firewall_get ssh-key_list ssh-key_get
  instance_stop instance_resize instance_start instance_suspend instance_resume
)
deletes=(
  stack_apply stack_plan stack_show stack_destroy instance_delete snapshot_delete volume_delete firewall_delete ssh-key_delete
  floating-ip_release image_delete backup-policy_delete profile_delete app_delete
)
# Examples of these commands need a browser or another service, or would end the session the
# others run in.
parse_only=(login logout)

examples() {  # the example lines of one reference page
  awk '/^### Examples/ {on = 1; next} on && /^```$/ {n++; if (n == 2) exit; next}
       on && n == 1 && ($1 == "orbelin" || $1 == "mkdir") {print}' "$1"
}
pages=()
for name in "${creates[@]}"; do pages+=("$work/reference/orbelin_$name.md"); done
for page in "$work"/reference/*.md; do
  name=$(basename "$page" .md)
  [[ " ${creates[*]} ${deletes[*]} " == *" ${name#orbelin_} "* ]] || pages+=("$page")
done
for name in "${deletes[@]}"; do pages+=("$work/reference/orbelin_$name.md"); done

mkdir -p "$work/cwd" "$HOME/.ssh"
# The stack examples name the example stack file, as from the source tree; it acts in an app
# of its own here, where the other examples' firewall "web" is not in its way.
cp -r "$(dirname "$0")/../../examples" "$work/cwd/"
echo "app: app_staging" >>"$work/cwd/examples/web.yaml"
cd "$work/cwd"
# The public key the import example reads.
echo "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl laptop" \
  >"$HOME/.ssh/id_ed25519.pub"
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
