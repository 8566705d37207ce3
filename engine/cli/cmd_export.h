#pragma once

#include "cli/command.h"

namespace tvn {

// report <archive-dir> [--out <file>]
// Writes the archive's self-contained HTML report, by default
// tolvane-summary-<stem>.html in a folder of the user's own (the runtime
// folder, else tolvane-<uid> in the temporary folder), and names the file.
int cmdReport(const Words& words);

// export-bag <archive-dir> <bag-dir>
// Copies the archive into a new BagIt bag and names it; links that were not
// followed are listed as warnings.
int cmdExportBag(const Words& words);

}  // namespace tvn
