#!/usr/bin/env bash
# scripts/skipped-tests lists, from the JUnit file of a real CTest run, each
# skipped test with its reason on one line: GoogleTest's skip message (over one
# or more lines, or none), a script's "skipped: REASON" (exit 77), and nothing
# for the tests that ran, passed or failed; never a control character a
# terminal would act on (CTest writes a C0 control out as text, but a C1
# control such as CSI as it came).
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
set_tests_properties(Script.Skips Script.Controls PROPERTIES SKIP_RETURN_CODE 77)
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
  Script.Controls: a  CSI and [NON-XML-CHAR-0x1B] ESC"
if [[ "$listed" != "$expected" ]]; then
  echo "FAIL: the skipped tests were listed as"
  echo "$listed"
  echo "instead of"
  echo "$expected"
  exit 1
fi
echo "each skipped test is listed with its reason"
