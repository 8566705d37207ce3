// The FAT reader's check of its clusters' owners: chains that share clusters
// and clusters in use that no listed entry owns.
#include <algorithm>

#include "filesystems/common/read_ahead.h"
#include "filesystems/fat/fat_reader.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint64_t kClaimsCancelInterval = 4096;

}  // namespace

void FatReader::willWalk(const ImageFile& top) {
    if (!top.path.empty()) return;
    unlessDamaged([&] { announceTree(); });
    checkClaims(true);
}

void FatReader::checkClaims(bool keepListings) {
    if (claimsChecked_) return;
    claimsChecked_ = true;
    unlessDamaged([&] { claimChains(keepListings); });
}

std::uint32_t FatReader::tableEntry(std::uint32_t cluster, TableWindow& table) const {
    const std::uint64_t position = fatBits_ == 12   ? cluster + cluster / 2ull
                                   : fatBits_ == 16 ? cluster * 2ull
                                                    : cluster * 4ull;
    return decodeEntry(table.at(position, fatBits_ == 32 ? 4 : 2), cluster);
}

std::uint32_t FatReader::chainNext(std::uint32_t cluster, TableWindow& table) const {
    const std::uint32_t value = tableEntry(cluster, table);
    const std::uint32_t endMark = fatBits_ == 12 ? 0xFF8 : fatBits_ == 16 ? 0xFFF8 : 0x0FFFFFF8;
    return value >= 2 && value < endMark - 8 && validCluster(value) ? value : 0;
}

void FatReader::claimChains(bool keepListings) {
    if (!rangeInside(activeFatOffset_, fatBytes_, volume_.length)) return;
    TableWindow table(fatBytes_, [this](std::uint64_t offset, std::uint64_t length) {
        return readTablePiece(offset, length);
    });
    ClusterClaims claims(
        clusterCount_, [&](const ChainOwner& owner, const std::function<bool(std::uint64_t)>& visit) {
            auto cluster = static_cast<std::uint32_t>(owner.first);
            for (std::uint64_t steps = 0; validCluster(cluster) && steps <= clusterCount_; ++steps) {
                if (steps % kClaimsCancelInterval == kClaimsCancelInterval - 1)
                    throwIfCancelled("checking FAT chains");
                if (!visit(cluster)) return;
                try {
                    cluster = chainNext(cluster, table);
                } catch (const ToolError&) {
                    return;  // the entry's own layout meets it
                }
            }
        });
    if (fatBits_ == 32) claims.add({.path = "", .first = rootCluster_, .directory = true});
    claimListedChains(
        claims, rootEntry(), [this](const ImageFile& folder) { return list(folder); },
        [](const ImageFile& entry) -> std::optional<ChainOwner> {
            if (entry.id == 0) return std::nullopt;
            return ChainOwner{
                .path = entry.path, .first = entry.id, .size = entry.size, .directory = entry.directory};
        },
        keepListings ? &keptListings_ : nullptr);
    claims.reportShared(issues_, "FAT");

    const std::uint32_t bad = fatBits_ == 12 ? 0xFF7 : fatBits_ == 16 ? 0xFFF7 : 0x0FFFFFF7;
    std::uint64_t lost = 0;
    for (std::uint64_t cluster = 2; cluster < clusterCount_ + 2ull; ++cluster) {
        if ((cluster - 2) % kClaimsCancelInterval == 0) throwIfCancelled("checking FAT chains");
        const std::uint32_t value = tableEntry(static_cast<std::uint32_t>(cluster), table);
        if (value != 0 && value != bad && !claims.claimed(cluster)) ++lost;
    }
    reportLostClusters(issues_, "FAT", lost, blankSectorEnds_);
}

}  // namespace tvn
