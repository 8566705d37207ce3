#!/usr/bin/env python3
# Packs a small single-device Btrfs volume made by mkfs.btrfs --mixed into a short fuzz
# seed: every chunk keeps its logical address but its used blocks move close to the
# superblock, with the stripe offsets rewritten in the superblock and the chunk tree.
# CRC-32C volumes are checksummed again, so btrfs restore still reads the result.
# Usage: btrfs_compact_seed.py VOLUME SEED
import sys, struct
src, dst = sys.argv[1], sys.argv[2]
img = bytearray(open(src, "rb").read())
B = 4096
sb = bytearray(img[65536:65536 + 4096])
chunks = []  # [logical, length, [(buf, position of stripe offset field)]]
size = struct.unpack_from("<I", sb, 160)[0]
p = 0
while p < size:
    base = 811 + p
    logical = struct.unpack_from("<Q", sb, base + 9)[0]
    length = struct.unpack_from("<Q", sb, base + 17)[0]
    n = struct.unpack_from("<H", sb, base + 17 + 44)[0]
    chunks.append([logical, length, [("sb", base + 17 + 48 + 32 * i + 8) for i in range(n)]])
    p += 65 + 32 * n
def phys(logical):
    for c in chunks:
        if c[0] <= logical < c[0] + c[1]:
            where, at = c[2][0]
            stripe = struct.unpack_from("<Q", sb if where == "sb" else img, at)[0]
            return logical - c[0] + stripe
    raise SystemExit("unmapped")
root = struct.unpack_from("<Q", sb, 88)[0]
leaf = phys(root)
assert img[leaf + 100] == 0, "chunk tree is not one leaf"
items = struct.unpack_from("<I", img, leaf + 96)[0]
tree_chunks = {}
for i in range(items):
    h = leaf + 101 + 25 * i
    if img[h + 8] != 228: continue
    logical = struct.unpack_from("<Q", img, h + 9)[0]
    data = leaf + 101 + struct.unpack_from("<I", img, h + 17)[0]
    length = struct.unpack_from("<Q", img, data)[0]
    n = struct.unpack_from("<H", img, data + 44)[0]
    fields = [("img", data + 48 + 32 * k + 8) for k in range(n)]
    known = [c for c in chunks if c[0] == logical]
    if known: known[0][2].extend(fields)
    else: chunks.append([logical, length, fields])
def stripe_of(c):
    where, at = c[2][0]
    return struct.unpack_from("<Q", sb if where == "sb" else img, at)[0]
out = bytearray(131072)
cursor = 131072
moves = []
for c in sorted(chunks, key=stripe_of):
    start = stripe_of(c)
    used = [b for b in range(start // B, min(len(img), start + c[1]) // B) if any(img[b * B:(b + 1) * B])]
    if not used:
        new = 0
    else:
        lo, hi = used[0] * B - start, used[-1] * B + B - start
        new = max(0, cursor - lo)
        cursor = new + hi
        moves.append((start, new, used))
    c.append(new)
for start, new, used in moves:
    for b in used:
        target = b * B - start + new
        if len(out) < target + B: out.extend(bytes(target + B - len(out)))
        out[target:target + B] = img[b * B:(b + 1) * B]
# Rewrite the stripe offsets in the moved chunk-tree leaf and in the superblock.
for c in chunks:
    for where, at in c[2]:
        if where == "sb":
            struct.pack_into("<Q", sb, at, c[3])
        else:
            # the chunk-tree leaf moved with its chunk
            for start, new, used in moves:
                if any(b * B <= at < b * B + B for b in used):
                    struct.pack_into("<Q", out, at - start + new, c[3])
                    break
def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF
# Checksummed again (CRC-32C volumes), so that the real tools read the seed too.
nodesize = struct.unpack_from("<I", sb, 148)[0]
if struct.unpack_from("<H", sb, 196)[0] == 0:
    for start, new, used in moves:
        if any(b * B <= leaf < b * B + B for b in used):
            at = leaf - start + new
            struct.pack_into("<I", out, at, crc32c(out[at + 32:at + nodesize]))
    struct.pack_into("<I", sb, 0, crc32c(sb[32:]))
out[65536:65536 + 4096] = sb
open(dst, "wb").write(bytes(out).rstrip(b"\0"))
print(len(bytes(out).rstrip(b"\0")))
