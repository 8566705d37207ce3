#!/usr/bin/env bash
# Builds the XFS reader fuzz target with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeds it with the metadata-bearing head of small
# volumes made by mkfs.xfs (v4 and v5, several geometries), and runs it for
# SECONDS (default 600). Not part of CI.
# Usage: tests/fuzz/run_xfs_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
out=build/fuzz-xfs
mkdir -p "$out/objects" "$out/corpus"
command -v clang++ >/dev/null || { echo "run_xfs_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
objects=()
for source in engine/util/*.cpp engine/filesystems/*.cpp engine/filesystems/common/*.cpp engine/filesystems/xfs/*.cpp; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/xfs_fuzz.cpp "${objects[@]}" \
  -lcrypto -lz -licuuc -lcurl -lpthread -o "$out/xfs_fuzz"

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
mkdir -p "$seeds/src/dir/sub"
{
  printf 'seed\n0 0\nd--755 0 0\n'
  printf 'a.txt ---644 0 0 %s\n' "$seeds/a.txt"
  printf 'b.bin ---644 0 0 %s\n' "$seeds/b.bin"
  printf 'link l--777 0 0 a.txt\n'
  printf 'dir d--755 0 0\n'
  for i in $(seq 1 120); do printf 'file-with-a-long-name-%d ---644 0 0 %s\n' "$i" "$seeds/a.txt"; done
  printf '$\n$\n'
} > "$seeds/proto"
echo hello > "$seeds/a.txt"
head -c 20000 /dev/urandom > "$seeds/b.bin"
export TEST_DIR=/nonexistent TEST_DEV=/nonexistent QA_CHECK_FS=xfs
i=0
# Small blocks, and the log in the second of two AGs, keep AG 0's metadata
# (headers, inode chunks, directory blocks) in the first few hundred KiB; the
# seed is that head, the fuzz body pads it with zeros to a whole volume.
for options in "-b size=1024" "-b size=1024 -m crc=0" "-b size=1024 -m crc=0 -n ftype=0" \
               "-b size=1024 -n size=4096" "-b size=512 -m crc=0"; do
  truncate -s 0 "$seeds/img"; truncate -s 32M "$seeds/img"
  # shellcheck disable=SC2086
  mkfs.xfs -q -f $options -d agcount=2 -l agnum=1 -p "$seeds/proto" "$seeds/img" >/dev/null 2>&1 || continue
  head -c 393216 "$seeds/img" > "$out/corpus/seed-$i"
  i=$((i + 1))
done

"$out/xfs_fuzz" -max_total_time="$seconds" -timeout=30 -malloc_limit_mb=1024 -rss_limit_mb=2048 \
  -max_len=409600 -print_final_stats=1 "$out/corpus"
