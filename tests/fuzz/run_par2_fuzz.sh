#!/usr/bin/env bash
# Builds the PAR2 set fuzz target with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeds it with sets made by par2 and by the engine
# for the target's fixed data file, and runs it for SECONDS (default 300).
# Not part of CI. Usage: tests/fuzz/run_par2_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
out=build/fuzz
mkdir -p "$out/objects" "$out/corpus"
command -v clang++ >/dev/null || { echo "run_par2_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
objects=()
for source in engine/util/*.cpp engine/par2/*.cpp; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer tests/fuzz/par2_set_fuzz.cpp "${objects[@]}" \
  -lcrypto -lz -licuuc -lcurl -lpthread -o "$out/par2_set_fuzz"

# Seeds: the target's data file (10000 bytes, same generator) under sets of both makers.
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
python3 - "$seeds/data.bin" <<'PY'
import sys
x, out = 12345, bytearray()
for _ in range(10000):
    x = (x * 1103515245 + 12345) & 0xFFFFFFFF
    out.append(x >> 24)
open(sys.argv[1], "wb").write(out)
PY
par2 create -q -q -s1024 -r30 -B"$seeds" "$seeds/data.bin.par2" "$seeds/data.bin" >/dev/null
# Each seed starts with the byte that turns packet-hash restoring on.
i=0
for set in "$seeds"/*.par2; do { printf '\001'; cat "$set"; } > "$out/corpus/par2-$((i++))"; done
{ printf '\001'; cat "$seeds"/*.par2; } > "$out/corpus/par2-all"

"$out/par2_set_fuzz" -max_total_time="$seconds" -malloc_limit_mb=512 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 "$out/corpus"
