# shellcheck shell=bash
# Sourced by scripts/install and scripts/uninstall: whether sudo will run the
# commands a script runs as root, asked of sudo by running each of them, as
# root, in a form that changes nothing (--version). Neither `sudo -v` nor
# `sudo -l` answers that: under sudo's defaults (verifypw=all, listpw=any) the
# first wants a password as soon as any one rule of the user's needs one, even
# where the rule for these commands needs none (a password rule for the sudo
# group beside a NOPASSWD drop-in, as cloud images have), and the second needs
# none as soon as any one rule is NOPASSWD, even where these commands' rule
# wants one.

# tvn_sudo_probe [-n] COMMAND: runs COMMAND as root through sudo in a form that
# changes nothing; -n: only where sudo asks for no password.
tvn_sudo_probe() {
  local options=()
  if [[ "$1" == -n ]]; then options=(-n); shift; fi
  case "$1" in
    sh) sudo "${options[@]}" -- sh -c : ;;
    *) sudo "${options[@]}" -- "$1" --version ;;
  esac
}

# tvn_sudo_grants COMMAND...: true when sudo runs every COMMAND (a program) for
# this user now, without asking for a password.
tvn_sudo_grants() {
  local command
  for command in "$@"; do
    tvn_sudo_probe -n "$command" >/dev/null 2>&1 || return 1
  done
}

# tvn_sudo_ready COMMAND...: true when sudo will run every COMMAND for this
# user. Nothing is asked when sudo runs them all without a password; at a
# terminal, sudo asks for the password the first one that needs it wants (which
# it then remembers for the rest); without one, nothing more can be asked.
tvn_sudo_ready() {
  tvn_sudo_grants "$@" && return 0
  [[ -t 0 ]] || return 1
  local command
  for command in "$@"; do
    tvn_sudo_probe -n "$command" >/dev/null 2>&1 && continue
    tvn_sudo_probe "$command" >/dev/null || return 1
  done
  tvn_sudo_grants "$@"
}
