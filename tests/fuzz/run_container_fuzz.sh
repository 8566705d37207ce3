#!/usr/bin/env bash
# Builds the image container fuzz target with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, seeds it with small images made by qemu-img and
# ewfacquire, and runs it for SECONDS (default 300).
# Not part of CI. Usage: tests/fuzz/run_container_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
out=build/fuzz-container
mkdir -p "$out/objects" "$out/corpus"
command -v clang++ >/dev/null || { echo "run_container_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
objects=()
readers=(block_source container vhd vhdx ewf ewf_header)
for source in engine/util/*.cpp "${readers[@]/#/engine/sources/}"; do
  [[ "$source" == *.cpp ]] || source+=.cpp
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/container_fuzz.cpp "${objects[@]}" \
  -lcrypto -lz -licuuc -lcurl -lpthread -o "$out/container_fuzz"

# Seeds: a 1 MiB disk with some data as dynamic VHD, VHDX and E01, each after
# the byte that picks its reader.
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
head -c 262144 /dev/urandom > "$seeds/disk.raw"
head -c 786432 /dev/zero >> "$seeds/disk.raw"
qemu-img convert -q -f raw -O vpc -o force_size=on "$seeds/disk.raw" "$seeds/disk.vhd"
qemu-img convert -q -f raw -O vhdx -o block_size=1048576 "$seeds/disk.raw" "$seeds/disk.vhdx"
ewfacquire -u -q -c deflate:fast -d sha1 -t "$seeds/disk" "$seeds/disk.raw" >/dev/null
{ printf '\000'; cat "$seeds/disk.vhd"; } > "$out/corpus/vhd"
{ printf '\001'; cat "$seeds/disk.vhdx"; } > "$out/corpus/vhdx"
{ printf '\002'; cat "$seeds/disk.E01"; } > "$out/corpus/e01"

"$out/container_fuzz" -max_total_time="$seconds" -timeout=30 -malloc_limit_mb=512 -rss_limit_mb=2048 \
  -max_len=4194304 -print_final_stats=1 "$out/corpus"
