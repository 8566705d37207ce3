#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/sysdisk/sysfs.h"

namespace tvn::sysdisk {

// One line of the process's mount table (mountinfo), with the escapes of its
// path fields decoded.
struct MountEntry {
    unsigned major = 0;  // the filesystem's device number; 0 for an anonymous one
    unsigned minor = 0;
    std::string mountPoint;
    std::string filesystemType;
    std::string source;  // the mounted-from text, such as /dev/sda1 or tmpfs
};

// The mount table in its own order; none when it cannot be read. Malformed lines
// are skipped.
std::optional<std::vector<MountEntry>> readMountTable(const Roots& roots);

// Parses mountinfo text (exposed for tests).
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The file names of the active swap areas; none when the swap table cannot be read.
std::optional<std::vector<std::string>> readSwapAreas(const Roots& roots);

// Parses the swap table text (exposed for tests).
std::vector<std::string> parseSwaps(std::string_view text);

// The block device a mount comes from: its device number when it has a real one,
// else its mounted-from path (btrfs reports an anonymous number). None for
// mounts that do not come from a block device.
std::optional<BlockNode> mountedBlockNode(const MountEntry& entry, const Roots& roots);

// True for filesystem types that live on another machine.
bool isNetworkFilesystemType(std::string_view type);

}  // namespace tvn::sysdisk
