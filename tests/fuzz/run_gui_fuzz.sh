#!/usr/bin/env bash
# Builds the app core's fuzz targets (Markdown parser; settings, history,
# preservation record and time readers, releases address) with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs each for SECONDS (default 120).
# Not part of CI. Usage: tests/fuzz/run_gui_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-120}
out=build/fuzz-gui
mkdir -p "$out/objects"
command -v clang++ >/dev/null || { echo "run_gui_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Igui)
objects=()
for source in gui/core/*.cpp; do
  object="$out/objects/$(basename "$source" .cpp).o"
  if [[ ! -f "$object" || "$source" -nt "$object" ]]; then clang++ "${flags[@]}" -c "$source" -o "$object"; fi
  objects+=("$object")
done
for target in gui_markdown_fuzz gui_records_fuzz; do
  clang++ "${flags[@]}" -fsanitize=fuzzer "tests/fuzz/$target.cpp" "${objects[@]}" -licuuc -lcrypto -ldl -lpthread \
    -o "$out/$target"
  mkdir -p "$out/corpus-$target"
done
# Seeds: the project's own documents, and one record of each kind.
cp README.md RECOVERY.md "$out/corpus-gui_markdown_fuzz/"
printf '\000{"archiveRoots":["/a"],"mounts":[{"mountedUtc":"2025-03-01T10:00:00Z"}]}' > "$out/corpus-gui_records_fuzz/settings"
printf '\001{"schema":1,"checked_utc":"2025-03-01T03:00:12Z","archive_id":"a","outcome":"passed"}' > "$out/corpus-gui_records_fuzz/history"
printf '\003 2025-03-01T05:00:12.25+02:00' > "$out/corpus-gui_records_fuzz/time"
printf '\004HTTPS://user@example.org:443/releases?x#y' > "$out/corpus-gui_records_fuzz/releases-url"

for target in gui_markdown_fuzz gui_records_fuzz; do
  "$out/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 "$out/corpus-$target"
done
