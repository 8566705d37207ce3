// Compiled into every test program: its PATH finds the system's tools from the
// start, as root's does (see system_tools.h).
#include "system_tools.h"

namespace {
[[maybe_unused]] const bool kSystemToolsFound = (tvn::test::findSystemToolsToo(), true);
}  // namespace
