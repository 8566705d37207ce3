/*
 * Records which clusters the chains of a FAT-family volume use and reports clusters that more than
 * one chain claims. A caller walks the folder tree with claimListedChains, which sends each
 * readable entry's chain through add and, once the tree is done, the unreadable ones through
 * addQuiet. Both feed take, which sets bits in one shared bitmap and notes collisions. The report
 * methods then turn those notes into issue lines, so they belong after the last claim. TableWindow
 * serves table entries out of one loaded piece at a time.
 */
#include "filesystems/fat/cluster_claims.h"

#include <algorithm>
#include <map>
#include <utility>

#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

// Sharing lines name at most this many owners, and the walk that finds them
// stops recording a cluster's owners past it.
constexpr std::size_t kMaxNamedOwners = 8;
// Past this many shared clusters take still follows the chain but records no more of them, which
// bounds the memory a badly damaged table can use.
constexpr std::size_t kMaxSharedClusters = 1'000'000;

// Puts " and " before the last name and ", " before the others: a, b, c gives "a, b and c".
std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

}  // namespace

// Bits are indexed by cluster number, and numbering starts at 2, hence the two extra bits. With
// 100 clusters the highest is 101, and (100 + 2 + 63) / 64 gives 2 words.
ClusterClaims::ClusterClaims(std::uint64_t clusterCount, ChainWalk walk)
    : clusterCount_(clusterCount), walk_(std::move(walk)), bits_((clusterCount + 2 + 63) / 64, 0) {}

bool ClusterClaims::claimed(std::uint64_t cluster) const {
    if (cluster < 2 || cluster >= clusterCount_ + 2) return false;
    return (bits_[cluster / 64] >> (cluster % 64)) & 1;
}

// Claims one cluster for the chain being walked and returns whether the walk should go on. A
// number outside the heap ends it before the bitmap is indexed.
bool ClusterClaims::take(std::uint64_t cluster, bool held) {
    if (cluster < 2 || cluster >= clusterCount_ + 2) return false;
    if (!held) currentUnheld_ = true;
    std::uint64_t& word = bits_[cluster / 64];
    const std::uint64_t bit = std::uint64_t{1} << (cluster % 64);
    if (!(word & bit)) {
        word |= bit;
        current_.push_back(cluster);
        if (!currentSet_.empty()) currentSet_.insert(cluster);
        return true;
    }
    // The set is built only at the first bit found already set, so a chain that meets none costs
    // just the vector. It tells a cycle from sharing: in 5, 6, 7, 6 the second 6 is in the set and
    // ends the walk, while a 6 taken by an earlier chain is not and counts as shared.
    if (currentSet_.empty()) currentSet_.insert(current_.begin(), current_.end());
    if (currentSet_.contains(cluster)) return false;  // a cycle of this chain
    if (!quiet_ && shared_.size() < kMaxSharedClusters) shared_.insert(cluster);
    current_.push_back(cluster);
    currentSet_.insert(cluster);
    return !quiet_;
}

void ClusterClaims::add(ChainOwner owner) {
    current_.clear();
    currentSet_.clear();
    quiet_ = false;
    currentUnheld_ = false;
    walk_(owner, [this](std::uint64_t cluster, bool held) { return take(cluster, held); });
    // Taken before the push below, the size is the index this owner is about to get.
    if (currentUnheld_) unheld_.push_back(owners_.size());
    owners_.push_back(std::move(owner));
}

// Claims clusters without recording an owner or any sharing, so the chain is never named in a
// report. Clusters it took before the walk ended stay claimed.
void ClusterClaims::addQuiet(const ChainOwner& owner) {
    current_.clear();
    currentSet_.clear();
    quiet_ = true;
    // Its first cluster another chain claims ends it.
    walk_(owner, [this](std::uint64_t cluster, bool held) { return take(cluster, held); });
    quiet_ = false;
}

void ClusterClaims::reportUnheld(VolumeIssueList& issues, const std::string& what) const {
    for (const std::size_t index : unheld_) {
        const ChainOwner& owner = owners_[index];
        // An empty file stands on nothing, whatever cluster its record names.
        if (owner.system || (!owner.directory && owner.size == 0)) continue;
        issues.addUnverifiedEntry(owner.path, what);
    }
}

