#!/usr/bin/env bash
# `extract` of an archive of a 4 GiB disk-like image (size in GiB from
# EXTRACT_BENCH_GIB) beside the standard tools doing the same work one after the
# other: zstd -dc of the chunks into a file, then sha256sum of that file. The two
# alternate EXTRACT_BENCH_RUNS times (default 3); printed through
# bench/measure.bash.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/measure.bash
cli=$PWD/build/engine/cli/tolvane-cli
[[ -x "$cli" ]] || { echo "extract_vs_zstd: $cli is not built" >&2; exit 1; }
gib=${EXTRACT_BENCH_GIB:-4}
runs=${EXTRACT_BENCH_RUNS:-3}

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

bench_header "extract beside zstd -dc and sha256sum"
for run in $(seq 1 "$runs"); do
  sync
  bench_time extract -- "$cli" extract "$archive" "$work/engine.img"
  rm -f "$work/engine.img"
  sync
  bench_time tools -- sh -c 'cd "$1" && cat $2 | zstd -dc -q > "$3" && sha256sum "$3"' sh "$archive" "$chunks" "$work/tools.img"
  rm -f "$work/tools.img"
done
bench_row "extract of a ${gib} GiB image" extract "zstd -dc into a file + sha256sum of it" tools
