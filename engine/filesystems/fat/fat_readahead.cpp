// Read-ahead hints of the FAT reader: the allocation table, then each level of
// the directory tree, announced to the image source in image order.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "filesystems/common/read_ahead.h"
#include "filesystems/fat/fat_reader.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

// Caps only the hint: entries past it are still read when a chain needs them. At 4 bytes each, 64
// MiB covers 16,777,216 FAT32 entries.
constexpr std::uint64_t kMaxAnnouncedFatBytes = 64ull << 20;
// Shared by the whole tree, since the count is not restarted for a new level.
constexpr std::size_t kMaxAnnouncedClusters = 1'000'000;
constexpr int kMaxLevels = 64;

}  // namespace

// Collects the folders named in one cluster of directory records. A zero first byte ends the
// directory, so later records are ignored. Dot records are skipped because they lead back to the
// folder itself or its parent. `parent` travels with each result so that the next level can check
// it against the folder's own first records.
void FatReader::appendSubdirectories(std::span<const std::byte> bytes, std::uint32_t parent,
                                     std::vector<Folder>& out) const {
    for (std::size_t pos = 0; pos + fat::record::kBytes <= bytes.size(); pos += fat::record::kBytes) {
        const std::byte* raw = bytes.data() + pos;
        const auto first = static_cast<std::uint8_t>(raw[0]);
        if (first == 0x00) return;
        const auto attributes = static_cast<std::uint8_t>(raw[fat::record::kAttributes]);
        if (first == 0xE5 || first == '.' || attributes == fat::kLongName || !(attributes & fat::kDirectory))
            continue;
        // The high half counts on FAT32 only: high 0x0001 and low 0x0005 give cluster 0x00010005,
        // while FAT12 and FAT16 take 0x0005.
        const std::uint32_t cluster =
            loadLe16(raw + fat::record::kClusterLow) |
            (fatBits_ == 32 ? std::uint32_t{loadLe16(raw + fat::record::kClusterHigh)} << 16 : 0);
        if (validCluster(cluster)) out.push_back({cluster, parent, false});
    }
}

// Walks the tree breadth first. Each round turns one level's chains into sorted ranges, announces
// them, reads them and gathers the next level, so the hint for a range precedes its read.
void FatReader::announceTree() {
    std::vector<BadRegion> table;
    if (rangeInside(activeFatOffset_, fatBytes_, volume_.length))
        table.push_back({volume_.offset + activeFatOffset_, std::min(fatBytes_, kMaxAnnouncedFatBytes)});
    // The FAT12/FAT16 root is a fixed area ahead of the data clusters, with no chain to follow, so
    // it is announced and read by offset.
    if (fatBits_ < 32) {
        const std::uint64_t length = rootDirectoryBytes_;
        if (rangeInside(rootDirectoryOffset_, length, volume_.length))
            table.push_back({volume_.offset + rootDirectoryOffset_, length});
    }
    source_.willRead(table);

    std::vector<Folder> level;
    if (fatBits_ < 32) {
        const std::uint64_t length = rootDirectoryBytes_;
        if (rangeInside(rootDirectoryOffset_, length, volume_.length))
            appendSubdirectories(source_.read(volume_.offset + rootDirectoryOffset_, length, false), 0,
                                 level);
    } else {
        level.push_back({rootCluster_, 0, true});
    }
    // Each level's chains are followed through the table (read ahead above),
    // announced together, then read for the next level's directories.
    std::unordered_set<std::uint32_t> seen;
    // Like `seen`, this spans all levels. A cluster already seen ends the chain that reaches it,
    // which stops loops and leaves each cluster one owning folder.
    std::size_t announced = 0;
    for (int depth = 0; depth < kMaxLevels && !level.empty(); ++depth) {
        std::vector<std::uint32_t> clusters;
        std::unordered_map<std::uint32_t, std::size_t> folderOf;  // cluster: its folder in `level`
        for (std::size_t index = 0; index < level.size(); ++index) {
            std::uint32_t cluster = level[index].first;
            fatSteps_.reset();
            unlessDamaged([&] {
                while (cluster != 0 && announced < kMaxAnnouncedClusters && seen.insert(cluster).second) {
                    throwIfCancelled("reading FAT directories");
                    if (!rangeInside(clusterOffset(cluster), bytesPerCluster_, volume_.length)) break;
                    // Recorded before next() is called, so a chain that fails at this entry still
                    // has the clusters reached so far in the list.
                    clusters.push_back(cluster);
                    folderOf.emplace(cluster, index);
                    ++announced;
                    cluster = next(cluster);
                }
            });
        }
        std::sort(clusters.begin(), clusters.end());
        std::vector<BadRegion> ranges;
        for (const std::uint32_t cluster : clusters) {
            const std::uint64_t offset = volume_.offset + clusterOffset(cluster);
            // Neighbours merge into one range: with 4096-byte clusters, 5, 6 and 9 become one
            // range of 8192 bytes and one of 4096.
            if (!ranges.empty() && ranges.back().offset + ranges.back().length == offset)
                ranges.back().length += bytesPerCluster_;
            else
                ranges.push_back({offset, bytesPerCluster_});
        }
        source_.willRead(ranges);
        // Found per folder: a folder whose first cluster does not start like
        // one is file data, and what it seems to hold is not announced.
        std::vector<std::vector<Folder>> found(level.size());
        std::vector<bool> folderLike(level.size(), true);
        for (const BadRegion& range : ranges) {
            for (std::uint64_t done = 0; done < range.length;) {
                throwIfCancelled("reading FAT directories");
                // The read limit is rounded down to whole clusters, so no directory cluster is
                // split between two pieces.
                const std::uint64_t piece = std::min(
                    range.length - done, ImageSource::kMaxRead / bytesPerCluster_ * bytesPerCluster_);
                unlessDamaged([&] {
                    // Cluster by cluster: an end mark closes only its own directory.
                    const std::vector<std::byte> bytes = source_.read(range.offset + done, piece, false);
                    for (std::uint64_t at = 0; at < piece; at += bytesPerCluster_) {
                        // The inverse of clusterOffset: with 4096-byte clusters, a position 12288
                        // bytes into the data area is cluster 12288 / 4096 + 2 = 5.
                        const auto cluster = static_cast<std::uint32_t>(
                            (range.offset + done + at - volume_.offset - dataOffset_) / bytesPerCluster_ + 2);
                        const std::size_t index = folderOf.at(cluster);
                        const Folder& folder = level[index];
                        const auto clusterBytes = std::span(bytes).subspan(at, bytesPerCluster_);
                        // Only a folder's first cluster is tested; the root is exempt.
                        if (cluster == folder.first && !folder.root &&
                            !folderStart(clusterBytes, folder.parent).folder)
                            folderLike[index] = false;
                        appendSubdirectories(clusterBytes, folder.root ? 0 : folder.first, found[index]);
                    }
                });
                // Advanced outside the guarded call, so a piece is not read a second time.
                done += piece;
            }
        }
        // Ranges are read in image order, so a folder's later clusters can come before its first.
        // Its finds are therefore kept or dropped only once the whole level has been read.
        std::vector<Folder> below;
        for (std::size_t index = 0; index < level.size(); ++index)
            if (folderLike[index]) below.insert(below.end(), found[index].begin(), found[index].end());
        level = std::move(below);
    }
}

}  // namespace tvn
