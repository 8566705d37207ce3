#!/usr/bin/env bash
# Builds the allocation-priority parser fuzz target (the worker's output as the
# broker reads it, allocation-order.txt, the priority cache index) with clang's
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, seeds it with
# well-formed texts and runs it for SECONDS (default 300). Not part of CI.
# Usage: tests/fuzz/run_allocation_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
out=build/fuzz-allocation
mkdir -p "$out/objects" "$out/corpus"
command -v clang++ >/dev/null || { echo "run_allocation_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine
       -isystem /usr/include/blkid -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
objects=()
sources=(engine/util/*.cpp engine/par2/*.cpp engine/archive/*.cpp engine/sources/*.cpp engine/sources/sysdisk/*.cpp
         engine/filesystems/*.cpp engine/filesystems/*/*.cpp engine/image/*.cpp
         engine/capture/allocation_plan.cpp engine/capture/allocation_worker.cpp
         engine/capture/allocation_plan_file.cpp engine/capture/priority_cache_source.cpp
         engine/capture/capture_checkpoints.cpp)
for source in "${sources[@]}"; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
# An archive, so that only the objects the target needs are linked.
rm -f "$out/engine.a"
ar rcs "$out/engine.a" "${objects[@]}"
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/allocation_fuzz.cpp "$out/engine.a" \
  -lcrypto -lz -lzstd -licuuc -licui18n -lcurl -lxxhash -lblkid -lpthread -o "$out/allocation_fuzz"

id=0f8e2c1a-5b7d-4e6f-9a0b-1c2d3e4f5a6b
printf '\0\1R 1 0 65536\nA 0 512\nA 1024 512\nN Volume 2 (NTFS): note\nD 1024\n' > "$out/corpus/seed-worker"
printf '\1\0tolvane-allocation-v1 %s 1048576 512\nA 0 512\nN \nD 512\n' "$id" > "$out/corpus/seed-plan"
printf '\2\1262144 262144 failed - 2026-01-01T00:00:00Z strict\n0 262144 good %064d 2026-01-01T00:00:00Z x\n' 0 \
  > "$out/corpus/seed-index"
"$out/allocation_fuzz" -max_total_time="$seconds" -timeout=30 -max_len=65536 "$out/corpus"
