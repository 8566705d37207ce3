#!/usr/bin/env bash
# Builds the app's porcelain line parser fuzz target with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, seeds it with lines written
# by the engine, and runs it for SECONDS (default 300). Not part of CI.
# Usage: tests/fuzz/run_porcelain_fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
out=build/fuzz
mkdir -p "$out/porcelain-corpus"
command -v clang++ >/dev/null || { echo "run_porcelain_fuzz: clang++ is missing (apt-get install clang)" >&2; exit 1; }
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Igui \
  tests/fuzz/porcelain_line_fuzz.cpp gui/core/json_value.cpp gui/core/cli_event.cpp gui/core/utf8_text.cpp \
  -o "$out/porcelain_line_fuzz"

# Seeds: one file per line the engine writes for a few commands.
cli=build/engine/cli/tolvane-cli
[[ -x "$cli" ]] || cli=$(find build -name tolvane-cli -type f -perm -u+x | head -1)
if [[ -n "$cli" ]]; then
  n=0
  while IFS= read -r line; do
    printf '%s' "$line" > "$out/porcelain-corpus/engine-$n"; n=$((n + 1))
  done < <("$cli" --porcelain list-drives; "$cli" --porcelain settings; "$cli" --porcelain archive --bogus || true)
fi
printf '{"e":"progress","phase":"imaging","pct":12.5,"done":18446744073709551615,"total":1}' \
  > "$out/porcelain-corpus/seed-progress"
"$out/porcelain_line_fuzz" -max_total_time="$seconds" -max_len=4096 "$out/porcelain-corpus"
