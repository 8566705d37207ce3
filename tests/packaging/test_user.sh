# shellcheck shell=bash
# Sourced by the checks that act as the test user from root.
#
# as_test_user: the words that run a command as tolvane-test the way scripts/test
# enters that account, in a session of its own without root's terminal and by
# exec alone (setsid forks only where its caller leads a process group, and then
# waits as a plain parent), so that no process of root's stops when one of that
# user's is stopped, as runuser's does. HOME, USER, LOGNAME and SHELL are that
# user's, as runuser gave them; a check's own `env` words may follow.
tvn_test_user_entry=$(getent passwd tolvane-test) || tvn_test_user_entry=
as_test_user=(setsid -w setpriv --reuid=tolvane-test --regid=tolvane-test --init-groups --
              env "HOME=$(cut -d: -f6 <<<"$tvn_test_user_entry")" "SHELL=$(cut -d: -f7 <<<"$tvn_test_user_entry")"
              USER=tolvane-test LOGNAME=tolvane-test)
unset tvn_test_user_entry
