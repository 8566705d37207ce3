# shellcheck shell=bash
# Sourced by the checks that write sudo rules, after tests/packaging/test_user.sh.
# Each rule goes into a file of its own named by tvn_sudo_rule N
# (tolvane-sudo-rights-PID-sSTART-N): scripts/test removes what a check that was
# killed left there.
#
# set_rules LINE...: the check's rules from now on, one file each, in this order
# (the ones before are removed); their files are listed in the array `rules`,
# which the check removes on its way out. A rule visudo refuses is a failure
# of the check (its function `fail`).
set_rules() {
  local rule line i=0
  for rule in "${rules[@]}"; do rm -f "$rule"; done
  rules=()
  for line in "$@"; do
    i=$((i + 1))
    rule=$(tvn_sudo_rule "$i")
    printf '%s\n' "$line" > "$rule"
    chmod 0440 "$rule"
    rules+=("$rule")
    if ! visudo -cqf "$rule"; then fail "rule $line: visudo refuses it"; fi
  done
}
