#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/cli_event.h"

namespace tolvane {

// One file that the engine's search found: the archive it lies in, every known
// copy of that archive, and whether the archive's file list was complete.
struct FileSearchResult {
    std::string archiveId;
    std::string archive;  // the archive directory in which the match was found
    std::string path;     // the file's path inside the archived image
    std::string sha256;   // as the engine reported it; may be empty
    bool partial = false;
    std::vector<std::string> replicaPaths;  // never empty: at least the archive itself

    FileSearchResult() = default;
    explicit FileSearchResult(const FileEvent& event);

    std::size_t replicaCount() const { return replicaPaths.size(); }
    // The last component of the archive's path ("/" stays "/").
    std::string archiveName() const;
    // "<n> archive copy/copies · File list complete" or the incomplete-list text.
    std::string searchDetailText() const;
    // The copies' paths, one per line.
    std::string replicaPathsText() const;

    bool operator==(const FileSearchResult&) const = default;
};

}  // namespace tolvane
