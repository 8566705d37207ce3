#!/usr/bin/env bash
# Builds the ISO 9660 reader fuzz target with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, seeds it with small images made by genisoimage
# and xorriso (plain, Joliet, Rock Ridge with relocation, zisofs), and runs it for
# SECONDS (default 600). Not part of CI.
# Usage: tests/fuzz/run_iso9660_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
out=build/fuzz-iso9660
mkdir -p "$out/objects" "$out/corpus"
command -v clang++ >/dev/null || { echo "run_iso9660_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
objects=()
for source in engine/util/*.cpp engine/filesystems/*.cpp engine/filesystems/common/*.cpp engine/filesystems/iso9660/*.cpp; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/iso9660_fuzz.cpp "${objects[@]}" \
  -lcrypto -lz -licuuc -lcurl -lpthread -o "$out/iso9660_fuzz"

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
mkdir -p "$seeds/src/dir/sub/d3/d4/d5/d6/d7/d8/d9"
echo hello > "$seeds/src/a.txt"
head -c 5000 /dev/urandom > "$seeds/src/dir/b.bin"
head -c 40000 /dev/zero > "$seeds/src/zeros"
echo leaf > "$seeds/src/dir/sub/d3/d4/d5/d6/d7/d8/d9/leaf"
ln -s a.txt "$seeds/src/link"
for i in $(seq 1 30); do : > "$seeds/src/dir/sub/file-with-a-long-name-$i"; done
i=0
for opts in "" "-J" "-R" "-R -J" "-R -D -iso-level 3"; do
  genisoimage -quiet $opts -o "$out/corpus/seed-$((i++))" "$seeds/src" 2>/dev/null
done
xorriso -as mkisofs -quiet -R -J -o "$out/corpus/seed-$((i++))" "$seeds/src" 2>/dev/null
xorriso -outdev "$out/corpus/seed-$((i++))" -map "$seeds/src" / -set_filter_r --zisofs / -- -commit >/dev/null 2>&1

"$out/iso9660_fuzz" -max_total_time="$seconds" -timeout=30 -malloc_limit_mb=1024 -rss_limit_mb=2048 \
  -max_len=600000 -print_final_stats=1 "$out/corpus"
