#pragma once

#include "cli/command.h"

namespace tvn {

// build-recovery <archive-dir>... [--status] [--priority low|normal]: builds the
// PAR2 sets finished archives lack (or, with --status, only reports their
// coverage), one archive after another, going on after an archive fails.
// Returns 0 when every archive ends fully covered without an error, else 2.
// Throws ToolError for bad options, CancelledError on a cancel.
int cmdBuildRecovery(const Words& words);

}  // namespace tvn
