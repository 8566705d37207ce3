#pragma once

#include <ostream>

namespace tvn {

// Writes "tolvane-cli 2.5.1" and the usage text, word for word.
std::ostream& printUsage(std::ostream& out);

}  // namespace tvn
