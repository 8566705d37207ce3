#!/usr/bin/env bash
# `archive --from-image` of real ext4 images (made with `mkfs.ext4 -d` from files
# under /usr, about 70 % full) with default settings (zstd level 12 with
# long-distance matching, 100 % PAR2, the image file catalogue, the final verify),
# run as an ordinary user as a user would run it, beside the standard tools on the
# same image: `zstd -12 --long -T0` alone, and zstd, sha256sum of the image and
# of the compressed file and par2-turbo create -r100 of it, one after the other.
# Each on every core and under `taskset -c 0,1`, the three in alternation; prints
# medians of wall and CPU time and peak resident size, and peer / ours.
#
# Cases are image sizes in GiB, each optionally with a chunk size (`4:1` is a
# 4 GiB image cut into 1 GiB chunks), so images of one chunk and of several are
# both measured.
# Knobs: CAPTURE_BENCH_RUNS (default 3), CAPTURE_BENCH_CORES (default "all 0,1";
# taskset core lists), CAPTURE_BENCH_CASES (default "1 4 4:1"), TOLVANE_CLI,
# PAR2_TURBO, and TOLVANE_CLI_BEFORE: another build of the engine (say, of the
# main branch) timed in the same alternation and printed as before / ours.
# After each case, every run's seconds of imaging and of its tail, and the tail
# of the last capture of each engine: the seconds after imaging ended at which
# each finishing step began or ended, from its log.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/measure.bash
cli=${TOLVANE_CLI:-$PWD/build/engine/cli/tolvane-cli}
turbo=${PAR2_TURBO:-../shared/peers/par2-turbo}
[[ -x "$turbo" ]] || turbo=/work/shared/peers/par2-turbo
runs=${CAPTURE_BENCH_RUNS:-3}
read -r -a coreSets <<< "${CAPTURE_BENCH_CORES:-all 0,1}"
read -r -a cases <<< "${CAPTURE_BENCH_CASES:-1 4 4:1}"
for c in "${cases[@]}"; do
  [[ $c =~ ^[1-9][0-9]*(:[1-9][0-9]*)?$ ]] ||
    { echo "capture_vs_tools: CAPTURE_BENCH_CASES takes GiB or GiB:chunk GiB, not '$c'" >&2; exit 1; }
done
[[ -x "$cli" ]] || { echo "capture_vs_tools: $cli is not built" >&2; exit 1; }
before=${TOLVANE_CLI_BEFORE:-}
[[ -z "$before" || -x "$before" ]] || { echo "capture_vs_tools: $before is not an engine" >&2; exit 1; }
# The capture runs its catalogue worker as tolvane-cli beside itself: under another
# name the baseline would skip its catalogue and look faster than it is.
[[ -z "$before" || $(basename "$before") == tolvane-cli ]] ||
  { echo "capture_vs_tools: name the baseline tolvane-cli, in a folder of its own: $before" >&2; exit 1; }
[[ -x "$turbo" ]] || { echo "capture_vs_tools: par2-turbo not found at $turbo" >&2; exit 1; }
user=$(bench_user)

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tolvane-capture-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
image=$work/disk.img

# An ext4 volume of `gib` GiB holding about 70 % of its size in files from /usr
# (headers, documentation, programs, libraries), in a fixed order.
makeImage() {
  local gib=$1 stage=$work/stage
  local budget=$((gib * 7 * (1 << 30) / 10))
  rm -rf "$stage" "$image"
  mkdir "$stage"
  (set +o pipefail
   for d in /usr/include /usr/share /usr/bin /usr/lib /usr/local; do
     find "$d" -xdev \( -type f -o -type l \) -printf '%b\t%p\n' | LC_ALL=C sort -t$'\t' -k2
   done | awk -F'\t' -v b="$budget" '{ t += $1 * 512 + 4096; if (t > b) exit; print $2 }' > "$stage.list")
  tar -cf - -T "$stage.list" 2>/dev/null | tar -xf - -C "$stage"
  mkfs.ext4 -q -F -N $((gib * 65536 + 65536)) -d "$stage" "$image" "${gib}G" >/dev/null
  rm -rf "$stage" "$stage.list"
  chmod 644 "$image"
  sync
}

