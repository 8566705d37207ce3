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
#   as root fails the run, and a test that skipped there for want of root runs
#   again as root.
# Usage: test_script_check.sh SOURCE [as-root]
# It checks the run of whoever runs it; as-root: only root's run (the one CI
# has), and exits 77 (a skip) with its reason elsewhere.
set -euo pipefail
source_dir="$1"
if [[ "${2:-}" == as-root && $(id -u) -ne 0 ]]; then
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
cat > "$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(fake NONE)
enable_testing()
set(TVN_PARSER_PROGRAMS fake_parser CACHE INTERNAL "")
add_test(NAME Home.Writes COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/writes-home.sh)
add_test(NAME Kernel.Skips COMMAND sh -c "echo 'skipped: this machine lacks the feature'; exit 77")
add_test(NAME Root.Needed COMMAND sh -c "if [ $(id -u) -ne 0 ]; then echo 'skipped: needs root'; exit 77; fi")
add_test(NAME Root.Assumed COMMAND sh -c "test $(id -u) -eq 0")
# Passes either way, by another path as root: it names itself as the tests'
# support does, and root's path leaves a mark.
add_test(NAME Root.OtherPath COMMAND sh -c "if [ $(id -u) -eq 0 ]; then touch ${CMAKE_CURRENT_SOURCE_DIR}/root-path-taken; elif [ -n \"$TVN_ROOT_PATHS_FILE\" ]; then echo Root.OtherPath >> \"$TVN_ROOT_PATHS_FILE\"; fi")
add_test(NAME Plain.Fails COMMAND sh -c "echo wrong; exit 1")
set_tests_properties(Kernel.Skips Root.Needed PROPERTIES SKIP_RETURN_CODE 77)
CMAKE

home=$scratch/home
mkdir -p "$home/.config"
echo "mine" > "$home/.config/notes.txt"
listing() { (cd "$home" && find . -printf '%p %y %s %T@\n' | sort); }
before=$(listing)
# The caller's own environment, as a desktop session has it.
run() {
  env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR \
    HOME="$home" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus DISPLAY=:97 TVN_SANITIZE=0 TVN_JOBS=2 \
    "$tree/scripts/test" "$@" 2>&1 </dev/null
}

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

# A run that passes (-R goes through to ctest) ends with its skip list.
status=0
out=$(run -R 'Home|Kernel|Root.Needed') || status=$?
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
