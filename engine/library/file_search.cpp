/*
 * Answers one search over archive folders. The query and filters are folded once, the folders
 * found under the roots are grouped by archive id, and the catalogues of the groups that pass the
 * archive filter are matched into one vector, which is sorted and turned into results. Matches
 * point at their group, so the group vector must stay unchanged until the results are built. With
 * a skipped list, an archive whose catalogues fail is rolled back, retried on its readable copies
 * and reported if that fails too; without one the error ends the search. A cancel or too many
 * matches ends it either way.
 */
#include "library/file_search.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>

#include "archive/archive_identity.h"
#include "archive/archive_path_keys.h"
#include "archive/file_inventory.h"
#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "image/image_catalog.h"
#include "library/archive_discovery.h"
#include "library/file_catalog.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/number_text.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSearchActivity = "searching archive files";

// The whole search's budget, not one archive's problem.
class TooManyMatches : public ToolError {
public:
    using ToolError::ToolError;
};

// Either the hash or the two text fields are filled, depending on bySha256. The tokens decide
// whether a path matches; whole affects just its rank.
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

// The copies of one archive, in the order of the sorted folder list. The label is the first
// non-empty one among their manifests.
struct Group {
    std::string archiveId;
    std::string label;
    std::vector<fs::path> replicaDirs;
};

struct RankedMatch {
    // 0 is the best and 5 the weakest, as pathRank gives it; a hash search leaves it at 0.
    int rank = 0;
    // Number of "/" in the folded path, so files nearer the top come first within a rank.
    std::size_t depth = 0;
    std::string key;  // the folded path
    const Group* group = nullptr;
    fs::path copy;  // the copy whose catalogue gave the entry
    bool partial = false;
    FileCatalogEntry entry;
};

// ASCII letters are lowered sixteen bytes at a time; text with other bytes goes
// through ICU when it is UTF-8, and keeps those bytes as they are when it is not.
void foldInto(std::string& out, std::string_view text) {
    using Bytes = std::uint8_t __attribute__((vector_size(16)));
    // The output is sized before the input is read, so text must not be a view of out itself.
    out.resize(text.size());
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    auto* to = reinterpret_cast<std::uint8_t*>(out.data());
    const std::size_t n = text.size();
    // Collects the OR of the input bytes, so one look at the top bits after the loop tells whether
    // any byte was outside ASCII.
    Bytes high{};
    const auto lower = [&](std::size_t i) {
        Bytes c;
        std::memcpy(&c, in + i, 16);
        high |= c;
        // The subtraction wraps in unsigned bytes, so one comparison tests both ends of A to Z:
        // "A" gives 0 and passes, "@" gives 255 and fails. A passing lane is all ones, and masking
        // it with 32 adds 32 to capitals and 0 to the rest.
        const Bytes capital = reinterpret_cast<Bytes>(static_cast<Bytes>(c - 'A') < 26);
        c += capital & 32;
        std::memcpy(to + i, &c, 16);
    };
    std::uint8_t tail = 0;
    if (n >= 16) {
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) lower(i);
        // The last window overlaps the one before: it reads the input, so it is the same.
        if (i < n) lower(n - 16);
    } else {
        // Text shorter than one window cannot use the overlap trick and goes byte by byte, with
        // tail in the role of high.
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t c = in[i];
            tail |= c;
            to[i] = static_cast<std::uint8_t>(c + (static_cast<std::uint8_t>(c - 'A') < 26 ? 32 : 0));
        }
    }
    std::uint64_t lanes[2];
    std::memcpy(lanes, &high, sizeof lanes);
    // Each 0x80 in the mask picks the top bit of one byte, so eight bytes are tested per lane.
    const bool ascii = ((lanes[0] | lanes[1]) & 0x8080808080808080ull) == 0 && (tail & 0x80) == 0;
    if (!ascii && isValidUtf8(text)) out = wideToUtf8(foldCaseInvariant(utf8ToWide(text)));
}

