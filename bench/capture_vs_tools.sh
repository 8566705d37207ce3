#!/usr/bin/env bash
# `archive --from-image` of disk-like images (1 GiB and 4 GiB: a quarter random
# bytes, half text, a quarter zeros) with default settings (zstd
# level 12 with long-distance matching, 100 % PAR2, the final verify) beside the
# standard tools on the same image: `zstd -12 --long -T0` alone, and zstd,
# sha256sum of the image and of the compressed file and par2-turbo create -r100
# of it, one after the other. Each on every core and under `taskset -c 0,1`, the
# three in alternation; prints the medians, the ratios and the peak resident size
# of the capture.
# Knobs: CAPTURE_BENCH_RUNS (default 3), CAPTURE_BENCH_CORES (default "all 0,1";
# taskset core lists, e.g. "0-3 0,1" on a machine shared with other benchmarks),
# CAPTURE_BENCH_SIZES (default "1 4": image sizes in GiB), TOLVANE_CLI, PAR2_TURBO.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${TOLVANE_CLI:-$PWD/build/engine/cli/tolvane-cli}
turbo=${PAR2_TURBO:-../shared/peers/par2-turbo}
[[ -x "$turbo" ]] || turbo=/work/shared/peers/par2-turbo
runs=${CAPTURE_BENCH_RUNS:-3}
read -r -a coreSets <<< "${CAPTURE_BENCH_CORES:-all 0,1}"
read -r -a sizes <<< "${CAPTURE_BENCH_SIZES:-1 4}"
for gib in "${sizes[@]}"; do
  [[ $gib =~ ^[1-9][0-9]*$ ]] || { echo "capture_vs_tools: CAPTURE_BENCH_SIZES takes whole GiB, not '$gib'" >&2; exit 1; }
done
[[ -x "$cli" ]] || { echo "capture_vs_tools: $cli is not built" >&2; exit 1; }
[[ -x "$turbo" ]] || { echo "capture_vs_tools: par2-turbo not found at $turbo" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tolvane-capture-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
image=$work/disk.img
# A quarter random bytes, half text, a quarter zeros.
makeImage() {
  local quarter=$(($1 << 28))
  {
    head -c "$quarter" /dev/urandom
    (set +o pipefail; yes "the archived drive holds letters, photos, tax returns and notes" | head -c $((2 * quarter)))
    head -c "$quarter" /dev/zero
  } > "$image"
  sync
}

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Each prints its seconds; the engine also leaves its peak resident size in $work/rss.
engine() {
  rm -rf "$work/engine"
  local start
  start=$(now)
  "${pin[@]}" /usr/bin/time -f %M -o "$work/rss" "$cli" archive --from-image "$image" --out "$work/engine" \
    >/dev/null 2>&1
  seconds "$start" "$(now)"
  rm -rf "$work/engine"
}
zstdAlone() {
  local start
  start=$(now)
  "${pin[@]}" zstd -12 --long -T0 -q -f -o "$work/disk.img.zst" "$image"
  seconds "$start" "$(now)"
  rm -f "$work/disk.img.zst"
}
tools() {
  rm -rf "$work/tools"
  mkdir "$work/tools"
  local start
  start=$(now)
  "${pin[@]}" zstd -12 --long -T0 -q -o "$work/tools/disk.img.zst" "$image"
  "${pin[@]}" sha256sum "$image" "$work/tools/disk.img.zst" >/dev/null
  "${pin[@]}" "$turbo" create -q -q -r100 "$work/tools/disk.img.zst.par2" "$work/tools/disk.img.zst" >/dev/null
  seconds "$start" "$(now)"
  rm -rf "$work/tools"
}

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for gib in "${sizes[@]}"; do
  makeImage "$gib"
  echo "capture of a $gib GiB image, default settings, beside the tools (median of $runs, in alternation)"
  for cores in "${coreSets[@]}"; do
    pin=()
    [[ $cores == all ]] || pin=(taskset -c "$cores")
    ours=() alone=() sequence=() rss=()
    for run in $(seq 1 "$runs"); do
      ours+=("$(engine)")
      rss+=("$(cat "$work/rss")")
      alone+=("$(zstdAlone)")
      sequence+=("$(tools)")
    done
    e=$(median "${ours[@]}")
    z=$(median "${alone[@]}")
    t=$(median "${sequence[@]}")
    echo "cores: $cores  (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
    echo "  archive --from-image (default settings):         ${e} s  (${ours[*]})"
    echo "  zstd -12 --long -T0 alone:                       ${z} s  (${alone[*]})  engine / zstd: $(ratio "$e" "$z")x (goal: at most 1.3x)"
    echo "  zstd + sha256sum + par2-turbo -r100, in sequence: ${t} s  (${sequence[*]})  tools / engine: $(ratio "$t" "$e")x (goal: above 1)"
    echo "  peak resident size of the capture: $(( $(median "${rss[@]}") / 1024 )) MiB  (${rss[*]} KiB)"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
