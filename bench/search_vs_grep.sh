#!/usr/bin/env bash
# `search` over 100 archives holding 1,000,000 inventoried files in all (10,000
# per archive), beside `grep -F` over the same files.sha256 files. Prints both
# times and their ratio (engine / grep). Files per archive: SEARCH_BENCH_FILES.
# Runs of ours and grep's alternate SEARCH_BENCH_RUNS times (default 7) and the
# median of each is kept; the load average is printed beside them.
#
# Both write their matches to a file. GNU grep whose output is /dev/null only
# tells whether a file matches: it stops reading each one at its first match (here,
# after about half of it), so that figure is printed for reference only.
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

now() { date +%s.%N; }
# Seconds taken by a command whose output goes to the file given first.
timed() {
  local out=$1 start
  shift
  start=$(now)
  "$@" > "$out"
  awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.4f", b - a }'
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

engine=() tools=() caseless=() discarded=()
for ((run = 1; run <= runs; run++)); do
  engine+=("$(timed "$work/engine.out" "$cli" search --root "$work/shelf" --query "$query")")
  tools+=("$(timed "$work/grep.out" grep -F -h -- "$query" "$work"/shelf/*/files.sha256)")
  caseless+=("$(timed "$work/grep-i.out" grep -F -i -h -- "$query" "$work"/shelf/*/files.sha256)")
  discarded+=("$(timed /dev/null grep -F -h -- "$query" "$work"/shelf/*/files.sha256)")
done
matches=$(wc -l < "$work/engine.out")
grepped=$(wc -l < "$work/grep.out")
[[ "$matches" == "$grepped" ]] || echo "search_vs_grep: search found $matches files, grep $grepped lines" >&2
engine_s=$(echo "${engine[*]}" | median)
tools_s=$(echo "${tools[*]}" | median)

echo "search beside grep -F: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), median of $runs"
echo "search over 100 archives, $((per * 100)) files ($matches matches): ${engine_s} s   (runs: ${engine[*]})"
echo "grep -F over the same files.sha256 files ($grepped lines):    ${tools_s} s   (runs: ${tools[*]})"
echo "grep -F -i over the same files:                               $(echo "${caseless[*]}" | median) s"
echo "grep -F with its output on /dev/null (stops at each file's first match): $(echo "${discarded[*]}" | median) s"
awk -v e="$engine_s" -v t="$tools_s" 'BEGIN { printf "ratio (engine / grep -F): %.2fx\n", e / t }'
