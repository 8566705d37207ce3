#!/usr/bin/env bash
# Builds the files.sha256 reader fuzz target with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, seeds it with inventories
# written by sha256sum (escaped names included), and runs it for SECONDS
# (default 300). Not part of CI.
# Usage: tests/fuzz/run_file_catalog_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
out=build/fuzz-file-catalog
mkdir -p "$out/objects" "$out/corpus"
command -v clang++ >/dev/null || { echo "run_file_catalog_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
guide=build/engine/archive/recovery_guide_text.cpp
[[ -f "$guide" ]] || cmake --build build --target tvn_archive
objects=()
for source in engine/util/*.cpp engine/par2/*.cpp engine/archive/*.cpp "$guide" $(find engine/filesystems -name '*.cpp') \
    engine/image/*.cpp engine/library/*.cpp; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/file_catalog_fuzz.cpp "${objects[@]}" \
  -lzstd -lcrypto -lz -licuuc -lcurl -lxxhash -lblkid -lpthread -o "$out/file_catalog_fuzz"

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
mkdir -p "$seeds/tree/docs"
printf a > "$seeds/tree/docs/a.txt"
printf b > "$seeds/tree/back\\slash"
printf c > "$seeds/tree/new
line"
printf d > "$seeds/tree/what?:*.txt"
(cd "$seeds/tree" && find . -type f -printf '%P\0' | sort -z | xargs -0 sha256sum) > "$out/corpus/sha256sum"
printf '%064d  docs\\a.txt\r\n%064d  DOCS/A.TXT' 0 0 > "$out/corpus/windows"
"$out/file_catalog_fuzz" -max_total_time="$seconds" -max_len=65536 "$out/corpus"