// Folded UTF-8 keeps the order and the substrings of the folded code points.
std::string foldStrict(std::string_view text) {
    // Query and filter text comes this way; names read from manifests, folders and catalogues go
    // through foldInto, which takes any bytes.
    return wideToUtf8(foldCaseInvariant(strictUtf8ToWide(text, "UTF-8 text")));
}

bool isSha256Text(std::string_view text) { return isSha256Hex(text, HexCase::either); }

Query prepareQuery(std::string_view text, FileSearchMode mode) {
    if (text.empty()) throw ToolError("archive search query is empty");
    Query query;
    // In automatic mode, text that has the form of a SHA-256 is searched as a hash; a file name of
    // that form has to be searched in another mode.
    query.bySha256 =
        mode == FileSearchMode::sha256 || (mode == FileSearchMode::automatic && isSha256Text(text));
    if (query.bySha256) {
        query.sha256 = lowercaseHex(text, "archive search SHA-256");
        return query;
    }
    std::string slashed(text);
    // Listed paths use "/", so "docs\readme" has to become "docs/readme" before it can match
    // "Docs/Readme.txt".
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    query.whole = foldStrict(slashed);
    std::size_t start = 0;
    // Runs of blanks give no empty tokens: for "a  b" the pass that starts at the second blank
    // finds stop equal to start and adds nothing, leaving "a" and "b".
    while (start < query.whole.size()) {
        const std::size_t end = query.whole.find_first_of(" \t", start);
        const std::size_t stop = end == std::string::npos ? query.whole.size() : end;
        if (stop > start) query.tokens.push_back(query.whole.substr(start, stop - start));
        start = stop + 1;
    }
    return query;
}

// A filter left empty means no restriction. An extension gets its dot if it has none, so "gz"
// becomes ".gz" and matches "a.gz" but not "agz"; "tar.gz" works too, because the end of the whole
// path is compared.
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

std::vector<fs::path> findArchiveFolders(const std::vector<fs::path>& roots, bool skipUnavailable,
                                         std::vector<std::string>* skipped) {
    // Without a list to report to, the first skipped entry becomes an error. In the loop over
    // roots below, that error is caught and costs the whole root, not just the entry.
    const auto takeSkipped = [&](ArchiveDiscovery& discovery) {
        if (skipped == nullptr) {
            if (!discovery.skipped.empty()) throw ToolError(discovery.skipped.front().reason);
            return;
        }
        for (const SkippedArchiveEntry& entry : discovery.skipped) {
            logWarn("Skipping " + entry.reason);
            skipped->push_back(entry.reason);
        }
    };
    // With fewer than two roots there is no other root to fall back on, so a failing root ends the
    // search even when skipUnavailable is set.
    if (!skipUnavailable || roots.size() < 2) {
        ArchiveDiscovery discovery = findArchives(roots);
        takeSkipped(discovery);
        return std::move(discovery.archives);
    }
    std::vector<fs::path> folders;
    // findArchives removes repeats within one call, but here it is called once per root, so a
    // folder reached from two roots has to be caught by its key; the first root wins.
    std::set<PathKey> taken;
    std::string firstFailure;
    bool anySucceeded = false;
    for (const fs::path& root : roots) {
        ArchiveDiscovery found;
        try {
            found = findArchives({root});
            takeSkipped(found);
        } catch (const CancelledError&) {
            // Rethrown ahead of the ToolError handler, so a cancel ends the search and is not
            // logged as an unavailable root.
            throw;
        } catch (const ToolError& error) {
            logWarn("Skipping unavailable archive root " + pathToUtf8(root) + ": " + error.what());
            if (firstFailure.empty()) firstFailure = error.what();
            continue;
        }
        anySucceeded = true;
        for (fs::path& folder : found.archives)
            if (taken.insert(directoryKey(folder)).second) folders.push_back(std::move(folder));
    }
    // One root that could be searched is enough, even if it held no archive. When all failed, the
    // first failure is the one reported.
    if (!anySucceeded)
        throw ToolError(firstFailure.empty() ? "no archive roots are available" : firstFailure);
    // Each root's folders came sorted, but they were appended root by root, so the joined list
    // needs a sort to have the same order as a single call would give.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return directoryKey(a) < directoryKey(b); });
    return folders;
}

