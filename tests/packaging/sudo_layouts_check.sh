#!/usr/bin/env bash
# sudo as four users of this check's own meet it, each with a layout of real
# sudo rules, without a terminal and at one (a terminal the check drives, typing
# the user's password whenever sudo asks for it):
#   a: a rule that wants the password; b: NOPASSWD for everything asked;
#   c: NOPASSWD for part of it, a password for the rest; d: no rule at all.
# engine: the engine's mount and unmount, which need root, either run as root or
#   end with the engine's own reason and status 2, naming what would work for
#   that user (a terminal where sudo asks, root, the rule that is missing); sudo's
#   own refusal is never the result, and nothing runs as root then.
# install: scripts/install and scripts/uninstall on a small project of the
#   check's own (same scripts, a build of seconds) into a prefix of its own:
#   refusals name what would work; a user asked for the password once is not
#   asked again after a build longer than sudo remembers a password
#   (timestamp_timeout, short here); an install interrupted at the terminal
#   during its root step says what it left and where it is recorded, and
#   scripts/uninstall then leaves the prefix as it was, as it does after the
#   install is run again whole; nothing of an install is left running after it
#   ends, however it ends.
# Usage: sudo_layouts_check.sh SOURCE ENGINE engine|install. Needs root (rules
# under /etc/sudoers.d and users of its own, all named tolvane-sudo-rights-PID-*
# and removed on every way out); exits 77 (a skip) with its reason elsewhere.
set -euo pipefail
source_dir=$1
engine_built=$2
mode=$3
here=$(cd "$(dirname "$0")" && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: sudo rules and users of the check's own need root"; exit 77
fi
# Where useradd and visudo live, which a PATH of a login shell may lack.
PATH=$PATH:/usr/sbin:/sbin
for tool in sudo visudo useradd userdel chpasswd setpriv setsid python3; do
  if ! command -v "$tool" >/dev/null; then echo "skipped: $tool is missing"; exit 77; fi
done
if [[ ! -d /etc/sudoers.d ]] || ! grep -Eq '^[@#]includedir /etc/sudoers.d' /etc/sudoers; then
  echo "skipped: sudo reads no /etc/sudoers.d here"; exit 77
fi
if [[ "$mode" == install && ( ! -d /opt || $(stat -c %u /opt) != 0 || $((0$(stat -c %a /opt) & 022)) -ne 0 ) ]]; then
  echo "skipped: an install needs a prefix in a folder only root may change, and /opt is not one here"; exit 77
fi

# shellcheck source=tests/packaging/test_user.sh
source "$here/test_user.sh"
# Users a check that was killed left (its rules go with scripts/test): a user
# whose check no longer runs is removed, with anything still running as it.
while IFS=: read -r stale _; do
  if [[ "$stale" =~ ^tolvane-sudo-rights-([0-9]+)-[abcd]$ && ! -d /proc/${BASH_REMATCH[1]} ]]; then
    pkill -KILL -U "$stale" 2>/dev/null || true
    userdel "$stale" 2>/dev/null || true
  fi
done < <(getent passwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-sudo-layouts.XXXXXX")
chmod 0755 "$scratch"
tag=tolvane-sudo-rights-$$
rules=()
users=()
prefix_home=
cleanup() {
  local rule user
  for rule in "${rules[@]}"; do rm -f "$rule"; done
  for user in "${users[@]}"; do
    # Only this check ran anything as its own users.
    pkill -KILL -U "$user" 2>/dev/null || true
    userdel "$user" 2>/dev/null || true
  done
  if [[ -n "$prefix_home" ]]; then rm -rf "$prefix_home"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# The users, each with a password only this check knows, typed at the terminal.
declare -A password
for layout in a b c d; do
  user=$tag-$layout
  if ! useradd --no-create-home --home-dir "$scratch/home-$layout" --shell /bin/bash "$user"; then
    echo "skipped: useradd cannot make the user $user here"; exit 77
  fi
  users+=("$user")
  mkdir -m 0700 "$scratch/home-$layout"
  chown "$user:" "$scratch/home-$layout"
  password[$layout]=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  echo "$user:${password[$layout]}" | chpasswd
done

# shellcheck source=tests/packaging/sudo_rules.sh
source "$here/sudo_rules.sh"
# The path sudo runs for a command name (its secure_path).
resolved() { PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin command -v "$1"; }

# Each sets out (what it showed) and status. Output goes through a file, so that
# nothing the user leaves running holds the check up; a process of the user's
# still there afterwards is a failure of its own (left_running).
as_user() {  # LAYOUT COMMAND...: as that layout's user, without a terminal
  local layout=$1
  shift
  status=0
  setsid -w setpriv --reuid="$tag-$layout" --regid="$tag-$layout" --init-groups -- \
    env -i PATH=/usr/bin:/bin HOME="$scratch/home-$layout" USER="$tag-$layout" LOGNAME="$tag-$layout" \
    LANG=C.UTF-8 "$@" </dev/null >"$scratch/shown" 2>&1 || status=$?
  out=$(<"$scratch/shown")
  left_running "$layout"
}
at_terminal() {  # LAYOUT [DRIVER OPTION...] -- COMMAND...: at a terminal, the user typing the password
  local layout=$1
  shift
  local options=()
  while [[ "$1" != -- ]]; do options+=("$1"); shift; done
  shift
  status=0
  TVN_TERMINAL_PASSWORD=${password[$layout]} python3 "$here/terminal_session.py" \
    --prompt "password for $tag-$layout:" "${options[@]}" -- \
    setpriv --reuid="$tag-$layout" --regid="$tag-$layout" --init-groups -- \
    env -i PATH=/usr/bin:/bin HOME="$scratch/home-$layout" USER="$tag-$layout" LOGNAME="$tag-$layout" \
    LANG=C.UTF-8 TERM=dumb "$@" >"$scratch/shown" 2>&1 || status=$?
  out=$(<"$scratch/shown")
  left_running "$layout"
}
left_running() {  # LAYOUT: fails when a process of the user's outlives the run (a minute at most to end)
  local tries=0
  while pgrep -U "$tag-$1" >/dev/null; do
    if ((++tries > 600)); then
      fail "a process of $tag-$1 outlived the run: $(pgrep -a -U "$tag-$1" | tr '\n' ' ')"
      pkill -KILL -U "$tag-$1" || true
      return
    fi
    sleep 0.1
  done
}
prompts() { sed -n 's/^prompts: //p' <<<"$1" | tail -n 1; }

check_engine() {
  # The engine where the users may run it and only root may change it.
  mkdir -m 0755 "$scratch/engine"
  local engine=$scratch/engine/tolvane-cli
  cp "$engine_built" "$engine"
  # An archive the users may read, for mount; unmount of an image nothing
  # attached, which only a root run can answer.
  truncate -s 1M "$scratch/disk.img"
  "$engine" archive --from-image "$scratch/disk.img" --out "$scratch/archives" --label sudo >/dev/null 2>&1 ||
    fail "the engine could not archive a small image"
  chmod -R a+rX "$scratch/archives"
  local archive
  archive=$(find "$scratch/archives" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  local image=/nonexistent/$tag.img
  local commands="$engine unmount $image, $engine mount $archive"
  local root_answer="no attached disk image is backed by $image"
  local at_a_terminal="Run this command at a terminal, where sudo can ask for your password, or as root."
  local only_sudo_knows="sudo wants a password before it says whether you may run this command as root, and"
  only_sudo_knows+=" no terminal is attached to ask on. Cannot proceed without root privileges. At a terminal"
  only_sudo_knows+=" sudo can ask for it and tell you; or run this command as root."
  local refused_there="Run it as root, or ask an administrator for a sudo rule"
  local rows row layout terminal words want asked
  # layout | terminal | words | want: root (it ran as root) or the engine's reason | password prompts
  rows=(
    "a|no|unmount $image|$only_sudo_knows|0"
    "a|no|mount $archive|$only_sudo_knows|0"
    "a|yes|unmount $image|root|1"
    "b|no|unmount $image|root|0"
    "b|yes|unmount $image|root|0"
    "c|no|unmount $image|$at_a_terminal|0"
    "c|no|mount $archive|$at_a_terminal|0"
    "c|yes|unmount $image|root|1"
    "d|no|unmount $image|$only_sudo_knows|0"
    "d|no|mount $archive|$only_sudo_knows|0"
    "d|yes|unmount $image|$refused_there|1"
    "d|yes|mount $archive|$refused_there|1"
  )
  for row in "${rows[@]}"; do
    IFS='|' read -r layout terminal words want asked <<<"$row"
    case "$layout" in
      a) set_rules "$tag-a ALL=(root) $commands" ;;
      b) set_rules "$tag-b ALL=(root) NOPASSWD: $commands" ;;
      c) set_rules "$tag-c ALL=(root) NOPASSWD: /usr/bin/true" "$tag-c ALL=(root) $commands" ;;
      d) set_rules ;;
    esac
    # shellcheck disable=SC2086,SC2016 # the words apart; expanded by the inner shell
    if [[ "$terminal" == yes ]]; then
      at_terminal "$layout" -- sh -c 'sudo -k; exec "$@"' sh "$engine" $words
      [[ "$(prompts "$out")" == "$asked" ]] || fail "$row: sudo asked $(prompts "$out") times, not $asked: $out"
    else
      as_user "$layout" "$engine" $words
      [[ "$out" != *"password for"* ]] || fail "$row: a password was asked without a terminal: $out"
    fi
    if [[ "$want" == root ]]; then
      [[ "$out" == *"$root_answer"* ]] || fail "$row: it did not run as root: $out"
    else
      [[ $status -eq 2 ]] || fail "$row: status $status, not the engine's 2: $out"
      [[ "$out" == *"$want"* ]] || fail "$row: the engine did not say \"$want\": $out"
      [[ "$out" != *"$root_answer"* ]] || fail "$row: it ran as root: $out"
      # Advice this user can follow: no password where sudo has no rule for it.
      [[ "$layout" != d || "$out" != *"right password"* ]] || fail "$row: it spoke of a password: $out"
    fi
  done
  # Ctrl+C at sudo's prompt: cancelled (4) before any privileged job existed,
  # so nothing was forwarded to one.
  set_rules "$tag-a ALL=(root) $commands"
  # shellcheck disable=SC2016 # expanded by the inner shell
  at_terminal a --interrupt-at "password for $tag-a:" --limit 60 -- sh -c 'sudo -k; exec "$@"' sh \
    "$engine" unmount "$image"
  [[ $status -eq 4 ]] || fail "Ctrl+C at sudo's prompt: status $status, not 4: $out"
  [[ "$out" != *"forwarding"* && "$out" != *"$root_answer"* ]] ||
    fail "Ctrl+C at sudo's prompt: it spoke of a privileged job, or one ran: $out"
  set_rules
}

