#!/usr/bin/env bash
# Reading inside an archive beside the routes a user has without us, per
# filesystem (ext4, NTFS, XFS, Btrfs, FAT32): a volume of many small files and a
# few large ones is archived at default settings, then
#   catalogue:  catalog-files  |  zstd -dc of the chunks, then the peer lister  |  the peer lister on the raw image
#   extraction: extract-files --path /  |  zstd -dc, then the peer extractor  |  the peer extractor on the raw image
#   one folder (browse --path) and one file (extract-files of a large file): ours alone
# The listers are fls -r -p (ext4, NTFS, FAT32) or a read-only mount and find
# (XFS, Btrfs); the extractors 7zz x (ext4, NTFS, FAT32), a mount and cp -a (XFS)
# or btrfs restore (Btrfs), each timed until its output is on disk (sync -f), as
# extract-files is. Runs alternate between the three; the medians are
# printed with CPU time, peak resident memory, the ratios peer / ours and the
# load average. Needs root (loop and FUSE mounts; ours runs as the test user).
#
# Sizes: 20,000 files and two files of 32 MiB by default, so that a run takes
# minutes; TVN_READ_BENCH_FULL=1 takes 100,000 files and three of 256 MiB.
# TVN_READ_BENCH_FS picks filesystems (e.g. "ext4 xfs"), TVN_READ_BENCH_RUNS the
# runs per command (3). TVN_READ_BENCH_BASELINE names another tolvane-cli (say,
# main's) whose catalogue and extraction run alternated with ours, for a before
# and after under the same load. TVN_READ_BENCH_IMAGES names a folder that keeps
# each volume made (<fs>.img) and takes it from there on the next run: mcopy
# alone takes minutes to fill the FAT32 volume.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=$PWD/build/engine/cli/tolvane-cli
[[ -x "$cli" ]] || { echo "read_vs_tools: $cli is not built" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "read_vs_tools: skipped, needs root for loop and FUSE mounts"; exit 0; }
for tool in 7zz fls zstd setpriv python3 mcopy mkntfs ntfs-3g; do
  command -v "$tool" >/dev/null || { echo "read_vs_tools: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
user=tolvane-test
id "$user" >/dev/null 2>&1 || user=nobody
as_user=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups)

