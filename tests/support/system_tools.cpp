// Compiled into every test program: from the start, its PATH finds the system's
// tools as root's does, and they print names in UTF-8 (see system_tools.h).
#include "system_tools.h"

namespace {
[[maybe_unused]] const bool kSystemToolsFound =
    (tvn::test::findSystemToolsToo(), tvn::test::toolsSpeakUtf8(), true);
}  // namespace
