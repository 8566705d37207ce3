#!/usr/bin/env bash
# scripts/demo as README gives it, with a temporary folder of this test's own: it
# archives the sample, lists the files inside it, copies the format
# specifications into the archive, and leaves nothing in the temporary folder.
# It refuses words it does not take. Exits 77 (a skip) with its reason where it
# cannot run. Reuses the Release tree given (it builds nothing new there).
set -euo pipefail
source_dir="$1"
build_dir="$2"
cache="$build_dir/CMakeCache.txt"
if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache" || ! grep -qx 'TVN_SANITIZE:BOOL=OFF' "$cache"; then
  echo "skipped: $build_dir is not the Release tree that scripts/demo builds"; exit 77
fi
# It configures and builds there: a user who may read the tree but not change it
# (the test user of a root run, which runs it again as root) cannot.
if [[ ! -w "$build_dir" ]]; then
  echo "skipped: scripts/demo configures and builds in $build_dir, which this user may not change"; exit 77
fi
# Like the shared temporary folder: the demo's user makes its folder there.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-demo-check.XXXXXX")
trap 'rm -rf --one-file-system "$tmp"' EXIT
chmod 1777 "$tmp"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

status=0
out=$(TMPDIR=$tmp TVN_DEMO_BUILD_DIR=$build_dir "$source_dir/scripts/demo" 2>&1 </dev/null) || status=$?
if [[ $status -ne 0 ]]; then
  echo "$out"
  fail "the demo failed (exit $status)"
fi
for expected in "ext4	letters/2019-letter.txt" "FAT16	NOTES/LIST.TXT" "./specs/rfc8878-zstandard.txt" \
                "The format specifications are in specs/."; do
  [[ "$out" == *"$expected"* ]] || fail "the demo's output has no \"$expected\""
done
left=$(cd "$tmp" && find . -mindepth 1 -maxdepth 2 | sort | tr '\n' ' ')
[[ -z "$left" ]] || fail "the demo left in the temporary folder: $left"

status=0
out=$(TMPDIR=$tmp "$source_dir/scripts/demo" --keep 2>&1 </dev/null) || status=$?
[[ $status -eq 2 && "$out" == *"usage: scripts/demo"* ]] || fail "the demo took a word it does not know: $out"

if [[ $failures -ne 0 ]]; then exit 1; fi
echo "the demo listed the sample's files, carried the specifications and left nothing behind"
