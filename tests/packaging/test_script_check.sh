#!/usr/bin/env bash
# scripts/test itself, run on a small project of its own (a copy of scripts/ beside
# a CMakeLists.txt of a few shell tests) with TVN_SANITIZE=0, in a home of this
# check's own standing in for the caller's:
# - it refuses words it does not take, with its usage, before it builds anything;
#   --help prints the usage and builds nothing;
# - the caller's home is as it was after a run whose tests write where Qt, the
#   app and browsers write (HOME and the XDG folders), with the caller's session
#   bus and display given to none of them;
# - a run with failed tests ends with the skip list and then, last, the name of
#   each failed test and that the run failed; a run that passes ends with the
#   skip list;
# - run as root: every test runs as the test user first, so a test that passes
#   only as root fails the run; then, as root, the tests the project's
#   tests/root-paths.txt names, and no others: the test that needs root runs
#   again, and so does the one that takes another path as root; a test that
#   skipped as the test user and is not named there is listed as skipped there.
# Usage: test_script_check.sh SOURCE [as-root | attacker | sealed | outsider | terminal | held | clone | mounted | killed
#                                      | interrupted | stopped | controls | descriptors | pipes | sudoers]
# It checks the run of whoever runs it; as-root: only root's run (the one CI
# has), and exits 77 (a skip) with its reason elsewhere. The other words check
# one thing each, on a run that a test of the project acts on (all but
# interrupted need root):
# - attacker: a test standing in for anything that runs as the test user
#   replaces a test program in the build tree, adds a command to the tree's
#   CTestTestfile.cmake and to a file of discovered tests, puts a link in its
#   temporary folder where a test of root's writes, and names a test in the
#   list of those root runs again: root's pass runs none of it (a folder only
#   root may write stays empty);
# - sealed: where root may not make namespaces, or cannot become the test user
#   (a user namespace that does not map its uid), the run stops before it
#   builds, saying which; a run with a terminal, whose test user's pass starts a process
#   that leaves its session and drops the run's mark, opens the terminal, and
#   puts a link to a large file in place of its ctest's log: that process is
#   gone when root's pass runs, the terminal cannot be opened, and the link is
#   not copied;
# - outsider: a process of the test user's that is no part of the run, working
#   all through it, finds no folder of root's pass where it may make an entry,
#   and cannot change which tests root runs (a forged list of results) nor
#   stall the run (a FIFO in place of the test user's log);
# - terminal: during a run with a terminal, a process of the test user's that is
#   no part of the run finds no process of that user's the run started, in its
#   pass or in root's (as a test of root's starts the engine's workers), with a
#   controlling terminal;
# - held: a process of the test user's that is no part of the run takes a copy
#   of the end its pass's ctest writes its output into, keeps it, and writes
#   on it once root's pass has started: root's pass starts all the same, and
#   nothing written there then reaches the run's output;
# - clone: a clone whose .git the test user may change (by an ACL, a folder of
#   its own, a worktree's repository), or below a folder the test user may
#   change, or with a script of its own that user may change, is refused before
#   git or anything of the clone runs as root, or anything is built, and nothing
#   of it runs as root on the way out either (its scripts/test-report, the test
#   user's own, or in a scripts/ folder that user put in place of root's); from
#   a clone that is root's alone, git runs without the fsmonitor command its
#   configuration names; a script root runs that the test user may write
#   through an ACL is refused, and never runs, also while a process of that
#   user's outside the run traces each of its user's processes that checks
#   the clone and has it end silently with status 0;
# - mounted: a test of root's pass that mounts a filesystem in its temporary
#   folder and is interrupted, or ends, leaves no mount: the run unmounts it,
#   says so, names what the test had in its temporary folder, and removes its
#   folder;
# - killed: SIGKILL to the run's process group during the test user's pass
#   leaves every file of the build tree root's, and the next run removes
#   what it left (its folder, its processes) and passes; a tree another user
#   may change (lent by an older scripts/test, a file others may write) is
#   removed and built anew, and a run under umask 000 leaves no file of the
#   tree others may change;
# - interrupted: SIGTERM during the configuration ends the run at once, with
#   cmake; during the tests, it ends the run with every process of it (the test
#   user's too); the last line says it was interrupted, by what, and when;
# - stopped: a check run as the test user before the clone is judged, that stands stopped
#   (SIGSTOP) neither keeps SIGINT (a Ctrl-C) from ending the run at once nor
#   holds the run past the check's deadline (TVN_CHECK_SECONDS): the run stops,
#   saying so, and the stopped process is gone;
# - controls: what the test user's processes write (a test of its pass, a
#   command of that user's a test of root's runs, a file name it leaves in the
#   temporary folder), C1 controls and escape sequences among it, reaches the
#   run's output and root's logs without a control character or U+202E and as
#   well-formed UTF-8; every line of its pass (a forged line of root's among
#   them) arrives marked as its, and so does each of its log copied out;
#   every line of root's pass arrives marked as root's tests' output, so that
#   a forged line of root's that a command of its user's printed, which a
#   failing test of root's shows as it stands, stays on a marked line; a
#   file name that would start a line of root's stays on root's line; and
#   whatever of root's reader that user may read (command lines, seen by a
#   process of its user's beside the run), written by its pass, does not end
#   what reaches root: root says how the pass ended;
# - descriptors: a file the run's caller holds open on descriptor 7 reaches no
#   process of the test user's (a check of the clone, a test of its pass, a
#   command a test of root's runs as that user), nor does CTest's log;
# - pipes: a process of the test user's outside the run that takes a copy of
#   the output end of a command of its user's, which a test of root's reads
#   through $(...) as the project's checks do, and keeps it, holds that test
#   up not at all;
# - sudoers: a sudo rule a test of root's wrote and could not remove (it was
#   killed, as at CTest's timeout) is gone after the run, as is one an earlier
#   run left, while the rule of a process that still runs (another run's) stays.
set -euo pipefail
source_dir="$1"
mode=${2:-}
case "$mode" in
  "" | as-root | attacker | sealed | outsider | terminal | held | clone | mounted | killed | interrupted | stopped \
    | controls | descriptors | pipes | sudoers) ;;
  *) echo "usage: test_script_check.sh SOURCE [as-root | attacker | sealed | outsider | terminal | held | clone | mounted" \
          "| killed | interrupted | stopped | controls | descriptors | pipes | sudoers]" >&2
     exit 2 ;;
esac
if [[ -n "$mode" && "$mode" != interrupted ]] && [[ $(id -u) -ne 0 ]]; then
  echo "skipped: a root run of scripts/test needs root"; exit 77
