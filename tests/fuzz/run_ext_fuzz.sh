#!/usr/bin/env bash
# Builds the ext reader fuzz target with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeds it with small volumes made by mkfs.ext2/3/4,
# and runs it for SECONDS (default 600). Not part of CI.
# Usage: tests/fuzz/run_ext_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
out=build/fuzz-ext
mkdir -p "$out/objects" "$out/corpus"
command -v clang++ >/dev/null || { echo "run_ext_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
objects=()
for source in engine/util/*.cpp engine/filesystems/*.cpp engine/filesystems/common/*.cpp engine/filesystems/ext/*.cpp; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/ext_fuzz.cpp "${objects[@]}" \
  -lcrypto -lz -licuuc -lcurl -lpthread -o "$out/ext_fuzz"

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
mkdir -p "$seeds/src/dir/sub"
echo hello > "$seeds/src/a.txt"
head -c 20000 /dev/urandom > "$seeds/src/dir/b.bin"
ln -s a.txt "$seeds/src/link"
for i in $(seq 1 40); do : > "$seeds/src/dir/sub/f$i"; done
i=0
for mk in "mkfs.ext2 -b 1024" "mkfs.ext3 -b 1024" "mkfs.ext4 -b 1024" "mkfs.ext4 -b 1024 -O ^metadata_csum" \
          "mkfs.ext4 -b 1024 -O inline_data -I 256" "mkfs.ext4 -b 1024 -O ^extent,^64bit"; do
  $mk -q -F -N 64 -d "$seeds/src" "$out/corpus/seed-$((i++))" 400K >/dev/null
done

"$out/ext_fuzz" -max_total_time="$seconds" -timeout=30 -malloc_limit_mb=1024 -rss_limit_mb=2048 \
  -max_len=409600 -print_final_stats=1 "$out/corpus"
