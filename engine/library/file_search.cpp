#include "library/file_search.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>

#include "archive/file_inventory.h"
#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "image/image_catalog.h"
#include "library/archive_discovery.h"
#include "library/archive_identity.h"
#include "library/archive_paths.h"
#include "library/file_catalog.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSearchActivity = "searching archive files";

struct Query {
    bool bySha256 = false;
    std::string sha256;               // lower case
    std::string whole;                // folded, blanks kept
    std::vector<std::string> tokens;  // folded runs between blanks and tabs
};

struct Filters {
    std::string extension;  // folded, with its dot
    std::string state;      // ASCII lower case
    std::string archive;    // folded
};

struct Group {
    std::string archiveId;
    std::string label;
    std::vector<fs::path> replicaDirs;
};

struct RankedMatch {
    int rank = 0;
    std::size_t depth = 0;
    std::string key;  // the folded path
    const Group* group = nullptr;
    bool partial = false;
    FileCatalogEntry entry;
};

void foldInto(std::string& out, std::string_view text) {
    out.assign(text);
    bool ascii = true;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (!ascii && isValidUtf8(text)) out = wideToUtf8(foldCaseInvariant(utf8ToWide(text)));
}

// Folded UTF-8 keeps the order and the substrings of the folded code points.
std::string foldStrict(std::string_view text) {
    return wideToUtf8(foldCaseInvariant(strictUtf8ToWide(text, "UTF-8 text")));
}

bool isSha256Text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

Query prepareQuery(std::string_view text, FileSearchMode mode) {
    if (text.empty()) throw ToolError("archive search query is empty");
    Query query;
    query.bySha256 =
        mode == FileSearchMode::sha256 || (mode == FileSearchMode::automatic && isSha256Text(text));
    if (query.bySha256) {
        query.sha256 = lowercaseHex(text, "archive search SHA-256");
        return query;
    }
    std::string slashed(text);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    query.whole = foldStrict(slashed);
    std::size_t start = 0;
    while (start < query.whole.size()) {
        const std::size_t end = query.whole.find_first_of(" \t", start);
        const std::size_t stop = end == std::string::npos ? query.whole.size() : end;
        if (stop > start) query.tokens.push_back(query.whole.substr(start, stop - start));
        start = stop + 1;
    }
    return query;
}

Filters prepareFilters(const FileSearchFilters& given) {
    Filters filters;
    if (!given.extension.empty())
        filters.extension =
            foldStrict(given.extension.front() == '.' ? given.extension : "." + given.extension);
    filters.state = given.state;
    for (char& c : filters.state)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!given.archive.empty()) filters.archive = foldStrict(given.archive);
    return filters;
}

std::vector<fs::path> findArchiveFolders(const std::vector<fs::path>& roots, bool skipUnavailable) {
    if (!skipUnavailable || roots.size() < 2) return discoverArchives(roots);
    std::vector<fs::path> folders;
    std::set<PathKey> taken;
    std::string firstFailure;
    bool anySucceeded = false;
    for (const fs::path& root : roots) {
        std::vector<fs::path> found;
        try {
            found = discoverArchives({root});
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            logWarn("Skipping unavailable archive root " + pathToUtf8(root) + ": " + error.what());
            if (firstFailure.empty()) firstFailure = error.what();
            continue;
        }
        anySucceeded = true;
        for (fs::path& folder : found)
            if (taken.insert(directoryKey(folder)).second) folders.push_back(std::move(folder));
    }
    if (!anySucceeded)
        throw ToolError(firstFailure.empty() ? "no archive roots are available" : firstFailure);
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return directoryKey(a) < directoryKey(b); });
    return folders;
}

std::vector<Group> groupCopies(const std::vector<fs::path>& folders, bool skipUnavailable) {
    std::map<std::string, Group> groups;
    for (const fs::path& folder : folders) {
        throwIfCancelled(kSearchActivity);
        std::string id;
        std::string label;
        try {
            const ArchiveManifest manifest = readManifest(folder);
            id = archiveId(manifest);
            label = manifest.label;
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            if (!skipUnavailable) throw;
            logWarn("Skipping unreadable archive " + pathToUtf8(folder) + ": " + error.what());
            continue;
        }
        Group& group = groups[id];
        group.archiveId = id;
        group.replicaDirs.push_back(folder);
        if (group.label.empty()) group.label = label;
    }
    std::vector<Group> ordered;
    ordered.reserve(groups.size());
    for (auto& [id, group] : groups) ordered.push_back(std::move(group));
    return ordered;
}

