#pragma once

#include "cli/command.h"

namespace tvn {

// mount <archive-dir> [--temp <dir>] [--salvage]
// Rebuilds the image, attaches it read-only and mounts what this computer can read.
int cmdMount(const Words& words);

// unmount <image-or-device>
// Unmounts and detaches what mount attached and deletes its image.
int cmdUnmount(const Words& words);

// volume-probe-worker <sector-size>: the worker mount starts as the invoking
// user; it probes the image on its standard input and prints what it found
// (verify/mount_probe.h), with no porcelain event. Refuses to run as root.
// Returns the exit status; errors are logged.
int cmdVolumeProbeWorker(const Words& words);

}  // namespace tvn
