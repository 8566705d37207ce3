#!/usr/bin/env bash
# The test programs' main: a test skipped by GTEST_SKIP is a skip to CTest, but
# a test whose suite's set-up failed (an assertion or an exception) fails, and
# its output holds nothing CTest's skip pattern for GoogleTest matches.
# Usage: suite_setup_check.sh PROBE
set -uo pipefail
probe=$1
skip_pattern='\[  SKIPPED \]'
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
# setup | filter | wanted status (0, or "nonzero") | output a skip?
cases=(
  "pass|ProbeSuite.Passes|0|no"
  "fail|ProbeSuite.Passes|nonzero|no"
  "throw|ProbeSuite.Passes|nonzero|no"
  "pass|ProbeSkips.SkipsItself|0|yes"
  "fail|*|nonzero|yes"
)
for item in "${cases[@]}"; do
  IFS='|' read -r setup filter want skip <<<"$item"
  out=$(PROBE_SETUP=$setup "$probe" --gtest_filter="$filter" 2>&1)
  status=$?
  name="set-up $setup, $filter"
  if [[ "$want" == 0 ]]; then
    [[ $status -eq 0 ]] || fail "$name: status $status, not 0: $out"
  else
    [[ $status -ne 0 ]] || fail "$name: status 0: $out"
  fi
  if [[ "$skip" == yes ]]; then
    grep -q -- "$skip_pattern" <<<"$out" || fail "$name: no skip in its output: $out"
  else
    ! grep -q -- "$skip_pattern" <<<"$out" || fail "$name: CTest would call it skipped: $out"
  fi
  if [[ "$setup" != pass && "$filter" == ProbeSuite.Passes ]]; then
    grep -q "ProbeSuite.Passes: not run, its suite's SetUpTestSuite failed" <<<"$out" ||
      fail "$name: the test is not named as failed: $out"
  fi
done
if [[ $failures -ne 0 ]]; then exit 1; fi
echo "suite set-up checks passed"