// Walks every recorded chain a second time, because the bitmap says that a cluster is taken but
// not by whom.
void ClusterClaims::reportShared(VolumeIssueList& issues, const std::string& filesystem) {
    if (shared_.empty()) return;
    std::map<std::uint64_t, std::vector<std::size_t>> ownersOf;  // shared cluster: its owners
    for (std::size_t i = 0; i < owners_.size(); ++i) {
        std::unordered_set<std::uint64_t> seen;
        walk_(owners_[i], [&](std::uint64_t cluster, bool) {
            // Ends a cyclic chain, and keeps an owner from being listed twice for one cluster.
            if (!seen.insert(cluster).second) return false;
            if (shared_.contains(cluster)) {
                ownersOf[cluster].push_back(i);
            }
            return true;
        });
    }
    // One line per set of owners that share clusters, in cluster order.
    std::map<std::vector<std::size_t>, std::pair<std::uint64_t, std::uint64_t>> groups;  // first, count
    // Owners were appended in ascending index order, so equal sets compare equal as keys. If
    // clusters 10 and 11 belong to owners 0 and 2, and 12 to owners 0 and 1, the groups are {0, 2}
    // from 10 with count 2 and {0, 1} from 12 with count 1.
    for (const auto& [cluster, list] : ownersOf) {
        // A cluster shared with a chain claimed quietly has only one recorded owner here.
        if (list.size() < 2) continue;
        auto [it, added] = groups.try_emplace(list, cluster, 0);
        ++it->second.second;
    }
    std::vector<std::pair<std::uint64_t, const std::vector<std::size_t>*>> ordered;
    // The pointers refer to keys inside the map, so groups must not change while ordered is in
    // use.
    for (const auto& [list, span] : groups) ordered.emplace_back(span.first, &list);
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [first, list] : ordered) {
        std::vector<std::string> names;
        for (std::size_t k = 0; k < list->size() && k < kMaxNamedOwners; ++k) {
            const ChainOwner& owner = owners_[(*list)[k]];
            names.push_back(owner.system ? owner.path : "/" + owner.path);
        }
        // Ten owners give seven names "and others".
        if (list->size() > kMaxNamedOwners) names.back() = "others";
        const std::uint64_t count = groups.at(*list).second;
        const std::string line =
            std::to_string(count) + " " + filesystem + " cluster" + (count == 1 ? " is" : "s are") +
            " claimed by " + joinNames(names) + " (from cluster " + std::to_string(first) +
            "); the bytes there are one entry's at most, and none of them is called intact";
        for (std::size_t index : *list) {
            const ChainOwner& owner = owners_[index];
            if (owner.system) continue;
            std::vector<std::string> others;
            for (std::size_t k = 0; k < list->size() && others.size() < kMaxNamedOwners; ++k)
                if ((*list)[k] != index) {
                    const ChainOwner& other = owners_[(*list)[k]];
                    others.push_back(other.system ? other.path : "/" + other.path);
                }
            issues.addEntryDamage(owner.path, line,
                                  "its clusters are claimed by " + joinNames(others) + " as well");
        }
    }
}

// Turns claim bits into byte ranges, cluster 2 lying at heapOffset and cluster 5 three clusters
// after it. Bits past the last cluster in the final word are skipped.
std::vector<BadRegion> claimedClusterRanges(const std::vector<std::uint64_t>& claimed,
                                            std::uint64_t clusterCount, std::uint64_t heapOffset,
                                            std::uint64_t clusterBytes) {
    std::vector<BadRegion> ranges;
    const std::uint64_t words = std::min<std::uint64_t>(claimed.size(), (clusterCount + 2 + 63) / 64);
    for (std::uint64_t word = 0; word < words; ++word) {
        if (claimed[word] == 0) continue;
        if (word % 4096 == 0) throwIfCancelled("reading cluster claims");
        for (std::uint64_t bit = 0; bit < 64; ++bit) {
            const std::uint64_t cluster = word * 64 + bit;
            if (((claimed[word] >> bit) & 1) && cluster >= 2 && cluster < clusterCount + 2)
                appendAllocatedRange(ranges, heapOffset + (cluster - 2) * clusterBytes, clusterBytes);
        }
    }
    return ranges;
}

