#!/usr/bin/env bash
# Start-up of the desktop app to its first drawn main window, under Xvfb with
# the engine built beside it: five runs, each timed by the app itself from
# process start to the drawn frame, beside the wall time of the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."
app=build/gui/app/Tolvane
if [[ ! -x $app ]]; then
  echo "app_startup: $app is not built (Qt 6 missing?)"
  exit 0
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
xvfb-run -a -s "-screen 0 1280x900x24" bash -c '
  for i in 1 2 3 4 5; do
    start=$(date +%s%N)
    frame=$("$0" --screenshot-and-quit "$1/frame-$i.png" | sed -n "s/^first frame after \([0-9]*\) ms$/\1/p")
    end=$(date +%s%N)
    echo "run $i: first drawn window after ${frame} ms (whole run $(( (end - start) / 1000000 )) ms)"
  done' "$app" "$out"