std::vector<Group> groupCopies(const std::vector<fs::path>& folders, bool skipUnavailable,
                               std::vector<std::string>* skipped) {
    // Folders with the same id are copies of one archive. The map also puts the groups in id
    // order, whatever the folder order was.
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
            // The error goes on to the caller when nothing asked for skipping. With
            // skipUnavailable but no list, the folder is dropped with just the warning.
            if (!skipUnavailable && skipped == nullptr) throw;
            const std::string reason = "unreadable archive " + pathToUtf8(folder) + ": " + error.what();
            logWarn("Skipping " + reason);
            if (skipped != nullptr) skipped->push_back(reason);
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
    // One matching folder name keeps the group with all its copies, since they are reconciled as
    // one archive.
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
    // A missing file is a plain no; other inspection errors have thrown above, so a copy that
    // cannot be inspected is not mistaken for one without a catalogue.
    return !ec && fs::exists(status);
}

// The copies whose catalogues are read: those with files.sha256 when any has
// one, else those with an image catalogue.
std::vector<fs::path> chooseCatalogCopies(const Group& group, bool& inventories) {
    std::vector<fs::path> chosen;
    for (const fs::path& copy : group.replicaDirs)
        if (hasFile(copy, kFileInventoryFilename, "files.sha256")) chosen.push_back(copy);
    // The two kinds are not mixed: image-catalogue paths start with "volume-N/" and carry no hash,
    // so merging them with inventories would make sound copies look contradictory. The flag tells
    // matchGroup which kind it got.
    inventories = !chosen.empty();
    if (inventories) return chosen;
    for (const fs::path& copy : group.replicaDirs)
        if (hasFile(copy, kImageCatalogFilename, "image-files.tsv")) chosen.push_back(copy);
    // Empty when no copy has a catalogue of either kind; callers then have no files to match.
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
    std::vector<const fs::path*> sources;  // per entry: the first copy that listed it
    bool partial = true;
};

// Complete catalogues must list the same set of paths, and the first complete one becomes the
// reference. Partial catalogues may list fewer files but none outside the reference. A path listed
// by several copies must have the same hash in each. A breach throws, so a returned list is
// consistent.
MergedCatalog mergeCatalogs(const Group& group, const std::vector<fs::path>& copies) {
    MergedCatalog merged;
    std::unordered_map<std::string, std::size_t> index;
    // This vector, inReference, merged.entries and merged.sources share one index and grow
    // together in the branch for a new path.
    std::vector<std::uint32_t> lastCatalog;  // per merged entry: the last catalogue that listed it
    // Marks the entries listed by the reference catalogue; it stays false for entries met in
    // partial catalogues alone.
    std::vector<bool> inReference;
    std::size_t referenceCount = 0;
    bool haveReference = false;
    std::uint32_t catalogNumber = 0;
    for (const fs::path& copy : copies) {
        FileCatalog catalog = readFileCatalog(copy);
        // Points into copies, so the caller's vector must outlive the merged result.
        const fs::path* source = &copy;
        ++catalogNumber;
        std::size_t distinct = 0;
        bool outsideReference = false;
        std::string firstOutside;
        for (FileCatalogEntry& entry : catalog.entries) {
            // The key is copied here, so moving the entry in the branch below does not disturb the
            // index.
            const auto [it, added] = index.try_emplace(entry.path, merged.entries.size());
            if (added) {
                merged.entries.push_back(std::move(entry));
                merged.sources.push_back(source);
                lastCatalog.push_back(catalogNumber);
                inReference.push_back(false);
                ++distinct;
            } else {
                const FileCatalogEntry& first = merged.entries[it->second];
                if (first.sha256 != entry.sha256) throw ToolError(disagreement(entry.path, group));
                // Counts a path once per catalogue, so a repeat inside one catalogue cannot upset
                // the comparison of set sizes.
                if (lastCatalog[it->second] != catalogNumber) {
                    lastCatalog[it->second] = catalogNumber;
                    ++distinct;
                }
            }
            // Notes the first path the reference lacks, but the error waits until the sizes have
            // been compared.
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
            // Entries first seen in an earlier partial catalogue belong to the reference too if
            // this one lists them, hence the test of lastCatalog and not of who added them.
            for (std::size_t i = 0; i < merged.entries.size(); ++i)
                if (lastCatalog[i] == catalogNumber) inReference[i] = true;
            continue;
        }
        // Both checks are needed for equal sets. Against a reference of a and b, a copy listing
        // just a has nothing outside it and fails here with 1 against 2; a copy listing a and c
        // passes here with 2 and fails on c below.
        if (distinct != referenceCount)
            throw ToolError("complete replica file catalogs have different file sets for archive " +
                            group.archiveId);
        if (outsideReference)
            throw ToolError("complete replica file catalogs disagree for " + firstOutside + " (archive " +
                            group.archiveId + ")");
    }
    // Made after all copies are read, because a partial catalogue can come before or after the
    // reference. Complete ones have matched it by now, so any surplus entry came from a partial
    // one.
    if (haveReference && merged.entries.size() > referenceCount)
        throw ToolError(
            "a partial replica catalog contains files absent from a complete catalog for archive " +
            group.archiveId);
    return merged;
}

