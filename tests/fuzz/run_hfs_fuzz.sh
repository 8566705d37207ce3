#!/usr/bin/env bash
# Builds the HFS reader fuzz target with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeds it with a classic volume made by hformat and
# hcopy, a genisoimage hybrid and HFS+ and HFSX volumes from the test builder, and
# runs it for SECONDS (default 600). Not part of CI.
# Usage: tests/fuzz/run_hfs_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
out=build/fuzz-hfs
mkdir -p "$out/objects" "$out/corpus"
command -v clang++ >/dev/null || { echo "run_hfs_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
objects=()
for source in engine/util/*.cpp engine/filesystems/*.cpp engine/filesystems/common/*.cpp engine/filesystems/hfs/*.cpp; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/hfs_fuzz.cpp "${objects[@]}" \
  -lcrypto -lz -licuuc -lcurl -lpthread -o "$out/hfs_fuzz"

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
clang++ -std=c++20 -Iengine -Itests tests/fuzz/hfs_fuzz_seed.cpp -o "$seeds/seed"
"$seeds/seed" "$out/corpus"
mkdir -p "$seeds/home" "$seeds/iso/sub"
export HOME="$seeds/home"   # hfsutils keep their current volume in ~/.hcwd
truncate -s 800K "$seeds/classic.img"
hformat -l Seed "$seeds/classic.img" >/dev/null
hmount "$seeds/classic.img" >/dev/null
hmkdir :Docs
printf 'hello\n' > "$seeds/a.txt"
head -c 3000 /dev/urandom > "$seeds/b.bin"
hcopy -r "$seeds/a.txt" :Docs:a.txt
hcopy -r "$seeds/b.bin" :b.bin
humount
# The target pads every input with zeros, so the classic seed keeps its first 200 KiB.
head -c 204800 "$seeds/classic.img" > "$out/corpus/classic.img"
printf 'hybrid\n' > "$seeds/iso/readme.txt"
cp "$seeds/b.bin" "$seeds/iso/sub/"
genisoimage -quiet -hfs -o "$seeds/hybrid.iso" "$seeds/iso"
head -c 400000 "$seeds/hybrid.iso" > "$out/corpus/hybrid.iso"

"$out/hfs_fuzz" -max_total_time="$seconds" -timeout=30 -malloc_limit_mb=1024 -rss_limit_mb=2048 \
  -max_len=409600 -print_final_stats=1 "$out/corpus"
