#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/file_descriptor.h"

namespace tvn {

// The user a mount is made for: the invoking user of a root engine, or the
// engine's own user when none is known.
struct MountOwner {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};
MountOwner mountOwner();

// An open folder and the path it was opened at (the path is for messages; every
// operation inside goes through the descriptor).
struct OpenFolder {
    FileDescriptor fd;
    std::filesystem::path path;
    bool createdHere = false;  // a private folder made for this mount alone
};

// Opens an absolute folder path without following a symbolic link in any of its
// components: a link planted anywhere on the way fails with ELOOP or ENOTDIR.
// Returns -1 with errno set on failure.
int openFolderWithoutLinks(const std::filesystem::path& path);

// The folder mount works in when no folder is given, owned by owner and opened
// without following links: "tolvane" inside the owner's runtime folder
// (runtimeRoot/<uid>) when that exists, belongs to the owner and is closed to
// everyone else; otherwise a new private folder made in the temporary folder.
// Throws ToolError.
OpenFolder openDefaultMountFolder(const MountOwner& owner, const std::filesystem::path& runtimeRoot,
                                  const std::filesystem::path& temporary);

// A folder named with --temp, created when missing. Links in the path as given
// are resolved once, with the invoking user's rights; the resolved folder is then opened without following
// any, and must belong to root or the owner and be closed to everyone else's changes (or sticky). Throws
// ToolError.
OpenFolder openGivenMountFolder(const std::filesystem::path& folder, const MountOwner& owner);

// Makes a new folder with a random name starting with prefix inside the open
// folder, with the given mode; returns its name. Throws ToolError.
std::string makeRandomFolder(int parentFd, const std::filesystem::path& parentPath, const std::string& prefix,
                             unsigned mode);

// 64 random bits from /dev/urandom in lowercase hexadecimal, for new names.
std::string randomHex();

// The name prefix of the private folders made in the temporary folder.
inline constexpr const char* kPrivateMountFolderPrefix = "tolvane-mounts-";

}  // namespace tvn