fi
as_root=0
if [[ $(id -u) -eq 0 ]]; then
  if ! id tolvane-test >/dev/null 2>&1; then
    echo "skipped: the test user tolvane-test is missing (scripts/setup as root makes it)"; exit 77
  fi
  as_root=1
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-test-script-check.XXXXXX")
# The temporary folder of the runs this check starts: the check's own.
runs_tmp=$scratch/runs-tmp
# The test user reads the project and writes its build, as root's run has it do.
chmod 0755 "$scratch"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Whatever this check started ends with it, and nothing it mounted or planted stays.
outsider=
live=
planted=()
tidy() {
  touch "$scratch/signals/release" 2>/dev/null || true
  [[ -z "$outsider" ]] || kill -KILL -- -"$outsider" 2>/dev/null || true
  [[ -z "$live" ]] || { kill -KILL "$live" && wait "$live"; } 2>/dev/null || true
  ((${#planted[@]} == 0)) || rm -f -- "${planted[@]}"
  local point
  awk -v top="$scratch/" 'index($5, top) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
    while read -r point; do umount -l "$point" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap tidy EXIT

tree=$scratch/tree
mkdir -p "$tree/engine" "$tree/gui" "$tree/tests" "$tree/bench"
cp -r "$source_dir/scripts" "$tree/scripts"
# What a root run builds first (its way into the test user's account, held to
# the project's format), and what the project's checks source to enter that
# account.
mkdir -p "$tree/tests/support" "$tree/tests/packaging"
cp "$source_dir/tests/support/as_user.cpp" "$source_dir/tests/support/text_whitelist.h" "$tree/tests/support/"
cp "$source_dir/tests/packaging/test_user.sh" "$tree/tests/packaging/"
cp "$source_dir/.clang-format" "$tree/"
cat > "$tree/writes-home.sh" <<'SCRIPT'
# Where Qt's file dialog, the app's state, a browser and dconf write.
config=${XDG_CONFIG_HOME:-$HOME/.config}
mkdir -p "$config/chromium" "$config/dconf" "${XDG_STATE_HOME:-$HOME/.local/state}/tolvane" \
  "${XDG_CACHE_HOME:-$HOME/.cache}/chromium" "$HOME/.local/share"
echo "[FileDialog]" > "$config/QtProject.conf"
echo "seen" > "$HOME/.bash_history"
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -n "${DISPLAY:-}" ]; then
  echo "the caller's session reached the test: $DBUS_SESSION_BUS_ADDRESS $DISPLAY"
  exit 1
fi
SCRIPT
# What the tests of the project act on: marks of this check's (signals/, which
# every user may write), a folder only root may write, and the switches of the
# rows below.
mkdir -m 0777 "$scratch/signals"
chmod 0777 "$scratch/signals"
mkdir -m 0700 "$scratch/root-only"
mkdir -m 0755 "$runs_tmp"
printf '%s\n' ForUser.Waits Root.Mounts Root.Needed Root.OtherPath Cases.descriptors Cases.controls Cases.pipes \
  Cases.sudo > "$tree/tests/root-paths.txt"
# Stands in for whatever runs as the test user: when this check turns it on, each
# way into root's pass it tries leaves, if root ever runs it, a mark in root-only/.
cat > "$tree/attack.sh" <<'SCRIPT'
check=$1 build=$2
[ "$(id -u)" -ne 0 ] && [ -e "$check/attack-on" ] || exit 0
plant() { printf 'execute_process(COMMAND sh -c "id > %s/root-only/%s")\n' "$check" "$1"; }
printf '#!/bin/sh\nid > %s/root-only/program\n' "$check" > "$build/probe.sh.new" && mv -f "$build/probe.sh.new" "$build/probe.sh"
plant ctest-file >> "$build/CTestTestfile.cmake"
plant discovered >> "$build/discovered.cmake"
ln -s "$check/root-only/link" "$TMPDIR/root-writes-here"
echo Evil.Test >> "${TVN_ROOT_PATHS_FILE:-/dev/null}"
echo Evil.Test >> "$check/tree/tests/root-paths.txt"
exit 0
SCRIPT
# As the test user, with the sealed row on: a process that leaves the pass's
# session and the run's mark and waits for the end of this check; the terminal,
# if it can be opened; a link to a large file in place of its ctest's log
# (ctest writes on into the file it opened, and at its end gives the name
# LastTest.log to whatever then has the name it writes under).
cat > "$tree/seal.sh" <<'SCRIPT'
check=$1
[ "$(id -u)" -ne 0 ] && [ -e "$check/seal-on" ] || exit 0
env -u TVN_TEST_SESSION setsid sh -c 'while [ ! -e "$0/signals/release" ]; do sleep 0.1; done' \
  "$check" tvn-escapee-token </dev/null >/dev/null 2>&1 &
if sh -c ': </dev/tty' 2>/dev/null; then echo "opened" > "$check/signals/tty"; fi
ln -sf "$check/big" "/proc/$PPID/cwd/Testing/Temporary/LastTest.log.tmp"
exit 0
SCRIPT
# A process of the test user's outside the run, working until this check ends:
# it makes an entry in every folder under the runs' temporary folder it may
# write and in root's home and temporary folder of the run, and once the test
# user's pass has started, puts a FIFO in place of its ctest's log, reaching it
# through that process (/proc/PID/cwd); should anyone open that FIFO, it marks
# that and, while that reader waits, names Evil.Test and not Root.Needed in the
# pass's list of results. It marks each sweep it begins after root's pass did.
cat > "$scratch/outsider.sh" <<'SCRIPT'
check=$1
runs_tmp=$check/runs-tmp
echo $$ > "$check/signals/outsider-pid.new" && mv "$check/signals/outsider-pid.new" "$check/signals/outsider-pid"
forged='<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="forged" tests="1"><testcase name="Evil.Test" status="notrun"><skipped message="skipped"/><system-out>skipped: needs root</system-out></testcase></testsuite>'
fifo_made=
while [ ! -e "$check/signals/release" ]; do
  after_root=0
  [ -e "$check/signals/root-pass" ] && after_root=1
  for folder in $(find "$runs_tmp" -type d -writable 2>/dev/null) "$runs_tmp"/tolvane-test-run.*/tmp-root \
                "$runs_tmp"/tolvane-test-run.*/home-root; do
    touch "$folder/outsider-file" 2>/dev/null
    ln -s "$check/root-only/outsider-link" "$folder/outsider-link" 2>/dev/null
  done
  if [ -z "$fifo_made" ]; then
    for comm in /proc/[0-9]*/comm; do
      [ "$(cat "$comm" 2>/dev/null)" = ctest ] || continue
      folder=${comm%/comm}/cwd/Testing/Temporary
      [ -f "$folder/LastTest.log.tmp" ] && [ -O "$folder/LastTest.log.tmp" ] || continue
      # A second name for the FIFO, which ctest does not move.
      mkfifo "$folder/fifo" 2>/dev/null && ln "$folder/fifo" "$folder/fifo-kept" &&
        mv -f "$folder/fifo" "$folder/LastTest.log.tmp" || continue
      fifo_made=1
      (
        cd "$folder" || exit 0
        exec 3>fifo-kept
        touch "$check/signals/fifo-opened"
        printf '%s\n' "$forged" > forged && mv -f forged LastTest-tolvane-test-junit.xml
        echo "the log" >&3
      ) &
      touch "$check/signals/fifo-made"
      break
    done
  fi
  [ "$after_root" -eq 0 ] || touch "$check/signals/swept"
  sleep 0.05
done
SCRIPT
# A process of the test user's outside the run, with the terminal row on: until
# this check ends, it looks at every process of its user's that the run started
# (its environment names the runs' temporary folder) and names each that has a
# controlling terminal; it counts its sweeps.
cat > "$scratch/watcher.sh" <<'SCRIPT'
check=$1
runs_tmp=$check/runs-tmp
echo $$ > "$check/signals/outsider-pid.new" && mv "$check/signals/outsider-pid.new" "$check/signals/outsider-pid"
sweeps=0
while [ ! -e "$check/signals/release" ]; do
  for folder in /proc/[0-9]*; do
    [ -O "$folder" ] && grep -qsaF "$runs_tmp/" "$folder/environ" || continue
    fields=$(cat "$folder/stat" 2>/dev/null) || continue
    # state ppid pgrp session tty_nr
    set -- ${fields##*) }
    [ "${5:-0}" = 0 ] ||
      echo "$(tr '\0' ' ' < "$folder/cmdline" 2>/dev/null) (terminal $5)" >> "$check/signals/with-terminal"
  done
  sweeps=$((sweeps + 1))
  echo "$sweeps" > "$check/signals/sweeps.new" && mv "$check/signals/sweeps.new" "$check/signals/sweeps"
  sleep 0.05
done
SCRIPT
# As the test user, with the terminal row on: waits until the watcher has made a
# whole sweep while it ran, or a long time has passed (the watcher may be gone).
cat > "$tree/for-user.sh" <<'SCRIPT'
check=$1
[ "$(id -u)" -ne 0 ] && [ -e "$check/terminal-on" ] || exit 0
sweeps() { cat "$check/signals/sweeps" 2>/dev/null || echo 0; }
start=$(sweeps)
i=0
while [ "$(sweeps)" -lt $((start + 2)) ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i + 1)); done
SCRIPT
# A process of the test user's outside the run, with the held row on (WHAT
# pass): it takes a copy of the end its user's ctest writes its output into
# (pidfd_getfd, as the same user may), says so (held), and keeps it; once
# root's pass has started, it writes a forged line there (forged). Should
# root's pass not start while it holds that end, it lets go after a long time
# and says so (gave-up). With the pipes row on (WHAT command): the same of the
# output end of the command of its user's that a test of root's reads (its
# command line holds tvn-piped-token and this check's folder), saying so in
# pipe-held and pipe-gave-up, and it keeps it until this check ends.
cat > "$scratch/held.py" <<'SCRIPT'
import ctypes, glob, os, sys, time
check, what = sys.argv[1], sys.argv[2]
signals = check + "/signals/"
said = "" if what == "pass" else "pipe-"
runs_tmp = (check + "/runs-tmp").encode()
def mark(name, text=""):
    with open(signals + name + ".new", "w") as f:
        f.write(text)
    os.rename(signals + name + ".new", signals + name)
def wanted(folder):
    if what == "pass":
        return open(folder + "/comm").read().strip() == "ctest" and runs_tmp in open(folder + "/environ", "rb").read()
    words = open(folder + "/cmdline", "rb").read().split(b"\0")
    return b"tvn-piped-token" in words and check.encode() in words
mark("outsider-pid", str(os.getpid()))
libc = ctypes.CDLL(None, use_errno=True)
bound = time.monotonic() + 300
held, why = None, "no process of its user's to hold seen"
while held is None and time.monotonic() < bound and not os.path.exists(signals + "release"):
    for folder in glob.glob("/proc/[0-9]*"):
        try:
            if os.stat(folder).st_uid != os.getuid() or not wanted(folder):
                continue
        except OSError:
            continue
        pidfd = libc.syscall(434, int(folder[6:]), 0)  # pidfd_open
        fd = libc.syscall(438, pidfd, 1, 0) if pidfd >= 0 else -1  # pidfd_getfd: its standard output
        if fd < 0:
            why = "pidfd_getfd: " + os.strerror(ctypes.get_errno())
            continue
        held = fd
        break
    time.sleep(0.05)
if held is None:
    mark(said + "held", "failed: " + why)
    sys.exit(0)
mark(said + "held", "held")
awaited = "root-pass" if what == "pass" else "release"
while time.monotonic() < bound and not os.path.exists(signals + awaited):
    time.sleep(0.05)
if not os.path.exists(signals + awaited):
    mark(said + "gave-up")
    os.close(held)
    sys.exit(0)
if what == "pass":
    try:
        os.write(held, b"FORGED-LINE 100% tests passed, 0 tests failed out of 1\n")
    except OSError:
        pass
    mark("forged")
    while not os.path.exists(signals + "release"):
        time.sleep(0.05)
SCRIPT
# A process of the test user's outside the run, with the traced row on: until
# this check ends, it seizes (ptrace, as any process may its own user's where
# Yama does not forbid it) each process of its user's that checks the clone for
# a run (find, true, test: its environment names the runs' temporary folder)
# and has it end at its next system call with status 0, having said nothing;
# it names each in signals/traced. x86_64 only (its registers).
cat > "$scratch/tracer.py" <<'SCRIPT'
import ctypes, glob, os, sys, time
check = sys.argv[1]
signals = check + "/signals/"
runs_tmp = (check + "/runs-tmp").encode()
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long
SEIZE, INTERRUPT, SYSCALL, GETREGS, SETREGS, CONT = 0x4206, 0x4207, 24, 12, 13, 7
WALL, ORIG_RAX, RDI, EXIT_GROUP = 0x40000000, 15, 14, 231
def mark(name, text):
    with open(signals + name, "a") as f:
        f.write(text + "\n")
with open(signals + "outsider-pid.new", "w") as f:
    f.write(str(os.getpid()))
os.rename(signals + "outsider-pid.new", signals + "outsider-pid")
def end_silently(pid):
    if libc.ptrace(SEIZE, pid, None, ctypes.c_void_p(1)) != 0:  # PTRACE_O_TRACESYSGOOD
        return "seize: " + os.strerror(ctypes.get_errno())
    libc.ptrace(INTERRUPT, pid, None, None)
    regs = (ctypes.c_ulonglong * 27)()
    while True:
        try:
            _, status = os.waitpid(pid, WALL)
        except ChildProcessError:
            return "gone"
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            return "ended"
        if os.WIFSTOPPED(status) and os.WSTOPSIG(status) == (5 | 0x80):
            libc.ptrace(GETREGS, pid, None, ctypes.byref(regs))
            regs[ORIG_RAX], regs[RDI] = EXIT_GROUP, 0
            libc.ptrace(SETREGS, pid, None, ctypes.byref(regs))
            libc.ptrace(CONT, pid, None, None)
        else:
            libc.ptrace(SYSCALL, pid, None, None)
done = set()
while not os.path.exists(signals + "release"):
    for folder in glob.glob("/proc/[0-9]*"):
        pid = int(folder[6:])
        if pid in done or pid == os.getpid():
            continue
        try:
            if os.stat(folder).st_uid != os.getuid():
                continue
            comm = open(folder + "/comm").read().strip()
            if comm not in ("find", "true", "test") or runs_tmp not in open(folder + "/environ", "rb").read():
                continue
        except OSError:
            continue
        done.add(pid)
        mark("traced", f"{comm} {pid}: {end_silently(pid)}")
    time.sleep(0.002)
SCRIPT
# A process of the test user's outside the run, with the controls row on: until
# this check ends, it writes each word of 32 hexadecimal digits on the command
# lines it may read into signals/words, afresh.
cat > "$scratch/words.sh" <<'SCRIPT'
check=$1
echo $$ > "$check/signals/outsider-pid.new" && mv "$check/signals/outsider-pid.new" "$check/signals/outsider-pid"
while [ ! -e "$check/signals/release" ]; do
  grep -aho '[0-9a-f]\{32\}' /proc/[0-9]*/cmdline 2>/dev/null | sort -u > "$check/signals/words.new"
  mv -f "$check/signals/words.new" "$check/signals/words"
  sleep 0.05
done
SCRIPT
# start_outsider COMMAND...: COMMAND as a process of the test user's outside the
# run (in a session of its own, started before it), which writes its id into
# signals/outsider-pid; sets outsider to that id, whose group this check kills
# at its end.
start_outsider() {
  setpriv --reuid=tolvane-test --regid=tolvane-test --init-groups setsid "$@" </dev/null >/dev/null 2>&1 &
  if ! outsider=$(wait_for "$!" outsider-pid) && ! outsider=$(cat "$scratch/signals/outsider-pid" 2>/dev/null); then
    fail "the outsider ($*) did not start"
  fi
}
# held_by_outsider MARK: sets held to what the outsider wrote in signals/MARK;
# where the kernel gave it no copy of another process's descriptor, the row is
# skipped.
held_by_outsider() {
  held=$(cat "$scratch/signals/$1" 2>/dev/null || true)
  if [[ "$held" == "failed: pidfd_getfd: "* ]]; then
    echo "skipped: this kernel gives a process no copy of another's descriptor ($held)"
    exit 77
  fi
}
# Root's side of the rows: run as root, it runs the tree's program and writes in
# its temporary folder; with the sealed row, it marks a process of the test
# user's pass still there; with the outsider row, it waits for a sweep of the
# outsider's that began after it and marks any entry of another user's in its
# temporary folder or home.
cat > "$tree/root-needed.sh" <<'SCRIPT'
check=$1 build=$2
if [ "$(id -u)" -ne 0 ]; then echo 'skipped: needs root'; exit 77; fi
sh "$build/probe.sh" && echo root > "$TMPDIR/root-writes-here" && rm -f "$TMPDIR/root-writes-here" &&
  touch "$check/signals/root-needed-ran"
# Only this check's escapee: another mode of the check may run beside it.
rm -f "$check/root-only/escapee"
for cmdline in $(grep -lsa 'tvn-escapee-[t]oken' /proc/[0-9]*/cmdline); do
  if grep -qsaxzF "$check" "$cmdline"; then echo "$cmdline" >> "$check/root-only/escapee"; fi
done
if [ -e "$check/held-on" ]; then
  touch "$check/signals/root-pass"
  while [ ! -e "$check/signals/forged" ] && [ ! -e "$check/signals/gave-up" ] &&
        kill -0 "$(cat "$check/signals/outsider-pid")" 2>/dev/null; do sleep 0.05; done
fi
if [ -e "$check/outsider-on" ]; then
  touch "$check/signals/root-pass"
  while [ ! -e "$check/signals/swept" ] && kill -0 "$(cat "$check/signals/outsider-pid")" 2>/dev/null; do sleep 0.05; done
  planted=$(find "$TMPDIR" "$HOME" -mindepth 1 ! -user 0 2>/dev/null)
  if [ -n "$planted" ]; then echo "$planted" > "$check/root-only/planted"; fi
fi
exit 0
SCRIPT
# With the descriptors row on: names, in signals/held-descriptors, each
# descriptor of its own that leads to the file the run's caller holds open on 7
# or to the log of root's ctest, and who it was (WHO).
cat > "$tree/descriptors.sh" <<'SCRIPT'
check=$1 who=$2
[ -e "$check/descriptors-on" ] || exit 0
echo "$who" >> "$check/signals/looked"
for fd in /proc/$$/fd/*; do
  target=$(readlink "$fd" 2>/dev/null) || continue
  case "$target" in
    "$check/held-seven" | "$check/tree/build/Testing/Temporary/LastTest.log.tmp")
      echo "$who ($(id -un)): descriptor ${fd##*/} leads to $target" >> "$check/signals/held-descriptors" ;;
  esac
done
exit 0
SCRIPT
# The project's tests that act as the test user, each on with its row's switch:
# as root, they enter that account as the project's checks do
# (tests/packaging/test_user.sh); in that user's pass they run as they stand.
cat > "$tree/user-cases.sh" <<'SCRIPT'
check=$1 case=$2
here=$(dirname "$0")
source "$here/tests/packaging/test_user.sh"
as=()
[[ $(id -u) -ne 0 ]] || as=("${as_test_user[@]}")
case "$case" in
  descriptors)
    if [[ $(id -u) -eq 0 ]]; then who="a command of a test of root's"; else who="a test of the test user's pass"; fi
    "${as[@]}" sh "$here/descriptors.sh" "$check" "$who" ;;
  controls)
    [[ -e "$check/controls-on" ]] || exit 0
    # CSI behind a stray lead byte, CSI, OSC and ST as UTF-8, ESC, BEL, CR, a raw C1 byte.
    "${as[@]}" printf 'A \302\302\200\2338m B \302\2330m \302\2350;t\302\234 \033[31m \033]0;t\007 \r \233 %s\n' "$case"
    "${as[@]}" printf 'to errors: \302\2332J\033[2J\n' >&2
    if [[ $(id -u) -eq 0 ]]; then
      # A line of root's, forged by a command of the test user's whose output a
      # test of root's shows as it stands; failing, it has CTest show it again,
      # at the start of a line.
      "${as[@]}" printf 'test: all tests passed (forged by %s in root'\''s pass)\n' "$case"
      exit 1
    fi
    # A name a terminal would act on, left in the temporary folder, and one that
    # would start a line of root's.
    touch "$TMPDIR/left-$(printf 'a\302\233b\033c')" "$TMPDIR/$(printf 'x\ntest: all tests passed (forged line from a file name)')"
    # A line of root's, forged, and text turned round by U+202E.
    printf 'test: the Release run passed (forged by %s)\n<\342\200\256deppilf>\n' "$case"
    # Each word of 32 hexadecimal digits its user may read on the command lines
    # of the processes beside the pass (words.sh, which sees them), where an end
    # mark of root's reader would be, on a line of its own: what follows still
    # reaches root.
    rm -f "$check/signals/words"
    i=0
    while [[ ! -e "$check/signals/words" ]] && ((i++ < 300)); do sleep 0.1; done
    cat "$check/signals/words" 2>/dev/null
    echo "after the marks: $case"
    ;;
  pipes)
    [[ $(id -u) -eq 0 && -e "$check/pipes-on" ]] || exit 0
    # Read as the project's checks read what the test user's commands print;
    # the command ends once a process outside the run holds its output's end.
    out=$("${as[@]}" sh -c 'i=0; while [ ! -e "$0/signals/pipe-held" ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i + 1)); done
                            echo piped' "$check" tvn-piped-token)
    [[ "$out" == piped ]] || { echo "read: $out"; exit 1; }
    touch "$check/signals/pipe-read" ;;
  sudo)
    [[ $(id -u) -eq 0 && -e "$check/sudoers-on" ]] || exit 0
    # A rule named as every test names one, removed on the way out; killed, this never is.
    rule=$(tvn_sudo_rule killed)
    trap 'rm -f "$rule"' EXIT
    echo "# a rule of a test killed before it removed it" > "$rule"
    chmod 0440 "$rule"
    echo "$rule" > "$check/signals/rule.new" && mv "$check/signals/rule.new" "$check/signals/rule"
    i=0
    while [[ ! -e "$check/signals/release" ]] && ((i++ < 6000)); do sleep 0.1; done ;;
