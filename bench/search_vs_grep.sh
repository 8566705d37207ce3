#!/usr/bin/env bash
# `search` over 100 archives holding 1,000,000 inventoried files in all (10,000
# per archive), beside `grep -F -i` over the same files.sha256 files: search
# ignores case, so the like-for-like peer does too. Files per archive:
# SEARCH_BENCH_FILES. Runs of ours and grep's alternate SEARCH_BENCH_RUNS times
# (default 7); printed through bench/measure.bash (medians, CPU time, peak
# resident size, grep / ours, the load average).
#
# Both write their matches to a file. GNU grep whose output is /dev/null only
# tells whether a file matches: it stops reading each one at its first match (here,
# after about half of it), so it would not do the same work.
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
runs=${SEARCH_BENCH_RUNS:-7}
cat "$work"/shelf/*/files.sha256 > /dev/null  # every run reads from the page cache

source bench/measure.bash
bench_header "search beside grep -F -i over the same files.sha256 files"
for ((run = 1; run <= runs; run++)); do
  bench_time search -- sh -c '"$1" search --root "$2" --query "$3" > "$4"' sh "$cli" "$work/shelf" "$query" "$work/engine.out"
  # grep's status 1 only says nothing matched.
  bench_time grep -- sh -c 'grep -F -i -h -- "$1" "$2"/shelf/*/files.sha256 > "$3"; [ $? -le 1 ]' sh "$query" "$work" "$work/grep.out"
done
matches=$(wc -l < "$work/engine.out")
grepped=$(wc -l < "$work/grep.out")
[[ "$matches" == "$grepped" ]] || echo "search_vs_grep: search found $matches files, grep -F -i $grepped lines" >&2
bench_row "search over 100 archives, $((per * 100)) files ($matches matches)" search \
  "grep -F -i ($grepped lines)" grep
