#pragma once

#include <filesystem>

#include "util/invoking_user_access.h"

namespace tvn {

// Container files (VHD, VHDX, E01) are parsed only by an unprivileged process.
// When running as root for a known invoking user and `image` is one, the whole
// process becomes that user for good, before anything of it is parsed: the
// archive folder is then made and written with the user's rights. Otherwise
// nothing changes (without an invoking user the container reader refuses root).
// Returns whether the process left root; throws ToolError when it could not.
bool leaveRootForContainerImport(const std::filesystem::path& image);

}  // namespace tvn
