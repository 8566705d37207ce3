#!/usr/bin/env bash
# Builds the Btrfs test images into folder $1.
# rootdir [TREE]: with mkfs.btrfs --rootdir (no mount needed): every checksum type, node
# sizes 4 KiB to 64 KiB, mixed block groups, DUP data and single metadata.
# kernel (root): when a loop mount with compression works, an image that holds
# zstd, zlib and LZO files, a subvolume and a snapshot, and a copy of it that has
# the subvolume as its default; otherwise the file "nomount" says why.
# The source tree is made in the empty folder TREE when one is given (where its
# inodes follow the order its files are made in: they decide which items share
# a leaf) and copied to $1/src after; else in $1/src.
set -euo pipefail
out=$1
mode=${2:-}
[[ "$mode" == rootdir || "$mode" == kernel ]] || { echo "usage: make_btrfs_images.sh FOLDER rootdir|kernel" >&2; exit 2; }
mkfs_btrfs=$(dirname "$0")/../../support/mkfs-btrfs.sh
if [[ "$mode" == rootdir ]]; then
src=${3:-$out/src}
mkdir -p "$src/deep/d1/d2/d3/d4/d5" "$src/empty-dir"
printf 'hello\n' > "$src/a.txt"
: > "$src/empty"
python3 - "$src" <<'PY'
import sys, os
d = sys.argv[1]
def pattern(n, seed):
    return bytes(((i * 131 + seed * 7 + i // 977) & 0xFF) for i in range(n))
open(os.path.join(d, "one-block"), "wb").write(pattern(4096, 1))
open(os.path.join(d, "block-plus-one"), "wb").write(pattern(4097, 2))
open(os.path.join(d, "big.bin"), "wb").write(pattern(300 * 1024 + 17, 3))
open(os.path.join(d, "inline-3000"), "wb").write(pattern(3000, 4))
with open(os.path.join(d, "sparse"), "wb") as f:
    f.write(pattern(4096, 5))
    f.seek(1 << 20)
    f.write(b"tail after a hole\n")
# More names than one 16 KiB leaf holds: the folder's index items always reach
# past the leaf of its inode, whatever inode numbers the source tree gets.
os.mkdir(os.path.join(d, "wide"))
for i in range(200):
    open(os.path.join(d, "wide", "entry-%03d" % i), "wb").close()
for name in [b"r\xc3\xa9sum\xc3\xa9.txt", b"a:b", b"con", b"trail.", b"Upper", b"caf\xe9", b"100%"]:
    open(os.path.join(d.encode(), name), "wb").write(b"name " + name + b"\n")
PY
printf 'deep leaf\n' > "$src/deep/d1/d2/d3/d4/d5/leaf.txt"
mkdir -p "$src/chain/$(printf 'x/%.0s' $(seq 1 64))"
ln -s a.txt "$src/link"
ln "$src/a.txt" "$src/hard"
mkfifo "$src/fifo"
touch -d @-86400 "$src/a.txt"

make() {  # name size mkfs-options...
    local name=$1 size=$2
    shift 2
    rm -f "$out/$name.img"
    truncate -s "$size" "$out/$name.img"
    bash "$mkfs_btrfs" -q -f "$@" --rootdir "$src" "$out/$name.img" >/dev/null 2>&1
}
make crc32c 128M
make xxhash-4k 128M --csum xxhash -n 4096
make sha256-64k 128M --csum sha256 -n 65536
make mixed 16M --mixed
make dup 128M -m dup -d dup
make single-meta 128M -m single -d single
make blake2 16M --mixed --csum blake2
[[ "$src" == "$out/src" ]] || cp -a "$src" "$out/src"
exit 0
fi

# Compression, subvolumes and snapshots need the kernel.
img=$out/compressed.img
truncate -s 128M "$img"
bash "$mkfs_btrfs" -q -f "$img" >/dev/null 2>&1
mnt=$(mktemp -d)
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rmdir "$mnt"; }
trap cleanup EXIT
if ! mount -o loop,compress-force=zstd "$img" "$mnt" 2>"$out/nomount"; then
    echo "the kernel refused a loop mount of Btrfs with compression: $(cat "$out/nomount")" > "$out/nomount"
    rm -f "$img"
    exit 0
fi
rm -f "$out/nomount"
python3 - "$mnt" <<'PY'
import sys, os
d = sys.argv[1]
text = b"".join(b"line %d of a compressible file\n" % i for i in range(20000))
open(os.path.join(d, "zstd.txt"), "wb").write(text)
open(os.path.join(d, "small-zstd.txt"), "wb").write(b"abc" * 1000)
PY
sync
mount -o remount,compress-force=zlib "$mnt"
cp "$mnt/zstd.txt" "$mnt/zlib.txt"
sync
mount -o remount,compress-force=lzo "$mnt"
head -c 200000 "$mnt/zstd.txt" > "$mnt/lzo.txt"
sync
mount -o remount,compress=no "$mnt"
# A hole between two extents, and a preallocated range behind written bytes.
head -c 4096 "$mnt/zstd.txt" > "$mnt/sparse"
dd if="$mnt/zstd.txt" of="$mnt/sparse" bs=4096 seek=3 count=1 conv=notrunc status=none
truncate -s 20000 "$mnt/sparse"
fallocate -l 65536 "$mnt/prealloc"
dd if="$mnt/zstd.txt" of="$mnt/prealloc" bs=4096 count=1 conv=notrunc status=none
btrfs -q subvolume create "$mnt/vol"
printf 'in the subvolume\n' > "$mnt/vol/inside.txt"
head -c 100000 "$mnt/zstd.txt" > "$mnt/vol/plain.bin"
btrfs -q subvolume snapshot "$mnt/vol" "$mnt/snap"
printf 'only in the snapshot\n' > "$mnt/snap/later.txt"
mkdir "$mnt/dir"
printf 'outside\n' > "$mnt/dir/outside.txt"
umount "$mnt"

cp --sparse=always "$img" "$out/default-vol.img"
mount -o loop "$out/default-vol.img" "$mnt"
btrfs -q subvolume set-default "$mnt/vol"
umount "$mnt"