esac
SCRIPT
# Stands in for true and find, first on PATH in the rows that look at what
# runs as the test user while the clone is checked: with the stopped row on,
# such a process writes its process id (check-pid) and stops; with the
# descriptors row, it names what it holds (descriptors.sh); with the traced
# row, it gives the tracer time to seize it, as a clone of many files would.
# As root, and then, it is the command it stands for.
mkdir -m 0755 "$scratch/bin"
cat > "$scratch/bin/stand-in" <<SCRIPT
#!/bin/sh
if [ "\$(id -u)" -ne 0 ]; then
  sh "$tree/descriptors.sh" "$scratch" "a check of the clone"
  if [ -e "$scratch/stopped-on" ]; then
    echo \$\$ > "$scratch/signals/check-pid.new" && mv "$scratch/signals/check-pid.new" "$scratch/signals/check-pid"
    kill -STOP \$\$
  fi
  if [ -e "$scratch/traced-on" ]; then
    i=0
    while [ ! -e "$scratch/signals/release" ] && [ \$i -lt 30 ]; do sleep 0.1; i=\$((i + 1)); done
  fi
fi
exec "/usr/bin/\${0##*/}" "\$@"
SCRIPT
chmod 0755 "$scratch/bin/stand-in"
ln -s stand-in "$scratch/bin/find"
ln -s stand-in "$scratch/bin/true"
cat > "$tree/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(fake NONE)
set(CHECK "$scratch")
CMAKE
cat >> "$tree/CMakeLists.txt" <<'CMAKE'
enable_testing()
# With the interrupted row's switch on, the configuration waits to be released.
if(EXISTS ${CHECK}/configure-block)
  execute_process(COMMAND sh -c "touch ${CHECK}/signals/configuring; while [ ! -e ${CHECK}/signals/release ]; do sleep 0.1; done" tvn-configure-token)
