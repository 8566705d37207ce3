#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tvn {

// The archive folders under the given roots: each root itself and each of its
// direct subfolders (links to folders followed, nothing deeper) whose manifest.toml
// is a regular file after following links. Returned in canonical form, each once
// (the first occurrence wins), sorted by directoryKey. A root whose listing is
// refused for lack of permission has no subfolders. Only reads the filesystem.

// An entry under a root that could not be looked at (a link that leads nowhere
// or in a loop, a folder that cannot be read): its path as found and why.
struct SkippedArchiveEntry {
    std::filesystem::path path;
    std::string reason;  // a complete sentence naming the entry
};

struct ArchiveDiscovery {
    std::vector<std::filesystem::path> archives;
    std::vector<SkippedArchiveEntry> skipped;  // in the order met
};

// One entry that cannot be looked at does not stop the others: it is recorded
// in `skipped` and the search goes on. A root that is missing, not a folder or
// cannot be inspected is a ToolError naming it.
ArchiveDiscovery findArchives(const std::vector<std::filesystem::path>& roots);

// findArchives for callers that stop at the first problem: throws ToolError
// with the reason of the first skipped entry.
std::vector<std::filesystem::path> discoverArchives(const std::vector<std::filesystem::path>& roots);

}  // namespace tvn
