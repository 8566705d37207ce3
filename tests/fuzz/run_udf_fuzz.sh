#!/usr/bin/env bash
# Builds the UDF reader fuzz target with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeds it with small volumes made by mkudffs (hd and
# cdrw media, 512-byte blocks), genisoimage -udf and the tests' UDF builder
# (sparable and metadata partitions), and runs it for SECONDS (default 600).
# Not part of CI.
# Usage: tests/fuzz/run_udf_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
out=build/fuzz-udf
mkdir -p "$out/objects" "$out/corpus"
command -v clang++ >/dev/null || { echo "run_udf_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
objects=()
for source in engine/util/*.cpp engine/filesystems/*.cpp engine/filesystems/common/*.cpp engine/filesystems/udf/*.cpp; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/udf_fuzz.cpp "${objects[@]}" \
  -lcrypto -lz -licuuc -lcurl -lpthread -o "$out/udf_fuzz"
clang++ -std=c++20 -O1 -Iengine -Itests -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"' \
  tests/fuzz/udf_fuzz_seed.cpp engine/filesystems/udf/*.cpp engine/filesystems/*.cpp \
  engine/filesystems/common/*.cpp engine/util/*.cpp -lcrypto -lz -licuuc -lcurl -lpthread -o "$out/udf_fuzz_seed"

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
mkdir -p "$seeds/src/dir/sub"
echo hello > "$seeds/src/a.txt"
head -c 5000 /dev/urandom > "$seeds/src/dir/b.bin"
for i in $(seq 1 30); do : > "$seeds/src/dir/sub/file-$i"; done
i=0
for args in "-m hd -r 1.02" "-m hd -r 2.01" "-m hd -r 2.01 --space=unalloctable" "-m cdrw -r 1.50" \
            "-m hd -r 2.01 --ad=long --noefe"; do
  rm -f "$out/corpus/seed-$i"
  truncate -s 400K "$out/corpus/seed-$i"
  mkudffs $args -b 512 "$out/corpus/seed-$((i++))" >/dev/null 2>&1 || true
done
genisoimage -quiet -udf -o "$out/corpus/seed-$((i++))" "$seeds/src" 2>/dev/null
"$out/udf_fuzz_seed" "$out/corpus"

"$out/udf_fuzz" -max_total_time="$seconds" -timeout=30 -malloc_limit_mb=1024 -rss_limit_mb=2048 \
  -max_len=1200000 -print_final_stats=1 "$out/corpus"
