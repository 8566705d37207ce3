#!/usr/bin/env bash
# `extract` of an archive of a 4 GiB disk-like image (size in GiB from
# EXTRACT_BENCH_GIB) beside the standard tools doing the same work one after the
# other: zstd -dc of the chunks into a file, then sha256sum of that file. Prints
# both times and their ratio (tools / engine); above 1 means extract is faster.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=$PWD/build/engine/cli/tolvane-cli
[[ -x "$cli" ]] || { echo "extract_vs_zstd: $cli is not built" >&2; exit 1; }
gib=${EXTRACT_BENCH_GIB:-4}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
image=$work/disk.img
{
  head -c $((gib << 28)) /dev/urandom
  (set +o pipefail; yes "the archived drive holds letters, photos, tax returns and notes" | head -c $((gib << 29)))
  head -c $((gib << 28)) /dev/zero
} > "$image"
"$cli" archive --from-image "$image" --out "$work/archive" --zstd-level 3 --skip-par2 --skip-verify >/dev/null 2>&1
rm -f "$image"
archive=$(ls -d "$work"/archive/*/)
chunks=$(sed -n 's/^filename = "\(.*\)"$/\1/p' "$archive/manifest.toml")

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

sync
start=$(now)
"$cli" extract "$archive" "$work/engine.img" >/dev/null 2>&1
engine=$(seconds "$start" "$(now)")
rm -f "$work/engine.img"

sync
start=$(now)
(cd "$archive" && cat $chunks | zstd -dc -q > "$work/tools.img")
sha256sum "$work/tools.img" >/dev/null
tools=$(seconds "$start" "$(now)")

echo "extract ${gib} GiB:                         ${engine} s"
echo "zstd -dc into a file + sha256sum of it:  ${tools} s"
awk -v e="$engine" -v t="$tools" 'BEGIN { printf "ratio (tools / engine): %.2fx\n", t / e }'
