// Completing a folder of the tree served from the disc's other tree: the
// primary and the Joliet directories describe the same files, so the records
// one of them lost can be read from the other.
#include <algorithm>
#include <map>
#include <set>

#include "filesystems/iso9660/iso9660_internal.h"

namespace tvn::iso9660 {

namespace {

// Directory walks one reader may spend comparing its trees; a crafted disc
// could otherwise make every listing compare every folder.
constexpr std::uint64_t kMaxComparisonWalks = 10'000;
constexpr std::size_t kMaxCounterparts = 100'000;

struct ComparisonsSpent {};

std::string folded(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// A file with data is the same file in both trees where its bytes lie.
using FileKey = std::pair<std::uint64_t, std::uint64_t>;

std::multiset<FileKey> filesOf(const std::vector<Entry>& entries) {
    std::multiset<FileKey> files;
    for (const Entry& e : entries)
        if (!e.directory && e.size != 0) files.emplace(e.location, e.size);
    return files;
}

// How much two walks of folders have in common: files with data in the same
// place, and subfolders under the same name whatever the case of ASCII
// letters. Folders the trees spell apart are the same folder when they share
// what they hold.
std::size_t shared(const std::vector<Entry>& mine, const std::vector<Entry>& theirs) {
    const std::multiset<FileKey> files = filesOf(mine);
    std::multiset<std::string> folders;
    for (const Entry& e : mine)
        if (e.directory) folders.insert(folded(e.name));
    std::size_t count = 0;
    for (const Entry& e : theirs) {
        if (e.directory ? folders.contains(folded(e.name))
                        : e.size != 0 && files.contains({e.location, e.size}))
            ++count;
    }
    return count;
}

// Takes from `pool` the entry named `name`, else the one whose name differs
// only in the case of ASCII letters (plain names are upper case); false when
// there is none.
bool takeNamed(std::vector<const Entry*>& pool, const std::string& name) {
    auto it = std::find_if(pool.begin(), pool.end(), [&](const Entry* e) { return e->name == name; });
    if (it == pool.end()) {
        const std::string key = folded(name);
        it = std::find_if(pool.begin(), pool.end(), [&](const Entry* e) { return folded(e->name) == key; });
    }
    if (it == pool.end()) return false;
    pool.erase(it);
    return true;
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
    for (const Entry& e : theirs)
        if (e.directory) folders.push_back(&e);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> found;
    const auto named =
        std::find_if(folders.begin(), folders.end(), [&](const Entry* e) { return e->name == name; });
    const auto folds = std::count_if(folders.begin(), folders.end(),
                                     [&](const Entry* e) { return folded(e->name) == folded(name); });
    const auto extentOf = [](const Entry* e) {
        return std::pair{static_cast<std::uint32_t>(e->location), static_cast<std::uint32_t>(e->size)};
    };
    if (named != folders.end()) {
        found = extentOf(*named);
    } else if (folds == 1) {
        found = extentOf(*std::find_if(folders.begin(), folders.end(),
                                       [&](const Entry* e) { return folded(e->name) == folded(name); }));
    } else {
        // The trees spell the folder apart (a plain name, a Joliet name cut
        // short): the copy is the one folder that most shares what it holds.
        std::vector<Entry> mine;
        if (served == nullptr) {
            const ImageFile listed = directory != nullptr ? *directory : find(path);
            if ((listed.id & kOtherTree) != 0) return std::nullopt;
            mine = comparisonWalk(listed.id, static_cast<std::uint32_t>(listed.size)).entries;
        }
        std::size_t best = 0;
        bool tie = false;
        for (const Entry* folder : folders) {
            const std::size_t common =
                shared(served != nullptr ? *served : mine,
                       comparisonWalk(kOtherTree | folder->location, static_cast<std::uint32_t>(folder->size))
                           .entries);
            if (common > best) {
                best = common;
                tie = false;
                found = extentOf(folder);
            } else if (common == best && common != 0) {
                tie = true;
            }
        }
        if (tie) found.reset();
    }
    if (found) {
        if (counterparts_.size() >= kMaxCounterparts) counterparts_.clear();
        counterparts_.emplace(path, *found);
    }
    return found;
}

std::optional<Filesystem::Missing> Filesystem::missingEntries(const ImageFile& directory,
                                                              const std::vector<Entry>& served) {
    const auto other = counterpart(directory.path, &directory, &served);
    if (!other) return std::nullopt;
    Walked copy = comparisonWalk(kOtherTree | other->first, other->second);
    std::vector<Entry>& theirs = copy.entries;
    // Files with data are matched by where their bytes lie, folders and empty
    // files by name; in record order of the other tree.
    std::multiset<FileKey> files = filesOf(served);
    std::vector<const Entry*> folders, empty;
    for (const Entry& e : served)
        if (e.directory)
            folders.push_back(&e);
        else if (e.size == 0)
            empty.push_back(&e);
    std::vector<bool> missing(theirs.size(), false);
    std::vector<std::size_t> unmatchedFolders, unmatchedEmpty;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        const Entry& e = theirs[i];
        if (e.directory) {
            if (!takeNamed(folders, e.name)) unmatchedFolders.push_back(i);
        } else if (e.size != 0) {
            const auto it = files.find({e.location, e.size});
            if (it != files.end())
                files.erase(it);
            else
                missing[i] = true;
        } else if (!takeNamed(empty, e.name)) {
            unmatchedEmpty.push_back(i);
        }
    }
    // A folder the trees spell apart is the same folder when it shares what
    // it holds.
    std::map<const Entry*, std::vector<Entry>> held;  // walks of the served tree's unmatched folders
    for (const std::size_t i : unmatchedFolders) {
        missing[i] = true;
        if (folders.empty()) continue;
        const std::vector<Entry> theirsHeld =
            comparisonWalk(kOtherTree | theirs[i].location, static_cast<std::uint32_t>(theirs[i].size))
                .entries;
        for (auto it = folders.begin(); it != folders.end(); ++it) {
            auto mine = held.find(*it);
            if (mine == held.end())
                mine =
                    held.emplace(
                            *it,
                            comparisonWalk((*it)->location, static_cast<std::uint32_t>((*it)->size)).entries)
                        .first;
            if (shared(mine->second, theirsHeld) != 0) {
                folders.erase(it);
                missing[i] = false;
                break;
            }
        }
    }
    // Empty files the trees spell apart cannot be told apart: as many are
    // listed as the folder lacks.
    for (std::size_t k = empty.size(); k < unmatchedEmpty.size(); ++k) missing[unmatchedEmpty[k]] = true;
    Missing out;
    out.conclusive = !copy.suspect;
    for (std::size_t i = 0; i < theirs.size(); ++i)
        if (missing[i]) out.entries.push_back(std::move(theirs[i]));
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
    const bool jolietServed = nameMode_ == kJoliet;
    completions_.add(std::to_string(listed) + " entries of " + shown + " that the ISO 9660 " +
                     (jolietServed ? "Joliet" : "primary") + " tree's records lack are listed from the " +
                     (jolietServed ? "primary" : "Joliet") + " tree (first: " + first + ")");
}

}  // namespace tvn::iso9660
