// The exFAT reader's check of its clusters' owners: chains that share
// clusters and clusters the bitmap has in use that no listed entry owns.
#include <algorithm>

#include "filesystems/common/read_ahead.h"
#include "filesystems/fat/exfat_reader.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

// Walks the chains of the root, the system streams and the entries listed below the root, claims
// their clusters, then compares the claims with the allocation bitmap. Either a walk starting at
// the root or a request for claimed ranges sets it off, and whichever comes first does the work
// for both. Findings go to damage_, the claimed bits stay in claimedClusters_, and listings can be
// kept for the walk that follows.
constexpr std::uint64_t kExfatClaimsCancelInterval = 4096;
// Must be tested for before rounding a size up to clusters: adding bytesPerCluster_ - 1 to it
// wraps around and would give 0 clusters.
constexpr std::uint64_t kWholeChain = ~std::uint64_t{0};

}  // namespace

void ExfatReader::willWalk(const ImageFile& top) {
    if (top.path.empty()) checkClaims(true);
}

void ExfatReader::checkClaims(bool keepListings) {
    if (claimsChecked_) return;
    // Set before the work, so a pass that fails part way is not started again.
    claimsChecked_ = true;
    unlessDamaged([&] { claimChains(keepListings); });
}

void ExfatReader::claimChains(bool keepListings) {
    // The table also has entries for clusters 0 and 1, so cluster n lies at n * 4: with 100
    // clusters it takes 408 bytes, the last entry at 404.
    const std::uint64_t tableBytes = (clusterCount_ + 2) * 4;
    if (!rangeInside(fatOffset_, tableBytes, volume_.length) || allocationBitmap_.empty()) return;
    TableWindow table(tableBytes, [this](std::uint64_t offset, std::uint64_t length) {
        return source_.read(volume_.offset + fatOffset_ + offset, length, false);
    });
    // Bit 0 stands for cluster 2: cluster 13 is bit 11, so byte 1, bit 3. Callers pass valid
    // clusters only, as a lower one would wrap.
    const auto inBitmap = [this](std::uint64_t cluster) {
        const std::uint64_t bit = cluster - 2;
        return (static_cast<std::uint8_t>(allocationBitmap_[bit / 8]) >> (bit % 8)) & 1;
    };
    ClusterClaims claims(clusterCount_, [&](const ChainOwner& owner, const ClusterClaims::Visit& visit) {
        // A stream's clusters: as many as its length needs, or (the root)
        // its whole chain.
        const std::uint64_t wanted = owner.size == kWholeChain
                                         ? clusterCount_
                                         : (owner.size + bytesPerCluster_ - 1) / bytesPerCluster_;
        std::uint64_t cluster = owner.first;
        // The count also bounds a chain that loops; 10000 bytes in 4096-byte clusters take at most
        // 3 steps.
        for (std::uint64_t taken = 0; taken < wanted && validCluster(cluster); ++taken) {
            if (taken % kExfatClaimsCancelInterval == kExfatClaimsCancelInterval - 1)
                throwIfCancelled("checking exFAT chains");
            const bool held = inBitmap(cluster);
            if (!held) damage_.addVolumeDamage(kBitmapMarksInUseFree);
            if (!visit(cluster, held)) return;
            if (owner.contiguous) {
                ++cluster;
                continue;
            }
            try {
                const std::uint32_t value = loadLe32(table.at(cluster * 4, 4));
                if (value == 0xFFFFFFFF || !validCluster(value)) return;
                cluster = value;
            } catch (const ToolError&) {
                return;  // the entry's own layout meets it
            }
        }
    });
    claims.add({.path = "the root folder", .first = rootCluster_, .size = kWholeChain, .system = true});
    for (const ChainOwner& stream : systemStreams_) claims.add(stream);
    ImageFile root;
    root.directory = true;
    root.id = rootCluster_;
    claimListedChains(
        claims, root, [this](const ImageFile& folder) { return list(folder); },
        [](const ImageFile& entry) -> std::optional<ChainOwner> {
            // Without a first cluster or any bytes there is no chain to claim.
            if (entry.id == 0 || entry.size == 0) return std::nullopt;
            return ChainOwner{.path = entry.path,
                              .first = entry.id,
                              .size = entry.size,
                              .directory = entry.directory,
                              .contiguous = entry.contiguous};
        },
        keepListings ? &keptListings_ : nullptr);
    claims.reportShared(damage_, "exFAT");
    claims.reportUnheld(damage_, kClustersMarkedFree);
    // Taken after both reports, since the claims hold no bits afterwards.
    claimedClusters_ = claims.takeClaimed();

    std::uint64_t lost = 0;
    for (std::uint64_t cluster = 2; cluster < clusterCount_ + 2; ++cluster) {
        if ((cluster - 2) % kExfatClaimsCancelInterval == 0) throwIfCancelled("checking exFAT chains");
        // The two maps start apart: cluster 66 is bit 64 of the bitmap but bit 66 of the claims.
        if (inBitmap(cluster) && !((claimedClusters_[cluster / 64] >> (cluster % 64)) & 1)) ++lost;
    }
    // Listing the folders above filled blankSectorEnds_, so this has to follow the claims.
    reportLostClusters(damage_, "exFAT", lost, blankSectorEnds_);
}

std::vector<BadRegion> ExfatReader::claimedRanges() {
    checkClaims(false);
    return claimedClusterRanges(claimedClusters_, clusterCount_, volume_.offset + clusterHeapOffset_,
                                bytesPerCluster_);
}

}  // namespace tvn
