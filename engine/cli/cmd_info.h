#pragma once

#include "cli/command.h"

namespace tvn {

// `info <archive-dir>`: what an archive holds without verifying anything, from
// its manifest when there is one, else from its capture journal, with the state
// word of its status file. Reads at most three files and writes none. Status 0;
// errors are thrown.
int cmdInfo(const Words& words);

}  // namespace tvn
