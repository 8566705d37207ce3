#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filesystems/common/volume_issues.h"

namespace tvn {

// A chain of clusters a FAT or exFAT volume gives one owner: a listed entry
// or one of the volume's own streams.
struct ChainOwner {
    std::string path;  // the entry's path; for a stream of the volume, its name
    std::uint64_t first = 0;
    std::uint64_t size = 0;
    bool directory = false;
    bool contiguous = false;  // exFAT: a run of clusters with no chain in the FAT
    bool system = false;      // a stream of the volume, named in lines and never marked
};

// Which clusters the chains of a volume's owners claim: one bit per cluster,
// filled once per walk. A cluster two chains claim makes every owner whose
// chain holds it doubtful; the owners are found by walking the chains again,
// only where such a cluster was met. So does a cluster the volume's
// allocation does not hold in use (a FAT entry free, bad or reserved, a bit
// the allocation bitmap clears): another entry may hold it by now.
class ClusterClaims {
public:
    // Calls `visit` with each cluster of the owner's chain, in order, and
    // whether the volume's allocation holds it in use, until it returns false
    // or the chain ends; throws nothing but cancellations.
    using Visit = std::function<bool(std::uint64_t cluster, bool held)>;
    using ChainWalk = std::function<void(const ChainOwner& owner, const Visit& visit)>;

    // Clusters are numbered from 2 to clusterCount + 1.
    ClusterClaims(std::uint64_t clusterCount, ChainWalk walk);

    // Claims the owner's chain. A cluster already claimed by another chain is
    // shared; one met twice in this chain ends it (a cycle, not a sharing).
    void add(ChainOwner owner);
    // Claims only the clusters no chain has claimed (an entry listed and not
    // read): it takes part in no sharing.
    void addQuiet(const ChainOwner& owner);

    bool claimed(std::uint64_t cluster) const;

    // One line for each group of owners whose chains share clusters, each
    // listed entry among them marked in `issues`.
    void reportShared(VolumeIssueList& issues, const std::string& filesystem);
    // One line for each listed entry with bytes or records whose chain meets
    // a cluster the allocation does not hold, which is marked: read through
    // `what` ("clusters the FAT in use marks free, bad or reserved").
    void reportUnheld(VolumeIssueList& issues, const std::string& what) const;

    // The claimed clusters, one bit each from cluster 0; the object holds
    // none afterwards.
    std::vector<std::uint64_t> takeClaimed() { return std::move(bits_); }

private:
    bool take(std::uint64_t cluster, bool held);

    std::uint64_t clusterCount_;
    ChainWalk walk_;
    std::vector<std::uint64_t> bits_;
    std::vector<ChainOwner> owners_;
    std::unordered_set<std::uint64_t> shared_;
    // The chain being claimed: its clusters, and a set of them built only once
    // it meets a cluster already claimed.
    std::vector<std::uint64_t> current_;
    std::unordered_set<std::uint64_t> currentSet_;
    bool quiet_ = false;
    bool currentUnheld_ = false;
    // Owners (by index) whose chain meets a cluster the allocation does not hold.
    std::vector<std::size_t> unheld_;
};

// The image ranges of the clusters set in `claimed` (one bit each from
// cluster 0, as ClusterClaims::takeClaimed gives them), clusters 2 to
// clusterCount + 1 of `clusterBytes` each from `heapOffset` (the image offset
// of cluster 2), ascending and merged. Throws as appendAllocatedRange does.
std::vector<BadRegion> claimedClusterRanges(const std::vector<std::uint64_t>& claimed,
                                            std::uint64_t clusterCount, std::uint64_t heapOffset,
                                            std::uint64_t clusterBytes);

// A window of an allocation table read a piece at a time: chains and the
// walk over every entry mostly stay inside one piece.
class TableWindow {
public:
    // Reads `length` bytes of the table from `offset` in it.
    using Load = std::function<std::vector<std::byte>(std::uint64_t offset, std::uint64_t length)>;
    TableWindow(std::uint64_t tableBytes, Load load) : tableBytes_(tableBytes), load_(std::move(load)) {}

    // The `width` bytes at `position` in the table; throws ToolError where the
    // table cannot be read there.
    const std::byte* at(std::uint64_t position, std::uint64_t width);

private:
    static constexpr std::uint64_t kPieceBytes = 256 * 1024;
    std::uint64_t tableBytes_;
    Load load_;
    std::vector<std::byte> bytes_;
    std::uint64_t start_ = 0;
};

// Listings a claim walk made, kept by folder path for the catalogue's walk
// that follows: each folder's first cluster and its entries.
using KeptListings = std::unordered_map<std::string, std::pair<std::uint64_t, std::vector<ImageFile>>>;

// Lists every folder from `root` down, in the order a walk meets them (the
// order an archive's source decodes them ahead in), and claims the chain
// `ownerOf` gives for each entry (none: the entry has no chain). An entry
// listed and not read claims only clusters no chain has claimed. A folder
// whose listing fails is passed over: its own listing says why. With `kept`,
// every listing is kept there.
void claimListedChains(ClusterClaims& claims, const ImageFile& root,
                       const std::function<std::vector<ImageFile>(const ImageFile&)>& list,
                       const std::function<std::optional<ChainOwner>(const ImageFile&)>& ownerOf,
                       KeptListings* kept);

// Whether a folder whose records end at a sector blank throughout may have
// lost records there (a zeroed sector) rather than end as its writer left it:
// records follow that sector in the folder's chain, or it is the folder's
// first sector, which holds records wherever the volume holds anything (a
// FAT folder's dot records, the root's entries). A blank sector after full
// ones, blank to the chain's end, is where a writer's records fill their
// sectors exactly.
inline bool blankSectorMayHideRecords(bool recordsFollow, bool firstSectorHoldsRecords) {
    return recordsFollow || firstSectorHoldsRecords;
}

// The volume's line for `lost` clusters in use by no listed entry (none when
// 0), and with it a line for each folder whose listing ends at a blank sector
// that may hide records (see blankSectorMayHideRecords).
void reportLostClusters(VolumeIssueList& issues, const std::string& filesystem, std::uint64_t lost,
                        const std::set<std::string>& blankSectorEnds);

}  // namespace tvn
