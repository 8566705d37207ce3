#!/usr/bin/env bash
# The layering check passes on the tree and fails on each copy with one planted
# include: upward from util/ and archive/, from the codec into archive/, sideways
# between filesystems/ and archive/, any engine include in gui/core or gui/app,
# and a Qt include in gui/core.
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$source_dir/scripts/check-layers" "$source_dir"
for plant in "engine/util/text.cpp:#include \"cli/driver.h\"" "engine/archive/digest.cpp:#include \"capture/provenance.h\"" \
             "engine/par2/gf16.cpp:#include \"archive/digest.h\"" "engine/filesystems/reader.cpp:#include \"archive/digest.h\"" \
             "gui/core/planted.cpp:#include \"util/text.h\"" "gui/core/planted.cpp:#include <QString>" \
             "gui/app/planted.cpp:#include \"util/text.h\""; do
    rm -rf "$work/tree" && mkdir -p "$work/tree/gui"
    cp -r "$source_dir/engine" "$work/tree/engine"
    cp -r "$source_dir/gui/core" "$work/tree/gui/core"
    cp -r "$source_dir/gui/app" "$work/tree/gui/app"
    echo "${plant#*:}" >> "$work/tree/${plant%%:*}"
    if "$source_dir/scripts/check-layers" "$work/tree" 2>/dev/null; then
        echo "the planted include in ${plant%%:*} was not found" >&2
        exit 1
    fi
done
