// Completing a folder of the tree served from the disc's other tree: the
// primary and the Joliet directories describe the same files, so the records
// one of them lost can be read from the other.
#include <algorithm>
#include <map>
#include <string>

#include "filesystems/common/folder_compare.h"
#include "filesystems/common/portable_name.h"
#include "filesystems/iso9660/iso9660_internal.h"

namespace tvn::iso9660 {

namespace {

// Directory walks one reader may spend comparing its trees; a crafted disc
// could otherwise make every listing compare every folder.
constexpr std::uint64_t kMaxComparisonWalks = 10'000;
constexpr std::size_t kMaxCounterparts = 100'000;
// Pairs of folders spelt apart compared at once; past it each is found when listed.
constexpr std::size_t kMaxPairings = 100'000;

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

// The blocks a file's extents take, [first, end), of the files of a folder
// whose records the two trees agree on: what a disputed extent must fit
// between.
class Neighbours {
public:
    void add(const std::vector<Piece>& pieces) {
        for (const Piece p : pieces)
            if (pieceLength(p) != 0) spans_.emplace_back(pieceBlock(p), endBlock(p));
    }
    void seal() {
        std::sort(spans_.begin(), spans_.end());
        std::uint64_t most = 0;
        reach_.clear();
        ends_.clear();
        for (const auto& [first, end] : spans_) {
            most = std::max(most, end);
            reach_.push_back(most);
            ends_.push_back(end);
        }
        std::sort(ends_.begin(), ends_.end());
    }
    // Whether blocks [first, end) meet a neighbour's.
    bool overlaps(std::uint64_t first, std::uint64_t end) const {
        if (first >= end) return false;
        const auto before = std::lower_bound(spans_.begin(), spans_.end(), std::pair{end, std::uint64_t{0}});
        const auto n = static_cast<std::size_t>(before - spans_.begin());
        return n != 0 && reach_[n - 1] > first;
    }
    // Whether a neighbour's extent begins at block `at`, or ends there.
    bool begins(std::uint64_t at) const {
        const auto it = std::lower_bound(spans_.begin(), spans_.end(), std::pair{at, std::uint64_t{0}});
        return it != spans_.end() && it->first == at;
    }
    bool ends(std::uint64_t at) const { return std::binary_search(ends_.begin(), ends_.end(), at); }

