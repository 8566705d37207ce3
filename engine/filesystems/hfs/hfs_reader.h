#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

namespace hfs {

// One extent descriptor: a run of allocation blocks.
struct Extent {
    std::uint32_t startBlock = 0;
    std::uint32_t blockCount = 0;
};

// One fork of a file or of a special file. `ends` is filled by resolve: the
// running allocated byte total after each extent, in logical order.
struct Fork {
    std::uint64_t logicalSize = 0;
    std::uint32_t totalBlocks = 0;
    std::vector<Extent> extents;
    std::vector<std::uint64_t> ends;
};

// One folder or file of the catalogue.
struct Node {
    std::uint32_t parent = 0;
    std::string nodeName;  // portable name, never empty
    std::string reason;    // unsupported reason; empty when extractable
    bool folder = false;
    Fork dataFork;
    Fork resourceFork;
    std::uint32_t modified = 0;  // seconds since 1904 as stored
};

// (file id, resource fork, fork-relative start block) of an overflow record.
using OverflowKey = std::tuple<std::uint32_t, bool, std::uint32_t>;

inline constexpr const char* kResourceForkStream = "com.apple.ResourceFork";

}  // namespace hfs

// Reads classic HFS, HFS+ and HFSX volumes (also HFS+ inside an HFS wrapper),
// read-only and without journal replay. Opening loads the volume geometry, the
// allocation bitmap, the extents-overflow index and the whole catalogue; every
// later operation works from memory. Every refusal is a ToolError with a fixed
// text. One thread at a time; the image source must outlive the reader.
class HfsReader : public FilesystemReader {
public:
    HfsReader(ImageSource& source, const ImageVolume& volume);

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<ImageFile> namedStreams(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::string name() const override { return filesystemName_; }
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override;

    // Internal operations, public for the two halves of the reader and for tests.

    // The non-empty descriptors of an extent record (8 on HFS+, 3 on classic HFS).
    std::vector<hfs::Extent> extents(std::span<const std::byte> descriptors) const;
    void checkFork(const hfs::Fork& fork) const;
    hfs::Fork plusFork(std::span<const std::byte> forkData) const;
    hfs::Fork classicFork(std::uint64_t logicalSize, std::uint64_t physicalSize,
                          std::span<const std::byte> descriptors) const;
    // Completes a fork from the overflow index and fills its `ends`.
    hfs::Fork resolve(hfs::Fork fork, std::uint32_t fileId, bool resource) const;
    // Metadata bytes of a resolved fork (at most 8 MiB).
    std::vector<std::byte> forkRead(const hfs::Fork& fork, std::uint64_t offset, std::uint64_t length);
    // Hands every leaf record of a B-tree, in leaf-chain order, to `record`.
    void tree(const hfs::Fork& fork, const std::function<void(std::span<const std::byte>)>& record);

    bool plus() const { return plus_; }
    std::uint32_t blockSize() const { return blockSize_; }
    std::uint32_t totalBlocks() const { return totalBlocks_; }
    std::uint64_t volumeOffset() const { return volume_.offset; }
    std::uint64_t volumeLength() const { return volume_.length; }
    const std::map<std::uint32_t, hfs::Node>& catalog() const { return catalog_; }

private:
    void loadOverflow(const hfs::Fork& fork);
    void loadCatalog(const hfs::Fork& fork);
    void loadCatalogRecord(std::span<const std::byte> record);
    std::string plusName(std::span<const std::byte> units) const;
    void buildHierarchy();
    void loadBitmap(const std::vector<std::byte>& header, const hfs::Fork& allocationFork);
    const hfs::Node& node(std::uint64_t id) const;
    ImageFile entry(std::uint32_t id, std::string path) const;
    bool allocated(std::uint64_t block) const {
        return (static_cast<unsigned>(bitmap_[block / 8]) >> (7 - block % 8)) & 1u;
    }

    ImageSource& source_;
    ImageVolume volume_;
    bool plus_ = false;
    std::uint32_t blockSize_ = 0;
    std::uint32_t totalBlocks_ = 0;
    std::uint64_t allocationStart_ = 0;
    std::string filesystemName_;
    std::vector<std::byte> bitmap_;
    bool bitmapLoaded_ = false;
    std::map<hfs::OverflowKey, std::vector<hfs::Extent>> overflow_;
    std::map<std::uint32_t, hfs::Node> catalog_;
    std::map<std::uint32_t, std::vector<std::uint32_t>> children_;
};

}  // namespace tvn
