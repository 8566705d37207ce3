#!/usr/bin/env bash
# Builds the fuzz target of an archive's own records (manifest.toml,
# MANIFEST.sha256, image.index) with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeds it with the records of an archive the
# engine makes from a small image, and runs it for SECONDS (default 300).
# Not part of CI.
# Usage: tests/fuzz/run_archive_records_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
out=build/fuzz-archive-records
mkdir -p "$out/objects" "$out/corpus"
command -v clang++ >/dev/null || { echo "run_archive_records_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
guide=build/engine/archive/recovery_guide_text.cpp
[[ -f "$guide" ]] || cmake --build build --target tvn_archive
objects=()
for source in engine/util/*.cpp engine/par2/*.cpp engine/archive/*.cpp "$guide"; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/archive_records_fuzz.cpp "${objects[@]}" \
  -lzstd -lcrypto -lz -licuuc -lcurl -lxxhash -lpthread -o "$out/archive_records_fuzz"

# Seeds: the records of a real archive, each behind its selector byte.
cli=build/engine/cli/tolvane-cli
[[ -x "$cli" ]] || cmake --build build --target tolvane-cli
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
head -c 3145728 /dev/urandom > "$seeds/disk.raw"
"$cli" archive --from-image "$seeds/disk.raw" --out "$seeds/out" --zstd-level 1 --frame-span-mib 1 \
  --skip-par2 >/dev/null 2>&1
archive=$(find "$seeds/out" -mindepth 1 -maxdepth 1 -type d | head -n 1)
{ printf '\000'; cat "$archive/manifest.toml"; } > "$out/corpus/manifest"
{ printf '\001'; cat "$archive/MANIFEST.sha256"; } > "$out/corpus/list"
{ printf '\002'; cat "$archive/image.index"; } > "$out/corpus/index"
"$out/archive_records_fuzz" -max_total_time="$seconds" -max_len=65536 "$out/corpus"