// A first-character scan through memchr, and the short compare inline.
bool contains(std::string_view text, std::string_view part) {
    if (part.empty()) return true;
    if (part.size() > text.size()) return false;
    const char first = part[0];
    const char* at = text.data();
    // The last place where part still fits: for "cd" in "abcd" it is offset 2. Keeping at no
    // further than this keeps the compare below inside text.
    const char* const last = text.data() + (text.size() - part.size());
    while (at <= last) {
        at = static_cast<const char*>(std::memchr(at, first, static_cast<std::size_t>(last - at) + 1));
        if (at == nullptr) return false;
        std::size_t k = 1;
        while (k < part.size() && at[k] == part[k]) ++k;
        if (k == part.size()) return true;
        ++at;
    }
    return false;
}

// For the path "a/notes.txt", "notes.txt" ranks 0, "notes" 1, "otes" 2, "txt notes" 3, "a/no" 4
// and "a txt" 5. The caller has already checked that each token occurs somewhere in the path, so 5
// needs no test.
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

// Tests one file against the query and the filters; a match is kept with its
// rank. The entry is built (by `make`) only for a match.
class Matcher {
public:
    Matcher(const Query& query, const Filters& filters, std::vector<RankedMatch>& matches)
        : query_(query), filters_(filters), matches_(matches) {}

    template <typename Make>
    void consider(const Group& group, const fs::path& copy, bool partial, std::string_view sha256,
                  std::string_view path, std::string_view state, const Make& make) {
        // Inventory entries carry no state and count as intact, so a filter for "intact" keeps
        // them. This and the hash test come before folding because they are cheaper.
        if (!filters_.state.empty() && (state.empty() ? std::string_view("intact") : state) != filters_.state)
            return;
        if (query_.bySha256 && sha256 != query_.sha256) return;
        foldInto(key_, path);
        if (!filters_.extension.empty() && !key_.ends_with(filters_.extension)) return;
        int rank = 0;
        if (!query_.bySha256) {
            // Every token must occur somewhere in the path, in any order, and may lie in a folder
            // name.
            for (const std::string& token : query_.tokens)
                if (!contains(key_, token)) return;
            rank = pathRank(key_, query_);
        }
        // The limit covers whatever the vector holds, so for the main matcher it is the total over
        // all archives searched so far.
        if (matches_.size() >= kMaxSearchMatches)
            throw TooManyMatches("the search matches more than " + std::to_string(kMaxSearchMatches) +
                                 " files; narrow the query");
        RankedMatch& match = matches_.emplace_back();
        match.rank = rank;
        match.depth = static_cast<std::size_t>(std::count(key_.begin(), key_.end(), '/'));
        match.key = key_;
        match.group = &group;
        match.copy = copy;
        match.partial = partial;
        // Must stay last: make may move out the very strings that path, sha256 and state are views
        // of.
        match.entry = make();
    }

private:
    const Query& query_;
    const Filters& filters_;
    std::vector<RankedMatch>& matches_;
    std::string key_;
};

