#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

// Reads ext2, ext3 and ext4 volumes, strictly read-only and without journal
// replay. Every structure is bounds-checked and, on volumes with metadata
// checksums, checked against its CRC-32C before it is used.
class ExtReader : public FilesystemReader {
public:
    // One inode as read from its table.
    struct Inode {
        std::uint32_t number = 0;
        std::uint32_t flags = 0;
        std::uint32_t checksumSeed = 0;  // CRC-32C register after fs seed, number, generation
        std::uint64_t size = 0;
        std::int64_t modifiedUnixSeconds = 0;
        bool directory = false;
        std::vector<std::byte> raw;  // the on-disk inode (bytes 40..99: the block area)
        std::string unsupportedReason;
    };

    // Throws ToolError with the reader's fixed texts when the volume cannot be read.
    ExtReader(ImageSource& source, const ImageVolume& volume);

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::string name() const override { return filesystemName_; }
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override;

    // Internal operations, public for the mapping and directory code and tests.
    std::shared_ptr<const Inode> inode(std::uint32_t number);
    const std::vector<std::byte>& descriptor(std::uint32_t group);
    const std::vector<std::byte>& bitmap(std::uint32_t group, bool inodeBitmap);
    bool allocated(std::uint64_t block);
    FileLayout mapping(const Inode& inode);

    std::uint32_t blockSize() const { return blockSize_; }

private:
    struct Run {
        std::uint64_t logicalBlock = 0;
        std::uint64_t physicalBlock = 0;
        std::uint64_t blockCount = 0;
        bool uninitialized = false;
    };
    class RunCollector;
    class DirectoryListing;

    std::vector<std::byte> readVolume(std::uint64_t offset, std::uint64_t length);
    std::vector<std::byte> metadata(std::uint64_t block);
    std::uint64_t descriptorBlock(const std::vector<std::byte>& descriptor, std::size_t lowOffset,
                                  std::size_t highOffset) const;
    bool blockBitmapUninitialized(std::uint32_t group);
    ImageFile entryFor(const Inode& inode, std::string path) const;
    std::vector<ImageFile> listDirectory(const ImageFile& directory);
    FileLayout inlineLayout(const Inode& inode);
    std::vector<std::byte> inlineData(const Inode& inode);
    // Starts a public operation: the inode budget counts per operation.
    void beginOperation() { inodesReadInOperation_ = 0; }

    ImageSource& source_;
    ImageVolume volume_;
    std::uint32_t blockSize_ = 0;
    std::uint32_t blocksPerGroup_ = 0;
    std::uint32_t inodesPerGroup_ = 0;
    std::uint32_t inodeCount_ = 0;
    std::uint32_t firstDataBlock_ = 0;
    std::uint32_t groupCount_ = 0;
    std::uint32_t inodeSize_ = 0;
    std::uint32_t descriptorSize_ = 0;
    std::uint64_t blockCount_ = 0;
    std::uint32_t incompatFeatures_ = 0;
    std::uint32_t roCompatFeatures_ = 0;
    bool metadataChecksums_ = false;
    std::vector<std::byte> uuid_;
    std::uint32_t checksumSeed_ = 0;
    std::string filesystemName_;

    std::unordered_map<std::uint32_t, std::vector<std::byte>> descriptors_;
    std::map<std::pair<std::uint32_t, bool>, std::vector<std::byte>> bitmaps_;
    std::unordered_map<std::uint32_t, std::shared_ptr<const Inode>> inodes_;
    std::uint64_t cachedInodeBytes_ = 0;
    std::uint64_t inodesReadInOperation_ = 0;
};

}  // namespace tvn
