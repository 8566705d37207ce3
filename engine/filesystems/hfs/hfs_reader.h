#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "filesystems/hfs/hfs_internal.h"
#include "filesystems/reader.h"

namespace tvn {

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

    // `length` metadata bytes at `offset` of a resolved fork (at most 8 MiB),
    // each block checked against the allocation bitmap once it is loaded.
    // Throws "invalid HFS fork read", "incomplete HFS metadata fork", "HFS
    // metadata references unallocated blocks", "HFS read outside volume".
    std::vector<std::byte> forkRead(const hfs::Fork& fork, std::uint64_t offset, std::uint64_t length);

private:
    // The non-empty descriptors of an extent record (8 on HFS+, 3 on classic HFS).
    std::vector<hfs::Extent> extents(std::span<const std::byte> descriptors) const;
    void checkFork(const hfs::Fork& fork) const;
    hfs::Fork plusFork(std::span<const std::byte> forkData) const;
    hfs::Fork classicFork(std::uint64_t logicalSize, std::uint64_t physicalSize,
                          std::span<const std::byte> descriptors) const;
    // Completes a fork from the overflow index and fills its `ends`.
    hfs::Fork resolve(hfs::Fork fork, std::uint32_t fileId, bool resource) const;
    // Hands every leaf record of a B-tree, in leaf-chain order, to `record`.
    void tree(const hfs::Fork& fork, const std::function<void(std::span<const std::byte>)>& record);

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
