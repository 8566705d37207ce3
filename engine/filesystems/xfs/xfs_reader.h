#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

// Reads XFS volumes (superblock versions 4 and 5) as they lie on disk: the log
// is never replayed or read. Every structure is bounds-checked and, on version 5,
// checked against its CRC-32C, UUID, address and owner before it is used. File
// data in blocks the free-space B-tree calls free is reported unavailable.
class XfsReader : public FilesystemReader {
public:
    // One decoded inode. Held through shared pointers so that a walk keeps the
    // inodes it is using when the cache empties itself underneath it.
    struct Inode {
        std::uint64_t number = 0;
        std::uint64_t size = 0;
        std::uint64_t extentCount = 0;
        std::int64_t modifiedUnixSeconds = 0;
        std::uint16_t mode = 0;
        std::uint16_t flags = 0;
        std::uint8_t format = 0;  // 1 local, 2 extent list, 3 B+tree
        bool directory = false;
        std::uint64_t literalOffset = 0;  // start of the data fork in `raw`
        std::uint64_t dataForkSize = 0;
        std::vector<std::byte> raw;  // the whole on-disk inode
        std::string unsupportedReason;
    };

    // One extent-map record, in filesystem blocks.
    struct ExtentRecord {
        std::uint64_t fileBlock = 0;
        std::uint64_t fsBlock = 0;
        std::uint64_t blockCount = 0;
        bool unwritten = false;
    };

    struct FreeRange {
        std::uint32_t start = 0;  // AG block
        std::uint32_t length = 0;
    };
    struct InodeChunk {
        std::uint32_t firstInode = 0;  // AG inode number
        std::uint16_t holeMask = 0;
        std::uint64_t freeMask = 0;
    };
    using FreeList = std::shared_ptr<const std::vector<FreeRange>>;
    using ChunkList = std::shared_ptr<const std::vector<InodeChunk>>;

    // Checks the superblock and the root inode; throws ToolError with the
    // reader's fixed texts when the volume cannot be read. `source` must outlive
    // the reader.
    XfsReader(ImageSource& source, const ImageVolume& volume);

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::string name() const override { return "XFS"; }
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override;
    std::string browseNote() const override;

    // Internal operations, public for the layout and directory code and tests.
    // (AG number, AG block) of a filesystem block number.
    std::pair<std::uint32_t, std::uint32_t> splitBlock(std::uint64_t block) const;
    // The AG's free-space records, ascending; loaded once and cached.
    FreeList freeExtents(std::uint32_t agNumber);
    // The AG's inode chunk records, ascending; loaded once and cached.
    ChunkList chunks(std::uint32_t agNumber);
    // The decoded inode (cached; the cache empties at 100,000 inodes or 64 MiB).
    std::shared_ptr<const Inode> inode(std::uint64_t number);
    // The data fork's extent map, ascending by file block.
    std::vector<ExtentRecord> extents(const Inode& inode);

    std::uint32_t blockSize() const { return blockSize_; }
    std::uint32_t agCount() const { return agCount_; }
    std::uint64_t rootInode() const { return rootInode_; }
    std::size_t cachedInodeCount() const { return inodes_.size(); }
    std::size_t cachedAgCount() const { return ags_.size(); }

private:
    struct Ag {
        std::uint32_t length = 0;
        std::uint32_t freeRoot = 0, freeLevels = 0;
        std::uint32_t inodeRoot = 0, inodeLevels = 0;
        std::string headerError, freeError, chunkError;
        FreeList freeRanges;    // null until loaded
        ChunkList inodeChunks;  // null until loaded
        std::uint64_t records() const {
            return (freeRanges ? freeRanges->size() : 0) + (inodeChunks ? inodeChunks->size() : 0);
        }
    };
    using RecordVisitor = std::function<void(const std::byte* record)>;
    class DirectoryListing;

    std::vector<std::byte> readVolume(std::uint64_t offset, std::uint64_t length);
    std::uint64_t agSize(std::uint32_t agNumber) const;
    std::uint64_t linearBlock(std::uint32_t agNumber, std::uint32_t agBlock) const {
        return std::uint64_t{agNumber} * agBlocks_ + agBlock;
    }
    std::uint64_t v5Address(std::uint64_t linear) const { return linear * (blockSize_ / 512); }
    bool uuidMatches(const std::byte* at) const;
    void checkSuperblock(const std::vector<std::byte>& first);
    Ag& ag(std::uint32_t agNumber);
    void loadAgHeaders(std::uint32_t agNumber, Ag& out);
    void shortTree(std::uint32_t agNumber, const Ag& ag, std::uint32_t root, std::uint32_t levels,
                   std::uint32_t magic, std::uint32_t recordSize, std::uint32_t keySize,
                   const RecordVisitor& visitor);
    void chargeRecords(std::uint32_t agNumber, std::uint64_t count);
    void extentTreeBlock(const Inode& inode, std::uint64_t block, std::uint32_t level,
                         std::vector<ExtentRecord>& map, std::unordered_set<std::uint64_t>& visited);
    void appendExtent(std::vector<ExtentRecord>& map, const std::byte* record);
    ImageFile entryFor(const Inode& inode, std::string path) const;

    ImageSource& source_;
    ImageVolume volume_;
    bool version5_ = false;
    bool hasFileType_ = false;
    bool sparseInodes_ = false;
    bool bigTimestamps_ = false;
    bool largeExtentCounts_ = false;
    bool asciiCaseInsensitive_ = false;
    std::uint32_t blockSize_ = 0, sectorSize_ = 0, inodeSize_ = 0, inodesPerBlock_ = 0;
    std::uint32_t agBlocks_ = 0, agCount_ = 0;
    std::uint32_t dirBlockSize_ = 0;
    std::uint32_t firstAgDataBlock_ = 0;
    std::uint32_t inodesPerBlockLog_ = 0, agBlockLog_ = 0, dirBlockLog_ = 0;
    std::uint64_t dataBlocks_ = 0;
    std::uint64_t rootInode_ = 0;
    std::uint64_t logStart_ = 0, logBlocks_ = 0;
    std::array<std::byte, 16> metadataUuid_{};

    std::map<std::uint32_t, Ag> ags_;
    std::uint64_t recordBudget_ = 0;
    std::map<std::uint64_t, std::shared_ptr<const Inode>> inodes_;
    std::uint64_t cachedInodeBytes_ = 0;
};

namespace xfs {
// Whether a version-5 structure's CRC-32C (computed with its four checksum
// bytes as zero) equals the little-endian value stored at `at`.
bool checksumValid(std::span<const std::byte> bytes, std::size_t at);
}  // namespace xfs

}  // namespace tvn
