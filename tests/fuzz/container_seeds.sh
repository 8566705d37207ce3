#!/usr/bin/env bash
# Seeds for the container fuzz target made by qemu-img and ewfacquire from a disk
# of 64 KiB whose first quarter is noise: a dynamic and a fixed VHD, a VHDX and
# an E01, each after the byte that picks its reader. The dynamic VHD (2 MiB
# blocks) and the VHDX (1 MiB aligned regions) are too large to commit, so the
# fuzz tests make them at run time; make-seeds commits the small ones.
# Usage: container_seeds.sh FOLDER
set -euo pipefail
out=$1
for tool in qemu-img ewfacquire python3; do
  command -v "$tool" >/dev/null || { echo "container_seeds: $tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
python3 -c "import random,sys; random.seed(6); sys.stdout.buffer.write(random.randbytes(16384) + bytes(49152))" \
  > "$work/disk.raw"
head -c 65536 /dev/zero > "$work/empty.raw"
qemu-img convert -q -f raw -O vpc -o force_size=on "$work/disk.raw" "$work/disk.vhd"
qemu-img convert -q -f raw -O vpc -o force_size=on "$work/empty.raw" "$work/empty.vhd"
qemu-img convert -q -f raw -O vpc -o subformat=fixed,force_size=on "$work/disk.raw" "$work/fixed.vhd"
qemu-img convert -q -f raw -O vhdx -o block_size=1048576 "$work/disk.raw" "$work/disk.vhdx"
ewfacquire -u -q -c deflate:fast -d sha1 -t "$work/disk" "$work/disk.raw" >/dev/null
{ printf '\000'; cat "$work/disk.vhd"; } > "$out/vhd"
{ printf '\000'; cat "$work/empty.vhd"; } > "$out/vhd-empty"
{ printf '\000'; cat "$work/fixed.vhd"; } > "$out/vhd-fixed"
{ printf '\001'; cat "$work/disk.vhdx"; } > "$out/vhdx"
{ printf '\002'; cat "$work/disk.E01"; } > "$out/e01"