    static std::uint64_t endBlock(Piece p) {
        return std::uint64_t{pieceBlock(p)} + (std::uint64_t{pieceLength(p)} + kBlock - 1) / kBlock;
    }

private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans_;  // sorted
    std::vector<std::uint64_t> reach_;                            // the furthest end of spans_[0..i]
    std::vector<std::uint64_t> ends_;                             // sorted
};

std::string extentText(const Entry& e) {
    return "block " + std::to_string(e.location) + ", " + std::to_string(e.size) + " bytes";
}

// Settles the extents the two trees record apart: `disputed` pairs an entry of
// `entries` with its copy in `theirs`; `neighbours` holds the extents of the
// files both trees agree on.
void settleDisputed(std::vector<Entry>& entries, const std::vector<Entry>& theirs,
                    const std::vector<std::pair<std::size_t, std::size_t>>& disputed, Neighbours& neighbours,
                    std::uint64_t volumeBlocks, bool jolietServed) {
    neighbours.seal();
    const auto first = [](const Entry& e) { return std::uint64_t{e.location}; };
    const auto end = [](const Entry& e) {
        return e.pieces.empty() ? std::uint64_t{e.location} : Neighbours::endBlock(e.pieces.back());
    };
    // Whether the extents the files beside it take confirm `a` over `b`: it
    // meets none of them nor leaves the volume, and where it differs from `b`
    // it begins where one of them ends or ends where one begins.
    const auto confirmed = [&](const Entry& a, const Entry& b) {
        for (const Piece p : a.pieces)
            if (Neighbours::endBlock(p) > volumeBlocks ||
                neighbours.overlaps(pieceBlock(p), Neighbours::endBlock(p)))
                return false;
        return (first(a) != first(b) && neighbours.ends(first(a))) ||
               (end(a) != end(b) && neighbours.begins(end(a)));
    };
    const std::string served = jolietServed ? "Joliet" : "primary";
    const std::string other = jolietServed ? "primary" : "Joliet";
    for (const auto& [i, match] : disputed) {
        Entry& e = entries[i];
        const Entry& c = theirs[match];
        const std::string both = "the " + served + " and " + other + " trees record apart (" + served + ": " +
                                 extentText(e) + "; " + other + ": " + extentText(c);
        const bool ours = confirmed(e, c), theirsConfirmed = confirmed(c, e);
        if (ours != theirsConfirmed) {
            e.settled = "has an extent that " + both + "); the " + (ours ? served : other) +
                        " values, which the extents of the files beside it confirm, are used";
            if (theirsConfirmed) {
                e.location = c.location;
                e.size = c.size;
                e.pieces = c.pieces;
                e.unsupportedReason.clear();
                e.damaged = false;
                e.mappable = true;
            }
        } else if (e.unsupportedReason.empty()) {
            e.unverified = "record whose extent " + both + "; the " + served + " values are used)";
        }
    }
}

}  // namespace

void Filesystem::spendComparisons() {
    if (comparisonsSpent_) return;
    comparisonsSpent_ = true;
    issues_.addVolumeDamage(
        "ISO 9660 folders met after the reader's limit of 10,000 directory reads to compare the disc's two "
        "trees were not completed from the other tree");
}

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
        spendComparisons();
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
            // Empty folders share nothing: their names, spelt apart, can still be one folder's.
            if (namesAgree(sound[mine], theirs[copyIndex])) return true;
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
            spendComparisons();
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
        const std::string path = directory.path.empty() ? folder.name : directory.path + "/" + folder.name;
        issues_.addEntryDamage(path,
                               "ISO 9660 folder /" + path + " cannot be read (" + folder.unsupportedReason +
                                   "); it is listed from the " + otherTree + " tree",
                               "listed from the " + otherTree + " tree; its own record cannot be read (" +
                                   folder.unsupportedReason + ")");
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
    issues_.addEntryDamage(directory.path,
                           std::to_string(listed) + " entries of " + shown + " that the ISO 9660 " +
                               (jolietServed ? "Joliet" : "primary") +
                               " tree's records lack are listed from the " + otherTree +
                               " tree (first: " + first + ")",
                           "listed with " + std::to_string(listed) + " entries from the " + otherTree +
                               " tree, which its own records lack");
}

void Filesystem::matchFolders(const std::string& path, const std::vector<Entry>& mine,
                              const std::vector<Entry>& theirs) {
    std::vector<ComparedEntry> folders;
    std::vector<const Entry*> copies;
    for (const Entry& c : theirs)
        if (c.directory && c.unsupportedReason.empty()) {
            folders.push_back({c.name, true, c.size, std::nullopt});
            copies.push_back(&c);
        }
    const auto keep = [&](const Entry& e, const Entry& copy) {
        if (counterparts_.size() >= kMaxCounterparts) counterparts_.clear();
        counterparts_.try_emplace(path.empty() ? e.name : path + "/" + e.name,
                                  static_cast<std::uint32_t>(copy.location),
                                  static_cast<std::uint32_t>(copy.size));
    };
    std::vector<bool> taken(copies.size(), false);
    std::vector<const Entry*> unnamed;  // folders of mine no name matches
    for (const Entry& e : mine) {
        if (!e.directory || e.otherTree || !e.unsupportedReason.empty()) continue;
        const auto same = sameFolder(
            e.name, folders, [] { return std::vector<ComparedEntry>{}; },
            [](std::size_t) { return std::vector<ComparedEntry>{}; });
        if (same) {
            keep(e, *copies[*same]);
            taken[*same] = true;
        } else {
            unnamed.push_back(&e);
        }
    }
    // Folders the trees spell apart: each is walked once, and paired with the
    // one it shares the most with (asking each folder's parent again for
    // each of them would walk every candidate once per folder).
    std::vector<const Entry*> rest;
    for (std::size_t i = 0; i < copies.size(); ++i)
        if (!taken[i]) rest.push_back(copies[i]);
    if (unnamed.empty() || rest.empty() || unnamed.size() * rest.size() > kMaxPairings) return;
    const auto held = [&](std::uint64_t id, std::uint64_t size) {
        try {
            return compared(comparisonWalk(id, static_cast<std::uint32_t>(size)).entries);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            return std::vector<ComparedEntry>{};  // a folder that cannot be walked shares nothing
        }
    };
    try {
        std::vector<std::vector<ComparedEntry>> candidates;
        for (const Entry* c : rest) candidates.push_back(held(kOtherTree | c->location, c->size));
        for (const Entry* e : unnamed) {
            const std::optional<std::size_t> best = mostShared(held(e->location, e->size), candidates.size(),
                                                               [&](std::size_t i) { return candidates[i]; });
            if (best) keep(*e, *rest[*best]);
        }
    } catch (const ComparisonsSpent&) {
        spendComparisons();
    }
}

