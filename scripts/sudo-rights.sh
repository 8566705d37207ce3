# shellcheck shell=bash
# Sourced by scripts/install and scripts/uninstall: whether sudo will run the
# commands a script runs as root, asked of sudo by running each of them, as
# root, in a form that changes nothing (--version). Neither `sudo -v` nor
# `sudo -l` answers that: under sudo's defaults (verifypw=all, listpw=any) the
# first wants a password as soon as any one rule of the user's needs one, even
# where the rule for these commands needs none (a password rule for the sudo
# group beside a NOPASSWD drop-in, as cloud images have), and the second needs
# none as soon as any one rule is NOPASSWD, even where these commands' rule
# wants one. `sudo -l` still tells, where it answers, whether a rule names a
# command at all: what a refusal says comes from it.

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

# tvn_sudo_lists [COMMAND]: true when sudo, asked without a password, lists
# COMMAND (in the probe's form) among what it lets this user run; with no
# COMMAND, when it lists this user's rules at all.
tvn_sudo_lists() {
  case "${1:-}" in
    "") sudo -n -l ;;
    sh) sudo -n -l -- sh -c : ;;
    *) sudo -n -l -- "$1" --version ;;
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
# tvn_sudo_asked: the commands sudo wanted a password for.
tvn_sudo_asked=()
tvn_sudo_ready() {
  tvn_sudo_asked=()
  tvn_sudo_grants "$@" && return 0
  [[ -t 0 ]] || return 1
  local command
  for command in "$@"; do
    tvn_sudo_probe -n "$command" >/dev/null 2>&1 && continue
    tvn_sudo_asked+=("$command")
    tvn_sudo_probe "$command" >/dev/null || return 1
  done
  tvn_sudo_grants "$@"
}

# tvn_sudo_words WORD...: the words as a list in a sentence ("a, b and c").
tvn_sudo_words() {
  local text=$1
  shift
  while (($# > 1)); do text+=", $1"; shift; done
  (($#)) && text+=" and $1"
  echo "$text"
}

# tvn_sudo_refusal SCRIPT COMMAND...: after tvn_sudo_ready failed for the
# commands scripts/SCRIPT runs as root, why sudo did not grant them and what
# would work for this user, as the end of a sentence.
tvn_sudo_refusal() {
  local script=$1 user command missing=() wanting=()
  shift
  user=$(id -un)
  for command in "$@"; do
    tvn_sudo_probe -n "$command" >/dev/null 2>&1 && continue
    if tvn_sudo_lists "$command" >/dev/null 2>&1; then wanting+=("$command"); else missing+=("$command"); fi
  done
  if ((${#missing[@]})) && tvn_sudo_lists >/dev/null 2>&1; then
    echo "sudo has no rule that lets $user run $(tvn_sudo_words "${missing[@]}") as root; run" \
         "scripts/$script as root, or have an administrator give $user such a rule"
  elif ((${#wanting[@]})) && [[ ! -t 0 ]]; then
    echo "it wants a password for $(tvn_sudo_words "${wanting[@]}"), and there is no terminal to ask on;" \
         "run scripts/$script at a terminal, where sudo can ask for it, or as root"
  elif ((${#wanting[@]})); then
    echo "it did not get the right password; run scripts/$script again and give it, or run it as root"
  elif [[ ! -t 0 ]]; then
    echo "it wants a password before it says what it lets $user run, and there is no terminal to ask on;" \
         "run scripts/$script at a terminal, where sudo can ask for it, or as root"
  else
    echo "its reason is above; run scripts/$script again and give sudo the right password, or, where" \
         "sudo has no rule for $user, run it as root or have an administrator add one"
  fi
}

# tvn_sudo_keep_fresh: once sudo was given a password (tvn_sudo_ready), keeps
# what it remembers of it from running out while the calling script builds, so
# that it is not asked for again after a build longer than sudo's
# timestamp_timeout. Each refresh is `sudo -n -v`, or where sudo wants a password
# for that, the commands it asked about; both only while the password is still
# remembered. The refresher runs on the script's terminal, where sudo keeps what
# it remembers, and ends when tvn_sudo_stop_keeping closes its pipe, when the
# script ends (however it ends) or when sudo remembers nothing for longer than
# an interval. Nothing to do where sudo remembers no password, or forever.
tvn_sudo_keeper=
tvn_sudo_keeper_pid=
tvn_sudo_keep_fresh() {
  ((${#tvn_sudo_asked[@]})) || return 0
  local minutes seconds
  # Set by the sudoers rules that apply to this user, which sudo lists now that
  # it has the password; sudo's own default otherwise.
  minutes=$(sudo -n -l 2>/dev/null | grep -o 'timestamp_timeout=-\{0,1\}[0-9.]*' | tail -n 1 | cut -d= -f2) || true
  seconds=$(awk -v minutes="${minutes:-15}" \
    'BEGIN { s = minutes * 60 / 4; if (s > 60) s = 60; if (minutes > 0 && s < 1) s = 1; printf "%d", s }')
  ((seconds > 0)) || return 0
  exec {tvn_sudo_keeper}> >(tvn_sudo_keep_refreshing "$seconds" "$$" "${tvn_sudo_asked[@]}")
  tvn_sudo_keeper_pid=$!
}
tvn_sudo_keep_refreshing() {  # SECONDS PID COMMAND...: until its input ends or PID is gone
  local seconds=$1 script=$2 status
  shift 2
  while :; do
    status=0
    read -r -t "$seconds" _ || status=$?
    ((status > 128)) || exit 0
    kill -0 "$script" 2>/dev/null || exit 0
    { sudo -n -v || tvn_sudo_grants "$@"; } </dev/null >/dev/null 2>&1 || exit 0
  done
}
tvn_sudo_stop_keeping() {
  if [[ -n "$tvn_sudo_keeper" ]]; then exec {tvn_sudo_keeper}>&-; fi
  if [[ -n "$tvn_sudo_keeper_pid" ]]; then kill "$tvn_sudo_keeper_pid" 2>/dev/null || true; fi
  tvn_sudo_keeper=
  tvn_sudo_keeper_pid=
}
