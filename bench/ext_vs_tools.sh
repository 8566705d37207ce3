#!/usr/bin/env bash
# ext4 inside an archive made with default settings, beside the standard tools,
# run as an ordinary user:
#  1. the image file catalogue (`catalog-files`) of a volume of 100,000 files,
#     beside `fls -r -p` on the raw image, and beside `zstd -dc` of the chunks
#     followed by `fls -r -p` (what a user with only the archive would run);
#  2. `extract-files` of every file of a 2 GiB ext4 volume, beside `7zz x` of the
#     raw image, and beside `zstd -dc` of the chunks followed by `7zz x`.
# Ours and the peers alternate EXT_BENCH_RUNS times (default 3); printed through
# bench/measure.bash (medians, CPU time, peak resident size, peer / ours).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/measure.bash
cli=$PWD/build/engine/cli/tolvane-cli
[[ -x "$cli" ]] || { echo "ext_vs_tools: $cli is not built" >&2; exit 1; }
command -v 7zz >/dev/null || { echo "ext_vs_tools: 7zz is missing (apt-get install 7zip)" >&2; exit 1; }
runs=${EXT_BENCH_RUNS:-3}
user=$(bench_user)

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tolvane-ext-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/out"
chown "$user" "$work/out"

archive_of() {  # image, out folder: an archive made with default settings
  "$cli" archive --from-image "$1" --out "$2" >/dev/null 2>&1
  chmod -R a+rX "$2"
  find "$2" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

bench_header "ext4 inside an archive beside the standard tools, as the user $user"

python3 - "$work/many" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    os.makedirs(f"{root}/d{d}")
    for f in range(1000):
        with open(f"{root}/d{d}/file-{f}.txt", "w") as out:
            out.write("x")
PY
mkfs.ext4 -q -F -N 110000 -d "$work/many" "$work/many.img" 1G
rm -rf "$work/many"
chmod 644 "$work/many.img"
archive=$(archive_of "$work/many.img" "$work/many-archive")
for run in $(seq 1 "$runs"); do
  bench_time catalog -- runuser -u "$user" -- sh -c '"$1" catalog-files "$2" > "$3"' sh "$cli" "$archive" "$work/out/catalog.tsv"
  bench_time fls -- runuser -u "$user" -- fls -r -p "$work/many.img"
  bench_time zstdfls -- runuser -u "$user" -- sh -c 'for c in $(find "$1" -name "*.zst.part*" ! -name "*.par2" | sort); do zstd -dcq "$c"; done > "$2" && fls -r -p "$2" && rm -f "$2"' \
    sh "$archive" "$work/out/raw.img"
done
bench_row "catalog-files of a 1 GiB volume of 100,000 files" catalog "fls -r -p on the raw image" fls
bench_row "catalog-files of a 1 GiB volume of 100,000 files" catalog "zstd -dc of the chunks, then fls -r -p" zstdfls
rm -rf "$work/many-archive" "$work/out/catalog.tsv"

mkdir -p "$work/tree"
for i in $(seq 1 24); do
  mkdir -p "$work/tree/folder-$i"
  head -c $((32 << 20)) /dev/urandom > "$work/tree/folder-$i/random.bin"
  (set +o pipefail; yes "letters, photos, tax returns and notes $i" | head -c $((32 << 20))) > "$work/tree/folder-$i/text.txt"
  for j in $(seq 1 200); do printf 'note %d of folder %d\n' "$j" "$i" > "$work/tree/folder-$i/note-$j.txt"; done
done
mkfs.ext4 -q -F -d "$work/tree" "$work/big.img" 2G
rm -rf "$work/tree"
chmod 644 "$work/big.img"
archive=$(archive_of "$work/big.img" "$work/big-archive")
for run in $(seq 1 "$runs"); do
  rm -rf "$work/out/engine-out"
  bench_time extract -- runuser -u "$user" -- "$cli" extract-files "$archive" "$work/out/engine-out" --volume 1 --path /
  rm -rf "$work/out/engine-out" "$work/out/tools-out"
  bench_time 7zz -- runuser -u "$user" -- 7zz x -y -o"$work/out/tools-out" "$work/big.img"
  rm -rf "$work/out/tools-out"
  bench_time zstd7zz -- runuser -u "$user" -- sh -c 'for c in $(find "$1" -name "*.zst.part*" ! -name "*.par2" | sort); do zstd -dcq "$c"; done > "$2" && 7zz x -y -o"$3" "$2" && rm -f "$2"' \
    sh "$archive" "$work/out/raw.img" "$work/out/tools-out"
  rm -rf "$work/out/tools-out"
done
bench_row "extract-files of every file of a 2 GiB volume" extract "7zz x of the raw image" 7zz
bench_row "extract-files of every file of a 2 GiB volume" extract "zstd -dc of the chunks, then 7zz x" zstd7zz