if [[ ${TVN_READ_BENCH_FULL:-0} == 1 ]]; then files=100000 big_mib=256 bigs=3; else files=20000 big_mib=32 bigs=2; fi
runs=${TVN_READ_BENCH_RUNS:-3}
filesystems=${TVN_READ_BENCH_FS:-ext4 ntfs xfs btrfs fat32}

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tolvane-read-bench.XXXXXX")
mnt=$work/mnt
cleanup() { mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
chmod 755 "$work"
mkdir "$mnt" "$work/bin"
# A copy, so that a build during the run does not pull the program away.
cp "$cli" "$work/bin/tolvane-cli"
cli=$work/bin/tolvane-cli
baseline=
if [[ -n ${TVN_READ_BENCH_BASELINE:-} ]]; then
  cp "$TVN_READ_BENCH_BASELINE" "$work/bin/tolvane-cli-baseline"
  baseline=$work/bin/tolvane-cli-baseline
fi

# The tree: folders of 1,000 files of mixed sizes (text-like, some random), a
# few nested folders, and the large files at the root. Made only when a volume
# is to be built (a kept image spares it: a minute at full size).
make_tree() {
  [[ -d $work/tree ]] && return
  python3 - "$work/tree" "$files" "$big_mib" "$bigs" <<'PY'
import os, random, sys
root, files, big_mib, bigs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(7)
words = b"letters photos tax returns notes of a family kept on a drive for decades "
sizes = [0, 40, 300, 1200, 4000, 9000, 30000]
for i in range(files):
    folder = os.path.join(root, "folder%03d" % (i // 1000), "sub%d" % (i % 3) if i % 10 == 0 else "")
    os.makedirs(folder, exist_ok=True)
    n = rng.choice(sizes)
    data = os.urandom(n) if i % 7 == 0 else (words * (n // len(words) + 1))[:n]
    with open(os.path.join(folder, "document %05d.txt" % i), "wb") as out:
        out.write(data)
for b in range(bigs):
    with open(os.path.join(root, "large-%d.bin" % b), "wb") as out:
        for _ in range(big_mib):
            out.write(os.urandom(1 << 20) if b == 0 else (words * (1 << 20 // len(words) + 1))[: 1 << 20])
PY
  tree_mib=$(du -sm "$work/tree" | cut -f1)
  image_mib=$(( tree_mib * 3 / 2 + 256 ))
}

make_image() {  # fs, image
  local fs=$1 image=$2 kept=${TVN_READ_BENCH_IMAGES:-}/$1-$files.img
  rm -f "$image"
  if [[ -n ${TVN_READ_BENCH_IMAGES:-} && -f $kept ]]; then
    cp --sparse=always "$kept" "$image"
    return
  fi
  build_image "$fs" "$image"
  [[ -z ${TVN_READ_BENCH_IMAGES:-} ]] || cp --sparse=always "$image" "$kept"
}
build_image() {  # fs, image
  local fs=$1 image=$2
  make_tree
  truncate -s "${image_mib}M" "$image"
  case $fs in
    ext4) mkfs.ext4 -q -F -N $(( files + 10000 )) -d "$work/tree" "$image" ;;
    btrfs) mkfs.btrfs -q -f --rootdir "$work/tree" "$image" >/dev/null ;;
    xfs) mkfs.xfs -q -f "$image" && mount -o loop "$image" "$mnt" && cp -a "$work/tree/." "$mnt" && umount "$mnt" ;;
    ntfs) mkntfs -F -Q -q "$image" >/dev/null 2>&1 && ntfs-3g -o big_writes "$image" "$mnt" &&
          cp -r "$work/tree/." "$mnt" && umount "$mnt" ;;
    fat32) mkfs.vfat -F 32 "$image" >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i "$image" "$work/tree"/* ::/ ;;
  esac
}

# One timed run: wall, CPU and peak RSS of a command into the named result list.
declare -A results
timed() {  # key, command...
  local key=$1; shift
  local out=$work/time.$$
  # What the previous command wrote or removed is flushed first, so that no run
  # pays for the writeback of the one before it.
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$out" "$@" >/dev/null 2>"$work/stderr" ||
    { echo "read_vs_tools: '$*' failed: $(tail -n 3 "$work/stderr")" >&2; exit 1; }
  results[$key]+="$(cat "$out");"
}
median() {  # key -> "wall cpu rss_mib" (the run of median wall time)
  tr ';' '\n' <<<"${results[$1]}" | sed '/^$/d' | sort -n |
    awk '{ w[NR] = $1; c[NR] = $2 + $3; m[NR] = $4 } END { i = int((NR + 1) / 2); printf "%.2f %.2f %d", w[i], c[i], m[i] / 1024 }'
}
show() {  # label, key
  read -r wall cpu rss <<<"$(median "$2")"
  printf "  %-34s %7.2f s  cpu %6.2f s  %5d MiB\n" "$1" "$wall" "$cpu" "$rss"
}
ratio() {  # label, peer key, ours key
  awk -v p="$(median "$2" | cut -d' ' -f1)" -v o="$(median "$3" | cut -d' ' -f1)" -v l="$1" \
    'BEGIN { printf "  %-34s %7.2f\n", l, p / o }'
}

for fs in $filesystems; do
  image=$work/$fs.img
  make_image "$fs" "$image"
  archives=$work/archives-$fs
  "$cli" archive --from-image "$image" --out "$archives" --par2-redundancy 5 --skip-verify >/dev/null 2>&1
  archive=$(find "$archives" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  chmod -R a+rX "$archives"
  mapfile -t chunks < <(find "$archive" -maxdepth 1 -name '*.zst.part[0-9][0-9][0-9][0-9]' | sort)
  raw=$work/raw.img
  out=$work/out
  mkdir -p "$out" && chown "$user" "$out"
  one_folder=folder001
  one_file=large-0.bin

  lister() {  # raw image
    case $fs in
      xfs|btrfs) mount -o ro,loop "$1" "$mnt" && find "$mnt" -printf '%s %p\n' >/dev/null; umount "$mnt" ;;
      *) fls -r -p "$1" >/dev/null ;;
    esac
  }
  extractor() {  # raw image, output folder
    case $fs in
      xfs) mkdir -p "$2" && mount -o ro,loop "$1" "$mnt" && cp -a "$mnt/." "$2"; umount "$mnt" ;;
      btrfs) mkdir -p "$2" && btrfs restore "$1" "$2" >/dev/null ;;
      *) 7zz x -y -o"$2" "$1" >/dev/null ;;
    esac
    # Ours has its output on disk before it ends; the peers' outputs are timed so too.
    sync -f "$2"
  }
  export -f lister extractor
  export fs mnt

  zstd -dcq "${chunks[@]}" > "$raw"
  results=()
  for ((r = 0; r < runs; r++)); do
    # The first command after the extractions below pays for the kernel
    # reclaiming and compacting what they left (a second of system time on a
    # busy machine, whoever runs first): an untimed catalogue takes that, and
    # ours and the baseline still take turns going first.
    "${as_user[@]}" "$cli" catalog-files "$archive" >/dev/null 2>&1 || true
    if [[ -n $baseline ]] && ((r % 2)); then
      timed base-catalog "${as_user[@]}" "$baseline" catalog-files "$archive"
      timed ours-catalog "${as_user[@]}" "$cli" catalog-files "$archive"
    else
      timed ours-catalog "${as_user[@]}" "$cli" catalog-files "$archive"
      [[ -z $baseline ]] || timed base-catalog "${as_user[@]}" "$baseline" catalog-files "$archive"
    fi
    rm -f "$raw"
    timed route-catalog bash -c 'zstd -dcq "$@" > "$0" && lister "$0"' "$raw" "${chunks[@]}"
    timed peer-catalog bash -c 'lister "$0"' "$raw"
    rm -rf "$out"/*
    for who in $( ((r % 2)) && echo base ours || echo ours base); do
      [[ $who == ours ]] && engine=$cli || engine=$baseline
      [[ -n $engine ]] || continue
      timed "$who-extract" "${as_user[@]}" "$engine" extract-files "$archive" "$out/ours" --volume 1 --path /
      rm -rf "$out/ours"
    done
    rm -f "$raw"
    timed route-extract bash -c 'zstd -dcq "$@" > "$0" && extractor "$0" "$0.out"' "$raw" "${chunks[@]}"
    rm -rf "$raw.out"
    timed peer-extract bash -c 'extractor "$0" "$0.out"' "$raw"
    rm -rf "$raw.out"
    timed ours-folder "${as_user[@]}" "$cli" browse "$archive" --volume 1 --path "$one_folder"
    timed ours-file "${as_user[@]}" "$cli" extract-files "$archive" "$out/one" --volume 1 --path "$one_file"
    rm -rf "$out/one"
  done
  echo "== $fs: $files files and $bigs of $big_mib MiB; image $(( $(stat -c %s "$image") >> 20 )) MiB, archive $(du -sm "$archive" | cut -f1) MiB; load $(cut -d' ' -f1-3 /proc/loadavg)"
  show "catalog-files" ours-catalog
  [[ -z $baseline ]] || show "catalog-files (baseline)" base-catalog
  show "zstd -dc, then the lister" route-catalog
  show "the lister on the raw image" peer-catalog
  ratio "route / ours (above 1: we win)" route-catalog ours-catalog
  ratio "peer / ours (goal: 0.5 or more)" peer-catalog ours-catalog
  show "extract-files --path /" ours-extract
  [[ -z $baseline ]] || show "extract-files --path / (baseline)" base-extract
  show "zstd -dc, then the extractor" route-extract
  show "the extractor on the raw image" peer-extract
  ratio "route / ours (above 1: we win)" route-extract ours-extract
  ratio "peer / ours (goal: 0.67 or more)" peer-extract ours-extract
  [[ -z $baseline ]] || ratio "baseline / ours" base-extract ours-extract
  show "browse one folder" ours-folder
  show "extract-files of one large file" ours-file
  rm -rf "$archives" "$image" "$raw" "$out"
done
