#!/usr/bin/env bash
# scripts/install and scripts/uninstall ask sudo about the commands they run as
# root, as they will run them, and want a password only where sudo wants one for
# those commands: over the layouts of sudo rules a user may have (a password
# rule only, a NOPASSWD rule only, both, part of the commands, none), without a
# terminal and at one. Then both scripts, as a user whose sudo grants their
# commands while `sudo -v` would want a password, go past the question.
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
for tool in sudo visudo script; do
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
as_user=("${as_test_user[@]}" env -i PATH=/usr/bin:/bin HOME="$scratch")
ready() {  # COMMAND...: tvn_sudo_ready as the test user, without a terminal
  # shellcheck disable=SC2016 # expanded by the inner shell
  "${as_user[@]}" bash -c 'source "$1" && shift && tvn_sudo_ready "$@"' sh \
    "$source_dir/scripts/sudo-rights.sh" "$@" </dev/null >/dev/null 2>&1
}
ready_at_terminal() {  # COMMAND...: the same at a terminal, that types nothing; prints what it showed
  # shellcheck disable=SC2016 # expanded by the inner shell
  "${as_user[@]}" script -qec "bash -c 'source $source_dir/scripts/sudo-rights.sh && tvn_sudo_ready $* && echo READY'" \
    /dev/null </dev/null 2>&1
}

nopw='tolvane-test ALL=(root) NOPASSWD: /usr/bin/true, /usr/bin/id'
pw='tolvane-test ALL=(root) /usr/bin/true, /usr/bin/id'
other_pw='tolvane-test ALL=(root) /usr/bin/whoami'
true_only='tolvane-test ALL=(root) NOPASSWD: /usr/bin/true'
# layout | ready without a terminal | rules
cases=(
  "password rule only|no|$pw"
  "NOPASSWD rule only|yes|$nopw"
  "a password rule, then a NOPASSWD one for the commands|yes|$other_pw|$nopw"
  "a NOPASSWD rule for one of the commands only|no|$true_only"
  "no rule|no"
)
for item in "${cases[@]}"; do
  IFS='|' read -r -a fields <<<"$item"
  name=${fields[0]} want=${fields[1]}
  set_rules "${fields[@]:2}"
  got=no
  if ready true id; then got=yes; fi
  [[ "$got" == "$want" ]] || fail "$name: ready without a terminal is $got, not $want"
  # At a terminal that types nothing: where sudo wants no password, and where
  # it wants one at the first command (a prompt after a command has run may
  # wait on: the command's run takes the terminal's end of input).
  if [[ "$want" == yes || "$name" == "password rule only" ]]; then
    shown=$(ready_at_terminal true id || true)
  fi
  if [[ "$want" == yes ]]; then
    [[ "$shown" == *READY* ]] || fail "$name: not ready at a terminal: $shown"
    [[ "$shown" != *password* ]] || fail "$name: a password was asked at a terminal: $shown"
  elif [[ "$name" == "password rule only" ]]; then
    # sudo asks (the terminal types nothing, so it ends there).
    [[ "$shown" == *"password for tolvane-test"* ]] || fail "$name: no password asked at a terminal: $shown"
    [[ "$shown" != *READY* ]] || fail "$name: ready at a terminal without a password: $shown"
  fi
done

# The layout sudo -v refuses without a password, though sudo runs the commands.
set_rules "$other_pw" "$nopw"
if "${as_user[@]}" sudo -n -v </dev/null >/dev/null 2>&1; then
  fail "the layout with a password rule beside a NOPASSWD one: sudo -n -v needs no password here, so it shows nothing"
fi
set_rules

# Both scripts as such a user, through a sudo that answers as that layout does:
# it wants a password for -v, and runs what it is given (with -n too) as the
# caller. The install stops where it configures its
# build (its folder lies under a file), the uninstall removes an empty record.
mkdir -m 0755 "$scratch/bin" "$scratch/own"
chown tolvane-test "$scratch/own"
cat > "$scratch/bin/sudo" <<EOF
#!/bin/bash
echo "\$*" >> $scratch/own/asked
if [[ "\$1" == -v || "\$2" == -v ]]; then echo "sudo: a password is required" >&2; exit 1; fi
[[ "\$1" != -n ]] || shift
[[ "\$1" != -- ]] || shift
exec "\$@"
EOF
chmod 0755 "$scratch/bin/sudo"
touch "$scratch/own/file"
chown tolvane-test "$scratch/own/file"
stubbed=("${as_test_user[@]}" "PATH=$scratch/bin:$PATH" "HOME=$scratch/own")
out=$("${stubbed[@]}" TVN_INSTALL_BUILD_DIR="$scratch/own/file/build" \
  "$source_dir/scripts/install" "/opt/tolvane-sudo-rights-$$" </dev/null 2>&1) && fail "install: it went on past an unusable build folder: $out"
[[ "$out" != *"sudo did not grant it"* ]] || fail "install: refused a user whose sudo grants its commands: $out"
for command in mkdir rm mv env ln sh; do
  grep -qxE -- "-n -- $command (--version|-c :)" "$scratch/own/asked" || fail "install: sudo was not asked about $command"
done
[[ ! -e "/opt/tolvane-sudo-rights-$$" ]] || fail "install: the prefix was made"

mkdir -p "$scratch/own/prefix/share/tolvane"
: > "$scratch/own/prefix/share/tolvane/installed-files.txt"
chown -R tolvane-test "$scratch/own/prefix"
: > "$scratch/own/asked"
out=$("${stubbed[@]}" "$source_dir/scripts/uninstall" "$scratch/own/prefix" </dev/null 2>&1) ||
  fail "uninstall: refused a user whose sudo grants its commands: $out"
for command in rm rmdir mkdir ln mv; do
  grep -qx -- "-n -- $command --version" "$scratch/own/asked" || fail "uninstall: sudo was not asked about $command"
done

if [[ $failures -ne 0 ]]; then exit 1; fi
echo "sudo rights checks passed"
