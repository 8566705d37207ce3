// The FAT reader's check of its clusters' owners: chains that share clusters
// and clusters in use that no listed entry owns.
#include <algorithm>
#include <optional>

#include "filesystems/common/read_ahead.h"
#include "filesystems/fat/fat_reader.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

// Counts steps between cancel checks. A chain walk first checks at its 4096th step, so shorter
// chains never do, while the table scan checks from its first cluster on.
constexpr std::uint64_t kClaimsCancelInterval = 4096;

}  // namespace

// Acts only for the root, whose path is empty. Listings made for the claims are kept, so that
// list() can hand each out once instead of reading the folder again.
void FatReader::willWalk(const ImageFile& top) {
    if (!top.path.empty()) return;
    unlessDamaged([&] { announceTree(); });
    checkClaims(true);
}

// The flag is set before the work, so a check that fails part way is not started again by a later
// call.
void FatReader::checkClaims(bool keepListings) {
    if (claimsChecked_) return;
    claimsChecked_ = true;
    unlessDamaged([&] { claimChains(keepListings); });
}

std::uint32_t FatReader::tableEntry(std::uint32_t cluster, TableWindow& table) const {
    // A FAT12 entry takes one and a half bytes: cluster 5 starts at 5 + 2 = byte 7, in that byte's
    // upper half. Two bytes therefore cover it, and the cluster number goes along to decodeEntry.
    const std::uint64_t position = fatBits_ == 12   ? cluster + cluster / 2ull
                                   : fatBits_ == 16 ? cluster * 2ull
                                                    : cluster * 4ull;
    return decodeEntry(table.at(position, fatBits_ == 32 ? 4 : 2), cluster);
}

void FatReader::claimChains(bool keepListings) {
    if (!rangeInside(activeFatOffset_, fatBytes_, volume_.length)) return;
    TableWindow table(fatBytes_, [this](std::uint64_t offset, std::uint64_t length) {
        return readTablePiece(offset, length);
    });
    // The other copy, read only where an entry of the table in use is free,
    // bad or reserved.
    std::optional<TableWindow> other;
    if (mirrorFatOffset_ != 0 && rangeInside(mirrorFatOffset_, fatBytes_, volume_.length))
        other.emplace(fatBytes_, [this](std::uint64_t offset, std::uint64_t length) {
            return source_.read(volume_.offset + mirrorFatOffset_ + offset, length, false);
        });
    ClusterClaims claims(clusterCount_, [&](const ChainOwner& owner, const ClusterClaims::Visit& visit) {
        auto cluster = static_cast<std::uint32_t>(owner.first);
        // The step bound ends a chain that loops, as one without repeats cannot hold more than
        // clusterCount_ clusters.
        for (std::uint64_t steps = 0; validCluster(cluster) && steps <= clusterCount_; ++steps) {
            if (steps % kClaimsCancelInterval == kClaimsCancelInterval - 1)
                throwIfCancelled("checking FAT chains");
            std::uint32_t value = 0;
            try {
                value = tableEntry(cluster, table);
            } catch (const ToolError&) {
                // The cluster was reached, so it is still visited as held; only the way onward is
                // unknown.
                visit(cluster, true);
                return;  // the entry's own layout meets it
            }
            const EntryKind kind = entryKind(value);
            if (!visit(cluster, kind != EntryKind::unheld)) return;
            if (kind == EntryKind::unheld && other) {
                // A chain the table in use lost (a zeroed sector of it) goes
                // on where the other copy links on, as its entry's layout
                // then reads it.
                try {
                    value = tableEntry(cluster, *other);
                } catch (const ToolError&) {
                    return;
                }
                // The other copy is followed only where it links on; its end mark or a free entry
                // ends the walk here.
                if (entryKind(value) != EntryKind::link) return;
            } else if (kind != EntryKind::link) {
                return;
            }
            cluster = value;
        }
    });
    // No directory record names the FAT32 root's chain, so it is claimed here; the FAT12/FAT16
    // root lies outside the clusters.
    if (fatBits_ == 32) claims.add({.path = "", .first = rootCluster_, .directory = true});
    claimListedChains(
        claims, rootEntry(), [this](const ImageFile& folder) { return list(folder); },
        [](const ImageFile& entry) -> std::optional<ChainOwner> {
            // First cluster 0 means the entry has no chain to claim.
            if (entry.id == 0) return std::nullopt;
            return ChainOwner{
                .path = entry.path, .first = entry.id, .size = entry.size, .directory = entry.directory};
        },
        keepListings ? &keptListings_ : nullptr);
    claims.reportShared(issues_, "FAT");
    claims.reportUnheld(issues_, "clusters the FAT in use marks free, bad or reserved");

    claimedClusters_ = claims.takeClaimed();

    const std::uint32_t bad = fatBits_ == 12 ? 0xFF7 : fatBits_ == 16 ? 0xFFF7 : 0x0FFFFFF7;
    std::uint64_t lost = 0;
    // Cluster numbers start at 2, so the last one is clusterCount_ + 1.
    for (std::uint64_t cluster = 2; cluster < clusterCount_ + 2ull; ++cluster) {
        if ((cluster - 2) % kClaimsCancelInterval == 0) throwIfCancelled("checking FAT chains");
        const std::uint32_t value = tableEntry(static_cast<std::uint32_t>(cluster), table);
        // One bit per cluster number: cluster 70 is bit 6 of word 1. Entries neither free nor bad
        // count as lost when unclaimed, end marks included.
        if (value != 0 && value != bad && !((claimedClusters_[cluster / 64] >> (cluster % 64)) & 1)) ++lost;
    }
    reportLostClusters(issues_, "FAT", lost, blankSectorEnds_);
}

}  // namespace tvn
