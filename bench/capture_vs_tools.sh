#!/usr/bin/env bash
# `archive --from-image` of a 1 GiB disk-like image with default settings (4 GiB
# chunks, zstd level 12 with long-distance matching, 100 % PAR2, the final
# verify), beside the same work done by the standard tools one after another:
# zstd -12 --long -T0, sha256sum of the image and of the chunk, and par2 create
# -r100 of the one chunk. Prints both times and their ratio (tools / engine).
set -euo pipefail
cd "$(dirname "$0")/.."
cli=$PWD/build/engine/cli/tolvane-cli
[[ -x "$cli" ]] || { echo "capture_vs_tools: $cli is not built" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
image=$work/disk.img
{
  head -c $((256 << 20)) /dev/urandom
  (set +o pipefail; yes "the archived drive holds letters, photos, tax returns and notes" | head -c $((512 << 20)))
  head -c $((256 << 20)) /dev/zero
} > "$image"

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

start=$(now)
"$cli" archive --from-image "$image" --out "$work/engine" >/dev/null 2>&1
engine=$(seconds "$start" "$(now)")

mkdir "$work/tools"
start=$(now)
zstd -12 --long -T0 -q -c "$image" > "$work/tools/disk.img.zst"
sha256sum "$image" "$work/tools/disk.img.zst" >/dev/null
par2 create -q -q -r100 "$work/tools/disk.img.zst.par2" "$work/tools/disk.img.zst" >/dev/null
tools=$(seconds "$start" "$(now)")

echo "archive --from-image 1 GiB, default settings:  ${engine} s"
echo "zstd + sha256sum + par2 create, in sequence:    ${tools} s"
awk -v e="$engine" -v t="$tools" 'BEGIN { printf "ratio (tools / engine): %.2fx\n", t / e }'