out=$work/out
mkdir "$out"
chown "$user" "$out"
# The finishing steps of a capture from its log, in seconds after imaging ended.
tailSteps() {  # archive.log
  awk '
    function secs(line,  t) {
      t = substr(line, 2, 19); gsub(/[-T:]/, " ", t)
      return mktime(t)
    }
    /Imaging complete/ { start = secs($0) }
    start == "" { next }
    /Imaging complete|last set took|Writing frame index|Image catalog|Verifying file hashes|File hash check OK|PAR2 verify:|Frame index OK|Verify OK|Archive complete/ {
      text = $0; sub(/^\[[^]]*\] [A-Z]+ +/, "", text)
      printf "   +%3d s  %s\n", secs($0) - start, substr(text, 1, 90)
    }' "$1"
}
capture() {  # key engine chunk option words...
  local key=$1 engine=$2
  shift 2
  rm -rf "$out/engine"
  bench_time "$key" -- "${pin[@]}" runuser -u "$user" -- "$engine" archive --from-image "$image" --out "$out/engine" "$@"
  tailSteps "$out"/engine/*/archive.log > "$work/tail-$key"
  # Each run's imaging seconds and catalogue and verify offsets: every run, not only the last.
  awk '{ n = $0; sub(/^ *\+ */, "", n); n += 0 } /Image catalog/ { c = n } /Verify OK/ { v = n }
       END { printf " %s/%s", c == "" ? "-" : c, v == "" ? "-" : v }' "$work/tail-$key" >> "$work/tails-$key"
  sed -n 's/.*Imaging complete: .* in \([0-9]*\)s$/ \1/p' "$out"/engine/*/archive.log | tail -n 1 | tr -d '\n' >> "$work/imaging-$key"
  rm -rf "$out/engine"
}
ours() { capture ours "$cli" "$@"; }
zstdAlone() {
  bench_time zstd -- "${pin[@]}" runuser -u "$user" -- zstd -12 --long -T0 -q -f -o "$out/disk.img.zst" "$image"
  rm -f "$out/disk.img.zst"
}
toolSequence() {
  rm -rf "$out/tools"
  bench_time tools -- "${pin[@]}" runuser -u "$user" -- sh -c '
    mkdir "$1" && zstd -12 --long -T0 -q -o "$1/disk.img.zst" "$2" &&
    sha256sum "$2" "$1/disk.img.zst" >/dev/null &&
    "$3" create -q -q -r100 "$1/disk.img.zst.par2" "$1/disk.img.zst" >/dev/null' sh "$out/tools" "$image" "$turbo"
  rm -rf "$out/tools"
}

bench_header "capture beside the tools, default settings, as the user $user"
lastGib=""
for c in "${cases[@]}"; do
  gib=${c%%:*}
  chunkWords=()
  chunkText="default chunks"
  if [[ $c == *:* ]]; then
    chunkWords=(--chunk-size-gib "${c#*:}")
    chunkText="${c#*:} GiB chunks"
  fi
  [[ $gib == "$lastGib" ]] || makeImage "$gib"
  lastGib=$gib
  files=$(debugfs -R stats "$image" 2>/dev/null | awk -F: '/^Inode count/ { n = $2 } /^Free inodes/ { f = $2 } END { print n - f }')
  for cores in "${coreSets[@]}"; do
    pin=()
    [[ $cores == all ]] || pin=(taskset -c "$cores")
    bench_reset ours before zstd tools
    rm -f "$work/tails-ours" "$work/tails-before" "$work/imaging-ours" "$work/imaging-before"
    for run in $(seq 1 "$runs"); do
      ours "${chunkWords[@]}"
      [[ -z "$before" ]] || capture before "$before" "${chunkWords[@]}"
      zstdAlone
      toolSequence
    done
    label="capture of a $gib GiB ext4 image ($files files), $chunkText, cores: $cores"
    bench_row "$label" ours "zstd -12 --long -T0 alone" zstd
    echo "   (goal: zstd alone / ours at least 0.77, i.e. ours within 1.3x of zstd, where the image spans several chunks)"
    bench_row "$label" ours "zstd + sha256sum + par2-turbo -r100" tools
    [[ -z "$before" ]] || bench_row "$label" ours "before ($before)" before
    echo "   seconds of imaging, each run: ours$(cat "$work/imaging-ours")"
    [[ -z "$before" ]] || echo "   the same, before:$(cat "$work/imaging-before")"
    echo "   seconds after imaging to the catalogue installed / the verify done, each run: ours$(cat "$work/tails-ours")"
    [[ -z "$before" ]] || echo "   the same, before:$(cat "$work/tails-before")"
    echo "   tail of ours:"
    cat "$work/tail-ours"
    if [[ -n "$before" ]]; then
      echo "   tail of before:"
      cat "$work/tail-before"
    fi
  done
done
