#pragma once

#include <filesystem>
#include <vector>

namespace tvn {

// The archive folders under the given roots: each root itself and each of its
// direct subfolders (links to folders followed, nothing deeper) whose manifest.toml
// is a regular file after following links. Returned in canonical form, each once
// (the first occurrence wins), sorted by directoryKey. A root whose listing is
// refused for lack of permission has no subfolders. Only reads the filesystem;
// every other problem is a ToolError naming the root or candidate.
std::vector<std::filesystem::path> discoverArchives(const std::vector<std::filesystem::path>& roots);

}  // namespace tvn
