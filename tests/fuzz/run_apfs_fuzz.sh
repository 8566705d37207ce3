#!/usr/bin/env bash
# Builds the APFS reader fuzz target with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeds it with small containers made by the tests'
# APFS builder, and runs it for SECONDS (default 600). Not part of CI.
# Usage: tests/fuzz/run_apfs_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
out=build/fuzz-apfs
mkdir -p "$out/objects" "$out/corpus"
command -v clang++ >/dev/null || { echo "run_apfs_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine -Itests
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
objects=()
for source in engine/util/*.cpp engine/filesystems/*.cpp \
              engine/filesystems/common/*.cpp engine/filesystems/apfs/*.cpp; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/apfs_fuzz.cpp "${objects[@]}" \
  -lcrypto -lz -licuuc -lcurl -lpthread -o "$out/apfs_fuzz"

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
clang++ -std=c++20 -O1 -Iengine -Itests tests/fuzz/apfs_fuzz_seed.cpp "${objects[@]}" \
  -fsanitize=address,undefined -lcrypto -lz -licuuc -lcurl -lpthread -o "$seeds/seed"
"$seeds/seed" "$out/corpus"

"$out/apfs_fuzz" -max_total_time="$seconds" -timeout=30 -malloc_limit_mb=1024 -rss_limit_mb=2048 \
  -max_len=1048576 -print_final_stats=1 "$out/corpus"