void matchGroup(const Group& group, const std::vector<fs::path>& copies, bool inventories, Matcher& matcher) {
    // A bad line can throw after earlier lines have already added matches; callers have to drop
    // those before they go on.
    if (copies.size() == 1 && inventories) {
        // One inventory needs no reconciliation: it is matched as it is read.
        const bool partial = fileInventoryIsPartial(copies.front());
        visitFileInventory(copies.front(), [&](const FileInventoryEntryView& entry) {
            matcher.consider(group, copies.front(), partial, entry.sha256, entry.path, {}, [&] {
                FileCatalogEntry made;
                made.sha256.assign(entry.sha256);
                made.path.assign(entry.path);
                return made;
            });
        });
        return;
    }
    // The merge ends before the first match is made, so copies that disagree add nothing. A single
    // image catalogue comes this way too.
    MergedCatalog merged = mergeCatalogs(group, copies);
    for (std::size_t i = 0; i < merged.entries.size(); ++i) {
        FileCatalogEntry& entry = merged.entries[i];
        matcher.consider(group, *merged.sources[i], merged.partial, entry.sha256, entry.path, entry.state,
                         [&] { return std::move(entry); });
    }
}

// After an archive's copies failed together: each copy is tried alone, and the
// copies that can be read are matched together without the others, each left
// out named in a warning. When a readable copy has a catalogue, the archive's
// files are all in the results and it is not reported in `skipped`; when none
// has, each copy left out is. False (nothing matched) when every copy can be
// read alone, as when sound copies contradict each other, or none can.
bool matchReadableCopies(const Group& group, const Query& query, const Filters& filters, Matcher& matcher,
                         std::vector<std::string>& skipped) {
    // Serves just to choose catalogues among the copies that pass; matches must not point at it,
    // since it ends with this call.
    Group readable = group;
    readable.replicaDirs.clear();
    std::vector<std::string> problems;
    for (const fs::path& copy : group.replicaDirs) {
        Group alone = group;
        alone.replicaDirs = {copy};
        try {
            // Receives the trial's matches and is thrown away. The trial is there to read the
            // copy's catalogue to the end, so that a bad last line counts against it.
            std::vector<RankedMatch> scratch;
            Matcher trial(query, filters, scratch);
            bool inventories = false;
            const std::vector<fs::path> copies = chooseCatalogCopies(alone, inventories);
            // The caller's group is passed, not alone, because matches keep a pointer to it. A
            // copy without a catalogue skips this and counts as readable.
            if (!copies.empty()) matchGroup(group, copies, inventories, trial);
            readable.replicaDirs.push_back(copy);
        } catch (const CancelledError&) {
            throw;
        } catch (const TooManyMatches&) {
            throw;  // the search's limit, not this copy's damage
        } catch (const ToolError& error) {
            problems.push_back("unreadable copy " + pathToUtf8(copy) + " of archive " + group.archiveId +
                               ": " + error.what());
        }
    }
    // With no problem found, the copies fail just in combination and leaving one out would be
    // arbitrary; with none readable there is nothing to match. The caller then reports its own
    // error.
    if (problems.empty() || readable.replicaDirs.empty()) return false;
    // Chosen afresh, since the kind can change: if the one copy with files.sha256 was left out,
    // the image catalogues of the others are used.
    bool inventories = false;
    const std::vector<fs::path> copies = chooseCatalogCopies(readable, inventories);
    if (!copies.empty()) matchGroup(group, copies, inventories, matcher);
    // Reported after matching has succeeded. If it throws, the caller reports the archive as a
    // whole instead of each copy.
    for (const std::string& problem : problems) {
        logWarn("Skipping " + problem);
        // Without a catalogue among the readable copies the archive's files are missing from the results.
        if (copies.empty()) skipped.push_back(problem);
    }
    return true;
}

