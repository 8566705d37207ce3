#!/usr/bin/env bash
# The volume the NTFS fuzz target overlays its input on: a 2 MiB mkntfs volume
# with 512-byte clusters holding a small file, a file of several runs, a named
# stream and a preallocated file.
# Usage: ntfs_fuzz_base.sh OUTPUT
set -euo pipefail
# shellcheck source=scripts/build-config.sh
source "$(dirname "$0")/../../scripts/build-config.sh"
out=$1
for tool in mkntfs ntfscp ntfsfallocate; do
  command -v "$tool" >/dev/null || { echo "ntfs_fuzz_base: $tool (ntfs-3g) is not installed" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
truncate -s 2M "$tmp/base.img"
mkntfs -F -Q -q -c 512 "$tmp/base.img" >/dev/null 2>&1
printf 'hello\n' > "$tmp/a"
head -c 20000 /dev/zero | tr '\0' 'x' > "$tmp/b"
ntfscp -q "$tmp/base.img" "$tmp/a" a.txt
ntfscp -q "$tmp/base.img" "$tmp/b" b.bin
ntfscp -q -N alt "$tmp/base.img" "$tmp/a" b.bin
ntfscp -q "$tmp/base.img" "$tmp/a" c.bin
ntfsfallocate -q -l 8K "$tmp/base.img" c.bin
mkdir -p "$(dirname "$out")"
mv "$tmp/base.img" "$out"