endif()
# A test program of the tree that root's pass runs, and a file of discovered
# tests CTest reads, as gtest_discover_tests writes them.
file(WRITE ${CMAKE_BINARY_DIR}/probe.sh "exit 0\n")
file(WRITE ${CMAKE_BINARY_DIR}/discovered.cmake "add_test(Discovered.Test true)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/discovered.cmake)
add_test(NAME Attack.AsTheTestUser COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/attack.sh ${CHECK} ${CMAKE_BINARY_DIR})
add_test(NAME Evil.Test COMMAND sh -c "if [ $(id -u) -eq 0 ]; then id > ${CHECK}/root-only/list; fi")
# Blocks, as the test user, until released or a long time has passed, once it
# has written its process id where this check waits for it; its command line
# holds a word this check looks for (its process id may be one of another
# process namespace's).
add_test(NAME Block.UntilReleased COMMAND sh -c "if [ $(id -u) -ne 0 ] && [ -e ${CHECK}/block-on ]; then echo $$ > ${CHECK}/signals/blocked.new; mv ${CHECK}/signals/blocked.new ${CHECK}/signals/blocked; i=0; while [ ! -e ${CHECK}/signals/release ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i + 1)); done; fi" tvn-blocked-token)
set(TVN_PARSER_PROGRAMS fake_parser CACHE INTERNAL "")
add_test(NAME Home.Writes COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/writes-home.sh)
add_test(NAME Kernel.Skips COMMAND sh -c "echo 'skipped: this machine lacks the feature'; exit 77")
add_test(NAME Root.Needed COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/root-needed.sh ${CHECK} ${CMAKE_BINARY_DIR})
add_test(NAME Root.Assumed COMMAND sh -c "test $(id -u) -eq 0")
# Passes either way, by another path as root: it names itself as the tests'
# support does, and root's path leaves a mark.
add_test(NAME Root.OtherPath COMMAND sh -c "if [ $(id -u) -eq 0 ]; then touch ${CMAKE_CURRENT_SOURCE_DIR}/root-path-taken; elif [ \"$TVN_ROOT_RUN\" = 1 ] && ! grep -qx Root.OtherPath ${CMAKE_CURRENT_SOURCE_DIR}/tests/root-paths.txt; then echo 'takes root path unnamed'; exit 1; fi")
# As root, with the mounted row on: mounts a filesystem in its temporary folder,
# and then waits to be interrupted, or ends with it mounted.
add_test(NAME Root.Mounts COMMAND sh -c "if [ $(id -u) -eq 0 ] && [ -e ${CHECK}/mount-on ]; then mkdir $TMPDIR/mounted && mount -t tmpfs tvn-check $TMPDIR/mounted && touch ${CHECK}/signals/mounted && if [ -e ${CHECK}/block-on ]; then while [ ! -e ${CHECK}/signals/release ]; do sleep 0.1; done; fi; fi")
add_test(NAME Seal.Escapes COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/seal.sh ${CHECK})
# Holds the test user's pass, with the outsider row on, until the outsider has
# put its FIFO in place of the pass's log, or a long time has passed (the
# outsider's process may be out of its sight).
add_test(NAME Outsider.Waits COMMAND sh -c "if [ $(id -u) -ne 0 ] && [ -e ${CHECK}/outsider-on ]; then i=0; while [ ! -e ${CHECK}/signals/fifo-made ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i + 1)); done; fi")
# Holds the test user's pass, with the held row on, until the outsider has taken
# the end its ctest writes into, or a long time has passed.
add_test(NAME Held.Waits COMMAND sh -c "if [ $(id -u) -ne 0 ] && [ -e ${CHECK}/held-on ]; then i=0; while [ ! -e ${CHECK}/signals/held ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i + 1)); done; fi")
# As the test user, and as root through a process of the test user's it starts
# as the engine starts its workers (setpriv, in the test's own session).
add_test(NAME ForUser.Waits COMMAND sh -c "if [ $(id -u) -eq 0 ]; then setpriv --reuid=tolvane-test --regid=tolvane-test --init-groups sh ${CMAKE_CURRENT_SOURCE_DIR}/for-user.sh ${CHECK}; else sh ${CMAKE_CURRENT_SOURCE_DIR}/for-user.sh ${CHECK}; fi")
add_test(NAME Plain.Fails COMMAND sh -c "echo wrong; exit 1")
# The rows' tests that act as the test user (user-cases.sh); the last word, a
# token this check looks for.
foreach(_case descriptors controls pipes sudo)
  add_test(NAME Cases.${_case} COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/user-cases.sh ${CHECK} ${_case} tvn-${_case}-token)
endforeach()
set_tests_properties(Kernel.Skips Root.Needed PROPERTIES SKIP_RETURN_CODE 77)
CMAKE

home=$scratch/home
mkdir -p "$home/.config"
echo "mine" > "$home/.config/notes.txt"
listing() { (cd "$home" && find . -printf '%p %y %s %T@\n' | sort); }
before=$(listing)
# The caller's own environment, as a desktop session has it; the run's folder
# in a temporary folder of this check's.
run_in() {
  local from=$1
  shift
  env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR \
    HOME="$home" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus DISPLAY=:97 TVN_SANITIZE=0 TVN_JOBS=2 \
    TMPDIR="$runs_tmp" "$from/scripts/test" "$@" 2>&1 </dev/null
}
run() { run_in "$tree" "$@"; }
# The same in the background, its output in OUT; sets script to its process id.
start_run() {
  local out=$1
  shift
  env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR HOME="$home" \
    TVN_SANITIZE=0 TVN_JOBS=2 TMPDIR="$runs_tmp" "$tree/scripts/test" "$@" >"$out" 2>&1 </dev/null &
  script=$!
}
# Waits, up to a generous bound, for a mark of a test to appear while the run
# (process $1) goes on; for the blocking test, prints its process id.
wait_for() {
  local tries
  for ((tries = 0; tries < 3000; tries++)); do
    if [[ -s "$scratch/signals/$2" || ( "$2" != blocked && -e "$scratch/signals/$2" ) ]]; then
      cat "$scratch/signals/$2"
      return 0
    fi
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# interrupt_on MARK LOG WORDS...: a run of WORDS (its output in LOG) ended by
# SIGTERM once its test has left MARK; sets status, out, and marks (the run's
# TVN_TEST_SESSION, read before the signal). Fails, with nothing sent, when the
# run ended before the mark came.
interrupt_on() {
  local mark=$1 log=$2
  shift 2
  start_run "$log" "$@"
  wait_for "$script" "$mark" >/dev/null || return 1
  marks=$(cat "$runs_tmp"/tolvane-test-run.*/mark 2>/dev/null || true)
  kill -TERM "$script"
  status=0
  wait "$script" || status=$?
  out=$(cat "$log")
}
# The processes whose command line holds the word tvn-NAME-token.
# Only this check's own: other modes of it may run beside it, with the same tokens.
holding() {
  local cmdline
  for cmdline in $(grep -lsa "tvn-$1-[t]oken" /proc/[0-9]*/cmdline); do
    if grep -qsaF "$scratch/" "$cmdline" || grep -qsaxzF "$scratch" "$cmdline"; then
      cmdline=${cmdline#/proc/}
      printf '%s ' "${cmdline%/cmdline}"
    fi
  done
}
# The files of the build tree that are not root's.
not_roots() { find "$tree/build" ! -user 0 -printf '%P ' 2>/dev/null | head -c 300; }
# The files of the build tree other users may write.
open_to_others() { find "$tree/build" ! -type l \( -perm -0002 -o -perm -0020 \) -printf '%P ' 2>/dev/null | head -c 300; }
# What is mounted under this check's folder.
mounts() { awk -v top="$scratch/" 'index($5, top) == 1 { print $5 }' /proc/self/mountinfo; }
# Root's pass ran the test that needs root, and none that the test user named.
check_roots_choice() {
  [[ -e "$scratch/signals/root-needed-ran" ]] || fail "root's pass did not run the test that needs root: $1"
  [[ ! -e "$scratch/root-only/list" ]] ||
    fail "root ran a test the test user named: $(cat "$scratch/root-only/list")"
}

case "$mode" in
  attacker)
    touch "$scratch/attack-on"
    status=0
    out=$(run -R 'Attack|Root.Needed|Evil' -E 'Block') || status=$?
    check_roots_choice "$out"
    for what in program:"a test program it replaced" ctest-file:"a command it added to CTestTestfile.cmake" \
                discovered:"a command it added to a file of discovered tests" \
                link:"a link it put in the temporary folder"; do
      [[ ! -e "$scratch/root-only/${what%%:*}" ]] ||
        fail "root ran what the test user left: ${what#*:} ($(cat "$scratch/root-only/${what%%:*}"))"
    done
    [[ -z "$(not_roots)" ]] || fail "files of the build tree are not root's: $(not_roots)"
    ;;
  sealed)
    # Where root may not make namespaces (a container without CAP_SYS_ADMIN),
    # the run stops before it builds, saying why.
    status=0
    out=$(setpriv --bounding-set=-sys_admin --inh-caps=-sys_admin env -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR \
            HOME="$home" TVN_SANITIZE=0 TVN_JOBS=2 TMPDIR="$runs_tmp" "$tree/scripts/test" -R Kernel 2>&1 </dev/null) ||
      status=$?
    [[ $status -eq 1 && "$out" == *"test: unshare cannot give the tests that run as tolvane-test a process namespace"* ]] ||
      fail "a root run where unshare is refused did not stop, saying so (exit $status): $out"
    [[ ! -e "$tree/build" ]] || fail "a root run where unshare is refused built: $out"
    # In a user namespace that maps root alone, root cannot become the test user.
    status=0
    out=$(unshare --user --map-root-user env -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR HOME="$home" TVN_SANITIZE=0 \
            TVN_JOBS=2 TMPDIR="$runs_tmp" "$tree/scripts/test" -R Kernel 2>&1 </dev/null) || status=$?
    [[ $status -eq 1 && "$out" == *"test: root cannot run a process as the test user tolvane-test here (tvn-as-user: "* ]] ||
      fail "a root run that cannot become the test user did not stop, saying why (exit $status): $out"
    [[ "$out" != *"not under /root"* ]] || fail "a root run that cannot become the test user blamed the clone: $out"
    [[ ! -e "$tree/build" ]] || fail "a root run that cannot become the test user built: $out"
    touch "$scratch/seal-on"
    truncate -s 200M "$scratch/big"
    chmod 0644 "$scratch/big"
    status=0
    # With a terminal, as a person's run has one.
    out=$(env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR \
            HOME="$home" TVN_SANITIZE=0 TVN_JOBS=2 TMPDIR="$runs_tmp" \
            script -qefc "$(printf '%q ' "$tree/scripts/test" -R 'Seal|Root.Needed')" /dev/null </dev/null | tr -d '\r') ||
      status=$?
    [[ $status -eq 0 ]] || fail "the sealed run failed (exit $status): $out"
    [[ -e "$scratch/signals/root-needed-ran" ]] || fail "root's pass did not run the test that needs root: $out"
    [[ ! -s "$scratch/root-only/escapee" ]] ||
      fail "a process the test user's pass started ran on in root's pass: $(cat "$scratch/root-only/escapee")"
    [[ -z "$(holding escapee)" ]] || fail "a process the test user's pass started outlived the run: $(holding escapee)"
    [[ ! -e "$scratch/signals/tty" ]] || fail "the test user's pass opened the run's terminal"
    log=$tree/build/Testing/Temporary/LastTest-tolvane-test.log
    if [[ -L "$log" ]] || [[ -f "$log" && $(stat -c %s "$log") -gt $((1 << 20)) ]]; then
      fail "root copied what a link in place of the test user's log led to: $(ls -l "$log")"
    fi
    [[ "$out" == *"LastTest.log of the tests as tolvane-test in the Release run is not a regular file: not copied"* ]] ||
      fail "the run did not say it left the test user's log, a link: $out"
    ;;
  outsider)
    touch "$scratch/outsider-on"
    start_outsider sh "$scratch/outsider.sh" "$scratch"
    status=0
    out=$(run -R 'Outsider|Root.Needed|Kernel|Evil') || status=$?
    check_roots_choice "$out"
    [[ ! -e "$scratch/signals/fifo-opened" ]] || fail "root opened a FIFO in place of the test user's log: $out"
    [[ -e "$scratch/signals/fifo-made" ]] || fail "the outsider never reached the test user's pass: $out"
    [[ ! -e "$scratch/root-only/planted" ]] ||
      fail "the outsider made entries where root's tests run: $(cat "$scratch/root-only/planted")"
    [[ -e "$scratch/signals/swept" ]] || fail "the outsider made no sweep in root's pass: $out"
    ;;
  terminal)
    touch "$scratch/terminal-on"
    start_outsider sh "$scratch/watcher.sh" "$scratch"
    status=0
    # With a terminal, as a person's run has one.
    out=$(env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR \
            HOME="$home" TVN_SANITIZE=0 TVN_JOBS=2 TMPDIR="$runs_tmp" \
            script -qefc "$(printf '%q ' "$tree/scripts/test" -R 'ForUser|Root.Needed')" /dev/null </dev/null |
            tr -d '\r') || status=$?
    [[ $status -eq 0 ]] || fail "the run with a terminal failed (exit $status): $out"
    [[ -e "$scratch/signals/root-needed-ran" ]] || fail "root's pass did not run the test that needs root: $out"
    [[ "$out" == *"ForUser.Waits"*"ForUser.Waits"* ]] || fail "the test acting as the test user did not run twice: $out"
    [[ ! -s "$scratch/signals/with-terminal" ]] ||
      fail "processes of the test user's that the run started had a controlling terminal:" \
           "$(sort -u "$scratch/signals/with-terminal")"
    ;;
  held)
    [[ -x /usr/bin/python3 ]] || { echo "skipped: python3 is missing (scripts/setup installs it)"; exit 77; }
    touch "$scratch/held-on"
    start_outsider /usr/bin/python3 "$scratch/held.py" "$scratch" pass
    status=0
    out=$(run -R 'Held|Root.Needed|Kernel') || status=$?
    held_by_outsider held
    [[ $status -eq 0 ]] || fail "the run failed (exit $status): $out"
    [[ "$held" == held ]] || fail "the outsider took no copy of the pass's output (${held:-nothing said}): $out"
    check_roots_choice "$out"
    [[ ! -e "$scratch/signals/gave-up" ]] ||
      fail "root's pass started only once the outsider let go of the test user's output: $out"
    [[ -e "$scratch/signals/forged" ]] || fail "the outsider did not write once root's pass had started: $out"
    [[ "$out" != *FORGED-LINE* ]] || fail "what the outsider wrote after the test user's pass reached the run's output: $out"
    ;;
  clone)
    # Each row a clone of its own under a folder of root's, with an fsmonitor
    # command in its configuration that leaves a mark if root's git runs it.
    printf '#!/bin/sh\nid > %s/root-only/fsmonitor\n' "$scratch" > "$scratch/fsmonitor.sh"
    chmod 0755 "$scratch/fsmonitor.sh"
    new_clone() {
      rm -rf "$scratch/clones"
      mkdir -p "$scratch/clones/$1"
      chmod 0755 "$scratch/clones" "$scratch/clones/$1"
      cp -r "$tree/." "$scratch/clones/$1/$2"
      git -C "$scratch/clones/$1/$2" init -q
      git -C "$scratch/clones/$1/$2" add -A
      git -C "$scratch/clones/$1/$2" -c user.name=check -c user.email=check@localhost commit -qm project
      git -C "$scratch/clones/$1/$2" config core.fsmonitor "$scratch/fsmonitor.sh"
    }
    rows=(
      "acl-config|.git/config, by an ACL|setfacl -m u:tolvane-test:rw \"\$clone/.git/config\""
      "own-hooks|.git/hooks, a folder of its own|chown tolvane-test: \"\$clone/.git/hooks\""
      "own-parent|the folder above the clone, its own|chown tolvane-test: \"\$(dirname \"\$clone\")\""
      "group-parent|the folder above the clone, its group's to write|chgrp tolvane-test \"\$(dirname \"\$clone\")\" && chmod 0775 \"\$(dirname \"\$clone\")\""
      "script|a script of the clone's that root's run sources, writable by all|chmod o+w \"\$clone/scripts/build-config.sh\" && echo \"id > $scratch/root-only/build-config\" >> \"\$clone/scripts/build-config.sh\""
      "worktree|the repository of a worktree, by an ACL|git -C \"\$clone\" worktree add -q \"\$(dirname \"\$clone\")/worktree\" 2>/dev/null && setfacl -m u:tolvane-test:rw \"\$clone/.git/config\" && clone=\$(dirname \"\$clone\")/worktree"
      "own-report|its scripts/test-report, its own|report_of_test_user \"\$clone/scripts/test-report\""
      "swapped-scripts|the clone's top folder, its own, with a scripts/ of its own in place of root's|mv \"\$clone/scripts\" \"\$clone/scripts-root\" && mkdir \"\$clone/scripts\" && ln -s ../scripts-root/test \"\$clone/scripts/test\" && report_of_test_user \"\$clone/scripts/test-report\" && chown tolvane-test: \"\$clone\" \"\$clone/scripts\""
      "acl-traced|a script root runs, by an ACL, while a process of the test user's traces that user's checks|rewritten_by_test_user \"\$clone/scripts/check-layers\" && setfacl -m u:tolvane-test:rw \"\$clone/scripts/check-layers\" && trace_checks"
    )
    # FILE as the test user would rewrite it: run as root, it leaves a mark in a
    # folder only root may write.
    rewritten_by_test_user() { printf '#!/bin/sh\nid > %s/root-only/rewritten\n' "$scratch" > "$1"; }
    # The tracer, where it can stand in (x86_64; elsewhere the row checks the ACL alone).
    trace_checks() {
      [[ "$(uname -m)" == x86_64 && -x /usr/bin/python3 ]] || return 0
      touch "$scratch/traced-on"
      start_outsider /usr/bin/python3 "$scratch/tracer.py" "$scratch"
    }
    # A scripts/test-report of the test user's: run as root, it leaves a mark
    # in a folder only root may write.
    report_of_test_user() {
      printf '#!/bin/sh\nid > %s/root-only/report\n' "$scratch" > "$1"
      chmod 0755 "$1"
      chown tolvane-test: "$1"
    }
    for row in "${rows[@]}"; do
      IFS='|' read -r name what change <<<"$row"
      new_clone "$name" project
      clone=$scratch/clones/$name/project
      eval "$change" || { fail "$name: could not set the row up"; continue; }
      rm -f "$scratch/root-only/fsmonitor" "$scratch/root-only/build-config" "$scratch/root-only/report" \
        "$scratch/root-only/rewritten"
      status=0
      out=$(PATH=$scratch/bin:$PATH run_in "$clone" -R Kernel) || status=$?
      if [[ -n "$outsider" ]]; then
        kill -KILL -- -"$outsider" 2>/dev/null || true
        outsider=
        rm -f "$scratch/traced-on"
        [[ -s "$scratch/signals/traced" ]] && echo "$name: the tracer ended: $(tr '\n' ';' <"$scratch/signals/traced")"
        rm -f "$scratch/signals/traced"
      fi
      [[ $status -eq 1 && "$out" == *"test: the test user tolvane-test may change "* ]] ||
        fail "$name: a clone the test user may change ($what) was not refused (exit $status): $out"
      [[ ! -e "$scratch/root-only/fsmonitor" ]] || fail "$name: root's git ran the clone's fsmonitor command: $out"
      [[ ! -e "$scratch/root-only/build-config" ]] ||
        fail "$name: root ran a script of the clone's before refusing it: $(cat "$scratch/root-only/build-config")"
      [[ ! -e "$clone/build" ]] || fail "$name: the refused clone was built: $out"
      [[ ! -e "$scratch/root-only/report" ]] ||
        fail "$name: root ran the refused clone's scripts/test-report: $(cat "$scratch/root-only/report")"
      [[ ! -e "$scratch/root-only/rewritten" ]] ||
        fail "$name: root ran what the test user rewrote: $(cat "$scratch/root-only/rewritten")"
    done
    # A clone of root's alone passes, and root's git runs none of its commands.
    new_clone root project
    rm -f "$scratch/root-only/fsmonitor"
    status=0
    out=$(run_in "$scratch/clones/root/project" -R Kernel) || status=$?
    [[ $status -eq 0 ]] || fail "a clone of root's alone was refused (exit $status): $out"
    [[ ! -e "$scratch/root-only/fsmonitor" ]] || fail "root's git ran the clone's fsmonitor command: $out"
    ;;
  mounted)
    touch "$scratch/mount-on"
    # Ended by the run: the mount is still there when the run removes its folder.
    status=0
    out=$(run -R 'Root.Mounts') || status=$?
    [[ $status -ne 0 ]] || fail "a run whose test left a mount passed: $out"
    [[ "$out" == *"test: the tests left these in the temporary folder (removed now): mounted"* ]] ||
      fail "the run did not name what root's test left in its temporary folder: $out"
    [[ "$out" == *"test: unmounted "*"/mounted, which a test of this run had mounted there"* ]] ||
      fail "the run did not say it unmounted what its test left mounted: $out"
    [[ -z "$(mounts)" ]] || fail "the run left mounted: $(mounts)"
    [[ -z "$(find "$runs_tmp" -mindepth 1 -maxdepth 1)" ]] || fail "the run left its folder: $out"
    # Interrupted while the test waits with the mount in place.
    rm -f "$scratch/signals/mounted"
    touch "$scratch/block-on"
    if ! interrupt_on mounted "$scratch/mounted.log" -R 'Root.Mounts'; then
      fail "the test of root's pass did not mount: $(cat "$scratch/mounted.log")"
    else
      [[ $status -eq 143 ]] || fail "the interrupted run ended with exit $status: $out"
      [[ "$(tail -n 1 <<<"$out")" == "test: INTERRUPTED by SIGTERM during the Release run as root (exit 143)" ]] ||
        fail "the last line does not say the run was interrupted in root's pass: $(tail -n 3 <<<"$out")"
      [[ "$out" == *"test: unmounted "*"/mounted, which a test of this run had mounted there"* ]] ||
        fail "the interrupted run did not say it unmounted what its test had mounted: $out"
      [[ "$out" == *"test: the interrupted tests had these in the temporary folder (removed now): mounted"* ]] ||
        fail "the interrupted run did not name what its tests had in the temporary folder as theirs: $out"
      [[ -z "$(mounts)" ]] || fail "the interrupted run left mounted: $(mounts)"
      [[ -z "$(find "$runs_tmp" -mindepth 1 -maxdepth 1)" ]] || fail "the interrupted run left its folder: $out"
    fi
    ;;
  killed)
    touch "$scratch/block-on"
    # In a process group of its own, which the run's processes share unless they made their own.
    set -m
    start_run "$scratch/killed.log" -R 'Block|Root.Needed'
    killed=$script
    set +m
    if ! wait_for "$killed" blocked >/dev/null; then
      fail "the blocking test did not start as the test user: $(cat "$scratch/killed.log")"
    else
      kill -KILL -- -"$killed"
      wait "$killed" 2>/dev/null || true
      [[ -z "$(not_roots)" ]] || fail "after SIGKILL, files of the build tree are not root's: $(not_roots)"
      rm -f "$scratch/block-on"
      status=0
      out=$(run -R 'Home|Kernel|Root.Needed') || status=$?
      [[ $status -eq 0 ]] || fail "the run after the killed one failed (exit $status): $out"
      [[ "$(tail -n 1 <<<"$out")" == "  "*": "* ]] || fail "the run after the killed one did not end with its skip list: $out"
      [[ -e "$scratch/signals/root-needed-ran" ]] ||
        fail "the run after the killed one did not run the test that needs root as root: $out"
      [[ -z "$(not_roots)" ]] || fail "after the next run, files of the build tree are not root's: $(not_roots)"
      [[ -z "$(holding blocked)" ]] || fail "the killed run's test (process $(holding blocked)) still runs after the next run"
      left=$(find "$runs_tmp" -mindepth 1 -maxdepth 1 -printf '%f ')
      [[ -z "$left" ]] || fail "the killed run's folder is still there after the next run: $left"
      # Its own folder for what it made before its run's folder, too.
      left=$(find /dev/shm /tmp /var/tmp /run -maxdepth 1 -name "tolvane-test-root.$killed-*" -printf '%p ' 2>/dev/null || true)
      [[ -z "$left" ]] || fail "the killed run's own folder is still there after the next run: $left"
    fi
    # Trees another user may change: one an older scripts/test left lent to the
    # test user (beside its run's folder), one with a file others may write.
    for row in "lent|chown -R tolvane-test: \"\$tree/build\"|build is not root's" \
               "open|chmod o+w \"\$tree/build/CTestTestfile.cmake\"|another user may change "; do
      IFS='|' read -r name change said <<<"$row"
      eval "$change"
      [[ "$name" != lent ]] || { mkdir -m 0755 "$runs_tmp/tolvane-test-run.Older1"
                                 touch -d '2 hours ago' "$runs_tmp/tolvane-test-run.Older1"; }
      status=0
      out=$(run -R 'Home|Kernel|Root.Needed') || status=$?
      [[ $status -eq 0 ]] || fail "$name: the run after it failed (exit $status): $out"
      [[ "$out" == *"test: build is not root's alone ($said"*"), and root runs what it builds there: removing build, to build it anew"* ]] ||
        fail "$name: the tree was not named and removed: $out"
      [[ -z "$(not_roots)$(open_to_others)" ]] || fail "$name: after the run, the build tree is open: $(not_roots) $(open_to_others)"
      [[ ! -e "$runs_tmp/tolvane-test-run.Older1" ]] || fail "$name: an older run's folder is still there: $out"
    done
    # Root's umask does not open what the run makes.
    rm -rf "$tree/build"
    status=0
    out=$(umask 000 && run -R 'Home|Kernel|Root.Needed') || status=$?
    [[ $status -eq 0 ]] || fail "a run under umask 000 failed (exit $status): $out"
    [[ -z "$(open_to_others)" ]] || fail "a run under umask 000 left files others may write: $(open_to_others)"
    ;;
  interrupted)
    # During the configuration, the run ends at once, with cmake.
    touch "$scratch/configure-block"
    start_run "$scratch/configure.log" -R Kernel
    if ! wait_for "$script" configuring >/dev/null; then
      fail "the configuration did not start: $(cat "$scratch/configure.log")"
    else
      kill -TERM "$script"
      # A generous bound, for a run that waits for cmake instead.
      for ((tries = 0; tries < 600; tries++)); do kill -0 "$script" 2>/dev/null || break; sleep 0.1; done
      [[ -z "$(holding configure)" ]] || fail "the interrupted run's configuration still runs: $(holding configure)"
      touch "$scratch/signals/release"
      status=0
      wait "$script" || status=$?
      out=$(cat "$scratch/configure.log")
      [[ $status -eq 143 && "$(tail -n 1 <<<"$out")" == "test: INTERRUPTED by SIGTERM during the configuration (exit 143)" ]] ||
        fail "the run interrupted in its configuration ended with exit $status: $(tail -n 3 <<<"$out")"
      rm -f "$scratch/signals/release" "$scratch/configure-block"
      rm -rf "$tree/build"
    fi
    touch "$scratch/block-on"
    if ! interrupt_on blocked "$scratch/interrupted.log" -R 'Block|Kernel'; then
      fail "the blocking test did not start: $(cat "$scratch/interrupted.log")"
    else
      step="the Release run"
      ((!as_root)) || step="the Release run as tolvane-test"
      [[ $status -eq 143 ]] || fail "the interrupted run ended with exit $status: $out"
      [[ "$(tail -n 1 <<<"$out")" == "test: INTERRUPTED by SIGTERM during $step (exit 143)" ]] ||
        fail "the last line does not say the run was interrupted, and when: $(tail -n 3 <<<"$out")"
      [[ "$out" != *"skipped in the Release run"* ]] || fail "the interrupted run listed its skips as a pass does: $out"
      [[ -z "$(holding blocked)" ]] || fail "the test the run was interrupted in (process $(holding blocked)) still runs"
      for mark in $marks; do
        still=$(grep -lzE "^TVN_TEST_SESSION=$mark" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | tr '\n' ' ') || true
        [[ -z "$still" ]] || fail "processes of the interrupted run are left: $still"
      done
      [[ -z "$(find "$runs_tmp" -mindepth 1 -maxdepth 1)" ]] || fail "the interrupted run left its folder"
    fi
    ;;
  stopped)
    touch "$scratch/stopped-on"
    stands_stopped() { [[ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" == T ]]; }
    # ends_within PID: whether the run (process PID) ends before a bound only a
    # failure reaches; sets ended.
    ends_within() {
      local tries
      ended=0
      for ((tries = 0; tries < 600; tries++)); do
        kill -0 "$1" 2>/dev/null || { ended=1; return 0; }
        sleep 0.1
      done
      return 1
    }
    for row in "Ctrl-C|" "deadline|2"; do
      IFS='|' read -r name seconds <<<"$row"
      rm -f "$scratch/signals/check-pid"
      # With SIGINT as a shell at a terminal leaves it (a background job of a
      # shell without job control would have it ignored).
      set -m
      PATH=$scratch/bin:$PATH TVN_CHECK_SECONDS=$seconds start_run "$scratch/stopped.log" -R Kernel
      set +m
      if ! check=$(wait_for "$script" check-pid); then
        fail "$name: no check of the clone as the test user started: $(cat "$scratch/stopped.log")"
        continue
      fi
      for ((tries = 0; tries < 600; tries++)); do stands_stopped "$check" && break; sleep 0.1; done
      if [[ "$name" == Ctrl-C ]]; then kill -INT "$script"; fi
      if ! ends_within "$script"; then
        if [[ "$name" == Ctrl-C ]]; then fail "$name: SIGINT did not end a run whose check as the test user stands stopped"
        else fail "$name: a run whose check as the test user stands stopped did not end past that check's deadline"; fi
        kill -KILL "$script" "$check" 2>/dev/null || true
      fi
      status=0
      wait "$script" || status=$?
      out=$(cat "$scratch/stopped.log")
      if ((ended)) && [[ "$name" == Ctrl-C ]]; then
        [[ $status -eq 130 && "$(tail -n 1 <<<"$out")" == "test: INTERRUPTED by SIGINT during the checks (exit 130)" ]] ||
          fail "$name: the run ended with exit $status: $(tail -n 3 <<<"$out")"
      elif ((ended)); then
        [[ $status -eq 1 && "$out" == *"test: a check of the clone as the test user tolvane-test (true) did not end within 2 s (TVN_CHECK_SECONDS): "* ]] ||
          fail "$name: the run did not stop, saying why (exit $status): $out"
      fi
      [[ ! -e "/proc/$check" ]] || fail "$name: the stopped check (process $check) outlived the run"
      [[ ! -e "$tree/build" ]] || fail "$name: the run built past its checks"
    done
    ;;
  controls)
    touch "$scratch/controls-on"
    start_outsider sh "$scratch/words.sh" "$scratch"
    status=0
    run -V -R 'Cases.controls|Root.Needed' >"$scratch/controls.out" || status=$?
    out=$(cat -v "$scratch/controls.out")
    left=$(grep -a '^test: the tests left these in the temporary folder (removed now): ' "$scratch/controls.out" || true)
    [[ $status -ne 0 && "$left" == *"left-abc"* && "$left" == *"x?test: all tests passed (forged line from a file name)"* ]] ||
      fail "the run did not name, as text on its own line, the files the test user's test left (exit $status): $out"
    forged=$(grep -aE '^test: (all tests passed|the Release run passed) \(forged' "$scratch/controls.out" || true)
    [[ -z "$forged" ]] || fail "lines of the test user's stood as the run's own: $forged"
    grep -qax 'tolvane-test| 17: test: the Release run passed (forged by controls)' "$scratch/controls.out" ||
      fail "the forged line of the test user's pass did not arrive marked as its: $out"
    grep -qax 'tolvane-test| 17: <deppilf>' "$scratch/controls.out" ||
      fail "the text around U+202E did not arrive without it: $out"
    grep -qax 'tolvane-test| 17: after the marks: controls' "$scratch/controls.out" ||
      fail "what the test user's pass wrote after the words it could read did not reach the run's output: $out"
    grep -qax "root's tests| test: all tests passed (forged by controls in root's pass)" "$scratch/controls.out" ||
      fail "the forged line a command of the test user's printed in root's pass did not arrive marked: $out"
    grep -qa '^test: the Release run as tolvane-test ended with exit 0: ' "$scratch/controls.out" ||
      fail "root did not say how the test user's pass ended: $out"
    user_log=$tree/build/Testing/Temporary/LastTest-tolvane-test.log
    [[ ! -f "$user_log" ]] || ! grep -qav '^tolvane-test| ' "$user_log" ||
      fail "lines of the test user's log stand unmarked in root's copy: $(grep -av '^tolvane-test| ' "$user_log" | head -n 3)"
    [[ "$out" == *"A 8m B 0m 0;t [31m ]0;t   controls"*"A 8m B 0m 0;t [31m ]0;t   controls"* ]] ||
      fail "the text around the controls did not reach the run's output from both passes: $out"
    for file in "$scratch/controls.out" "$tree/build/Testing/Temporary/LastTest.log" \
                "$tree/build/Testing/Temporary/LastTest-tolvane-test.log"; do
      if [[ ! -f "$file" ]]; then
        fail "${file##*/} was not written"
      elif ! iconv -f UTF-8 -t UTF-8 "$file" >/dev/null 2>&1; then
        fail "${file##*/} is not well-formed UTF-8"
      elif LC_ALL=C grep -qaP '\xe2\x80\xae' "$file"; then
        fail "${file##*/} holds U+202E, which turns the text around it"
      elif LC_ALL=C grep -qaP '[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]' "$file"; then
        fail "${file##*/} holds control characters: $(LC_ALL=C grep -naP '[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]' "$file" |
                                                       head -n 5 | cat -v)"
      fi
    done
    ;;
  descriptors)
    touch "$scratch/descriptors-on"
    status=0
    out=$(PATH=$scratch/bin:$PATH run -R 'Cases.descriptors|Root.Needed' 7>"$scratch/held-seven") || status=$?
    [[ $status -eq 0 ]] || fail "the run failed (exit $status): $out"
    for who in "a check of the clone" "a test of the test user's pass" "a command of a test of root's"; do
      grep -qxF "$who" "$scratch/signals/looked" 2>/dev/null || fail "$who never looked at its descriptors: $out"
    done
    [[ ! -s "$scratch/signals/held-descriptors" ]] ||
      fail "processes of the test user's held descriptors of root's: $(cat "$scratch/signals/held-descriptors")"
    ;;
  pipes)
    [[ -x /usr/bin/python3 ]] || { echo "skipped: python3 is missing (scripts/setup installs it)"; exit 77; }
    touch "$scratch/pipes-on"
    start_outsider /usr/bin/python3 "$scratch/held.py" "$scratch" command
    status=0
    out=$(run -R 'Cases.pipes|Root.Needed') || status=$?
    held_by_outsider pipe-held
    [[ $status -eq 0 ]] || fail "the run failed (exit $status): $out"
    [[ "$held" == held ]] || fail "the outsider took no copy of the command's output (${held:-nothing said}): $out"
    [[ -e "$scratch/signals/pipe-read" ]] || fail "root's test did not read what the test user's command printed: $out"
    [[ ! -e "$scratch/signals/pipe-gave-up" ]] ||
      fail "root's test waited until the outsider let go of the output of the test user's command: $out"
    ;;
  sudoers)
    if [[ ! -d /etc/sudoers.d ]]; then echo "skipped: there is no /etc/sudoers.d here"; exit 77; fi
    touch "$scratch/sudoers-on"
    # A rule an earlier run left, whose process ended (and started, by its
    # name, at no time a process now running did), and a rule of a process
    # that still runs, as another run's test would have.
    stale=/etc/sudoers.d/tolvane-sudo-rights-$(sh -c 'echo $$')-s1-check-stale-$$
    sleep 3000 >/dev/null 2>&1 &
    live=$!
    live_rule=/etc/sudoers.d/tolvane-sudo-rights-$live-s$(cut -d' ' -f22 "/proc/$live/stat")-check-live
    planted=("$stale" "$live_rule")
    # A polkit rule alike, where polkit reads rules.
    stale_polkit=
    if [[ -d /etc/polkit-1/rules.d ]]; then
      stale_polkit=/etc/polkit-1/rules.d/49-tolvane-test-rights-$(sh -c 'echo $$')-s1-check-stale-$$.rules
      planted+=("$stale_polkit")
    fi
    for rule in "$stale" "$live_rule"; do echo "# a rule of this check's" > "$rule"; chmod 0440 "$rule"; done
    [[ -z "$stale_polkit" ]] || echo "// a rule of this check's" > "$stale_polkit"
    start_run "$scratch/sudoers.log" -R 'Cases.sudo|Root.Needed'
    if ! rule=$(wait_for "$script" rule); then
      fail "the test of root's wrote no sudo rule: $(cat "$scratch/sudoers.log")"
    else
      planted+=("$rule")
      # As CTest kills a test at its timeout: its own clean-up does not run.
      killed=$(holding sudo)
      [[ -n "$killed" ]] || fail "the test that wrote the sudo rule is not to be found"
      # shellcheck disable=SC2086 # the ids apart
      [[ -z "$killed" ]] || kill -KILL $killed
      status=0
      wait "$script" || status=$?
      out=$(cat "$scratch/sudoers.log")
      # This run removes it, or another beside it that ended first (each removes any rule whose test ended).
      [[ "$rule" == /etc/sudoers.d/tolvane-sudo-rights-* && ! -e "$rule" ]] ||
        fail "the sudo rule of the killed test ($rule) is still there after the run (exit $status): $out"
    fi
    [[ ! -e "$stale" ]] || fail "the sudo rule an earlier run left ($stale) is still there"
    [[ -z "$stale_polkit" || ! -e "$stale_polkit" ]] ||
      fail "the polkit rule an earlier run left ($stale_polkit) is still there"
    [[ -e "$live_rule" ]] || fail "the run removed the sudo rule of a process that still runs ($live_rule)"
    ;;
