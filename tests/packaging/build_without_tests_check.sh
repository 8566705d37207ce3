#!/usr/bin/env bash
# A packager's configuration with BUILD_TESTING=OFF finds neither GoogleTest nor
# Google Benchmark (both made unfindable here) and still builds the two programs,
# and installs no desktop entry, icon or polkit action when the app is not built.
set -euo pipefail
source_dir="$1"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-packager.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cmake -S "$source_dir" -B "$scratch/plain" -G Ninja -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$scratch/plain.log" 2>&1 ||
  { cat "$scratch/plain.log"; echo "FAIL: BUILD_TESTING=OFF still needs GoogleTest or Google Benchmark"; exit 1; }
targets=$(ninja -C "$scratch/plain" -t targets all)
grep -q "^tolvane-cli:" <<<"$targets" || { echo "FAIL: no tolvane-cli target"; exit 1; }
if grep -qE '^[a-z_]+_(tests|bench):' <<<"$targets"; then
  echo "FAIL: test or benchmark programs configured with BUILD_TESTING=OFF"; exit 1
fi

# Without Qt, the install rules name no file of the app's.
cmake -S "$source_dir" -B "$scratch/noqt" -G Ninja -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON >"$scratch/noqt.log" 2>&1 ||
  { cat "$scratch/noqt.log"; echo "FAIL: no configuration without Qt"; exit 1; }
rules=$(cat "$scratch/noqt/packaging/cmake_install.cmake")
for unwanted in com.brakmoor.tolvane.desktop com.brakmoor.tolvane.svg com.brakmoor.tolvane.policy; do
  if grep -q "$unwanted" <<<"$rules"; then
    echo "FAIL: without the app, the install still writes $unwanted"; exit 1
  fi
done
grep -q "doc/tolvane" <<<"$rules" || { echo "FAIL: the licence is no longer installed"; exit 1; }
echo "packager configurations passed"
