#!/usr/bin/env bash
# Builds the NTFS test images into folder $1 with mkntfs and the ntfs-3g tools.
# Every image gets the same small tree through ntfscp; when a FUSE mount works,
# one more image is filled through ntfs-3g with directories, hard links,
# compressed, sparse and symbolic-link files. Writes "nofuse" when it cannot.
set -euo pipefail
out=$1
mkdir -p "$out/src"
src=$out/src
printf 'hello\n' > "$src/a.txt"
: > "$src/empty"
python3 - "$src" <<'PY'
import sys, os
d = sys.argv[1]
def pattern(n, seed):
    return bytes(((i * 131 + seed * 7 + i // 977) & 0xFF) for i in range(n))
open(os.path.join(d, "block.bin"), "wb").write(pattern(4097, 1))
open(os.path.join(d, "big.bin"), "wb").write(pattern(300 * 1024 + 17, 2))
open(os.path.join(d, "mid.bin"), "wb").write(pattern(70000, 3))
PY

fill() {  # image
    local img=$1
    ntfscp -q "$img" "$src/a.txt" a.txt
    ntfscp -q "$img" "$src/empty" empty
    ntfscp -q "$img" "$src/block.bin" block.bin
    ntfscp -q "$img" "$src/big.bin" big.bin
    ntfscp -q "$img" "$src/mid.bin" "r$(printf '\xc3\xa9')sum$(printf '\xc3\xa9').bin"
    # A named stream on a file whose unnamed data is resident.
    ntfscp -q -N alt "$img" "$src/mid.bin" a.txt
    ntfscp -q -N Zeta "$img" "$src/a.txt" a.txt
    # Allocated but uninitialized tail.
    ntfscp -q "$img" "$src/a.txt" prealloc.bin
    ntfsfallocate -q -l 64K "$img" prealloc.bin
    # A file extended past its data (sparse or uninitialized, as the tool chooses).
    ntfscp -q "$img" "$src/block.bin" extended.bin
    local inode
    inode=$(ntfsls -l -i "$img" | awk '$NF == "extended.bin" {print $1}')
    ntfstruncate "$img" "$inode" 200000 >/dev/null 2>&1
}

make() {  # name size mkntfs-options...
    local name=$1 size=$2
    shift 2
    truncate -s "$size" "$out/$name.img"
    mkntfs -F -Q -q "$@" "$out/$name.img" >/dev/null 2>&1
    fill "$out/$name.img"
}
make c512 8M -c 512 -s 512
make c4k 16M -c 4096
make c64k 64M -c 65536
make s4k 16M -s 4096 -c 4096
make c2k-s4k 16M -s 4096 -c 8192

# The FUSE image.
img=$out/fuse.img
truncate -s 32M "$img"
mkntfs -F -Q -q -c 4096 "$img" >/dev/null 2>&1
mnt=$out/mnt
mkdir -p "$mnt"
if [[ ! -e /dev/fuse ]] || ! ntfs-3g -o compression "$img" "$mnt" >/dev/null 2>&1; then
    rm -f "$img"
    echo "FUSE mounts are unavailable (/dev/fuse or ntfs-3g mount failed)" > "$out/nofuse"
    exit 0
fi
trap 'umount "$mnt" 2>/dev/null || true' EXIT
mkdir -p "$mnt/docs/sub/deep/er" "$mnt/empty dir" "$mnt/many" "$mnt/packed" "$mnt/dos"
printf 'long\n' > "$mnt/dos/Long File Name.txt"
cp "$src/a.txt" "$mnt/a.txt"
cp "$src/big.bin" "$mnt/docs/big.bin"
cp "$src/block.bin" "$mnt/docs/sub/deep/er/leaf.bin"
ln "$mnt/a.txt" "$mnt/docs/hard.txt"
ln -s a.txt "$mnt/link"
printf 'smile\n' > "$mnt/$(printf '\xf0\x9f\x98\x80').txt"
python3 - "$mnt" "$src" <<'PY'
import os, sys
mnt, src = sys.argv[1], sys.argv[2]
with open(os.path.join(mnt, "sparse.bin"), "wb") as f:
    f.write(b"head" * 1024)
    f.seek(3 * 1024 * 1024)
    f.write(b"tail after a hole\n")
for i in range(400):
    with open(os.path.join(mnt, "many", "f%04d.txt" % i), "w") as f:
        f.write("file %d\n" % i * (i % 7 + 1))
# A symbolic-link reparse point (plain ln -s makes an Interix link file instead).
import struct
target = "a.txt".encode("utf-16-le")
body = struct.pack("<HHHHI", 0, len(target), len(target), len(target), 1) + target + target
with open(os.path.join(mnt, "reparse"), "w") as f:
    f.write("x")
os.setxattr(os.path.join(mnt, "reparse"), "system.ntfs_reparse_data",
            struct.pack("<IHH", 0xA000000C, len(body), 0) + body)
# A short DOS name beside the long one in the same directory.
os.setxattr(os.path.join(mnt, "dos", "Long File Name.txt"), "system.ntfs_dos_name", b"LONGFI~1.TXT")
os.setxattr(os.path.join(mnt, "docs", "big.bin"), "user.note", b"named stream through xattr\n")
# Files made inside a directory marked compressed are compressed.
os.setxattr(os.path.join(mnt, "packed"), "system.ntfs_attrib_be", (0x10 | 0x800).to_bytes(4, "big"))
data = open(os.path.join(src, "big.bin"), "rb").read()
with open(os.path.join(mnt, "packed", "squeezed.bin"), "wb") as f:
    f.write(data)
PY
umount "$mnt"
trap - EXIT

# Names a Windows host cannot hold, as ntfs-3g writes them: POSIX names that
# differ only in case, a colon (a stream name without the streams option), device
# names and a trailing dot, beside ordinary names.
img=$out/fuse-odd.img
cp "$out/c4k.img" "$img"
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true' EXIT
mkdir "$mnt/case" "$mnt/colon" "$mnt/names" "$mnt/names/aux" "$mnt/good"
touch "$mnt/case/Case" "$mnt/case/case" "$mnt/colon/a:b"
n=0
for name in Case.txt case.txt a.txt:ads1 aux.txt CON trailing. plain.txt 'percent%3A.txt'; do
    n=$((n + 1))
    printf 'names %s %d\n' "$name" "$n" > "$mnt/names/$name"
done
printf 'below a device name\n' > "$mnt/names/aux/inner.txt"
printf 'good\n' > "$mnt/good/kept.txt"
umount "$mnt"
trap - EXIT

# Storage reparse points (a OneDrive folder, a cloud placeholder, a
# deduplicated file) beside a junction. Files inside are tagged before their
# folder, which ntfs-3g cannot enter once it is tagged.
img=$out/fuse-reparse.img
cp "$out/c4k.img" "$img"
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true' EXIT
mkdir -p "$mnt/OneDrive/Docs" "$mnt/junction"
printf 'inside a cloud folder\n' > "$mnt/OneDrive/Docs/a.txt"
printf 'hydrated cloud file\n' > "$mnt/OneDrive/here.txt"
cp "$src/big.bin" "$mnt/OneDrive/big.bin"
cp "$src/mid.bin" "$mnt/deduped.bin"
printf 'behind a junction\n' > "$mnt/junction/hidden.txt"
python3 - "$mnt" <<'PY'
import os, struct, sys
mnt = sys.argv[1]
def tag(path, value, body):
    os.setxattr(os.path.join(mnt, path), "system.ntfs_reparse_data",
                struct.pack("<IHH", value, len(body), 0) + body)
with open(os.path.join(mnt, "OneDrive", "online.txt"), "wb") as f:
    f.truncate(100000)
cloud = b"\x01\x00\x00\x00" * 4
for path in ("OneDrive/here.txt", "OneDrive/big.bin", "OneDrive/online.txt", "OneDrive"):
    tag(path, 0x9000601A, cloud)
tag("deduped.bin", 0x80000013, b"\x00" * 8)
target = "\\??\\C:\\elsewhere".encode("utf-16-le")
tag("junction", 0xA0000003,
    struct.pack("<HHHH", 0, len(target), len(target) + 2, 0) + target + b"\0\0")
PY
umount "$mnt"
trap - EXIT

# Two folders whose indexes grow side by side, so that every index block is a
# run of its own, until each folder's record holds an attribute list (as on
# ordinary volumes ntfs-3g wrote); a folder beside them that stays whole.
img=$out/fuse-attrlist.img
cp "$out/c4k.img" "$img"
ntfs-3g "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true' EXIT
mkdir "$mnt/one" "$mnt/two" "$mnt/kept"
printf 'kept\n' > "$mnt/kept/a.txt"
python3 - "$mnt" <<'PY'
import os, sys
mnt = sys.argv[1]
for i in range(150):
    for folder in ("one", "two"):
        open(os.path.join(mnt, folder, "%04d-%s.txt" % (i, "n" * 200)), "wb").close()
PY
umount "$mnt"
trap - EXIT
