# shellcheck shell=bash
# Sourced by scripts/install and scripts/uninstall: a script run by an ordinary
# user runs itself again as root through one sudo call (tvn_sudo_run_as_root),
# before it builds anything, and every step that needs root runs in that one
# root process. sudo so asks for a password once at most, whatever it remembers
# and for however long (timestamp_timeout, 0 included) or for what
# (timestamp_type): nothing needs it to remember anything afterwards.
#
# The root run shows it has begun with a line of its own on standard error
# (tvn_sudo_began), so that what sudo printed before it (its refusal) can be told
# from the run's own words; the line itself is never shown.

tvn_sudo_marker='tolvane: the run as root has begun'

# tvn_sudo_terminal: true when sudo has a terminal to ask for a password on.
tvn_sudo_terminal() { { : </dev/tty; } 2>/dev/null; }

# tvn_sudo_lists [COMMAND...]: true when sudo, asked without a password, lists
# COMMAND among what it lets this user run; with no COMMAND, when it lists this
# user's rules at all. Under sudo's defaults (listpw=any) it answers only where
# one of the user's rules is NOPASSWD.
tvn_sudo_lists() { sudo -n -l ${1:+--} "$@" </dev/null; }

# tvn_sudo_refusal SAID TERMINAL: after sudo ran nothing, why, as the end of a
# sentence, and what would work for this user: SAID holds what sudo printed,
# TERMINAL is yes when it could ask for a password. Only what sudo told is said.
tvn_sudo_refusal() {
  local said=$1 terminal=$2 user
  user=$(id -un)
  local no_rule="sudo does not let $user run it as root; run it as root, or ask an administrator for a sudo rule"
  if grep -qE 'is not in the sudoers file|is not allowed to (execute|run)|may not run sudo' "$said"; then
    echo "$no_rule"
  elif tvn_sudo_lists >/dev/null 2>&1 && ! tvn_sudo_lists sh -c : >/dev/null 2>&1; then
    echo "$no_rule"
  elif [[ "$terminal" != yes ]] && tvn_sudo_lists sh -c : >/dev/null 2>&1; then
    echo "it wants a password, and there is no terminal to ask on; run it at a terminal, where sudo can" \
         "ask for it, or as root"
  elif [[ "$terminal" != yes ]]; then
    echo "it wants a password before it says whether it lets $user run it as root, and there is no" \
         "terminal to ask on; at a terminal sudo can ask for it and tell, or run it as root"
  elif grep -q 'incorrect password attempt' "$said"; then
    echo "it did not get the right password; run it again and give it, or run it as root"
  else
    echo "its reason is above; run it as root, or ask an administrator for a sudo rule"
  fi
}

# tvn_sudo_relay SAID: copies its input to standard error; what comes before the
# root run's first line (sudo's own words) is kept in SAID as well, and that line
# is dropped and noted by the file SAID.began. It outlives the signals that end
# the script, so that the root run's last words still reach the terminal, and it
# reads to the end even where they cannot, so that the root run never writes
# into a closed pipe.
tvn_sudo_relay() {
  trap '' INT TERM HUP
  local line
  while IFS= read -r line; do
    if [[ "$line" == "$tvn_sudo_marker" ]]; then
      : > "$1.began"
      cat >&2 2>/dev/null || cat >/dev/null
      tvn_sudo_relay_done "$1"
      return 0
    fi
    printf '%s\n' "$line" >> "$1"
    printf '%s\n' "$line" >&2 2>/dev/null || true
  done
  if [[ -n "$line" ]]; then
    printf '%s' "$line" >> "$1"
    printf '%s' "$line" >&2 2>/dev/null || true
  fi
  tvn_sudo_relay_done "$1"
}
# The folder of SAID is the script's to remove, unless the script is gone
# (killed outright): then the relay, the last of it, removes it.
tvn_sudo_relay_done() {  # SAID
  local stat
  read -r -a stat < "/proc/$BASHPID/stat"
  if [[ "${stat[3]}" != "$$" ]]; then rm -rf "${1%/*}"; fi
}

