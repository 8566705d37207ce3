#pragma once

#include "cli/command.h"

namespace tvn {

// `resume <archive-dir>`: continues an interrupted capture from its last
// committed chunk, or retries a failed one with --retry-archive-id. Status 0;
// argument errors and every failure of the capture are thrown.
int cmdResume(const Words& words);

}  // namespace tvn
