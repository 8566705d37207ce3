# shellcheck shell=bash
# Sourced by the checks that act as the test user from root.
#
# as_test_user: the words that run a command as tolvane-test, the one way root's
# tests enter that account (tvn-as-user, tests/support/as_user.cpp, which ctest
# names in TVN_AS_USER): that user's groups and ids, HOME, USER and LOGNAME, a
# session of its own without a terminal, /dev/null for input and no other
# descriptor of root's; what it writes comes back through the program as it
# comes, without control characters, never through a pipe a process of that
# user's holds; root's signals and a deadline end every process it started, and
# so does its end. The words end with env, so a check's own NAME=VALUE words may
# follow.
# tvn_sudo_rule NAME: the path of a sudo rule of this check's, to write under
# /etc/sudoers.d: every such rule a test writes is named so
# (tolvane-sudo-rights-PID-sSTART-NAME, PID and START this shell's), so that
# scripts/test can tell when the test that wrote it has ended, and removes it
# then should the test not have (killed at its timeout).
# shellcheck disable=SC2034 # for the checks that source this
if [[ -n "${TVN_AS_USER:-}" && -x "$TVN_AS_USER" ]]; then
  as_test_user=("$TVN_AS_USER" tolvane-test -- env)
else
  tvn_no_way_in() {
    echo "test_user.sh: TVN_AS_USER names no tvn-as-user program (ctest sets it to the build's)" >&2
    return 125
  }
  as_test_user=(tvn_no_way_in)
fi
tvn_sudo_rule() {
  local stat
  stat=$(cat "/proc/$$/stat")
  read -ra stat <<<"${stat##*) }"
  echo "/etc/sudoers.d/tolvane-sudo-rights-$$-s${stat[19]}-$1"
}
