#!/usr/bin/env bash
# `export-bag` of an archive of a 4 GiB image (copy, SHA-256 of every payload
# file, manifests), beside what a user would otherwise run: `cp -r` of the
# archive folder followed by `sha256sum` of every file copied. Prints both times
# and their ratio (tools / engine). Size in GiB: EXPORT_BENCH_GIB (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
cli=$PWD/build/engine/cli/tolvane-cli
[[ -x "$cli" ]] || { echo "export_bag_vs_tools: $cli is not built" >&2; exit 1; }
gib=${EXPORT_BENCH_GIB:-4}

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tolvane-bag-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Half random, half text, so the chunks are neither all incompressible nor all zeros.
{
  head -c $((gib << 29)) /dev/urandom
  (set +o pipefail; yes "letters, photos, tax returns and notes" | head -c $((gib << 29)))
} > "$work/disk.img"
"$cli" archive --from-image "$work/disk.img" --out "$work/archives" --zstd-level 3 --skip-verify >/dev/null 2>&1
rm -f "$work/disk.img"
archive=$(find "$work/archives" -mindepth 1 -maxdepth 1 -type d | head -n 1)

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

sync
start=$(now)
"$cli" export-bag "$archive" "$work/bag" >/dev/null
engine=$(seconds "$start" "$(now)")
rm -rf "$work/bag"

sync
start=$(now)
cp -r "$archive" "$work/copy"
(cd "$work/copy" && find . -type f -print0 | xargs -0 sha256sum > /dev/null)
tools=$(seconds "$start" "$(now)")

echo "export-bag of a ${gib} GiB image's archive:        ${engine} s"
echo "cp -r of the archive, then sha256sum of every file: ${tools} s"
awk -v e="$engine" -v t="$tools" 'BEGIN { printf "ratio (tools / engine): %.2fx\n", t / e }'
