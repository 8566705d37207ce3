#!/usr/bin/env bash
# Makes an NTFS image with 200,000 files in 200 directories through an ntfs-3g
# FUSE mount (kept under build/bench-data for later runs), then runs
# ntfs_reader_bench: open and catalogue beside `fls -r -p` on the raw image.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/build/bench/ntfs_reader_bench
[[ -x "$bench" ]] || { echo "ntfs_vs_fls: $bench is not built" >&2; exit 1; }
data=$PWD/build/bench-data
image=$data/ntfs-200k.img
if [[ ! -f "$image.done" ]]; then
  [[ -e /dev/fuse ]] || { echo "ntfs_vs_fls: skipped, FUSE mounts are unavailable (/dev/fuse is missing)"; exit 0; }
  mkdir -p "$data"
  rm -f "$image"
  truncate -s 2G "$image"
  mkntfs -F -Q -q -c 4096 "$image" >/dev/null 2>&1
  mnt=$(mktemp -d)
  ntfs-3g -o big_writes "$image" "$mnt" || { echo "ntfs_vs_fls: skipped, the ntfs-3g mount failed"; rmdir "$mnt"; exit 0; }
  trap 'umount "$mnt" 2>/dev/null || true; rmdir "$mnt"' EXIT
  python3 - "$mnt" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(200):
    folder = os.path.join(root, "folder%03d" % d)
    os.mkdir(folder)
    for f in range(1000):
        with open(os.path.join(folder, "document %04d.txt" % f), "w") as out:
            out.write("x" * (f % 3000))
PY
  umount "$mnt"
  trap - EXIT
  rmdir "$mnt"
  touch "$image.done"
fi
TVN_NTFS_BENCH_IMAGE=$image "$bench"
