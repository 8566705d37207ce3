#!/usr/bin/env bash
# Builds the NTFS reader fuzz target with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, makes a small mkntfs image with a few files and a
# named stream as its base, seeds the corpus with that image's boot sector and
# file table, and runs it for SECONDS (default 600). Not part of CI.
# Usage: tests/fuzz/run_ntfs_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
out=build/fuzz
mkdir -p "$out/objects" "$out/ntfs-corpus"
command -v clang++ >/dev/null || { echo "run_ntfs_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
objects=()
for source in engine/util/*.cpp engine/filesystems/reader.cpp engine/filesystems/common/*.cpp \
              engine/filesystems/ntfs/*.cpp; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/ntfs_reader_fuzz.cpp "${objects[@]}" \
  -lcrypto -lz -licuuc -lcurl -lpthread -o "$out/ntfs_reader_fuzz"

base="$out/ntfs-fuzz-base.img"
rm -f "$base"
truncate -s 2M "$base"
mkntfs -F -Q -q -c 512 "$base" >/dev/null 2>&1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'hello\n' > "$tmp/a"
head -c 20000 /dev/zero | tr '\0' 'x' > "$tmp/b"
ntfscp -q "$base" "$tmp/a" a.txt
ntfscp -q "$base" "$tmp/b" b.bin
ntfscp -q -N alt "$base" "$tmp/a" b.bin
ntfscp -q "$base" "$tmp/a" c.bin
ntfsfallocate -q -l 8K "$base" c.bin
# Seed: boot sector, then the first 48 KiB of the file table.
python3 - "$base" "$out/ntfs-corpus/seed" <<'PY'
import struct, sys
image = open(sys.argv[1], "rb").read()
boot = image[:512]
mft = struct.unpack("<Q", boot[0x30:0x38])[0] * struct.unpack("<H", boot[0x0B:0x0D])[0] * boot[0x0D]
open(sys.argv[2], "wb").write(boot + image[mft:mft + 49152])
PY

TVN_NTFS_FUZZ_BASE="$base" "$out/ntfs_reader_fuzz" -max_total_time="$seconds" -timeout=30 \
  -malloc_limit_mb=1024 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 "$out/ntfs-corpus"
