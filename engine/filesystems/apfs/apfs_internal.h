#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "filesystems/reader.h"

namespace tvn::apfs {

// The APFS reader's own types and helpers, shared by its files.

using Bytes = std::shared_ptr<const std::vector<std::byte>>;

struct NodeView {
    Bytes node;
    std::uint16_t flags = 0;
    std::uint16_t level = 0;
    std::uint32_t keyCount = 0;
    std::size_t tocStart = 0;
    std::size_t keyStart = 0;
    std::size_t valueEnd = 0;
    bool fixed = false;
    std::uint32_t fixedKeySize = 0;
    std::uint32_t fixedValueSize = 0;
};
struct Entry {
    std::span<const std::byte> key;
    std::span<const std::byte> value;
};
struct OmapValue {
    std::uint32_t flags = 0;
    std::uint32_t size = 0;
    std::uint64_t block = 0;
};
struct Volume {
    std::uint64_t volumeId = 0;
    std::uint64_t omapRoot = 0;
    std::uint64_t treeId = 0;
    std::uint64_t treeRoot = 0;
    std::uint32_t slot = 0;
    std::string name;
    std::string reason;
    bool hashedNames = false;
    bool caseInsensitive = false;
};
struct Inode {
    std::uint64_t number = 0;
    std::uint64_t dataStreamId = 0;
    std::uint64_t size = 0;
    std::uint64_t uncompressedSize = 0;
    std::int64_t modifiedUnixSeconds = 0;
    bool directory = false;
    bool regular = false;
    bool compressed = false;
    bool sparse = false;
    bool hasUncompressedSize = false;
    bool hasResourceFork = false;
    bool symlink = false;
    std::string reason;
};
struct Xattr {
    bool stream = false;
    std::vector<std::byte> embedded;
    std::uint64_t streamId = 0;
    std::uint64_t streamSize = 0;
};
struct ChunkInfo {
    std::uint64_t firstBlock = 0;
    std::uint64_t bitmapBlock = 0;
    std::uint32_t blockCount = 0;
    std::uint32_t freeCount = 0;
};

// The APFS Fletcher-64 check value of an object: over the little-endian 32-bit
// words from byte 8 on. `size` must be a multiple of 4 and at least 8.
std::uint64_t checksum(const std::byte* object, std::size_t size);

// An image source over bytes in memory, without capture gaps.
class ResidentSource : public ImageSource {
public:
    explicit ResidentSource(std::vector<std::byte> bytes);

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override;

private:
    std::vector<std::byte> bytes_;
};

// Exactly `length` bytes at `offset` of a stream laid out by `extents` over
// `source` (zero extents read as zeros). Throws "APFS stream references
// unallocated blocks" for an unavailable piece and "APFS stream is shorter than
// its extents claim" when the extents end early.
std::vector<std::byte> streamBytes(ImageSource& source, const std::vector<FileExtent>& extents,
                                   std::uint64_t offset, std::uint64_t length);

// Decodes a file compressed in 64 KiB zlib chunks inside its resource fork. Keeps
// the two most recently decoded chunks. Holds `source` by reference: it must
// outlive the decoder. One thread at a time.
class ZlibChunkDecoder : public ExtentDecoder {
public:
    struct Chunk {
        std::uint32_t offset = 0;  // from the table base
        std::uint32_t storedSize = 0;
    };
    ZlibChunkDecoder(ImageSource& source, std::vector<FileExtent> forkExtents, std::vector<Chunk> table,
                     std::uint64_t tableBase, std::uint64_t fileSize);
    std::vector<std::byte> read(std::uint64_t offset, std::uint64_t length) override;

    // Chunks inflated or copied so far (for tests of the cache).
    std::uint64_t chunksDecoded() const { return chunksDecoded_; }

private:
    const std::vector<std::byte>& chunk(std::uint64_t index);

    ImageSource& source_;
    std::vector<FileExtent> extents_;
    std::vector<Chunk> table_;
    std::uint64_t tableBase_;
    std::uint64_t fileSize_;
    std::deque<std::pair<std::uint64_t, std::vector<std::byte>>> cache_;  // oldest first
    std::uint64_t chunksDecoded_ = 0;
};

}  // namespace tvn::apfs
