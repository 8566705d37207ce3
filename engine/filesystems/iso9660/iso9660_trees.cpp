// Completing a folder of the tree served from the disc's other tree: the
// primary and the Joliet directories describe the same files, so the records
// one of them lost can be read from the other.
#include <algorithm>
#include <map>

#include "filesystems/common/folder_compare.h"
#include "filesystems/iso9660/iso9660_internal.h"

namespace tvn::iso9660 {

namespace {

// Directory walks one reader may spend comparing its trees; a crafted disc
// could otherwise make every listing compare every folder.
constexpr std::uint64_t kMaxComparisonWalks = 10'000;
constexpr std::size_t kMaxCounterparts = 100'000;

struct ComparisonsSpent {};

// An entry as two listings of one folder are compared: a file's data lies
// at its location in both trees.
std::vector<ComparedEntry> compared(const std::vector<Entry>& entries) {
    std::vector<ComparedEntry> out;
    out.reserve(entries.size());
    for (const Entry& e : entries) {
        ComparedEntry c{e.name, e.directory, e.size, std::nullopt};
        if (!e.directory) c.dataPlace = e.location * kBlock;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

Walked Filesystem::comparisonWalk(std::uint64_t id, std::uint32_t size) {
    if (++comparisonWalks_ > kMaxComparisonWalks) throw ComparisonsSpent{};
    ImageFile directory;
    directory.directory = true;
    directory.id = id;
    directory.size = size;
    return walkDirectory(directory, nullptr, false);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Filesystem::counterpart(
    const std::string& path, const ImageFile* directory, const std::vector<Entry>* served) {
    if (path.empty())
        return nameMode_ == kJoliet ? std::pair{primaryRootExtent_, primaryRootSize_}
                                    : std::pair{jolietRootExtent_, jolietRootSize_};
    if (const auto known = counterparts_.find(path); known != counterparts_.end()) return known->second;
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto otherParent =
        counterpart(slash == std::string::npos ? std::string() : path.substr(0, slash), nullptr, nullptr);
    if (!otherParent) return std::nullopt;
    const std::vector<Entry> theirs =
        comparisonWalk(kOtherTree | otherParent->first, otherParent->second).entries;
    std::vector<const Entry*> folders;
    std::vector<ComparedEntry> listed;
    for (const Entry& e : theirs)
        if (e.directory) {
            folders.push_back(&e);
            listed.push_back({e.name, true, e.size, std::nullopt});
        }
    const auto same = sameFolder(
        name, listed,
        [&]() -> std::vector<ComparedEntry> {
            if (served != nullptr) return compared(*served);
            const ImageFile mine = directory != nullptr ? *directory : find(path);
            if ((mine.id & kOtherTree) != 0) return {};
            return compared(comparisonWalk(mine.id, static_cast<std::uint32_t>(mine.size)).entries);
        },
        [&](std::size_t i) {
            return compared(comparisonWalk(kOtherTree | folders[i]->location,
                                           static_cast<std::uint32_t>(folders[i]->size))
                                .entries);
        });
    std::optional<std::pair<std::uint32_t, std::uint32_t>> found;
    if (same)
        found = std::pair{static_cast<std::uint32_t>(folders[*same]->location),
                          static_cast<std::uint32_t>(folders[*same]->size)};
    if (found) {
        if (counterparts_.size() >= kMaxCounterparts) counterparts_.clear();
        counterparts_.emplace(path, *found);
    }
    return found;
}

std::optional<std::vector<Entry>> Filesystem::otherCopy(const ImageFile& directory) {
    if (!hasOtherTree() || comparisonsSpent_ || (directory.id & kOtherTree) != 0) return std::nullopt;
    try {
        const auto other = counterpart(directory.path, &directory, nullptr);
        if (!other) return std::nullopt;
        return comparisonWalk(kOtherTree | other->first, other->second).entries;
    } catch (const CancelledError&) {
        throw;
    } catch (const ComparisonsSpent&) {
        comparisonsSpent_ = true;
    } catch (const ToolError&) {
        // No copy to check against: the record's own fields decide.
    }
    return std::nullopt;
}

std::optional<Filesystem::Missing> Filesystem::missingEntries(const ImageFile& directory,
                                                              const std::vector<Entry>& served) {
    const auto other = counterpart(directory.path, &directory, &served);
    if (!other) return std::nullopt;
    Walked copy = comparisonWalk(kOtherTree | other->first, other->second);
    std::vector<Entry>& theirs = copy.entries;
    // Folders of this tree that cannot be listed (a damaged extent field) are
    // left out of the comparison: their copies in the other tree take their place.
    std::vector<std::size_t> damaged;
    std::vector<Entry> sound;
    for (std::size_t i = 0; i < served.size(); ++i)
        if (served[i].directory && !served[i].unsupportedReason.empty())
            damaged.push_back(i);
        else
            sound.push_back(served[i]);
    // A folder the trees spell apart is the same folder when it shares the
    // most with it; the walks of its candidates are kept for the other pairs.
    std::map<std::uint64_t, std::vector<ComparedEntry>> held;
    const auto walkOf = [&](std::uint64_t id, std::uint64_t size) -> const std::vector<ComparedEntry>& {
        auto it = held.find(id);
        if (it == held.end())
            it = held.emplace(id, compared(comparisonWalk(id, static_cast<std::uint32_t>(size)).entries))
                     .first;
        return it->second;
    };
    const std::vector<std::size_t> lacking =
        entriesLacking(compared(sound), compared(theirs), [&](std::size_t mine, std::size_t copyIndex) {
            return sharedEntries(walkOf(sound[mine].location, sound[mine].size),
                                 walkOf(kOtherTree | theirs[copyIndex].location, theirs[copyIndex].size)) !=
                   0;
        });
    Missing out;
    out.conclusive = !copy.suspect;
    std::vector<bool> used(theirs.size(), false);
    for (const std::size_t i : damaged) {
        const auto named = [&](bool folded) {
            return std::find_if(lacking.begin(), lacking.end(), [&](std::size_t j) {
                return theirs[j].directory && !used[j] &&
                       (folded ? asciiFolded(theirs[j].name) == asciiFolded(served[i].name)
                               : theirs[j].name == served[i].name);
            });
        };
        auto j = named(false);
        if (j == lacking.end()) j = named(true);
        if (j == lacking.end()) continue;
        // A copy that cannot be listed either is the same folder, and no help.
        used[*j] = true;
        if (theirs[*j].unsupportedReason.empty()) out.replacements.emplace_back(i, std::move(theirs[*j]));
    }
    for (const std::size_t i : lacking)
        if (!used[i]) out.entries.push_back(std::move(theirs[i]));
    return out;
}

void Filesystem::completeFromOtherTree(const ImageFile& directory, Walked& walked) {
    std::optional<Missing> missing;
    if (hasOtherTree() && !comparisonsSpent_) {
        try {
            missing = missingEntries(directory, walked.entries);
        } catch (const CancelledError&) {
            throw;
        } catch (const ComparisonsSpent&) {
            comparisonsSpent_ = true;
        } catch (const ToolError&) {
            // The other tree's copy cannot be read either: the damage stands as found.
        }
    }
    const std::string shown = "/" + directory.path;
    // Blocks that end early are damage unless a sound copy of the folder says
    // nothing is missing.
    if (!missing || !missing->conclusive) {
        for (const EarlyEnd& early : walked.earlyEnds) {
            const std::string reason =
                "ISO 9660 directory block holds zeros where records would follow; volume bytes " +
                std::to_string(early.from) + " to " + std::to_string(early.to) + " skipped";
            noteSkipped(directory.path, early.from, early.block, reason.c_str());
        }
        if (!missing) return;
    }
    const bool jolietServed = nameMode_ == kJoliet;
    const std::string otherTree = jolietServed ? "primary" : "Joliet";
    for (auto& [index, copy] : missing->replacements) {
        Entry& folder = walked.entries[index];
        completions_.add("ISO 9660 folder /" + (directory.path.empty() ? "" : directory.path + "/") +
                         folder.name + " cannot be read (" + folder.unsupportedReason +
                         "); it is listed from the " + otherTree + " tree");
        copy.name = std::move(folder.name);
        folder = std::move(copy);
    }
    std::string first;
    std::size_t listed = 0;
    for (Entry& e : missing->entries) {
        try {
            e.name = walked.names.claim(std::move(e.name));
        } catch (const ToolError& error) {
            noteSkipped(directory.path, e.location * kBlock, error.what());
            continue;
        }
        if (first.empty()) first = e.name;
        ++listed;
        walked.entries.push_back(std::move(e));
    }
    if (listed == 0) return;
    completions_.add(std::to_string(listed) + " entries of " + shown + " that the ISO 9660 " +
                     (jolietServed ? "Joliet" : "primary") + " tree's records lack are listed from the " +
                     otherTree + " tree (first: " + first + ")");
}

}  // namespace tvn::iso9660
