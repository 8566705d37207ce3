#!/usr/bin/env bash
# Builds the Btrfs reader fuzz target with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeds it with small volumes made by mkfs.btrfs, and
# runs it for SECONDS (default 600). Not part of CI. The build defines
# FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION, so that tree-block checksums do not
# stop every mutation at the first block.
# Usage: tests/fuzz/run_btrfs_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
out=build/fuzz-btrfs
mkdir -p "$out/objects" "$out/corpus"
command -v clang++ >/dev/null || { echo "run_btrfs_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"' -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
objects=()
for source in engine/util/*.cpp engine/filesystems/*.cpp engine/filesystems/common/*.cpp \
              engine/filesystems/btrfs/*.cpp; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" || -n "$(find engine -name '*.h' -newer "$object" -print -quit)" ]]; then
    clang++ "${flags[@]}" -c "$source" -o "$object"
  fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/btrfs_fuzz.cpp "${objects[@]}" \
  -lcrypto -lz -lzstd -lxxhash -licuuc -lcurl -lpthread -o "$out/btrfs_fuzz"

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
mkdir -p "$seeds/src/dir/sub"
echo hello > "$seeds/src/a.txt"
head -c 20000 /dev/urandom > "$seeds/src/dir/b.bin"
ln -s a.txt "$seeds/src/link"
for i in $(seq 1 40); do : > "$seeds/src/dir/sub/f$i"; done
i=0
for options in "" "--csum xxhash" "--csum sha256" "-n 4096"; do
  truncate -s 16M "$seeds/volume"
  # shellcheck disable=SC2086
  mkfs.btrfs -q -f --mixed $options --rootdir "$seeds/src" "$seeds/volume" >/dev/null 2>&1
  # The reader pads the input with zeros; the used blocks are packed near the start.
  python3 tests/fuzz/btrfs_compact_seed.py "$seeds/volume" "$out/corpus/seed-$((i++))" >/dev/null
  rm -f "$seeds/volume"
done

"$out/btrfs_fuzz" -max_total_time="$seconds" -timeout=30 -malloc_limit_mb=1024 -rss_limit_mb=2048 \
  -max_len=1048576 -print_final_stats=1 "$out/corpus"
