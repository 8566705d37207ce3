#!/usr/bin/env bash
# `extract-files` of one 512 MiB file from an ext4 volume inside an archived
# image (read straight from the compressed chunk, hashed, with its report),
# beside what the standard tools need for the same file: `zstd -dc` of the chunk
# to a raw image, `debugfs -R dump` of the file out of it, and `sha256sum` of the
# file. Prints both times and their ratio (tools / engine).
set -euo pipefail
cd "$(dirname "$0")/.."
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
"$cli" archive --from-image "$work/disk.img" --out "$work/archives" --zstd-level 3 --par2-redundancy 5 \
  --skip-verify >/dev/null 2>&1
archive=$(find "$work/archives" -mindepth 1 -maxdepth 1 -type d | head -n 1)
chunk=$(find "$archive" -name '*.zst.part0001' | head -n 1)
chmod -R a+rX "$work/archives"

# Browsing and extraction never run as root: as root, through the reader worker
# as an unprivileged user.
run_extract=("$cli" extract-files "$archive" "$work/out/engine" --volume 1 --path big.bin)
mkdir "$work/out"
if [[ $(id -u) -eq 0 ]]; then
  user=nobody
  id tolvane-test >/dev/null 2>&1 && user=tolvane-test
  chown "$user" "$work/out"
  run_extract=(env SUDO_UID="$(id -u "$user")" SUDO_GID="$(id -g "$user")" SUDO_USER="$user"
               "$cli" reader-worker extract-files "$archive" "$work/out/engine" --volume 1 --path big.bin)
fi

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

start=$(now)
"${run_extract[@]}" >/dev/null 2>&1
engine=$(seconds "$start" "$(now)")

start=$(now)
zstd -dcq "$chunk" > "$work/raw.img"
debugfs -R "dump /big.bin $work/out/big.bin" "$work/raw.img" >/dev/null 2>&1
sha256sum "$work/out/big.bin" >/dev/null
tools=$(seconds "$start" "$(now)")

cmp -s "$work/out/engine/files/big.bin" "$work/out/big.bin" || { echo "extracted files differ" >&2; exit 1; }
echo "extract-files of a 512 MiB file from a 640 MiB archived image:  ${engine} s"
echo "zstd -dc + debugfs dump + sha256sum, in sequence:                ${tools} s"
awk -v e="$engine" -v t="$tools" 'BEGIN { printf "ratio (tools / engine): %.2fx\n", t / e }'