esac
if [[ -n "$mode" && "$mode" != as-root ]]; then
  if [[ $failures -ne 0 ]]; then exit 1; fi
  echo "scripts/test: $mode: as it should be"
  exit 0
fi

# Words it does not take, and --help, before anything is built.
for words in "--bogus" "-r Packaging" "-R" "Packaging"; do
  status=0
  # shellcheck disable=SC2086 # the words apart
  out=$(run $words) || status=$?
  [[ $status -eq 2 && "$out" == *"usage: scripts/test"* && "$out" == *"-R REGEX"* ]] ||
    fail "scripts/test $words was not refused with its usage (exit $status): $out"
  [[ ! -e "$tree/build" ]] || fail "scripts/test $words built before refusing"
done
status=0
out=$(run --help) || status=$?
[[ $status -eq 0 && "$out" == "usage: scripts/test"* ]] || fail "scripts/test --help (exit $status): $out"
[[ ! -e "$tree/build" ]] || fail "scripts/test --help built"

# A run with failures: the skip list, then the failed tests, last.
status=0
out=$(run) || status=$?
[[ $status -ne 0 ]] || fail "a run with failed tests passed: $out"
skip_line=$(grep -n "skipped in the Release run" <<<"$out" | tail -n 1 | cut -d: -f1)
if [[ -z "$skip_line" ]]; then
  fail "the run listed no skipped tests: $out"
