#!/usr/bin/env bash
# scripts/skipped-tests lists, from the JUnit file of a real CTest run, each
# skipped test with its reason on one line: GoogleTest's skip message (over one
# or more lines, or none), a script's "skipped: REASON" (exit 77), and nothing
# for the tests that ran, passed or failed; never a control character a
# terminal would act on (CTest writes a C0 control out as text, but a C1
# control such as CSI as it came), nor a format or separator character
# (bidirectional overrides and isolates, tags), a private or unassigned code
# point or a noncharacter, as the test run's whitelist drops them.
set -euo pipefail
source_dir="$1"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-skips-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/project"
# The output GoogleTest writes for a skip, without compiling anything.
cat > "$scratch/project/gtest-skip.sh" <<'SCRIPT'
echo "[ RUN      ] $1"
echo "/src/x_test.cpp:12: Skipped"
shift
for line in "$@"; do echo "$line"; done
echo ""
echo "[  SKIPPED ] test (0 ms)"
SCRIPT
cat > "$scratch/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
set(skip "${CMAKE_CURRENT_SOURCE_DIR}/gtest-skip.sh")
add_test(NAME Loop.NeedsRoot COMMAND sh ${skip} Loop.NeedsRoot "loop devices need root")
add_test(NAME Two.Lines COMMAND sh ${skip} Two.Lines "mkfs.xfs is missing:" "install xfsprogs")
add_test(NAME No.Reason COMMAND sh ${skip} No.Reason)
set_tests_properties(Loop.NeedsRoot Two.Lines No.Reason PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME Script.Skips COMMAND sh -c "echo checking; echo 'skipped: the test user is missing <&>'; exit 77")
add_test(NAME Script.Controls COMMAND sh -c "printf 'skipped: a \\302\\233 CSI and \\033 ESC\\n'; exit 77")
# U+202E, U+2066, U+2028, U+2029, U+200B, U+00AD, U+E0001, U+E000, U+FDD0, U+FFFE, U+0378 (unassigned).
add_test(NAME Script.Formats COMMAND sh -c "printf 'skipped: <\\342\\200\\256a\\342\\201\\246b\\342\\200\\250c\\342\\200\\251d\\342\\200\\213e\\302\\255f\\363\\240\\200\\201g\\356\\200\\200h\\357\\267\\220i\\357\\277\\276j\\315\\270k> \\303\\251\\n'; exit 77")
set_tests_properties(Script.Skips Script.Controls Script.Formats PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Runs.Passes COMMAND sh -c "echo 'skipped: not really'; exit 0")
add_test(NAME Runs.Fails COMMAND sh -c "exit 1")
CMAKE
cmake -S "$scratch/project" -B "$scratch/build" >/dev/null
(cd "$scratch/build" && ctest --output-junit junit.xml >/dev/null 2>&1) || true
listed=$("$source_dir/scripts/skipped-tests" "$scratch/build/junit.xml")
expected="  Loop.NeedsRoot: loop devices need root
  Two.Lines: mkfs.xfs is missing: install xfsprogs
  No.Reason: no reason given
  Script.Skips: the test user is missing <&>
  Script.Controls: a  CSI and [NON-XML-CHAR-0x1B] ESC
  Script.Formats: <abcdefghi[NON-XML-CHAR-0xFFFE]jk> é"
if [[ "$listed" != "$expected" ]]; then
  echo "FAIL: the skipped tests were listed as"
  echo "$listed"
  echo "instead of"
  echo "$expected"
  exit 1
fi
echo "each skipped test is listed with its reason"