bool keepsGroup(const Group& group, const Filters& filters) {
    if (filters.archive.empty()) return true;
    std::string folded;
    const auto contains = [&](std::string_view text) {
        foldInto(folded, text);
        return folded.find(filters.archive) != std::string::npos;
    };
    if (contains(group.archiveId) || contains(group.label)) return true;
    for (const fs::path& copy : group.replicaDirs)
        if (contains(copy.filename().native())) return true;
    return false;
}

bool hasFile(const fs::path& folder, const char* name, const char* inspectWhat) {
    std::error_code ec;
    const fs::file_status status = fs::status(folder / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw ToolError(std::string("cannot inspect ") + inspectWhat + " in " + pathToUtf8(folder) + ": " +
                        ec.message());
    return !ec && fs::exists(status);
}

// The copies whose catalogues are read: those with files.sha256 when any has
// one, else those with an image catalogue.
std::vector<fs::path> chooseCatalogCopies(const Group& group, bool& inventories) {
    std::vector<fs::path> chosen;
    for (const fs::path& copy : group.replicaDirs)
        if (hasFile(copy, kFileInventoryFilename, "files.sha256")) chosen.push_back(copy);
    inventories = !chosen.empty();
    if (inventories) return chosen;
    for (const fs::path& copy : group.replicaDirs)
        if (hasFile(copy, kImageCatalogFilename, "image-files.tsv")) chosen.push_back(copy);
    return chosen;
}

std::string disagreement(const std::string& path, const Group& group) {
    return "replica file catalogs disagree for " + path + " (archive " + group.archiveId + ")";
}

// The copies' catalogues folded into one list. A file is its exact listed path:
// names that differ only in case are different files on the filesystems the
// archives were made from.
struct MergedCatalog {
    std::vector<FileCatalogEntry> entries;
    bool partial = true;
};

MergedCatalog mergeCatalogs(const Group& group, const std::vector<fs::path>& copies, bool inventories) {
    MergedCatalog merged;
    if (copies.size() == 1 && inventories) {
        // One inventory is already free of repeats.
        FileCatalog catalog = readFileCatalog(copies.front());
        merged.partial = catalog.partial;
        merged.entries = std::move(catalog.entries);
        return merged;
    }
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::uint32_t> lastCatalog;  // per merged entry: the last catalogue that listed it
    std::vector<bool> inReference;
    std::size_t referenceCount = 0;
    bool haveReference = false;
    std::uint32_t catalogNumber = 0;
    for (const fs::path& copy : copies) {
        FileCatalog catalog = readFileCatalog(copy);
        ++catalogNumber;
        std::size_t distinct = 0;
        bool outsideReference = false;
        std::string firstOutside;
        for (FileCatalogEntry& entry : catalog.entries) {
            const auto [it, added] = index.try_emplace(entry.path, merged.entries.size());
            if (added) {
                merged.entries.push_back(std::move(entry));
                lastCatalog.push_back(catalogNumber);
                inReference.push_back(false);
                ++distinct;
            } else {
                const FileCatalogEntry& first = merged.entries[it->second];
                if (first.sha256 != entry.sha256) throw ToolError(disagreement(entry.path, group));
                if (lastCatalog[it->second] != catalogNumber) {
                    lastCatalog[it->second] = catalogNumber;
                    ++distinct;
                }
            }
            if (haveReference && !catalog.partial && !inReference[it->second] && !outsideReference) {
                outsideReference = true;
                firstOutside = merged.entries[it->second].path;
            }
        }
        if (catalog.partial) continue;
        merged.partial = false;
        if (!haveReference) {
            haveReference = true;
            referenceCount = distinct;
            for (std::size_t i = 0; i < merged.entries.size(); ++i)
                if (lastCatalog[i] == catalogNumber) inReference[i] = true;
            continue;
        }
        if (distinct != referenceCount)
            throw ToolError("complete replica file catalogs have different file sets for archive " +
                            group.archiveId);
        if (outsideReference)
            throw ToolError("complete replica file catalogs disagree for " + firstOutside + " (archive " +
                            group.archiveId + ")");
    }
    if (haveReference && merged.entries.size() > referenceCount)
        throw ToolError(
            "a partial replica catalog contains files absent from a complete catalog for archive " +
            group.archiveId);
    return merged;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

int pathRank(std::string_view key, const Query& query) {
    const std::size_t slash = key.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    if (name == query.whole) return 0;
    if (name.starts_with(query.whole)) return 1;
    if (contains(name, query.whole)) return 2;
    if (std::all_of(query.tokens.begin(), query.tokens.end(),
                    [&](const std::string& token) { return contains(name, token); }))
        return 3;
    if (contains(key, query.whole)) return 4;
    return 5;
}

void matchGroup(const Group& group, MergedCatalog& merged, const Query& query, const Filters& filters,
                std::vector<RankedMatch>& matches) {
    std::string key;
    for (FileCatalogEntry& entry : merged.entries) {
        if (!filters.state.empty() && (entry.state.empty() ? "intact" : entry.state) != filters.state)
            continue;
        if (query.bySha256 && entry.sha256 != query.sha256) continue;
        foldInto(key, entry.path);
        if (!filters.extension.empty() && !key.ends_with(filters.extension)) continue;
        int rank = 0;
        if (!query.bySha256) {
            if (!std::all_of(query.tokens.begin(), query.tokens.end(),
                             [&](const std::string& token) { return contains(key, token); }))
                continue;
            rank = pathRank(key, query);
        }
        RankedMatch match;
        match.rank = rank;
        match.depth = static_cast<std::size_t>(std::count(key.begin(), key.end(), '/'));
        match.key = key;
        match.group = &group;
        match.partial = merged.partial;
        match.entry = std::move(entry);
        matches.push_back(std::move(match));
    }
}

bool rankedBefore(const RankedMatch& a, const RankedMatch& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.depth != b.depth) return a.depth < b.depth;
    if (const int c = a.key.compare(b.key); c != 0) return c < 0;
    if (const int c = a.entry.path.compare(b.entry.path); c != 0) return c < 0;
    return a.group->archiveId < b.group->archiveId;
}

}  // namespace

