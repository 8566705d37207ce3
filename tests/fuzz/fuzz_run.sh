#!/usr/bin/env bash
# A time-boxed libFuzzer run of one target: its corpora first, then
# TVN_FUZZ_SECONDS seconds (20 when unset) of fuzzing. New inputs go to a fresh
# folder in the build tree, never into the committed corpus; a crash leaves its
# input there, to be added to tests/fuzz/corpus/<target>/ with the fix.
# Usage: fuzz_run.sh PROGRAM WORK [libFuzzer options and corpus folders...]
set -euo pipefail
program=$1 work=$2
shift 2
seconds=${TVN_FUZZ_SECONDS:-20}
rm -rf "$work"
mkdir -p "$work/found" "$work/crashes"
status=0
"$program" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/crashes/" "$work/found" "$@" || status=$?
if ((status != 0)); then
  for input in "$work"/crashes/*; do
    [[ -e "$input" ]] || continue
    echo "fuzz_run: $(basename "$program") failed on $input; add it to tests/fuzz/corpus/ with its fix" >&2
  done
fi
exit "$status"
