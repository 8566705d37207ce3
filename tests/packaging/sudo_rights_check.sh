#!/usr/bin/env bash
# scripts/install and scripts/uninstall run themselves as root through one sudo
# call; where sudo runs nothing, the refusal says what sudo told and what works
# for the user: over the layouts of sudo rules a user may have (a password rule
# for other programs, a NOPASSWD one for another program, that and a password
# rule for the command, none), without a terminal.
# Usage: sudo_rights_check.sh SOURCE. Needs root to write the rules (under
# /etc/sudoers.d, each in a file of this run's own, tvn_sudo_rule, removed
# again; scripts/test removes them should this be killed) and to act as
# the test user; exits 77 (a skip) with its reason elsewhere.
set -euo pipefail
source_dir="$1"
# shellcheck source=tests/packaging/test_user.sh
source "$source_dir/tests/packaging/test_user.sh"
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: writing sudo rules for the test user and acting as it need root"; exit 77
fi
if ! id tolvane-test >/dev/null 2>&1; then
  echo "skipped: the test user tolvane-test is missing (scripts/setup as root makes it)"; exit 77
fi
for tool in sudo visudo; do
  if ! command -v "$tool" >/dev/null; then echo "skipped: $tool is missing"; exit 77; fi
done
if [[ ! -d /etc/sudoers.d ]] || ! grep -Eq '^[@#]includedir /etc/sudoers.d' /etc/sudoers; then
  echo "skipped: sudo reads no /etc/sudoers.d here"; exit 77
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-sudo-rights.XXXXXX")
chmod 0755 "$scratch"
rules=()
cleanup() {
  local rule
  for rule in "${rules[@]}"; do rm -f "$rule"; done
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# Rules name harmless programs and never ALL, so that no test of the test user
# that runs meanwhile gains or loses anything by them; the test user has no
# password, so a rule that wants one grants nothing.
# shellcheck source=tests/packaging/sudo_rules.sh
source "$(dirname "$0")/sudo_rules.sh"
as_user=("${as_test_user[@]}" env -i PATH=/usr/bin:/bin HOME="$scratch" LANG=C.UTF-8)

# scripts/uninstall, run as the test user without a terminal on a record of its
# own: sudo runs nothing for it here, and the refusal says what sudo told, and
# what works for that user, with nothing it cannot follow.
mkdir -m 0755 "$scratch/own"
chown tolvane-test "$scratch/own"
mkdir -p "$scratch/own/prefix/share/tolvane"
: > "$scratch/own/prefix/share/tolvane/installed-files.txt"
chown -R tolvane-test "$scratch/own/prefix"
sh_path=$(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin command -v sh)
no_rule="sudo does not let tolvane-test run it as root; run it as root, or ask an administrator for a sudo rule"
only_sudo_knows="it wants a password before it says whether it lets tolvane-test run it as root, and there is"
only_sudo_knows+=" no terminal to ask on; at a terminal sudo can ask for it and tell, or run it as root"
wants="it wants a password, and there is no terminal to ask on; run it at a terminal, where sudo can ask for it, or as root"
# layout | what the refusal says | rules
cases=(
  "a password rule for other programs only|$only_sudo_knows|tolvane-test ALL=(root) /usr/bin/true"
  "a NOPASSWD rule for another program only|$no_rule|tolvane-test ALL=(root) NOPASSWD: /usr/bin/true"
  "a NOPASSWD rule for another program, a password rule for sh|$wants|tolvane-test ALL=(root) NOPASSWD: /usr/bin/true|tolvane-test ALL=(root) $sh_path"
  "no rule|$only_sudo_knows"
)
for item in "${cases[@]}"; do
  IFS='|' read -r -a fields <<<"$item"
  name=${fields[0]} want=${fields[1]}
  set_rules "${fields[@]:2}"
  status=0
  out=$("${as_user[@]}" "$source_dir/scripts/uninstall" "$scratch/own/prefix" </dev/null 2>&1) || status=$?
  [[ $status -eq 1 ]] || fail "$name: status $status, not a refusal's 1: $out"
  [[ "$out" == *"removing an install needs root, and sudo did not grant it: $want"* ]] ||
    fail "$name: it did not say \"$want\": $out"
  [[ -f "$scratch/own/prefix/share/tolvane/installed-files.txt" ]] || fail "$name: the record went"
done
set_rules

if [[ $failures -ne 0 ]]; then exit 1; fi
echo "sudo rights checks passed"
