#!/usr/bin/env bash
# `extract-files` of one 512 MiB file from an ext4 volume inside an archived
# image (read straight from the compressed chunk, hashed, with its report),
# beside what the standard tools need for the same file: `zstd -dc` of the chunk
# to a raw image, `debugfs -R dump` of the file out of it, and `sha256sum` of the
# file. The archive is made with default settings; both run as an ordinary user
# and alternate EXTRACT_FILES_BENCH_RUNS times (default 3); printed through
# bench/measure.bash.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/measure.bash
cli=$PWD/build/engine/cli/tolvane-cli
[[ -x "$cli" ]] || { echo "extract_files_vs_tools: $cli is not built" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/tree"
{
  head -c $((256 << 20)) /dev/urandom
  (set +o pipefail; yes "the archived drive holds letters, photos, tax returns and notes" | head -c $((256 << 20)))
} > "$work/tree/big.bin"
mkfs.ext4 -q -F -d "$work/tree" "$work/disk.img" 640M >/dev/null
rm -rf "$work/tree"
"$cli" archive --from-image "$work/disk.img" --out "$work/archives" >/dev/null 2>&1
archive=$(find "$work/archives" -mindepth 1 -maxdepth 1 -type d | head -n 1)
chunk=$(find "$archive" -name '*.zst.part0001' | head -n 1)
chmod -R a+rX "$work/archives"

runs=${EXTRACT_FILES_BENCH_RUNS:-3}
user=$(bench_user)
mkdir "$work/out"
chown "$user" "$work/out"
bench_header "extract-files of one file beside zstd -dc, debugfs and sha256sum, as the user $user"
for run in $(seq 1 "$runs"); do
  rm -rf "$work/out/engine"
  bench_time ours -- runuser -u "$user" -- "$cli" extract-files "$archive" "$work/out/engine" --volume 1 --path big.bin
  rm -f "$work/out/big.bin"
  bench_time tools -- runuser -u "$user" -- sh -c 'zstd -dcq "$1" > "$2" && debugfs -R "dump /big.bin $3" "$2" && sha256sum "$3" && rm -f "$2"' \
    sh "$chunk" "$work/out/raw.img" "$work/out/big.bin"
done
cmp -s "$work/out/engine/files/big.bin" "$work/out/big.bin" || { echo "extracted files differ" >&2; exit 1; }
bench_row "extract-files of a 512 MiB file from a 640 MiB archived image" ours \
  "zstd -dc + debugfs dump + sha256sum, in sequence" tools
