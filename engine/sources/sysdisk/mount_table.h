#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/sysdisk/sysfs.h"
#include "util/file_descriptor.h"

namespace tvn::sysdisk {

// One line of the process's mount table (mountinfo), with the escapes of its
// path fields decoded.
struct MountEntry {
    std::uint64_t mountId = 0;  // the kernel's id of the mount, as statx reports it
    unsigned major = 0;         // the filesystem's device number; 0 for an anonymous one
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

// A mount point reached through descriptors, for root's steps on a mount the
// table lists (unmounting a source's volume, scanning it): the folder that
// holds it, walked from "/" one component at a time without following a link
// (the table lists resolved paths, so a link on the way means the path has
// changed since), and its last component. A mount point cannot be renamed or
// removed while mounted, so the pair keeps naming it.
struct MountPointEntry {
    FileDescriptor folder;  // O_PATH|O_DIRECTORY
    std::string name;       // "." for "/" itself
    // "/proc/self/fd/<folder>/<name>": for calls that take only a path (umount2
    // with UMOUNT_NOFOLLOW), reaching the entry through the folder held.
    std::string throughFolder() const;
};
// Opens the folder of `mountPoint` as above; nullopt with errno set when a
// component is missing or is a link (ELOOP, ENOTDIR).
std::optional<MountPointEntry> openMountPointFolder(const std::string& mountPoint);

// Whether the entry is, as the kernel sees it now, the root of the mount
// `entry` lists: statx's mount id and root-of-mount attribute, and for a mount
// of a block device its device number. False with errno set when it cannot be
// looked at; false with errno 0 when something else is there.
bool isRootOfMount(const MountPointEntry& point, const MountEntry& entry);
// The same for a folder held open.
bool isRootOfMount(int folderFd, const MountEntry& entry);

// True for filesystem types that live on another machine.
bool isNetworkFilesystemType(std::string_view type);

}  // namespace tvn::sysdisk
