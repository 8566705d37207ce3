#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tvn {

// Which archives hold a file: every archive under a set of root folders, the
// copies of one archive grouped by archive ID, their file catalogues reconciled
// into one list per archive, matched against a path query or a SHA-256 and
// returned in a fixed rank order.

enum class FileSearchMode : std::int32_t { automatic = 0, path = 1, sha256 = 2 };

// An empty text turns a filter off.
struct FileSearchFilters {
    std::string extension;         // the path ends with it ("pdf" and ".pdf" alike), any case
    std::string state;             // intact, partial, missing or metadata-only, any case
    std::string archive;           // a substring of the archive ID, label or a copy's folder name, any case
    bool skipUnavailable = false;  // unreadable archives (and, with several roots, roots) become warnings
};

struct ArchiveFileSearchMatch {
    std::string archiveId;
    std::string archiveLabel;                        // the first non-empty label among the copies
    std::filesystem::path archiveDir;                // the copy whose catalogue gave this file
    std::vector<std::filesystem::path> replicaDirs;  // every copy found, in discovery order
    std::string sha256;                              // empty for image-catalogue entries
    std::string path;                                // as the catalogue lists it
    std::string state;                               // empty for inventory entries
    std::uint32_t volume = 0;
    std::uint64_t size = 0;
    bool fromImageCatalog = false;
    bool partial = false;  // no complete catalogue was read for this archive
};

// The matches in rank order (see file_search.cpp), without a limit. Names match
// without regard to case; two names that differ only in case are two files.
// With `skipped`, one archive that cannot be searched (an entry under a root
// that cannot be looked at, an unreadable manifest or catalogue, copies that
// contradict each other) does not stop the others: a sentence naming it is
// added to `skipped` and its matches are left out. A copy whose catalogue
// cannot be read while another copy of its archive has a catalogue that
// answers is only warned about: the archive's files are all in the results. Without it such a problem
// throws, unless filters.skipUnavailable makes it a warning. Throws ToolError
// (also for more than kMaxSearchMatches matches) and CancelledError.
std::vector<ArchiveFileSearchMatch> searchArchiveFiles(const std::vector<std::filesystem::path>& roots,
                                                       std::string_view query, FileSearchMode mode,
                                                       const FileSearchFilters& filters,
                                                       std::vector<std::string>* skipped = nullptr);

// The most matches one search holds; a query that matches more is refused
// (narrow it) instead of filling memory.
inline constexpr std::size_t kMaxSearchMatches = 1000000;

}  // namespace tvn
