#!/usr/bin/env bash
# `search` over 100 archives holding 1,000,000 inventoried files in all (10,000
# per archive), beside `grep -F` over the same files.sha256 files. Prints both
# times and their ratio (engine / grep). Files per archive: SEARCH_BENCH_FILES.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=$PWD/build/engine/cli/tolvane-cli
[[ -x "$cli" ]] || { echo "search_vs_grep: $cli is not built" >&2; exit 1; }
per=${SEARCH_BENCH_FILES:-10000}

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tolvane-search-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/shelf"
for n in $(seq 1 100); do
  head -c 65536 /dev/urandom > "$work/disk.img"
  "$cli" archive --from-image "$work/disk.img" --out "$work/shelf" --label "disk$n" --skip-par2 \
    --skip-verify >/dev/null 2>&1
done
rm -f "$work/disk.img"
n=0
for archive in "$work"/shelf/*/; do
  n=$((n + 1))
  # Sorted by path, as index-files writes it.
  awk -v a="$n" -v per="$per" 'BEGIN {
    for (i = 0; i < per; i++)
      printf "%056x%08x  Users/someone/Documents/project-%03d/photos %d/IMG_%05d.JPG\n", a, i, int(i / 100), a, i
  }' > "$archive/files.sha256"
done
query="IMG_04242.JPG"

now() { date +%s.%N; }
# The best of five runs, so that other work on the machine weighs less.
best() {
  local fastest=""
  for _ in 1 2 3 4 5; do
    local start end took
    start=$(now)
    "$@" > /dev/null
    end=$(now)
    took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    if [[ -z "$fastest" ]] || awk -v t="$took" -v f="$fastest" 'BEGIN { exit !(t < f) }'; then fastest=$took; fi
  done
  echo "$fastest"
}
cat "$work"/shelf/*/files.sha256 > /dev/null  # every run reads from the page cache

matches=$("$cli" search --root "$work/shelf" --query "$query" | wc -l)
grepped=$(grep -F -h -- "$query" "$work"/shelf/*/files.sha256 | wc -l)
engine=$(best "$cli" search --root "$work/shelf" --query "$query")
tools=$(best grep -F -h -- "$query" "$work"/shelf/*/files.sha256)
caseless=$(best grep -F -i -h -- "$query" "$work"/shelf/*/files.sha256)

echo "search over 100 archives, $((per * 100)) files ($matches matches): ${engine} s"
echo "grep -F over the same files.sha256 files ($grepped lines):    ${tools} s"
echo "grep -F -i over the same files:                               ${caseless} s"
awk -v e="$engine" -v t="$tools" 'BEGIN { printf "ratio (engine / grep -F): %.2fx\n", e / t }'
