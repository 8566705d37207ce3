#!/usr/bin/env bash
# Builds the salvage extraction fuzz target with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, seeds it with a chunk zstd made of the target's
# image size in four frames and its frame index, and runs it for SECONDS (default 300).
# Not part of CI. Usage: tests/fuzz/run_salvage_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
out=build/fuzz
mkdir -p "$out/objects" "$out/salvage-corpus"
command -v clang++ >/dev/null || { echo "run_salvage_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
objects=()
# The foundation and the archive units salvage reads through.
archive=(frame_index manifest_file seek_table digest archive_path)
for source in engine/util/*.cpp "${archive[@]/#/engine/archive/}" engine/verify/image_rebuild.cpp; do
  [[ "$source" == *.cpp ]] || source+=.cpp
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/salvage_fuzz.cpp "${objects[@]}" \
  -lzstd -lcrypto -lz -licuuc -lcurl -lxxhash -lpthread -o "$out/salvage_fuzz"

# Seed: four 64 KiB frames, each its own zstd run, and the index that lists them.
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
index="# Tolvane sub-frame index, schema tolvane-frame-index-v1"$'\n'
offset=0
for k in 0 1 2 3; do
  (set +o pipefail; yes "frame $k of the fuzzed chunk" | head -c 65536) | zstd -q -c > "$seeds/f$k"
  length=$(stat -c %s "$seeds/f$k")
  index+="image.img.zst.part0001 $((k * 65536)) 65536 $offset $length"$'\n'
  offset=$((offset + length))
done
printf '%s' "$index" > "$seeds/index"
python3 - "$seeds" "$out/salvage-corpus/seed" <<'PY'
import sys, os
d = sys.argv[1]
index = open(os.path.join(d, "index"), "rb").read()
chunk = b"".join(open(os.path.join(d, "f%d" % k), "rb").read() for k in range(4))
open(sys.argv[2], "wb").write(len(index).to_bytes(2, "little") + index + chunk)
PY

"$out/salvage_fuzz" -max_total_time="$seconds" -timeout=30 -malloc_limit_mb=512 -rss_limit_mb=2048 \
  -max_len=131072 -print_final_stats=1 "$out/salvage-corpus"