# A project of the check's own that scripts/install builds in seconds: the
# same scripts, an engine that is a shell script, a guide, a licence. Its build
# waits for the time it is told (a long build); its root step, told to hold,
# says so and waits until it is interrupted.
make_tree() {  # LAYOUT: the project in a folder of that layout's user
  local tree=$scratch/tree-$1
  mkdir -p "$tree/scripts"
  cp "$source_dir/scripts/install" "$source_dir/scripts/uninstall" "$source_dir/scripts/build-config.sh" \
    "$tree/scripts/"
  if [[ -f "$source_dir/scripts/sudo-rights.sh" ]]; then cp "$source_dir/scripts/sudo-rights.sh" "$tree/scripts/"; fi
  printf '#!/bin/sh\nexit 0\n' > "$tree/scripts/setup"
  chmod 0755 "$tree/scripts/setup"
  printf '#!/bin/sh\necho engine\n' > "$tree/engine.sh"
  echo guide > "$tree/GUIDE.md"
  echo licence > "$tree/LICENSE"
  cat > "$tree/build-step.sh" <<EOF
#!/bin/sh
# A build that lasts as long as it is told (one still running, or one longer
# than sudo remembers a password), and says when it has ended.
if [ -f "$scratch/build-seconds" ]; then
  echo "the build has begun"
  end=\$((\$(date +%s) + \$(cat "$scratch/build-seconds")))
  while [ "\$(date +%s)" -lt "\$end" ]; do sleep 1; done
  echo "the build has ended"
fi
EOF
  cat > "$tree/install-step.sh" <<EOF
#!/bin/sh
# The install as root, not the install's own trial of it as the user.
if [ "\$(id -u)" = 0 ] && [ -f "$scratch/hold-install" ]; then
  echo "the root step has begun"
  while [ -f "$scratch/hold-install" ]; do sleep 1; done
fi
EOF
  cat > "$tree/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(sudo_layouts NONE)
add_custom_target(tolvane-cli ALL COMMAND sh "${CMAKE_SOURCE_DIR}/build-step.sh" USES_TERMINAL)
install(PROGRAMS engine.sh DESTINATION libexec/tolvane RENAME tolvane-cli)
install(FILES GUIDE.md DESTINATION share/tolvane)
install(CODE "execute_process(COMMAND sh \"${CMAKE_SOURCE_DIR}/install-step.sh\")")
install(FILES LICENSE DESTINATION share/doc/tolvane)
EOF
  chown -R "$tag-$1:" "$tree"
}

