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
  local refused_there="where sudo has no rule for you, run it as root or ask an administrator for one"
  local rows row layout terminal words want asked
  # layout | terminal | words | want: root (it ran as root) or the engine's reason | password prompts
  rows=(
    "a|no|unmount $image|$at_a_terminal|0"
    "a|no|mount $archive|$at_a_terminal|0"
    "a|yes|unmount $image|root|1"
    "b|no|unmount $image|root|0"
    "b|yes|unmount $image|root|0"
    "c|no|unmount $image|$at_a_terminal|0"
    "c|no|mount $archive|$at_a_terminal|0"
    "c|yes|unmount $image|root|1"
    "d|no|unmount $image|$at_a_terminal|0"
    "d|no|mount $archive|$at_a_terminal|0"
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
    fi
  done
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
# Longer than sudo remembers a password here, when told to be.
# Kills the install outright (its first process, the one the others came
# from), then waits until no process of it is left, and says so in the user's home.
if [ -f "$scratch/build-kills-install" ]; then
  kill -KILL "\$(pgrep -o -u "\$(id -u)" -f "^bash .*/scripts/install ")"
  tries=0
  while pgrep -u "\$(id -u)" -f "^bash .*/scripts/install " >/dev/null; do
    tries=\$((tries + 1))
    if [ \$tries -gt 600 ]; then echo "a process of the install outlived it" > "\$HOME/verdict"; exit 1; fi
    sleep 0.2
  done
  echo "no process of the install is left" > "\$HOME/verdict"
fi
if [ -f "$scratch/build-seconds" ]; then
  echo "the build has begun"
  end=\$((\$(date +%s) + \$(cat "$scratch/build-seconds")))
  while [ "\$(date +%s)" -lt "\$end" ]; do sleep 1; done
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
  # Every command either script runs as root; c: NOPASSWD for some of them, a
  # password for the rest.
  local all some rest
  all="$(resolved mkdir), $(resolved rm), $(resolved rmdir), $(resolved mv), $(resolved env),"
  all+=" $(resolved chown), $(resolved ln), $(resolved sh)"
  some="$(resolved mkdir), $(resolved rm), $(resolved rmdir)"
  rest="$(resolved mv), $(resolved env), $(resolved chown), $(resolved ln), $(resolved sh)"
  local layout
  for layout in a b c d; do make_tree "$layout"; done
  snapshot() { (cd "$prefix_home" && find . -printf '%p %y %m %u\n' | sort); }
  local before
  before=$(snapshot)
  rules_for() {  # LAYOUT [SHORT]: its rules; SHORT: sudo remembers a password for 12 seconds
    local short=()
    [[ -z "${2:-}" ]] || short=("Defaults:$tag-$1 timestamp_timeout=0.2")
    case "$1" in
      a) set_rules "${short[@]}" "$tag-a ALL=(root) $all" ;;
      b) set_rules "$tag-b ALL=(root) NOPASSWD: $all" ;;
      c) set_rules "${short[@]}" "$tag-c ALL=(root) NOPASSWD: $some" "$tag-c ALL=(root) $rest" ;;
      d) set_rules ;;
    esac
  }
  same() {  # WHAT: the prefix's folder is as it was before any install
    local now
    now=$(snapshot)
    [[ "$now" == "$before" ]] || fail "$1: the prefix is not as it was: $(diff <(echo "$before") <(echo "$now") || true)"
  }
  # Refusals, before anything is built: what would work for each user.
  local row want
  local terminal_or_root="at a terminal, where sudo can ask for it, or as root"
  local rows=(
    "a|no|install|$terminal_or_root"
    "a|no|uninstall|$terminal_or_root"
    "c|no|install|it wants a password for mv, env, ln and sh, and there is no terminal to ask on"
    "c|no|install|$terminal_or_root"
    "d|no|install|$terminal_or_root"
    "d|no|uninstall|$terminal_or_root"
    "d|yes|install|run it as root or have an administrator add one"
    "d|yes|uninstall|run it as root or have an administrator add one"
  )
  # A record for the uninstall to find.
  mkdir -p "$(dirname "$record")"
  : > "$record"
  before_refusals=$(snapshot)
  for row in "${rows[@]}"; do
    IFS='|' read -r layout terminal script want <<<"$row"
    rules_for "$layout"
    if [[ "$terminal" == yes ]]; then
      at_terminal "$layout" -- "$scratch/tree-$layout/scripts/$script" "$prefix"
    else
      as_user "$layout" "$scratch/tree-$layout/scripts/$script" "$prefix"
    fi
    [[ $status -ne 0 ]] || fail "$row: it went ahead: $out"
    [[ "$out" == *"$want"* ]] || fail "$row: no \"$want\" in: $out"
    [[ ! -e "$scratch/tree-$layout/build" ]] || fail "$row: it built before refusing"
    [[ "$(snapshot)" == "$before_refusals" ]] || fail "$row: the refusal changed the prefix"
  done
  rm -r "$prefix"
  same "after the refusals"

  # One password for the whole install, the build lasting longer than sudo
  # remembers it; the uninstall after it in the same session asks nothing more.
  echo 25 > "$scratch/build-seconds"
  for row in "a|1" "b|0" "c|1"; do
    IFS='|' read -r layout want <<<"$row"
    rules_for "$layout" short
    # shellcheck disable=SC2016 # expanded by the inner shell
    at_terminal "$layout" -- sh -c 'sudo -k; "$1/install" "$2" && "$1/uninstall" "$2"' sh \
      "$scratch/tree-$layout/scripts" "$prefix"
    [[ $status -eq 0 ]] || fail "$layout at a terminal: install and uninstall ended with $status: $out"
    [[ "$(prompts "$out")" == "$want" ]] || fail "$layout at a terminal: sudo asked $(prompts "$out") times, not $want: $out"
    same "$layout: after install and uninstall"
  done
  rm -f "$scratch/build-seconds"
  rules_for b
  # shellcheck disable=SC2016 # expanded by the inner shell
  as_user b sh -c '"$1/install" "$2" && "$1/uninstall" "$2"' sh "$scratch/tree-b/scripts" "$prefix"
  [[ $status -eq 0 ]] || fail "b without a terminal: install and uninstall ended with $status: $out"
  same "b without a terminal: after install and uninstall"

  # Interrupted at the terminal during the root step: what it left is recorded
  # and said; the uninstall then removes it, or the install run again whole and
  # its uninstall do.
  rules_for a
  for then in uninstall install; do
    touch "$scratch/hold-install"
    at_terminal a --interrupt-at "the root step has begun" -- "$scratch/tree-a/scripts/install" "$prefix"
    rm -f "$scratch/hold-install"
    [[ $status -ne 0 ]] || fail "interrupted: the install ended well: $out"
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
  # Killed outright while it builds, after sudo was given the password: nothing
  # of it is left running (what keeps sudo's password fresh ends with it).
  rules_for a short
  touch "$scratch/build-kills-install"
  # shellcheck disable=SC2016 # expanded by the inner shell
  at_terminal a -- sh -c '"$@"; while [ ! -f "$HOME/verdict" ]; do sleep 0.2; done; cat "$HOME/verdict"' sh \
    "$scratch/tree-a/scripts/install" "$prefix"
  rm -f "$scratch/build-kills-install" "$scratch/home-a/verdict"
  [[ "$out" == *"no process of the install is left"* ]] || fail "killed while building: $out"
  same "killed while building"
  rules_for a
  # Interrupted while it builds: nothing made, and it says so.
  echo 600 > "$scratch/build-seconds"
  at_terminal a --interrupt-at "the build has begun" -- "$scratch/tree-a/scripts/install" "$prefix"
  rm -f "$scratch/build-seconds"
  [[ "$out" == *"interrupted before it installed anything"* ]] ||
    fail "interrupted while building: it did not say that nothing was installed: $out"
  same "interrupted while building"
  set_rules
}

case "$mode" in
  engine) check_engine ;;
  install) check_install ;;
  *) echo "usage: sudo_layouts_check.sh SOURCE ENGINE engine|install" >&2; exit 2 ;;
esac
if [[ $failures -ne 0 ]]; then exit 1; fi
echo "sudo layouts checks passed ($mode)"
