#!/usr/bin/env bash
# ext4 inside an archive, beside the standard tools on the raw image:
#  1. the image file catalogue (`catalog-files`) of a volume of 100,000 files,
#     beside `fls -r -p` on the raw image;
#  2. `extract-files` of every file of a 2 GiB ext4 volume, beside `zstd -dc` of
#     the chunks to a raw file followed by `7zz x` of that file.
# Prints each pair of times and their ratio (tools / engine).
set -euo pipefail
cd "$(dirname "$0")/.."
cli=$PWD/build/engine/cli/tolvane-cli
[[ -x "$cli" ]] || { echo "ext_vs_tools: $cli is not built" >&2; exit 1; }
command -v 7zz >/dev/null || { echo "ext_vs_tools: 7zz is missing (apt-get install 7zip)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tolvane-ext-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ratio() { awk -v e="$1" -v t="$2" 'BEGIN { printf "ratio (tools / engine): %.2fx\n", t / e }'; }

# Readers never run as root: as root, through the reader worker as a plain user.
as_user=()
if [[ $(id -u) -eq 0 ]]; then
  user=nobody
  id tolvane-test >/dev/null 2>&1 && user=tolvane-test
  as_user=(env SUDO_UID="$(id -u "$user")" SUDO_GID="$(id -g "$user")" SUDO_USER="$user" "$cli" reader-worker)
  chown "$user" "$work"
else
  as_user=("$cli")
fi

archive_of() {  # image, out folder
  "$cli" archive --from-image "$1" --out "$2" --zstd-level 3 --par2-redundancy 5 --skip-verify >/dev/null 2>&1
  chmod -R a+rX "$2"
  find "$2" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

echo "== catalogue of 100,000 files"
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
archive=$(archive_of "$work/many.img" "$work/many-archive")
start=$(now)
"${as_user[@]}" catalog-files "$archive" > "$work/catalog.tsv"
engine=$(seconds "$start" "$(now)")
start=$(now)
fls -r -p "$work/many.img" > /dev/null
tools=$(seconds "$start" "$(now)")
echo "catalog-files inside the archive: ${engine} s"
echo "fls -r -p on the raw image:       ${tools} s"
ratio "$engine" "$tools"
rm -rf "$work/many-archive" "$work/many.img" "$work/catalog.tsv"

echo "== extraction of every file of a 2 GiB ext4 volume"
mkdir -p "$work/tree"
for i in $(seq 1 24); do
  mkdir -p "$work/tree/folder-$i"
  head -c $((32 << 20)) /dev/urandom > "$work/tree/folder-$i/random.bin"
  (set +o pipefail; yes "letters, photos, tax returns and notes $i" | head -c $((32 << 20))) > "$work/tree/folder-$i/text.txt"
  for j in $(seq 1 200); do printf 'note %d of folder %d\n' "$j" "$i" > "$work/tree/folder-$i/note-$j.txt"; done
done
mkfs.ext4 -q -F -d "$work/tree" "$work/big.img" 2G
rm -rf "$work/tree"
archive=$(archive_of "$work/big.img" "$work/big-archive")
start=$(now)
"${as_user[@]}" extract-files "$archive" "$work/engine-out" --volume 1 --path / >/dev/null
engine=$(seconds "$start" "$(now)")
start=$(now)
for chunk in $(find "$archive" -name '*.zst.part*' ! -name '*.par2' | sort); do zstd -dcq "$chunk"; done > "$work/raw.img"
7zz x -y -o"$work/tools-out" "$work/raw.img" >/dev/null
tools=$(seconds "$start" "$(now)")
echo "extract-files of every file:           ${engine} s"
echo "zstd -dc of the chunks, then 7zz x:    ${tools} s"
ratio "$engine" "$tools"