check_install() {
  prefix_home=$(mktemp -d "/opt/$tag.XXXXXX")
  chmod 0755 "$prefix_home"
  local prefix=$prefix_home/tolvane record
  record=$prefix/share/tolvane/installed-files.txt
  # The one command either script runs as root through sudo (sh); c: NOPASSWD
  # for another program, a password for it.
  local all
  all=$(resolved sh)
  local layout
  for layout in a b c d; do make_tree "$layout"; done
  snapshot() { (cd "$prefix_home" && find . -printf '%p %y %m %u\n' | sort); }
  local before
  before=$(snapshot)
  rules_for() {  # LAYOUT [DEFAULT...]: its rules, with sudo's Defaults for that user
    local layout=$1 defaults=()
    shift
    if (($#)); then defaults=("Defaults:$tag-$layout $(IFS=,; echo "$*")"); fi
    case "$layout" in
      a) set_rules "${defaults[@]}" "$tag-a ALL=(root) $all" ;;
      b) set_rules "${defaults[@]}" "$tag-b ALL=(root) NOPASSWD: $all" ;;
      c) set_rules "${defaults[@]}" "$tag-c ALL=(root) NOPASSWD: /usr/bin/true" "$tag-c ALL=(root) $all" ;;
      d) set_rules ;;
    esac
  }
  same() {  # WHAT: the prefix's folder is as it was before any install
    local now
    now=$(snapshot)
    [[ "$now" == "$before" ]] || fail "$1: the prefix is not as it was: $(diff <(echo "$before") <(echo "$now") || true)"
  }
  # Refusals, before anything is built: what would work for each user, and
  # nothing it cannot follow (d has no rule at all: sudo wants its password
  # before it says so, and at a terminal says so once it has it).
  local row want avoid
  local only_sudo_knows="it wants a password before it says whether it lets $tag-LAYOUT run it as root, and"
  only_sudo_knows+=" there is no terminal to ask on; at a terminal sudo can ask for it and tell, or run it as root"
  local no_rule="run it as root, or ask an administrator for a sudo rule"
  # layout | terminal | script | what it says | what it must not say
  local rows=(
    "a|no|install|$only_sudo_knows|at a terminal, where"
    "a|no|uninstall|$only_sudo_knows|at a terminal, where"
    "c|no|install|it wants a password, and there is no terminal to ask on; run it at a terminal, where sudo can ask for it, or as root|"
    "d|no|install|$only_sudo_knows|at a terminal, where"
    "d|no|uninstall|$only_sudo_knows|at a terminal, where"
    "d|yes|install|$no_rule|right password"
    "d|yes|uninstall|$no_rule|right password"
  )
  # A record for the uninstall to find.
  mkdir -p "$(dirname "$record")"
  : > "$record"
  before_refusals=$(snapshot)
  for row in "${rows[@]}"; do
    IFS='|' read -r layout terminal script want avoid <<<"$row"
    want=${want//LAYOUT/$layout}
    rules_for "$layout"
    if [[ "$terminal" == yes ]]; then
      at_terminal "$layout" -- "$scratch/tree-$layout/scripts/$script" "$prefix"
    else
      as_user "$layout" "$scratch/tree-$layout/scripts/$script" "$prefix"
    fi
    [[ $status -eq 1 ]] || fail "$row: it ended with $status, not a refusal's 1: $out"
    [[ "$out" == *"$want"* ]] || fail "$row: no \"$want\" in: $out"
    [[ -z "$avoid" || "$out" != *"$avoid"* ]] || fail "$row: it said \"$avoid\": $out"
    [[ ! -e "$scratch/tree-$layout/build" ]] || fail "$row: it built before refusing"
    [[ "$(snapshot)" == "$before_refusals" ]] || fail "$row: the refusal changed the prefix"
  done
  rm -r "$prefix"
  same "after the refusals"

  # One password for the install and one for the uninstall, whatever sudo
  # remembers: nothing (timestamp_timeout=0), only for the process that asked
  # (timestamp_type=ppid), or for 12 seconds, given just before the install
  # (sudo -v) and forgotten while it builds.
  # layout | sudo's Defaults | run first | build seconds | prompts of the install | of the uninstall
  local once=(
    "a|timestamp_timeout=0||0|1|1"
    "c|timestamp_timeout=0||0|1|1"
    "b|timestamp_timeout=0||0|0|0"
    "a|timestamp_type=ppid||0|1|1"
    "a|timestamp_timeout=0.2|sudo -v; |25|1|1"
  )
  local defaults first seconds wanted
  for row in "${once[@]}"; do
    IFS='|' read -r layout defaults first seconds want wanted <<<"$row"
    rules_for "$layout" "$defaults"
    if ((seconds)); then echo "$seconds" > "$scratch/build-seconds"; fi
    # shellcheck disable=SC2016 # expanded by the inner shell
    at_terminal "$layout" -- sh -c "sudo -k; $first"'exec "$@"' sh "$scratch/tree-$layout/scripts/install" "$prefix"
    rm -f "$scratch/build-seconds"
    [[ $status -eq 0 ]] || fail "$row: the install ended with $status: $out"
    [[ "$(prompts "$out")" == "$want" ]] || fail "$row: sudo asked $(prompts "$out") times in the install, not $want: $out"
    # shellcheck disable=SC2016 # expanded by the inner shell
    at_terminal "$layout" -- sh -c 'sudo -k; exec "$@"' sh "$scratch/tree-$layout/scripts/uninstall" "$prefix"
    [[ $status -eq 0 ]] || fail "$row: the uninstall ended with $status: $out"
    [[ "$(prompts "$out")" == "$wanted" ]] || fail "$row: sudo asked $(prompts "$out") times in the uninstall, not $wanted: $out"
    same "$row: after install and uninstall"
  done
  rules_for b
  # shellcheck disable=SC2016 # expanded by the inner shell
  as_user b sh -c '"$1/install" "$2" && "$1/uninstall" "$2"' sh "$scratch/tree-b/scripts" "$prefix"
  [[ $status -eq 0 ]] || fail "b without a terminal: install and uninstall ended with $status: $out"
  same "b without a terminal: after install and uninstall"

  # Interrupted at the terminal during the root step: it ends by SIGINT, and
  # what it left is recorded and said; the uninstall then removes it, or the
  # install run again whole and its uninstall do.
  rules_for a
  for then in uninstall install; do
    touch "$scratch/hold-install"
    at_terminal a --interrupt-at "the root step has begun" --limit 60 -- "$scratch/tree-a/scripts/install" "$prefix"
    rm -f "$scratch/hold-install"
    [[ $status -eq 130 ]] || fail "interrupted: the install did not end by SIGINT (status $status): $out"
    [[ "$out" == *"interrupted"*"$record"* ]] || fail "interrupted: the install did not say what it left and where: $out"
    [[ -f "$record" ]] || fail "interrupted: no record of what it left"
    [[ -e "$prefix/share/tolvane/GUIDE.md" ]] || fail "interrupted: the root step had not begun installing: $out"
    if [[ "$then" == install ]]; then
      at_terminal a -- "$scratch/tree-a/scripts/install" "$prefix"
      [[ $status -eq 0 ]] || fail "install after the interrupt: $out"
    fi
    at_terminal a -- "$scratch/tree-a/scripts/uninstall" "$prefix"
    [[ $status -eq 0 ]] || fail "uninstall after the interrupt: $out"
    same "interrupted, then $then and uninstall"
  done

  # Ended by a signal while it builds, or at sudo's prompt: it ends at once, by
  # that signal, with every process of the build, having made nothing. A build
  # of ten minutes stands for one still running (the driver's limit is a minute).
  # how | once it shows | status (128 + the signal)
  local signals=(
    "--interrupt-at|the build has begun|130"
    "--terminate-at|the build has begun|143"
    "--hang-up-at|the build has begun|129"
    "--terminate-at|password for $tag-a:|143"
  )
  local how when
  echo 600 > "$scratch/build-seconds"
  for row in "${signals[@]}"; do
    IFS='|' read -r how when want <<<"$row"
    # shellcheck disable=SC2016 # expanded by the inner shell
    at_terminal a "$how" "$when" --limit 60 -- sh -c 'sudo -k; exec "$@"' sh "$scratch/tree-a/scripts/install" "$prefix"
    [[ $status -eq $want ]] || fail "$row: the install ended with $status, not $want: $out"
    if [[ "$how" != --hang-up-at && "$when" == *build* ]]; then
      [[ "$out" == *"interrupted before it installed anything"* ]] ||
        fail "$row: it did not say that nothing was installed: $out"
    fi
    [[ "$out" != *"the build has ended"* ]] || fail "$row: the build went on to its end: $out"
    ! pgrep -f "^sh $scratch/tree-a/build-step.sh" >/dev/null || fail "$row: the build is still running"
    same "$row"
  done
  rm -f "$scratch/build-seconds"

  # Killed outright while it builds, by a parent that does not reap it: nothing
  # of it is left running, the user's or root's (nothing keeps sudo's password
  # fresh, or goes on to install, for a script that is gone).
  rules_for a timestamp_timeout=0.2
  echo 600 > "$scratch/build-seconds"
  # shellcheck disable=SC2016 # python's
  at_terminal a --limit 90 -- python3 -c '
import os, subprocess, sys, time
install = subprocess.Popen(sys.argv[1:])
def running(pattern):
    return subprocess.run(["pgrep", "-f", pattern], stdout=subprocess.DEVNULL).returncode == 0
build = "^sh " + os.path.dirname(os.path.dirname(sys.argv[1])) + "/build-step.sh"
while not running(build):
    time.sleep(0.1)
install.kill()  # and never waited for: it stays a zombie
for _ in range(600):
    if not running("^bash .*/scripts/install ") and not running(build):
        print("no process of the install is left")
        break
    time.sleep(0.1)
else:
    print("a process of the install outlived it")
' "$scratch/tree-a/scripts/install" "$prefix"
  rm -f "$scratch/build-seconds"
  [[ "$out" == *"no process of the install is left"* ]] || fail "killed while building: $out"
  same "killed while building"
  # Nor anything of it in /tmp (at_terminal waited for the end of the user's processes).
  local left
  left=$(find /tmp -maxdepth 1 -name 'tolvane-sudo.*' -user "$tag-a")
  [[ -z "$left" ]] || fail "killed while building: it left $left"
  set_rules
}

case "$mode" in
  engine) check_engine ;;
  install) check_install ;;
  *) echo "usage: sudo_layouts_check.sh SOURCE ENGINE engine|install" >&2; exit 2 ;;
esac
if [[ $failures -ne 0 ]]; then exit 1; fi
echo "sudo layouts checks passed ($mode)"
