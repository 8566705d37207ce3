#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/file_descriptor.h"

namespace tvn {

// The one way a file of an archive folder is opened. The folder belongs to
// whoever made or copied it, while this run may be root, so an open:
// - reaches the file from the archive folder's own descriptor, one component at
//   a time, and never follows a symbolic link below that folder (neither the
//   file's name nor a folder on the way);
// - never blocks on a FIFO (O_NONBLOCK for the open only) and yields only an
//   ordinary file (checked with fstat on the open descriptor);
// - for writing, also refuses a file with a second hard link, which would write
//   to a file elsewhere;
// - is O_CLOEXEC and O_NOCTTY.
// The archive folder itself is the caller's to name: a link there is followed.
// While an ArchiveFolderScope (util/archive_folder.h) binds a folder, a path
// inside it is reached from the held descriptor instead, and an open for
// writing is refused once the folder's name leads elsewhere.
// `relative` must be a plain relative path (no root, no empty, "." or ".."
// component). Every failure is a ToolError naming the path and the reason.

// nullopt when the file (or a folder on its way) does not exist and `flags`
// lacks O_CREAT: the one outcome that is not an error.
std::optional<FileDescriptor> tryOpenArchiveFile(const std::filesystem::path& archiveDirectory,
                                                 const std::filesystem::path& relative, int flags = O_RDONLY,
                                                 unsigned mode = 0644);

// The same; a missing file is an error too ("cannot open <path> (No such file...)").
FileDescriptor openArchiveFile(const std::filesystem::path& archiveDirectory,
                               const std::filesystem::path& relative, int flags = O_RDONLY,
                               unsigned mode = 0644);

// The whole file, refused beyond `limit` bytes ("<path> is larger than <limit>
// bytes, more than this file ever holds"); nullopt when it does not exist.
std::optional<std::string> readArchiveFileIfPresent(const std::filesystem::path& archiveDirectory,
                                                    const std::filesystem::path& relative,
                                                    std::uint64_t limit);

// Why `relative` is not a plain relative path; empty when it is one.
std::string archiveRelativePathProblem(const std::filesystem::path& relative);

}  // namespace tvn
