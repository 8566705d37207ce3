#pragma once

#include <string>
#include <utility>

#include "filesystems/reader.h"

namespace tvn {

// The entry of an inode as inode-based readers list it: the path, the inode
// number as its id, and the inode's size, directory flag, unsupported reason and
// modification time; every other field keeps its default. `Inode` has members
// number, size, directory, unsupportedReason and modifiedUnixSeconds.
template <typename Inode>
ImageFile inodeEntry(const Inode& inode, std::string path) {
    ImageFile f;
    f.path = std::move(path);
    f.id = inode.number;
    f.size = inode.size;
    f.directory = inode.directory;
    f.unsupportedReason = inode.unsupportedReason;
    f.modifiedUnixSeconds = inode.modifiedUnixSeconds;
    return f;
}

}  // namespace tvn
