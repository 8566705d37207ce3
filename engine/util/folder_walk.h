#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

namespace tvn {

// A walk of every entry below a folder through descriptors only: each folder
// is entered with openat(O_NOFOLLOW|O_DIRECTORY) from its parent's descriptor
// and each entry is looked at with fstatat(AT_SYMLINK_NOFOLLOW), so a folder
// swapped for a link while the walk runs is never followed and nothing is
// reached by a path walked again from the top. Links are reported, never
// entered.

struct FolderWalkEntry {
    int folderFd = -1;          // the folder that holds the entry (valid during the call)
    std::string_view name;      // the entry's name in that folder
    std::string_view relative;  // its path below the walked folder, "/"-separated
    struct stat status {};      // the entry itself, not what a link names
};

// Calls `visit` for every entry, a folder before its contents, in the order
// the folders list them; folders are then entered. A folder that cannot be
// opened or listed goes to `failed` with its relative path and the error
// number, and the walk goes on with the rest. `visit` may throw to end the
// walk. Deeper than 4096 levels counts as a failure of that folder (ELOOP).
void walkFolderTree(int folderFd, const std::function<void(const FolderWalkEntry&)>& visit,
                    const std::function<void(std::string_view relative, int error)>& failed);

}  // namespace tvn
