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
# - run as root: the tests run as the test user first, so a test that passes only
#   as root fails the run, a test that skipped there for want of root runs again
#   as root, and so does one tests/root-paths.txt names, which fails the test
#   user's pass when it takes root's path unnamed.
# Usage: test_script_check.sh SOURCE [as-root | attacker | killed | interrupted]
# It checks the run of whoever runs it; as-root: only root's run (the one CI
# has), and exits 77 (a skip) with its reason elsewhere. The other words check
# one thing each, on a run that a test of the project acts on:
# - attacker (root): a test standing in for anything that runs as the test user
#   replaces a test program in the build tree, adds a command to the tree's
#   CTestTestfile.cmake and to a file of discovered tests, puts a link in its
#   temporary folder where a test of root's writes, and names a test in the
#   list of those root runs again: root's pass runs none of it (a folder only
#   root may write stays empty);
# - killed (root): SIGKILL to the run's process group during the test user's
#   pass leaves every file of the build tree root's, and the next run removes
#   what it left (its folder, its processes) and passes; so does a run after an
#   older scripts/test that left the tree lent to the test user, which it
#   removes and builds anew;
# - interrupted: SIGTERM during the tests ends the run with every process of it
#   (the test user's too), and its last line says it was interrupted, by what,
#   and when.
set -euo pipefail
source_dir="$1"
mode=${2:-}
if [[ "$mode" == as-root || "$mode" == attacker || "$mode" == killed ]] && [[ $(id -u) -ne 0 ]]; then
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
trap 'rm -rf "$scratch"' EXIT
if [[ "$mode" == attacker || "$mode" == killed ]] && ! id tolvane-test >/dev/null 2>&1; then
  echo "skipped: the test user tolvane-test is missing (scripts/setup as root makes it)"; exit 77
fi
# The test user reads the project and writes its build, as root's run has it do.
chmod 0755 "$scratch"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

