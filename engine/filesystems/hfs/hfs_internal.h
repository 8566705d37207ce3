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

// The HFS reader's own types, shared by its files.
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

// The volume header (or the classic master directory block) and its size.
inline constexpr std::uint64_t kHeaderOffset = 1024;
inline constexpr std::uint64_t kHeaderBytes = 512;

// Field offsets of the classic master directory block (big-endian).
namespace mdb {
inline constexpr std::size_t kSignature = 0;     // "BD"
inline constexpr std::size_t kBitmapStart = 14;  // in 512-byte sectors
inline constexpr std::size_t kTotalBlocks = 18;  // 16 bits
inline constexpr std::size_t kBlockSize = 20;
inline constexpr std::size_t kFirstBlock = 28;       // the allocation area, in 512-byte sectors
inline constexpr std::size_t kEmbedSignature = 124;  // "H+" or "HX" for a wrapped volume
inline constexpr std::size_t kEmbedStart = 126;      // in allocation blocks
inline constexpr std::size_t kEmbedBlocks = 128;
inline constexpr std::size_t kExtentsSize = 130;
inline constexpr std::size_t kExtentsExtents = 134;  // 3 descriptors of 4 bytes
inline constexpr std::size_t kCatalogSize = 146;
inline constexpr std::size_t kCatalogExtents = 150;
}  // namespace mdb

// Field offsets of the HFS+ and HFSX volume header (big-endian).
namespace plus {
inline constexpr std::size_t kSignature = 0;  // "H+" or "HX"
inline constexpr std::size_t kVersion = 2;
inline constexpr std::size_t kAttributes = 4;  // its first byte; 0x40 there: content protection
inline constexpr std::size_t kBlockSize = 40;
inline constexpr std::size_t kTotalBlocks = 44;
inline constexpr std::size_t kAllocationFork = 112;  // fork data records of 80 bytes
inline constexpr std::size_t kExtentsFork = 192;
inline constexpr std::size_t kCatalogFork = 272;
inline constexpr std::size_t kForkBytes = 80;
}  // namespace plus

// Whether the two bytes at `at` of a volume header are the signature `sig`.
bool signatureIs(const std::vector<std::byte>& header, std::size_t at, const char (&sig)[3]);

// An opened HFS, HFS+ or HFSX volume (also HFS+ inside an HFS wrapper): opening
// loads the volume geometry, the allocation bitmap, the extents-overflow index
// and the whole catalogue; every later operation works from memory. Holds the
// image source by reference. One thread at a time.
class Filesystem {
public:
    Filesystem(ImageSource& source, const ImageVolume& volume);
    Filesystem(const Filesystem&) = delete;
    Filesystem& operator=(const Filesystem&) = delete;

    ImageFile find(const std::string& path);
    std::vector<ImageFile> list(const ImageFile& directory);
    FileLayout layout(const ImageFile& file);
    std::vector<ImageFile> namedStreams(const ImageFile& file);
    std::vector<BadRegion> allocatedRanges();
    // "HFS", "HFS+" or "HFSX".
    const std::string& name() const { return filesystemName_; }

    // `length` metadata bytes at `offset` of a resolved fork (at most 8 MiB),
    // each block checked against the allocation bitmap once it is loaded.
    // Throws "invalid HFS fork read", "incomplete HFS metadata fork", "HFS
    // metadata references unallocated blocks", "HFS read outside volume".
    std::vector<std::byte> forkRead(const Fork& fork, std::uint64_t offset, std::uint64_t length);

private:
    // The non-empty descriptors of an extent record (8 on HFS+, 3 on classic HFS).
    std::vector<Extent> extents(std::span<const std::byte> descriptors) const;
    void checkFork(const Fork& fork) const;
    Fork plusFork(std::span<const std::byte> forkData) const;
    Fork classicFork(std::uint64_t logicalSize, std::uint64_t physicalSize,
                     std::span<const std::byte> descriptors) const;
    // Completes a fork from the overflow index and fills its `ends`.
    Fork resolve(Fork fork, std::uint32_t fileId, bool resource) const;
    // Hands every leaf record of a B-tree, in leaf-chain order, to `record`.
    void tree(const Fork& fork, const std::function<void(std::span<const std::byte>)>& record);

    void loadOverflow(const Fork& fork);
    void loadCatalog(const Fork& fork);
    void loadCatalogRecord(std::span<const std::byte> record);
    std::string plusName(std::span<const std::byte> units) const;
    void buildHierarchy();
    void loadBitmap(const std::vector<std::byte>& header, const Fork& allocationFork);
    const Node& node(std::uint64_t id) const;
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
    std::map<OverflowKey, std::vector<Extent>> overflow_;
    std::map<std::uint32_t, Node> catalog_;
    std::map<std::uint32_t, std::vector<std::uint32_t>> children_;
};

}  // namespace hfs

}  // namespace tvn
