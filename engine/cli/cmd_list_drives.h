#pragma once

#include "cli/command.h"

namespace tvn {

// `list-drives`: every whole disk of the machine with its identity, size, bus and
// advice; a `drive` event per disk in porcelain mode, a table on a terminal.
// Further words are ignored. Status 0; the enumeration's errors propagate.
int cmdListDrives(const Words& words);

}  // namespace tvn
