#pragma once

#include "cli/command.h"

namespace tvn {

// `drive-health --drive N [--out <folder>]`: one health observation of drive N,
// assessed, printed (or a `result` event in porcelain mode) and, with --out,
// stored as drive-health.toml in the folder, which may be neither an archive
// folder nor any folder inside one (refused before anything is made). A query
// that is refused, times out or is not supported is recorded, not a failure.
// Status 0; throws ToolError.
int cmdDriveHealth(const Words& words);

}  // namespace tvn
