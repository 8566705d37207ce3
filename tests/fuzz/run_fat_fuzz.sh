#!/usr/bin/env bash
# Builds the FAT and exFAT reader fuzz targets with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, seeds them with small volumes
# made by mkfs.fat and mcopy and by the tests' exFAT builder, and runs one of
# them for SECONDS (default 300). Not part of CI.
# Usage: tests/fuzz/run_fat_fuzz.sh fat|exfat [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
target=${1:?usage: run_fat_fuzz.sh fat|exfat [SECONDS]}
seconds=${2:-300}
[[ "$target" == fat || "$target" == exfat ]] || { echo "run_fat_fuzz: target is fat or exfat" >&2; exit 1; }
out=build/fuzz
mkdir -p "$out/objects" "$out/corpus-$target"
command -v clang++ >/dev/null || { echo "run_fat_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Iengine -Itests
       -DTOLVANE_UPDATE_HOST='"updates.tolvane.invalid"')
objects=()
for source in engine/util/*.cpp engine/filesystems/*.cpp engine/filesystems/common/*.cpp engine/filesystems/fat/*.cpp; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
clang++ "${flags[@]}" -fsanitize=fuzzer "tests/fuzz/${target}_reader_fuzz.cpp" "${objects[@]}" \
  -lcrypto -lz -licuuc -lcurl -lpthread -o "$out/${target}_reader_fuzz"

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
if [[ "$target" == fat ]]; then
  mkdir -p "$seeds/tree/sub dir"
  printf 'hello\n' > "$seeds/tree/a.txt"
  printf 'long name\n' > "$seeds/tree/sub dir/A long file name.txt"
  head -c 3000 /dev/urandom > "$seeds/tree/chain.bin"
  : > "$seeds/tree/empty"
  # The target pads every input with zeros to 40 MiB, so each seed keeps only
  # the volume's bytes up to its last non-zero one.
  for bits in 12 16 32; do
    img="$seeds/fat$bits.img"
    case $bits in 12) size=64K ;; 16) size=2200K ;; 32) size=40M ;; esac
    truncate -s "$size" "$img"
    if [[ $bits == 32 ]]; then mkfs.fat -F 32 -s 1 "$img" >/dev/null; else mkfs.fat -F "$bits" -s 1 -r 32 "$img" >/dev/null; fi
    MTOOLS_SKIP_CHECK=1 mcopy -s -i "$img" "$seeds/tree/"* ::/
    python3 - "$img" "$out/corpus-$target/fat$bits" <<'PY'
import sys
data = open(sys.argv[1], "rb").read().rstrip(b"\0")
open(sys.argv[2], "wb").write(data)
PY
  done
else
  clang++ -std=c++20 -Iengine -Itests tests/fuzz/exfat_fuzz_seed.cpp -o "$seeds/seed"
  "$seeds/seed" "$out/corpus-$target"
fi

"$out/${target}_reader_fuzz" -max_total_time="$seconds" -timeout=30 -malloc_limit_mb=512 -rss_limit_mb=2048 \
  -max_len=1048576 -print_final_stats=1 "$out/corpus-$target"