# tvn_sudo_run_as_root NAME WHY [NAME=VALUE...] -- SCRIPT WORD...: runs SCRIPT
# WORD... as root through one sudo call (with NAME=VALUE in its environment,
# which sudo resets), and ends this shell as that run ended: with its status, or
# by the signal that ended it. Where sudo runs nothing, NAME (the script's name)
# says so, and WHY ("installing needs root") starts its refusal. At a terminal sudo asks for the password where it wants
# one; without one, nothing is asked (sudo -n). SIGINT, SIGTERM and SIGHUP go on
# to sudo, which passes them to the root run, or ends at its prompt.
tvn_sudo_run_as_root() {
  local name=$1 why=$2 environment=() script
  shift 2
  while [[ "$1" != -- ]]; do environment+=("$1"); shift; done
  shift
  script=$1
  shift
  local work options=() terminal=yes
  # A TMPDIR this user may not write to (one of root's, passed on) is no reason to stop.
  work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-sudo.XXXXXX" 2>/dev/null || mktemp -d /tmp/tolvane-sudo.XXXXXX)
  tvn_sudo_terminal || { terminal=no; options=(-n); }
  mkfifo "$work/errors" "$work/caller"
  tvn_sudo_relay "$work/said" <"$work/errors" &
  local relay=$!
  # Standard input of the root run: a pipe only this shell writes to, whose end
  # tells the root run this shell is gone, however it ended (tvn_sudo_began).
  # A command started in the background would ignore SIGINT, and so would the
  # root run after it: it gets the default handling back.
  # shellcheck disable=SC2016,SC2024 # expanded by the inner shell; the redirections are this shell's
  env --default-signal=INT,QUIT sudo "${options[@]}" -- sh -c 'exec env "$@"' sh TVN_SUDO_RUN=1 "${environment[@]}" "$script" "$@" \
    <"$work/caller" 2>"$work/errors" &
  local sudo_pid=$! caller
  exec {caller}>"$work/caller"
  tvn_sudo_signal=
  local signal
  for signal in INT TERM HUP; do
    # shellcheck disable=SC2064 # the signal's name and sudo's process now
    # sudo passes on no signal sent from its own process group (this shell's).
    trap "tvn_sudo_signal=$signal; setsid kill -s $signal $sudo_pid 2>/dev/null || true" "$signal"
  done
  local status=0 got
  while :; do
    got=0
    wait "$sudo_pid" || got=$?
    ((got != 127)) || break
    status=$got
    # A trapped signal ends the wait, not sudo.
    [[ -e /proc/$sudo_pid ]] || break
  done
  exec {caller}>&-
  wait "$relay" || true
  trap - INT TERM HUP
  local began=no
  [[ ! -e "$work/said.began" ]] || began=yes
  local refusal=
  if [[ "$began" == no && -z "$tvn_sudo_signal" ]] && ((status <= 128 || status > 128 + 64)); then
    refusal=$(tvn_sudo_refusal "$work/said" "$terminal")
  fi
  rm -rf "$work"
  if [[ "$began" == no && -n "$tvn_sudo_signal$refusal" ]]; then
    if [[ -n "$refusal" ]]; then
      echo "$name: $why, and sudo did not grant it: $refusal" >&2
      exit 1
    fi
    # (where the terminal is gone, to nobody)
    echo "$name: interrupted before sudo granted root; nothing was changed" >&2 2>/dev/null || true
  fi
  trap - EXIT
  if [[ -n "$tvn_sudo_signal" ]]; then kill -s "$tvn_sudo_signal" $$; fi
  if ((status > 128 && status <= 128 + 64)); then kill -$((status - 128)) $$; fi
  exit "$status"
}

# tvn_sudo_began: in a script sudo runs as root for tvn_sudo_run_as_root, first
# thing: shows the run has begun, and watches the script that ran sudo, which
# holds the other end of standard input: once it is gone (ended, even by
# SIGKILL, reaped or not), the root run gets SIGTERM and ends as it does on
# that signal. Standard input is /dev/null from then on.
tvn_sudo_watcher=
tvn_sudo_began() {
  [[ "${TVN_SUDO_RUN:-}" == 1 && $(id -u) -eq 0 ]] || return 0
  unset TVN_SUDO_RUN
  echo "$tvn_sudo_marker" >&2
  local caller
  exec {caller}<&0 </dev/null
  (
    trap - INT TERM HUP
    while IFS= read -r -u "$caller" _; do :; done
    # Only while the run that started this is still its parent.
    read -r -a stat < "/proc/$BASHPID/stat"
    if [[ "${stat[3]}" == "$$" ]]; then kill -s TERM $$ 2>/dev/null || true; fi
  ) >/dev/null 2>&1 &
  tvn_sudo_watcher=$!
  exec {caller}<&-
}
tvn_sudo_stop_watching() {
  if [[ -n "$tvn_sudo_watcher" ]]; then kill "$tvn_sudo_watcher" 2>/dev/null || true; fi
  tvn_sudo_watcher=
}
