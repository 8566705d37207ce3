#!/usr/bin/env bash
# PAR2 set creation by this engine beside Debian's par2 on the same 64 MiB random
# file: about 2000 slices, 100 % redundancy, the same thread count (8 unless
# PAR2_BENCH_THREADS says otherwise). Best of two runs each; prints both times,
# their ratio, and whether par2 accepts our set.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/bench/par2_bench
[[ -x "$bench" ]] || { echo "par2_vs_par2: $bench is not built" >&2; exit 1; }
threads=${PAR2_BENCH_THREADS:-8}
bytes=$((64 << 20))
slice=$(( ((bytes + 1999) / 2000 + 3) / 4 * 4 ))

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/ours" "$work/theirs"
head -c "$bytes" /dev/urandom > "$work/ours/data.bin"
cp "$work/ours/data.bin" "$work/theirs/data.bin"

now() { date +%s.%N; }
best=""
best_of() {  # keeps the smaller of $best and $1
  if [[ -z "$best" ]] || awk -v a="$1" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$1; fi
}

best=""
for run in 1 2; do
  rm -f "$work"/ours/*.par2
  start=$(now)
  "$bench" create "$work/ours/data.bin" "$work/ours/data.bin.par2" "$slice" "$threads" >/dev/null
  best_of "$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')"
done
ours=$best

best=""
for run in 1 2; do
  rm -f "$work"/theirs/*.par2
  start=$(now)
  par2 create -q -q -t"$threads" -m2048 -s"$slice" -r100 -B"$work/theirs" \
    "$work/theirs/data.bin.par2" "$work/theirs/data.bin" >/dev/null
  best_of "$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')"
done
theirs=$best

if par2 verify -q -q -B"$work/ours" "$work/ours/data.bin.par2" >/dev/null 2>&1; then accepted=yes; else accepted=NO; fi
echo "par2 create, 64 MiB, $((bytes / slice + (bytes % slice > 0))) slices of $slice bytes, 100 % redundancy, $threads threads"
echo "  tolvane: ${ours} s"
echo "  par2:    ${theirs} s"
echo "  ratio:   $(awk -v a="$theirs" -v b="$ours" 'BEGIN { printf "%.1f", a / b }')x faster (par2 verify accepts ours: $accepted)"
