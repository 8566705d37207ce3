#!/usr/bin/env bash
# `export-bag` of an archive of a 4 GiB image (copy, SHA-256 of every payload
# file, manifests), beside what a user would otherwise run: `cp -r` of the
# archive folder followed by `sha256sum` of every file copied. The two alternate
# EXPORT_BENCH_RUNS times (default 3); printed through bench/measure.bash.
# Size in GiB: EXPORT_BENCH_GIB (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/measure.bash
cli=$PWD/build/engine/cli/tolvane-cli
[[ -x "$cli" ]] || { echo "export_bag_vs_tools: $cli is not built" >&2; exit 1; }
gib=${EXPORT_BENCH_GIB:-4}
runs=${EXPORT_BENCH_RUNS:-3}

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

bench_header "export-bag beside cp -r and sha256sum"
for run in $(seq 1 "$runs"); do
  sync
  bench_time bag -- "$cli" export-bag "$archive" "$work/bag"
  rm -rf "$work/bag"
  sync
  bench_time tools -- sh -c 'cp -r "$1" "$2" && cd "$2" && find . -type f -print0 | xargs -0 sha256sum' sh "$archive" "$work/copy"
  rm -rf "$work/copy"
done
bench_row "export-bag of a ${gib} GiB image's archive" bag "cp -r of the archive, then sha256sum of every file" tools
