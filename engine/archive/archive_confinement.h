#pragma once

#include <filesystem>
#include <string_view>

namespace tvn {

// Names read from an archive's own files (chunk file names, listed paths) are joined
// to the archive directory only after these checks, so that a crafted archive cannot
// make a command read or write outside it.

// True for a plain archive-relative path in generic form: not empty, no root, no NUL,
// already lexically normal (no "." or ".." components, no empty components, no
// trailing slash), and neither "." nor "..".
bool isPlainArchivePath(std::string_view relative);

// True when `candidate` (a path inside the archive, joined by the caller) resolves,
// with every symbolic link followed as far as the path exists, to a place inside
// `archiveDirectory`. False when it leads out or cannot be resolved.
bool staysInsideArchive(const std::filesystem::path& archiveDirectory,
                        const std::filesystem::path& candidate);

// True when `name` has no folder part: a plain archive path without "/".
bool isPlainArchiveFileName(std::string_view name);

// For a root run in a folder its owner controls: throws ToolError unless every
// component of `relative` (a plain archive path) below `archiveDirectory` that
// exists is no symbolic link, and every existing parent is a real folder. The
// last component may be missing; `role` names it in the message ("recovery
// folder", "chunk"). Checked with lstat, before anything under it is touched.
void requireNoLinkInsideArchive(const std::filesystem::path& archiveDirectory, std::string_view relative,
                                std::string_view role);

}  // namespace tvn