std::string foldListedText(std::string_view text) {
    std::string folded;
    foldInto(folded, text);
    return folded;
}

std::vector<ArchiveFileSearchMatch> searchArchiveFiles(const std::vector<fs::path>& roots,
                                                       std::string_view text, FileSearchMode mode,
                                                       const FileSearchFilters& given) {
    const Query query = prepareQuery(text, mode);
    const Filters filters = prepareFilters(given);
    const std::vector<fs::path> folders = findArchiveFolders(roots, given.skipUnavailable);
    const std::vector<Group> groups = groupCopies(folders, given.skipUnavailable);

    std::vector<RankedMatch> matches;
    for (const Group& group : groups) {
        throwIfCancelled(kSearchActivity);
        if (!keepsGroup(group, filters)) continue;
        bool inventories = false;
        const std::vector<fs::path> copies = chooseCatalogCopies(group, inventories);
        if (copies.empty()) continue;
        MergedCatalog merged = mergeCatalogs(group, copies, inventories);
        matchGroup(group, merged, query, filters, matches);
    }
    std::sort(matches.begin(), matches.end(), rankedBefore);

    std::vector<ArchiveFileSearchMatch> results;
    results.reserve(matches.size());
    for (RankedMatch& match : matches) {
        ArchiveFileSearchMatch& result = results.emplace_back();
        result.archiveId = match.group->archiveId;
        result.archiveLabel = match.group->label;
        result.archiveDir = match.group->replicaDirs.front();
        result.replicaDirs = match.group->replicaDirs;
        result.sha256 = std::move(match.entry.sha256);
        result.path = std::move(match.entry.path);
        result.state = std::move(match.entry.state);
        result.volume = match.entry.volume;
        result.size = match.entry.size;
        result.fromImageCatalog = match.entry.fromImageCatalog;
        result.partial = match.partial;
    }
    return results;
}

}  // namespace tvn
