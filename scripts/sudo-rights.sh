# shellcheck shell=bash
# Sourced by scripts/install and scripts/uninstall: whether sudo will run the
# commands a script runs as root, asked of sudo for those commands themselves.
# `sudo -v` is no such question: under sudo's default verifypw=all it wants a
# password as soon as any one rule of the user's needs one, even where the rule
# for these commands needs none (a password rule for the sudo group beside a
# NOPASSWD drop-in, as cloud images have).

# tvn_sudo_grants COMMAND...: true when sudo runs every COMMAND (a program, run
# with any arguments) for this user now, without asking for a password.
tvn_sudo_grants() {
  local command
  for command in "$@"; do
    sudo -n -l -- "$command" >/dev/null 2>&1 || return 1
  done
}

# tvn_sudo_ready COMMAND...: true when sudo will run every COMMAND for this
# user. Nothing is asked when sudo grants them all without a password; at a
# terminal, sudo asks for the password the first refused command needs (which
# it then remembers for the rest); without one, nothing more can be asked.
tvn_sudo_ready() {
  tvn_sudo_grants "$@" && return 0
  [[ -t 0 ]] || return 1
  local command
  for command in "$@"; do
    sudo -n -l -- "$command" >/dev/null 2>&1 && continue
    sudo -l -- "$command" >/dev/null || return 1
  done
  tvn_sudo_grants "$@"
}
