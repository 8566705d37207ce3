#pragma once

#include "cli/command.h"

namespace tvn {

// mount <archive-dir> [--temp <dir>] [--salvage]
// Rebuilds the image, attaches it read-only and mounts what this computer can read.
int cmdMount(const Words& words);

// unmount <image-or-device>
// Unmounts and detaches what mount attached and deletes its image.
int cmdUnmount(const Words& words);

}  // namespace tvn
