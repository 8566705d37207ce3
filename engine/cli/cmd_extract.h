#pragma once

#include "cli/command.h"

namespace tvn {

// extract <archive-dir> <output.img> [--salvage]
// Rebuilds the raw image. With --salvage, damaged frames become zeros and are
// listed beside the output; returns 2 when any frame was lost, else 0.
int cmdExtract(const Words& words);

}  // namespace tvn
