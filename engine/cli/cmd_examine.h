#pragma once

#include "cli/command.h"

namespace tvn {

// `inspect --drive N [--out <file>] [--spot-check N] [--tail]`: the inspection
// report of drive N, printed on a terminal and written to a file that must not
// exist yet. Without --out the file "tolvane-cli-inspect-N.txt" goes into a new
// private folder under the temporary directory. In porcelain mode a `result`
// event names the report. Status 0; throws ToolError.
int cmdInspect(const Words& words);

}  // namespace tvn
