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
    std::vector<ChainOwner> unread;
    std::vector<ImageFile> folders{rootEntry()};
    std::unordered_set<std::uint64_t> listed{rootCluster_};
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
        // Subfolders are listed in the order a walk meets them, which is the
        // order an archive's source decodes them ahead in.
        const std::size_t below = folders.size();
        for (const ImageFile& entry : entries) {
            ChainOwner owner{
                .path = entry.path, .first = entry.id, .size = entry.size, .directory = entry.directory};
            if (entry.id == 0) continue;
            if (!entry.unsupportedReason.empty()) {
                unread.push_back(std::move(owner));
                continue;
            }
            claims.add(std::move(owner));
            if (entry.directory && listed.insert(entry.id).second) folders.push_back(entry);
        }
        std::reverse(folders.begin() + static_cast<std::ptrdiff_t>(below), folders.end());
        if (keepListings) keptListings_[folder.path] = {folder.id, std::move(entries)};
    }
    for (const ChainOwner& owner : unread) claims.addQuiet(owner);
    claims.reportShared(issues_, "FAT");

    const std::uint32_t bad = fatBits_ == 12 ? 0xFF7 : fatBits_ == 16 ? 0xFFF7 : 0x0FFFFFF7;
    std::uint64_t lost = 0;
    for (std::uint64_t cluster = 2; cluster < clusterCount_ + 2ull; ++cluster) {
        if ((cluster - 2) % kClaimsCancelInterval == 0) throwIfCancelled("checking FAT chains");
        const std::uint32_t value = tableEntry(static_cast<std::uint32_t>(cluster), table);
        if (value != 0 && value != bad && !claims.claimed(cluster)) ++lost;
    }
    if (lost == 0) return;
    issues_.addVolumeDamage(std::to_string(lost) + (lost == 1 ? " cluster" : " clusters") +
                            " in use by no listed entry: entries may be lost");
    // A zeroed sector reads as a folder's end: where clusters went astray,
    // a folder that ends at a blank sector may have lost records there.
    for (const std::string& path : blankSectorEnds_)
        issues_.addEntryDamage(
            path,
            "FAT folder " + (path.empty() ? std::string("/") : path) +
                " ends at a blank sector; with clusters in use by no listed entry, its "
                "listing may have ended early",
            "listed as far as a blank sector, on a volume with clusters in use by no listed "
            "entry");
}

}  // namespace tvn