tree=$scratch/tree
mkdir -p "$tree/engine" "$tree/gui" "$tree/tests" "$tree/bench"
cp -r "$source_dir/scripts" "$tree/scripts"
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
mkdir -m 0755 "$scratch/tmp" "$tree/tests/packaging"
echo "Root.OtherPath" > "$tree/tests/root-paths.txt"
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
cat > "$tree/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(fake NONE)
set(CHECK "$scratch")
CMAKE
cat >> "$tree/CMakeLists.txt" <<'CMAKE'
enable_testing()
# A test program of the tree that root's pass runs, and a file of discovered
# tests CTest reads, as gtest_discover_tests writes them.
file(WRITE ${CMAKE_BINARY_DIR}/probe.sh "exit 0\n")
file(WRITE ${CMAKE_BINARY_DIR}/discovered.cmake "add_test(Discovered.Test true)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/discovered.cmake)
add_test(NAME Attack.AsTheTestUser COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/attack.sh ${CHECK} ${CMAKE_BINARY_DIR})
add_test(NAME Evil.Test COMMAND sh -c "if [ $(id -u) -eq 0 ]; then id > ${CHECK}/root-only/list; fi")
# Blocks, as the test user, until released or a long time has passed, once it
# has written its process id where this check waits for it.
add_test(NAME Block.UntilReleased COMMAND sh -c "if [ $(id -u) -ne 0 ] && [ -e ${CHECK}/block-on ]; then echo $$ > ${CHECK}/signals/blocked.new; mv ${CHECK}/signals/blocked.new ${CHECK}/signals/blocked; i=0; while [ ! -e ${CHECK}/signals/release ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i + 1)); done; fi")
set(TVN_PARSER_PROGRAMS fake_parser CACHE INTERNAL "")
add_test(NAME Home.Writes COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/writes-home.sh)
add_test(NAME Kernel.Skips COMMAND sh -c "echo 'skipped: this machine lacks the feature'; exit 77")
# As root, it runs the tree's program and writes in its temporary folder.
add_test(NAME Root.Needed COMMAND sh -c "if [ $(id -u) -ne 0 ]; then echo 'skipped: needs root'; exit 77; fi; sh ${CMAKE_BINARY_DIR}/probe.sh && echo root > $TMPDIR/root-writes-here && rm -f $TMPDIR/root-writes-here && touch ${CHECK}/signals/root-needed-ran")
add_test(NAME Root.Assumed COMMAND sh -c "test $(id -u) -eq 0")
# Passes either way, by another path as root: it names itself as the tests'
# support does, and root's path leaves a mark.
add_test(NAME Root.OtherPath COMMAND sh -c "if [ $(id -u) -eq 0 ]; then touch ${CMAKE_CURRENT_SOURCE_DIR}/root-path-taken; elif [ \"$TVN_ROOT_RUN\" = 1 ] && ! grep -qx Root.OtherPath ${CMAKE_CURRENT_SOURCE_DIR}/tests/root-paths.txt; then echo 'takes root path unnamed'; exit 1; fi")
add_test(NAME Plain.Fails COMMAND sh -c "echo wrong; exit 1")
set_tests_properties(Kernel.Skips Root.Needed PROPERTIES SKIP_RETURN_CODE 77)
CMAKE

home=$scratch/home
mkdir -p "$home/.config"
echo "mine" > "$home/.config/notes.txt"
listing() { (cd "$home" && find . -printf '%p %y %s %T@\n' | sort); }
before=$(listing)
# The caller's own environment, as a desktop session has it; the run's folder
# in a temporary folder of this check's.
run() {
  env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR \
    HOME="$home" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus DISPLAY=:97 TVN_SANITIZE=0 TVN_JOBS=2 \
    TMPDIR="$scratch/tmp" "$tree/scripts/test" "$@" 2>&1 </dev/null
}
# Waits, up to a generous bound, for the blocking test to have started; prints its process id.
wait_for_block() {
  local tries
  for ((tries = 0; tries < 3000; tries++)); do
    if [[ -s "$scratch/signals/blocked" ]]; then cat "$scratch/signals/blocked"; return 0; fi
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# Whether a process is there still (a zombie is not).
alive() { [[ -e "/proc/$1" ]] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
# The files of the build tree that are not root's.
not_roots() { find "$tree/build" ! -user 0 -printf '%P ' 2>/dev/null | head -c 300; }
# Whatever this check started ends with it.
trap 'touch "$scratch/signals/release"; rm -rf "$scratch"' EXIT

case "$mode" in
  attacker)
    touch "$scratch/attack-on"
    status=0
    out=$(run -R 'Attack|Root.Needed|Evil' -E 'Block') || status=$?
    [[ -e "$scratch/signals/root-needed-ran" ]] || fail "root's pass did not run the test that needs root: $out"
    for what in program:"a test program it replaced" ctest-file:"a command it added to CTestTestfile.cmake" \
                discovered:"a command it added to a file of discovered tests" \
                link:"a link it put in the temporary folder" list:"a test it named to run again as root"; do
      [[ ! -e "$scratch/root-only/${what%%:*}" ]] ||
        fail "root ran what the test user left: ${what#*:} ($(cat "$scratch/root-only/${what%%:*}"))"
    done
    [[ -z "$(not_roots)" ]] || fail "files of the build tree are not root's: $(not_roots)"
    ;;
  killed)
    touch "$scratch/block-on"
    set -m
    run -R 'Block|Root.Needed' >"$scratch/killed.log" &
    killed=$!
    set +m
    if ! blocked=$(wait_for_block "$killed"); then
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
      ! alive "$blocked" || fail "the killed run's test (process $blocked) still runs after the next run"
      left=$(find "$scratch/tmp" -mindepth 1 -maxdepth 1 -printf '%f ')
      [[ -z "$left" ]] || fail "the killed run's folder is still there after the next run: $left"
    fi
    # What an older scripts/test left: a tree still lent to the test user, and
    # its run's folder.
    chown -R tolvane-test: "$tree/build"
    mkdir -m 0755 "$scratch/tmp/tolvane-test-run.Older1"
    touch -d '2 hours ago' "$scratch/tmp/tolvane-test-run.Older1"
    status=0
    out=$(run -R 'Home|Kernel|Root.Needed') || status=$?
    [[ $status -eq 0 ]] || fail "the run after an older one failed (exit $status): $out"
    [[ "$out" == *"test: build holds files that are not root's"* ]] || fail "the lent tree was not named: $out"
    [[ -z "$(not_roots)" ]] || fail "after a lent tree, files of the build tree are not root's: $(not_roots)"
    [[ ! -e "$scratch/tmp/tolvane-test-run.Older1" ]] || fail "an older run's folder is still there: $out"
    ;;
  interrupted)
    touch "$scratch/block-on"
    env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR HOME="$home" \
      TVN_SANITIZE=0 TVN_JOBS=2 TMPDIR="$scratch/tmp" "$tree/scripts/test" -R 'Block|Kernel' \
      >"$scratch/interrupted.log" 2>&1 </dev/null &
    script=$!
    if ! blocked=$(wait_for_block "$script"); then
      fail "the blocking test did not start: $(cat "$scratch/interrupted.log")"
    else
      marks=$(cat "$scratch"/tmp/tolvane-test-run.*/mark 2>/dev/null || true)
      kill -TERM "$script"
      status=0
      wait "$script" || status=$?
      out=$(cat "$scratch/interrupted.log")
      step="the Release run"
      ((!as_root)) || step="the Release run as tolvane-test"
      [[ $status -eq 143 ]] || fail "the interrupted run ended with exit $status: $out"
      [[ "$(tail -n 1 <<<"$out")" == "test: INTERRUPTED by SIGTERM during $step (exit 143)" ]] ||
        fail "the last line does not say the run was interrupted, and when: $(tail -n 3 <<<"$out")"
      [[ "$out" != *"skipped in the Release run"* ]] || fail "the interrupted run listed its skips as a pass does: $out"
      ! alive "$blocked" || fail "the test the run was interrupted in (process $blocked) still runs"
      for mark in $marks; do
        still=$(grep -lzE "^TVN_TEST_SESSION=$mark" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | tr '\n' ' ') || true
        [[ -z "$still" ]] || fail "processes of the interrupted run are left: $still"
      done
      [[ -z "$(find "$scratch/tmp" -mindepth 1 -maxdepth 1)" ]] || fail "the interrupted run left its folder"
    fi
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
    [[ "$tail" != *"Root.Needed"* ]] || fail "the test that needs root did not run again as root: $tail"
    [[ -e "$tree/root-path-taken" ]] || fail "the test that takes another path as root did not run again as root: $out"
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