void Filesystem::settleExtents(const ImageFile& directory, Walked& walked) {
    if (!hasOtherTree()) return;
    std::optional<std::vector<Entry>> copy;
    if (walked.otherCopyRead) {
        copy = std::move(walked.otherCopy);
    } else {
        // Past the comparisons' limit a folder matched by name still finds its copy.
        try {
            if (const auto other = counterpart(directory.path, &directory, &walked.entries)) {
                // One walk of the copy for each listing: not counted against
                // the comparisons, which guard against walks repeated without end.
                ImageFile folder;
                folder.directory = true;
                folder.id = kOtherTree | other->first;
                folder.size = other->second;
                copy = walkDirectory(folder, nullptr, false).entries;
            }
        } catch (const CancelledError&) {
            throw;
        } catch (const ComparisonsSpent&) {
            spendComparisons();
        } catch (const ToolError&) {
            // No copy to check against: the records stand as read.
        }
    }
    if (!copy) return;
    const std::vector<Entry>& theirs = *copy;

    matchFolders(directory.path, walked.entries, theirs);

    // A file agrees with the copy's record that repeats its extent and size,
    // under its name first (another file's record may have been changed to
    // repeat them), else under any (a name spelt apart). The rest are matched
    // with the copy's record of the same name, else of the same place; one
    // the copy holds only under a name taken (hard links) agrees.
    const auto checkable = [](const Entry& e) {
        return !e.directory && !e.otherTree && e.unverified.empty() &&
               (e.unsupportedReason.empty() || (e.damaged && e.unsupportedReason == kOutsideVolumeSpace));
    };
    std::multimap<std::pair<std::uint64_t, std::uint64_t>, std::size_t> copyFiles;
    for (std::size_t i = 0; i < theirs.size(); ++i)
        if (!theirs[i].directory) copyFiles.emplace(std::pair{theirs[i].location, theirs[i].size}, i);
    std::vector<bool> claimed(theirs.size(), false);
    std::vector<bool> agreed(walked.entries.size(), false);
    Neighbours neighbours;
    for (const bool named : {true, false})
        for (std::size_t i = 0; i < walked.entries.size(); ++i) {
            const Entry& e = walked.entries[i];
            if (agreed[i] || !checkable(e)) continue;
            const auto [from, to] = copyFiles.equal_range({e.location, e.size});
            const auto free = std::find_if(from, to, [&](const auto& c) {
                return !claimed[c.second] &&
                       (!named || asciiFolded(theirs[c.second].name) == asciiFolded(e.name));
            });
            if (free == to) continue;
            claimed[free->second] = true;
            agreed[i] = true;
        }
    std::multimap<std::string, std::size_t> byName;
    std::multimap<std::uint64_t, std::size_t> byPlace;
    for (std::size_t i = 0; i < theirs.size(); ++i)
        if (!theirs[i].directory && !claimed[i]) {
            byName.emplace(asciiFolded(theirs[i].name), i);
            if (theirs[i].size != 0) byPlace.emplace(theirs[i].location, i);
        }
    const auto alone = [](const auto& range) -> std::optional<std::size_t> {
        if (range.first == range.second || std::next(range.first) != range.second) return std::nullopt;
        return range.first->second;
    };
    std::vector<std::pair<std::size_t, std::size_t>> disputed;  // (entry, the copy's record)
    for (std::size_t i = 0; i < walked.entries.size(); ++i) {
        const Entry& e = walked.entries[i];
        if (!agreed[i] && checkable(e)) {
            std::optional<std::size_t> match = alone(byName.equal_range(asciiFolded(e.name)));
            if (!match) match = alone(byPlace.equal_range(e.location));
            if (match && !claimed[*match]) {
                claimed[*match] = true;
                disputed.emplace_back(i, *match);
                continue;
            }
            // Not in the other tree, or only as another name's: nothing disputes it.
            agreed[i] = copyFiles.contains({e.location, e.size});
        }
        if (agreed[i] && e.unsupportedReason.empty()) neighbours.add(e.pieces);
    }
    if (!disputed.empty())
        settleDisputed(walked.entries, theirs, disputed, neighbours, volumeSpaceBlocks_,
                       nameMode_ == kJoliet);
    // Names are compared once the extents are settled: a file's copy lies where it does.
    compareNames(directory.path, walked.entries, theirs);
}

