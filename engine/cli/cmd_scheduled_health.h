#pragma once

#include "cli/command.h"

namespace tvn {

// `scheduled-health --root <dir>... --history <file> [--full] [--notify]`: the
// unattended check. Verifies every archive under the roots, appends one history
// line per archive (also for one whose manifest cannot be read) and, with
// --notify, raises a notification only when something failed. One failing
// archive does not stop the pass; a cancel does (its archive is recorded as
// cancelled). Returns 2 when an archive failed, else 0.
int cmdScheduledHealth(const Words& words);

}  // namespace tvn
