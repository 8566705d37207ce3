// Read-ahead hints: what a walk will read, announced to the image source in
// image order, so that an archive decodes each of its frames once instead of
// going back and forth between allocation groups.
#include <algorithm>

#include "filesystems/common/read_ahead.h"
#include "filesystems/xfs/xfs_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn::xfs {

namespace {

// An allocation group's headers take its first sectors; mkfs puts the B+tree
// roots in the blocks right after them.
constexpr std::uint64_t kAgStartBlocks = 16;
constexpr std::uint64_t kAgStartMinBytes = 64 * 1024;
// Bounds of one announcement of the whole tree.
constexpr std::uint64_t kMaxAnnouncedInodeBytes = 1ull << 30;
constexpr std::size_t kMaxAnnouncedRanges = 100'000;
// Inode chunks are announced and scanned in batches of this many bytes, so that
// the pages of a batch are still cached when it is scanned.
constexpr std::uint64_t kAnnounceBatchBytes = 16ull << 20;

}  // namespace

void Filesystem::appendAgStart(std::uint32_t agNumber, std::vector<BadRegion>& out) const {
    const std::uint64_t start = linearBlock(agNumber, 0) * blockSize_;
    if (start >= volume_.length) return;
    const std::uint64_t wanted = std::max(kAgStartBlocks * blockSize_, kAgStartMinBytes);
    const std::uint64_t length = std::min({wanted, agSize(agNumber) * blockSize_, volume_.length - start});
    out.push_back({volume_.offset + start, length});
}

void Filesystem::appendDirectoryBlocks(const Inode& in, std::vector<BadRegion>& out) {
    const std::uint64_t b = blockSize_;
    const std::uint64_t dataBlocks = in.size / b;
    for (const ExtentRecord& r : extents(in)) {
        if (r.fileBlock >= dataBlocks || out.size() >= kMaxAnnouncedRanges) break;
        if (r.unwritten) continue;
        const std::uint64_t blocks = std::min(r.blockCount, dataBlocks - r.fileBlock);
        const auto [agNumber, agBlock] = splitBlock(r.fsBlock);
        const std::uint64_t start = linearBlock(agNumber, agBlock) * b;
        if (start >= volume_.length) continue;
        out.push_back({volume_.offset + start, std::min(blocks * b, volume_.length - start)});
    }
}

void Filesystem::announceTree() {
    // The groups' headers and B+tree roots, then their inode and free-space
    // records (trees of more levels read the rest as usual).
    std::vector<BadRegion> starts;
    for (std::uint32_t n = 0; n < agCount_; ++n) appendAgStart(n, starts);
    source_.willRead(starts);
    std::vector<std::pair<std::uint32_t, ChunkList>> chunkLists;
    std::uint64_t chunkBytes = 0;
    for (std::uint32_t n = 0; n < agCount_ && linearBlock(n, 0) * blockSize_ < volume_.length &&
                              chunkBytes < kMaxAnnouncedInodeBytes;
         ++n) {
        throwIfCancelled("reading XFS allocation groups");
        unlessDamaged([&] {
            chunkLists.emplace_back(n, chunks(n));
            chunkBytes += chunkLists.back().second->size() * 64 * std::uint64_t{inodeSize_};
        });
        unlessDamaged([&] { freeExtents(n); });
    }

    // The inode chunks in use, in image order: pieces of four inodes a sparse
    // chunk leaves out are skipped.
    struct Piece {
        std::uint64_t offset = 0;  // volume-relative
        std::uint64_t firstInode = 0;
        std::uint64_t count = 0;
        std::uint64_t freeMask = 0;  // of the inodes in this piece, bit 0 first
    };
    std::vector<Piece> pieces;
    std::uint64_t inodeBytes = 0;
    for (const auto& [group, list] : chunkLists) {
        const std::uint32_t n = group;
        const std::uint64_t agFirst = std::uint64_t{n} << (inodesPerBlockLog_ + agBlockLog_);
        for (const InodeChunk& c : *list) {
            for (unsigned k = 0; k < 64;) {
                if (((c.holeMask >> (k / 4)) & 1) || ((c.freeMask >> k) & 1)) {
                    ++k;
                    continue;
                }
                unsigned end = k + 1;
                while (end < 64 && !((c.holeMask >> (end / 4)) & 1)) ++end;
                while (end > k && ((c.freeMask >> (end - 1)) & 1)) --end;
                const std::uint64_t first = agFirst + c.firstInode + k;
                const auto location = inodeLocation(first);
                const std::uint64_t bytes = std::uint64_t{end - k} * inodeSize_;
                if (location && rangeInside(location->first, bytes, volume_.length) &&
                    inodeBytes + bytes <= kMaxAnnouncedInodeBytes && pieces.size() < kMaxAnnouncedRanges) {
                    pieces.push_back({location->first, first, end - k, (c.freeMask >> k)});
                    inodeBytes += bytes;
                }
                k = end;
            }
        }
    }

    // Each batch is announced, then scanned for directories, whose blocks are
    // announced once every batch is through.
    std::vector<BadRegion> directories;
    for (std::size_t first = 0; first < pieces.size();) {
        std::vector<BadRegion> batch;
        std::size_t last = first;
        for (std::uint64_t bytes = 0;
             last < pieces.size() &&
             (bytes == 0 || bytes + pieces[last].count * inodeSize_ <= kAnnounceBatchBytes);
             ++last) {
            bytes += pieces[last].count * inodeSize_;
            batch.push_back({volume_.offset + pieces[last].offset, pieces[last].count * inodeSize_});
        }
        source_.willRead(batch);
        for (; first < last; ++first) {
            throwIfCancelled("reading XFS inodes");
            const Piece& piece = pieces[first];
            std::vector<std::byte> bytes;
            unlessDamaged([&] { bytes = readVolume(piece.offset, piece.count * inodeSize_); });
            for (std::uint64_t k = 0; k < piece.count && !bytes.empty(); ++k) {
                const std::byte* raw = bytes.data() + k * inodeSize_;
                if (((piece.freeMask >> k) & 1) || loadBe16(raw + inode::kMagic) != inode::kMagicValue ||
                    (loadBe16(raw + inode::kMode) & inode::kTypeMask) != inode::kTypeDirectory ||
                    static_cast<std::uint8_t>(raw[inode::kFormat]) == inode::kFormatLocal)
                    continue;
                unlessDamaged([&] {
                    const std::shared_ptr<const Inode> in = inode(piece.firstInode + k);
                    if (in->directory && in->unsupportedReason.empty() &&
                        directories.size() < kMaxAnnouncedRanges)
                        appendDirectoryBlocks(*in, directories);
                });
            }
        }
    }
    source_.willRead(directories);
}

}  // namespace tvn::xfs
