#!/usr/bin/env bash
# The layering check passes on the tree and fails on it with any one planted
# line: an include upward from util/ and archive/, from the codec into archive/,
# sideways between filesystems/ and archive/, any engine include in gui/core,
# gui/app or tests/gui, a Qt include in gui/core, a test that reaches above its
# folder's level; a link line that runs upward or sideways, or names an engine or
# system library that no file of the folder includes.
set -euo pipefail
source_dir="$1"
plants=(
    "engine/util/text.cpp:#include \"cli/driver.h\""
    "engine/archive/digest.cpp:#include \"capture/provenance.h\""
    "engine/par2/gf16.cpp:#include \"archive/digest.h\""
    "engine/filesystems/reader.cpp:#include \"archive/digest.h\""
    "gui/core/planted.cpp:#include \"util/text.h\""
    "gui/core/planted.cpp:#include <QString>"
    "gui/app/planted.cpp:#include \"util/text.h\""
    "tests/gui/planted_test.cpp:#include \"util/text.h\""
    "tests/archive/planted_test.cpp:#include \"capture/provenance.h\""
    "tests/par2/planted_test.cpp:#include \"archive/digest.h\""
    "engine/util/CMakeLists.txt:target_link_libraries(tvn_util PUBLIC tvn_archive)"
    "engine/verify/CMakeLists.txt:target_link_libraries(tvn_verify PUBLIC tvn_library)"
    "engine/image/CMakeLists.txt:target_link_libraries(tvn_image PUBLIC tvn_sources)"
    "engine/util/CMakeLists.txt:target_link_libraries(tvn_util PRIVATE PkgConfig::BLKID)"
    "tests/par2/CMakeLists.txt:target_link_libraries(par2_tests PRIVATE tvn_archive)"
    "tests/capture/CMakeLists.txt:target_link_libraries(capture_tests PRIVATE tvn_verify)"
)
# One run checks the tree, then the tree with each line planted in turn.
args=()
for plant in "${plants[@]}"; do args+=(--planted "$plant"); done
"$source_dir/scripts/check-layers" "${args[@]}" "$source_dir"