// Returns a pointer into the loaded piece, which holds only until a later call loads another. The
// bounds check subtracts rather than adds, so a huge position cannot wrap.
const std::byte* TableWindow::at(std::uint64_t position, std::uint64_t width) {
    if (position > tableBytes_ || tableBytes_ - position < width)
        throw ToolError("allocation table entry outside the table");
    if (position < start_ || position + width > start_ + bytes_.size()) {
        std::uint64_t start = position / kPieceBytes * kPieceBytes;
        // An entry that crosses a piece boundary gets a window starting at the entry itself, so
        // that its bytes lie together.
        if (start + kPieceBytes < position + width) start = position;
        bytes_ = load_(start, std::min(kPieceBytes, tableBytes_ - start));
        // Set only after the load succeeds, so a throwing load leaves the old window and its start
        // matching.
        start_ = start;
        if (position + width > start_ + bytes_.size()) throw ToolError("allocation table read fell short");
    }
    return bytes_.data() + (position - start_);
}

// Walks the tree depth first with its own stack instead of recursion. The root gets no claim here,
// and an entry without an owner is neither claimed nor entered.
void claimListedChains(ClusterClaims& claims, const ImageFile& root,
                       const std::function<std::vector<ImageFile>(const ImageFile&)>& list,
                       const std::function<std::optional<ChainOwner>(const ImageFile&)>& ownerOf,
                       KeptListings* kept) {
    // Held back until every readable chain is claimed, so that an unreadable entry cannot make a
    // readable one's clusters look shared.
    std::vector<ChainOwner> unread;
    std::vector<ImageFile> folders{root};
    std::unordered_set<std::uint64_t> listed{root.id};
    while (!folders.empty()) {
        const ImageFile folder = std::move(folders.back());
        folders.pop_back();
        std::vector<ImageFile> entries;
        try {
            entries = list(folder);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            continue;  // its own listing says why; what it held is not claimed
        }
        const std::size_t below = folders.size();
        for (const ImageFile& entry : entries) {
            std::optional<ChainOwner> owner = ownerOf(entry);
            if (!owner) continue;
            if (!entry.unsupportedReason.empty()) {
                unread.push_back(std::move(*owner));
                continue;
            }
            claims.add(std::move(*owner));
            // A folder id met again is still claimed but not listed again, which keeps a looping
            // tree from running forever.
            if (entry.directory && listed.insert(entry.id).second) folders.push_back(entry);
        }
        // The stack pops from the back, so reversing the new folders visits them in listing order.
        std::reverse(folders.begin() + static_cast<std::ptrdiff_t>(below), folders.end());
        // Moves the entries away, so it must follow the loop over them.
        if (kept) (*kept)[folder.path] = {folder.id, std::move(entries)};
    }
    for (const ChainOwner& owner : unread) claims.addQuiet(owner);
}

void reportLostClusters(VolumeIssueList& issues, const std::string& filesystem, std::uint64_t lost,
                        const std::set<std::string>& blankSectorEnds) {
    // With no lost clusters, a blank sector gives no reason to doubt a folder's listing, so those
    // folders go unreported too.
    if (lost == 0) return;
    issues.addVolumeDamage(std::to_string(lost) + (lost == 1 ? " cluster" : " clusters") +
                           " in use by no listed entry: entries may be lost");
    for (const std::string& path : blankSectorEnds)
        issues.addEntryDamage(path,
                              filesystem + " folder " + (path.empty() ? std::string("/") : path) +
                                  " ends at a blank sector; with clusters in use by no listed entry, its "
                                  "listing may have ended early",
                              "listed as far as a blank sector, on a volume with clusters in use by no "
                              "listed entry");
}

}  // namespace tvn