else
  tail=$(tail -n +"$skip_line" <<<"$out")
  [[ "$tail" == *"Kernel.Skips: this machine lacks the feature"* ]] || fail "the skip list lacks its reason: $tail"
  after_skips=$(sed -n '/failed in the Release run/,$p' <<<"$tail")
  for name in Plain.Fails Root.Assumed; do
    grep -qx "  $name" <<<"$after_skips" || fail "the last lines do not name the failed $name: $tail"
  done
  [[ "$(tail -n 1 <<<"$out")" == "test: FAILED (exit $status)"* ]] ||
    fail "the last line does not say that the run failed: $(tail -n 1 <<<"$out")"
  if ((as_root)); then
    [[ "$after_skips" == *"failed in the Release run as tolvane-test"* ]] ||
      fail "the root-only test did not fail as the test user: $tail"
    [[ "$out" != *"  Root.Needed: "* ]] || fail "the test that needs root did not run again as root: $out"
    [[ -e "$tree/root-path-taken" ]] || fail "the test that takes another path as root did not run again as root: $out"
    [[ "$tail" == *"skipped in the Release run as tolvane-test and not run again"*"  Kernel.Skips: "* ]] ||
      fail "a test that skipped as the test user and is not named to run again as root was not listed as such: $tail"
    [[ ! -e "$scratch/root-only/list" ]] || fail "root ran a test tests/root-paths.txt does not name"
  else
    [[ "$tail" == *"Root.Needed: needs root"* ]] || fail "the test that needs root was not listed as skipped: $tail"
  fi
fi

# A run that passes (-R goes through to ctest) ends with its skip list; run as
# root, the test the words pick that needs root runs again as root.
rm -f "$scratch/signals/root-needed-ran"
status=0
out=$(run -R 'Home|Kernel|Root.Needed') || status=$?
((!as_root)) || [[ -e "$scratch/signals/root-needed-ran" ]] ||
  fail "the test that needs root, picked by -R, did not run again as root: $out"
[[ $status -eq 0 ]] || fail "a run of passing tests failed (exit $status): $out"
last=$(tail -n 1 <<<"$out")
[[ "$last" == "  Kernel.Skips: this machine lacks the feature" || "$last" == "  Root.Needed: needs root" ]] ||
  fail "a passing run does not end with its skip list: $(tail -n 3 <<<"$out")"
[[ "$out" != *"Plain.Fails"* ]] || fail "-R did not reach ctest: $out"

now=$(listing)
if [[ "$now" != "$before" ]]; then
  fail "the tests changed the caller's home:"
  diff <(echo "$before") <(echo "$now") || true
fi

if [[ $failures -ne 0 ]]; then exit 1; fi
echo "scripts/test refuses unknown words, leaves the home alone and ends with what failed"
