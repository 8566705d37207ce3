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

// The folder a mount works in, held open: the owner's own, closed to everyone
// else. The path is for messages and the paths shown; every operation inside
// goes through the descriptor.
struct OpenFolder {
    FileDescriptor fd;
    std::filesystem::path path;
    // A private folder made for this mount alone: its parent, held, and its
    // name there, so it can go again once empty. Closed otherwise.
    FileDescriptor parentFd;
    std::string name;
};

// Opens an absolute folder path without following a symbolic link in any of its
// components: a link planted anywhere on the way fails with ELOOP or ENOTDIR.
// Returns -1 with errno set on failure.
int openFolderWithoutLinks(const std::filesystem::path& path);

// The folder mount works in when no folder is given, made and opened with the
// owner's rights: "tolvane" inside the owner's runtime folder
// (runtimeRoot/<uid>) when that exists, belongs to the owner and is closed to
// everyone else; otherwise a new private folder in the temporary folder.
// Throws ToolError.
OpenFolder openDefaultMountFolder(const MountOwner& owner, const std::filesystem::path& runtimeRoot,
                                  const std::filesystem::path& temporary);

// The folder mount works in for --temp: a new private folder of the owner's
// inside `folder`, made with the invoking user's rights, so a folder that user
// could not create files in is refused with nothing made there. `folder` is
// created when missing, with the same rights. Throws ToolError.
OpenFolder openGivenMountFolder(const std::filesystem::path& folder, const MountOwner& owner);

// Removes a private folder made by openDefaultMountFolder or
// openGivenMountFolder when it is empty, with the invoking user's rights;
// anything else stays. Never throws.
void removePrivateFolderIfEmpty(const OpenFolder& folder);

// The refusal for a folder whose filesystem does not keep a folder made there
// its maker's alone (one that gives every file the same owner and mode).
std::string mountFolderNotPrivateMessage(const std::filesystem::path& folder);

// Makes a new folder with a random name starting with prefix inside the open
// folder, with the given mode; returns its name. Throws ToolError.
std::string makeRandomFolder(int parentFd, const std::filesystem::path& parentPath, const std::string& prefix,
                             unsigned mode);

// The names mount gives inside the folder it makes for an image: the image
// "tvn-mount-<hex>.img" and the mount points "volume-<n>", n from 1 to
// kMaxVolumeFolders.
inline constexpr const char* kMountImagePrefix = "tvn-mount-";
inline constexpr const char* kVolumeFolderPrefix = "volume-";
inline constexpr unsigned kMaxVolumeFolders = 300;

// Unmounts everything mounted on the mount points in a mount's folder (held
// open), stacked mounts included, lazily where a volume is busy (with a
// warning naming `device`), and removes those folders. Works through the held
// folder alone, with root's rights. Throws ToolError.
void unmountVolumeFolders(int folderFd, const std::filesystem::path& folderPath, const std::string& device);

// What becomes of a mount's folder once its image and mount points are gone:
// it goes when empty, with the invoking user's rights (it lies in their
// folder, `baseFd`, under `folderName`); whatever stays in it (a salvage gap
// list) is handed, with the folder, to the owner of the base folder, so the
// root-owned folder that kept the image unchangeable ends as theirs to remove.
// Never throws.
void settleMountFolder(int baseFd, const std::string& folderName, int folderFd);

// 64 random bits from /dev/urandom in lowercase hexadecimal, for new names.
std::string randomHex();

// The name prefix of the private folders made in the temporary folder and in
// folders given with --temp.
inline constexpr const char* kPrivateMountFolderPrefix = "tolvane-mounts-";

}  // namespace tvn
