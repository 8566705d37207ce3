/*
 * Turns one match reported by the engine into a plain value and derives the texts shown for it.
 */
#include "core/file_search_result.h"

namespace tolvane {

// An event without replicas gets its own archive as the single copy, so its count is 1 and not 0.
FileSearchResult::FileSearchResult(const FileEvent& event)
    : archiveId(event.archiveId),
      archive(event.archive),
      path(event.path),
      sha256(event.sha256),
      partial(event.partial),
      replicaPaths(event.replicas.empty() ? std::vector<std::string>{event.archive} : event.replicas) {}

std::string FileSearchResult::archiveName() const {
    // The engine always names the archive directory; a nameless one still gets a label.
    if (archive.empty()) return "Unnamed archive";
    std::string trimmed = archive;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // Trimming stops at one character, so "///" arrives here as "/"; without this test the part
    // after its last slash would be empty.
    if (trimmed == "/") return trimmed;
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string FileSearchResult::searchDetailText() const {
    const std::size_t count = replicaCount();
    std::string text = std::to_string(count) + " archive cop" + (count == 1 ? "y" : "ies");
    text += partial ? " \u00b7 File list incomplete; some files could not be catalogued"
                    : " \u00b7 File list complete";
    return text;
}

std::string FileSearchResult::replicaPathsText() const {
    std::string text;
    for (std::size_t i = 0; i < replicaPaths.size(); ++i) {
        // The break goes before each path but the first, so none is added after the last.
        if (i > 0) text += '\n';
        text += replicaPaths[i];
    }
    return text;
}

}  // namespace tolvane