bool Filesystem::namesAgree(const Entry& mine, const Entry& copy) const {
    const std::string own = decodePercentEscapes(mine.name), theirs = decodePercentEscapes(copy.name);
    if (nameMode_ == kJoliet) return iso9660::namesAgree(theirs, false, own);
    return iso9660::namesAgree(own, mine.nameFrom == Entry::NameFrom::rockRidge, theirs);
}

void Filesystem::compareNames(const std::string& path, std::vector<Entry>& mine,
                              const std::vector<Entry>& theirs) {
    // A file's copy lies where it does; a folder's is the one matched with it.
    // Sorted lists, not maps: this runs for every folder of every disc.
    using Place = std::pair<std::uint64_t, std::uint64_t>;
    std::vector<std::pair<Place, const Entry*>> files;
    std::vector<std::pair<std::uint64_t, const Entry*>> folders;
    for (const Entry& c : theirs)
        if (c.directory)
            folders.emplace_back(c.location, &c);
        else
            files.emplace_back(Place{c.location, c.size}, &c);
    const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Files listed twice at one place are never compared, so their order is free;
    // a folder's first copy names it in the line.
    std::sort(files.begin(), files.end(), byKey);
    std::stable_sort(folders.begin(), folders.end(), byKey);
    const auto listedAt = [&](const auto& list, const auto& key) {
        return std::equal_range(list.begin(), list.end(), std::pair{key, static_cast<const Entry*>(nullptr)},
                                byKey);
    };
    // Data that either tree names more than once (hard links, one of them
    // maybe hidden from a tree; files that share their bytes) cannot tell
    // which name is which; nor can a hard link's, whose other names one tree
    // may hide while the other tree hides this one.
    std::vector<Place> mineFiles;
    for (const Entry& e : mine)
        if (!e.directory) mineFiles.emplace_back(e.location, e.size);
    std::sort(mineFiles.begin(), mineFiles.end());
    const auto placeOnce = [&](const Entry& e) {
        const auto [first, end] =
            std::equal_range(mineFiles.begin(), mineFiles.end(), Place{e.location, e.size});
        return !e.linked && end - first == 1;
    };
    for (Entry& e : mine) {
        // An entry whose record failed a check has its line already, and its
        // copy may lie elsewhere.
        if (e.otherTree || e.nameFrom == Entry::NameFrom::otherTree || !e.settled.empty() ||
            !e.unverified.empty())
            continue;
        if (e.directory) {
            const auto known = counterparts_.find(path.empty() ? e.name : path + "/" + e.name);
            if (known == counterparts_.end()) continue;
            // A folder's copies (folders the other tree lists at one extent) agree when any of them does.
            const auto [first, end] = listedAt(folders, known->second.first);
            if (first != end &&
                std::none_of(first, end, [&](const auto& c) { return namesAgree(e, *c.second); }))
                e.otherName = first->second->name;
            continue;
        }
        // A file with no bytes has no place of its own: an empty file, a
        // link (which Joliet cannot hold) or a device lies wherever its
        // maker put every such file, beside unrelated ones of the other tree.
        if (e.size == 0 || !placeOnce(e)) continue;
        const auto [first, end] = listedAt(files, Place{e.location, e.size});
        if (end - first != 1 || first->second->linked) continue;
        if (!namesAgree(e, *first->second)) e.otherName = first->second->name;
    }
}

}  // namespace tvn::iso9660