// Compares rank, depth, folded path, listed path and archive id in turn. The listed path separates
// names that differ in case, and the id settles the same path found in two archives, so the order
// does not depend on how the matches were gathered.
bool rankedBefore(const RankedMatch& a, const RankedMatch& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.depth != b.depth) return a.depth < b.depth;
    if (const int c = a.key.compare(b.key); c != 0) return c < 0;
    if (const int c = a.entry.path.compare(b.entry.path); c != 0) return c < 0;
    return a.group->archiveId < b.group->archiveId;
}

}  // namespace

std::vector<ArchiveFileSearchMatch> searchArchiveFiles(const std::vector<fs::path>& roots,
                                                       std::string_view text, FileSearchMode mode,
                                                       const FileSearchFilters& given,
                                                       std::vector<std::string>* skipped) {
    // Comes first, so an empty query is refused before any folder is read.
    const Query query = prepareQuery(text, mode);
    const Filters filters = prepareFilters(given);
    const std::vector<fs::path> folders = findArchiveFolders(roots, given.skipUnavailable, skipped);
    const std::vector<Group> groups = groupCopies(folders, given.skipUnavailable, skipped);

    std::vector<RankedMatch> matches;
    Matcher matcher(query, filters, matches);
    for (const Group& group : groups) {
        throwIfCancelled(kSearchActivity);
        if (!keepsGroup(group, filters)) continue;
        // Marks where this archive's matches begin, so that a failure can take back exactly those.
        const std::size_t before = matches.size();
        try {
            bool inventories = false;
            const std::vector<fs::path> copies = chooseCatalogCopies(group, inventories);
            // An archive with no catalogue is passed over without a warning or an entry in
            // skipped.
            if (copies.empty()) continue;
            matchGroup(group, copies, inventories, matcher);
        } catch (const CancelledError&) {
            throw;
        } catch (const TooManyMatches&) {
            throw;
        } catch (const ToolError& error) {
            // One hostile or damaged catalogue is that archive's problem alone, and
            // only that copy's when another copy of the archive can be read.
            if (skipped == nullptr) throw;
            // Without this, files matched before the failure would appear a second time when the
            // readable copies are matched.
            matches.resize(before);
            std::string why = error.what();
            try {
                if (matchReadableCopies(group, query, filters, matcher, *skipped)) continue;
            } catch (const CancelledError&) {
                throw;
            } catch (const TooManyMatches&) {
                throw;
            } catch (const ToolError& readableError) {
                // What the readable copies failed on is why the archive is left out.
                matches.resize(before);
                // Replaces the first error, which came from the copies taken together; the message
                // below names the first copy's folder.
                why = readableError.what();
            }
            const std::string reason =
                "archive " + group.archiveId + " in " + pathToUtf8(group.replicaDirs.front()) + ": " + why;
            logWarn("Skipping " + reason);
            skipped->push_back(reason);
        }
    }
    // Must come before the loop below, which moves out the entry paths that the comparison reads.
    std::sort(matches.begin(), matches.end(), rankedBefore);

    std::vector<ArchiveFileSearchMatch> results;
    results.reserve(matches.size());
    for (RankedMatch& match : matches) {
        ArchiveFileSearchMatch& result = results.emplace_back();
        result.archiveId = match.group->archiveId;
        result.archiveLabel = match.group->label;
        result.archiveDir = std::move(match.copy);
        // Copied, not moved, as are the id and label: several matches can share one group.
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
