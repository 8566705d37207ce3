#!/usr/bin/env bash
# Builds the volume-discovery and image-catalogue fuzz target with clang's
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, seeds it with
# partition tables made by sfdisk, sgdisk and parted and with a catalogue, and
# runs it for SECONDS (default 300). Not part of CI.
# Usage: tests/fuzz/run_image_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
out=build/fuzz-image
mkdir -p "$out/objects" "$out/corpus"
command -v clang++ >/dev/null || { echo "run_image_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
# The archive library embeds the recovery guide through a generated source of the
# CMake build.
guide=build/engine/archive/recovery_guide_text.cpp
[[ -f "$guide" ]] || cmake --build build --target tvn_archive
objects=()
for source in engine/util/*.cpp engine/par2/*.cpp engine/archive/*.cpp "$guide" $(find engine/filesystems -name '*.cpp') \
    engine/image/*.cpp; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/image_tables_fuzz.cpp "${objects[@]}" \
  -lzstd -lcrypto -lz -licuuc -lcurl -lxxhash -lblkid -lpthread -o "$out/image_tables_fuzz"

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
truncate -s 1M "$seeds/mbr" "$seeds/gpt" "$seeds/apm"
printf 'label: dos\nstart=64, size=64, type=83\nstart=128, type=5\nstart=160, size=32, type=83\nsize=32, type=7\n' |
  sfdisk -q "$seeds/mbr"
sgdisk -n 1:34:+64K -c 1:alpha -n 2:0:+64K -c 2:beta "$seeds/gpt" >/dev/null
parted -s "$seeds/apm" mklabel mac mkpart a 64KiB 256KiB 2>/dev/null || true
# Only the tables: the first 64 KiB of each, after the sector-size byte.
for image in mbr gpt apm; do { printf '\000'; head -c 65536 "$seeds/$image"; } > "$out/corpus/$image"; done
{ printf '\000'; printf 'tolvane-image-catalog-v1\t%064d\nentry\t1\tFAT32\ta%%25b\t\tfile\t10\tpartial\t3\tgap\n' 0;
  printf 'issue\t2\tunsupported filesystem\tno reader\ncomplete\t1\t1\n'; } > "$out/corpus/catalog"

"$out/image_tables_fuzz" -max_total_time="$seconds" -timeout=30 -malloc_limit_mb=1024 -rss_limit_mb=2048 \
  -max_len=131072 -print_final_stats=1 "$out/corpus"
