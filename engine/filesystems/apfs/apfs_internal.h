#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filesystems/common/volume_issues.h"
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

// Field offsets of the header every object starts with.
// What a container opened from its block-0 superblock is read through when no
// checkpoint validates: the catalogue's detail and issue line name it.
inline constexpr const char* kFellBackThrough =
    "the container superblock copy at block 0, as no checkpoint validates";

namespace object {
inline constexpr std::size_t kChecksum = 0;
inline constexpr std::size_t kIdentifier = 8;
inline constexpr std::size_t kTransaction = 16;
inline constexpr std::size_t kType = 24;  // low 16 bits the kind, high bits flags
inline constexpr std::size_t kSubtype = 28;
inline constexpr std::uint32_t kKindMask = 0xFFFF;  // of the type word
inline constexpr std::size_t kHeaderBytes = 32;
}  // namespace object

// Field offsets of the container superblock.
namespace container {
inline constexpr std::size_t kMagic = 32;
inline constexpr std::size_t kBlockSize = 36;
inline constexpr std::size_t kBlockCount = 40;
inline constexpr std::size_t kIncompatibleFeatures = 64;
inline constexpr std::size_t kDescriptorBlocks = 104;  // high bit: a tree, not a ring
inline constexpr std::size_t kDataBlocks = 108;
inline constexpr std::size_t kDescriptorBase = 112;
inline constexpr std::size_t kDataBase = 120;
inline constexpr std::size_t kDescriptorIndex = 136;
inline constexpr std::size_t kDescriptorLength = 140;
inline constexpr std::size_t kSpacemanIdentifier = 152;
inline constexpr std::size_t kOmapIdentifier = 160;
inline constexpr std::size_t kMaxVolumes = 180;
inline constexpr std::size_t kVolumeIdentifiers = 184;  // 100 of 8 bytes
}  // namespace container

// The offsets of an object map's flags and of its tree.
inline constexpr std::size_t kOmapFlags = 32;
inline constexpr std::size_t kOmapTree = 48;

// Field offsets of the tree information at the end of a B-tree's root node,
// counted back from the node's end.
namespace treeInfo {
inline constexpr std::size_t kKeySizeFromEnd = 32;
inline constexpr std::size_t kValueSizeFromEnd = 28;
}  // namespace treeInfo

// Field offsets of a volume superblock.
namespace volumeSuperblock {
inline constexpr std::size_t kMagic = 32;
inline constexpr std::size_t kIncompatibleFeatures = 56;
inline constexpr std::size_t kOmapIdentifier = 128;
inline constexpr std::size_t kRootTreeIdentifier = 136;
inline constexpr std::size_t kFlags = 264;  // kUnencrypted
inline constexpr std::size_t kName = 704;   // UTF-8, NUL-terminated
inline constexpr std::size_t kNameBytes = 256;
inline constexpr std::uint64_t kUnencrypted = 0x1;
}  // namespace volumeSuperblock

// Field offsets of an inode record's value, and its extended fields: a count,
// descriptors of 4 bytes (kind, flags, size), then the fields, each padded to 8.
namespace inodeValue {
inline constexpr std::size_t kPrivateId = 8;  // the data stream's identifier
inline constexpr std::size_t kModified = 24;  // nanoseconds since 1970
inline constexpr std::size_t kInternalFlags = 48;
inline constexpr std::size_t kBsdFlags = 68;
inline constexpr std::size_t kMode = 80;
inline constexpr std::size_t kUncompressedSize = 84;
inline constexpr std::size_t kFixedBytes = 92;
inline constexpr std::size_t kFieldCount = 92;
inline constexpr std::size_t kFieldDescriptors = 96;
inline constexpr std::size_t kFieldDescriptorBytes = 4;
inline constexpr std::size_t kFieldKind = 0;  // of a descriptor
inline constexpr std::size_t kFieldSize = 2;
inline constexpr std::size_t kDataStreamBytes = 40;
inline constexpr std::uint64_t kSparse = 1u << 9;  // internal flags
inline constexpr std::uint64_t kHasResourceFork = 1u << 14;
inline constexpr std::uint64_t kHasUncompressedSize = 1u << 18;
inline constexpr std::uint32_t kBsdCompressed = 0x20;
inline constexpr std::uint16_t kModeTypeMask = 0xF000;
inline constexpr std::uint16_t kModeDirectory = 0x4000;
inline constexpr std::uint16_t kModeRegular = 0x8000;
inline constexpr std::uint16_t kModeSymlink = 0xA000;
}  // namespace inodeValue

// Field offsets of an extended attribute record: the key's name, and the value's
// flags and data (embedded bytes, or a stream's identifier and size).
namespace xattrRecord {
inline constexpr std::size_t kNameLength = 8;  // of the key, with its NUL
inline constexpr std::size_t kName = 10;
inline constexpr std::size_t kFlags = 0;  // of the value
inline constexpr std::size_t kDataLength = 2;
inline constexpr std::size_t kData = 4;
inline constexpr std::size_t kStreamId = 4;
inline constexpr std::size_t kStreamSize = 12;
inline constexpr std::size_t kStreamBytes = 48;
}  // namespace xattrRecord

// Field offsets of a directory record: the key's name (behind a 16-bit length,
// or a 32-bit word of hash and 10-bit length on volumes that hash names), and
// the value's inode number and flags.
namespace directoryRecord {
inline constexpr std::size_t kNameLength = 8;
inline constexpr std::size_t kName = 10;
inline constexpr std::size_t kHashedName = 12;
inline constexpr std::uint32_t kHashedLengthMask = 0x3FF;
inline constexpr std::size_t kInode = 0;
inline constexpr std::size_t kFlags = 16;  // the low 4 bits: the entry's type
inline constexpr std::size_t kValueBytes = 18;
inline constexpr std::uint16_t kTypeMask = 0xF;
inline constexpr std::uint16_t kTypeDirectory = 4;
}  // namespace directoryRecord

// Field offsets of a checkpoint map: a count, then entries naming the objects
// of the checkpoint data area.
namespace checkpointMap {
inline constexpr std::size_t kCount = 36;
inline constexpr std::size_t kEntries = 40;
inline constexpr std::size_t kEntryBytes = 40;
inline constexpr std::size_t kEntryType = 0;
inline constexpr std::size_t kEntrySize = 8;
inline constexpr std::size_t kEntryIdentifier = 24;
inline constexpr std::size_t kEntryAddress = 32;
}  // namespace checkpointMap

// Field offsets of the space manager: its geometry, then the main device's
// counts, then the second tier's.
namespace spaceman {
inline constexpr std::size_t kBlockSize = 32;
inline constexpr std::size_t kBlocksPerChunk = 36;
inline constexpr std::size_t kChunksPerInfoBlock = 40;
inline constexpr std::size_t kInfoBlocksPerAddressBlock = 44;
inline constexpr std::size_t kBlockCount = 48;
inline constexpr std::size_t kChunkCount = 56;
inline constexpr std::size_t kInfoBlockCount = 64;
inline constexpr std::size_t kAddressBlockCount = 68;
inline constexpr std::size_t kAddressTableOffset = 80;  // from the object's start, 8 bytes an entry
inline constexpr std::size_t kTier2BlockCount = 96;
}  // namespace spaceman

// Field offsets of a chunk address block: its index, a count, and the
// addresses of chunk info blocks.
namespace chunkAddressBlock {
inline constexpr std::size_t kIndex = 32;
inline constexpr std::size_t kCount = 36;
inline constexpr std::size_t kAddresses = 40;
inline constexpr std::size_t kAddressBytes = 8;
}  // namespace chunkAddressBlock

// Field offsets of a chunk info block and of the chunk infos it holds.
namespace chunkInfoBlock {
inline constexpr std::size_t kIndex = 32;
inline constexpr std::size_t kCount = 36;
inline constexpr std::size_t kInfos = 40;
inline constexpr std::size_t kInfoBytes = 32;
inline constexpr std::size_t kInfoFirstBlock = 8;
inline constexpr std::size_t kInfoBlockCount = 16;
inline constexpr std::size_t kInfoFreeCount = 20;
inline constexpr std::size_t kInfoBitmapBlock = 24;
}  // namespace chunkInfoBlock

inline constexpr std::uint32_t kContainerMagic = 0x4253584E;  // "NXSB"
inline constexpr std::uint32_t kKindSuperblock = 1;

// A block size the reader accepts: a power of two from 4 KiB to 64 KiB.
bool validBlockSize(std::uint64_t size);
// Whether an object's stored check value matches its bytes.
bool checksumMatches(const std::vector<std::byte>& block);
// The object type of an object's header, without its flags.
std::uint32_t kindOf(const std::vector<std::byte>& bytes);

// A container superblock found in the checkpoint descriptor area, for a
// container whose block 0 cannot be used.
struct CheckpointCopy {
    std::vector<std::byte> superblock;
    std::uint32_t blockSize = 0;
    std::uint64_t block = 0;
};
// The first superblock copy among the first blocks after block 0, at each
// block size in turn, that matches its checksum, names itself the container
// superblock of that block size and lies in the descriptor area it describes.
std::optional<CheckpointCopy> findCheckpointCopy(ImageSource& source, std::uint64_t offset,
                                                 std::uint64_t length);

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

// The container the reader reads: the newest checkpoint that validates, objects
// checked by checksum, type and identifier, virtual identifiers resolved through
// the object maps at that checkpoint. One thread at a time.
class Filesystem {
public:
    // Throws ToolError with the reader's fixed texts when the container cannot be read.
    Filesystem(ImageSource& source, const ImageVolume& volume);
    Filesystem(const Filesystem&) = delete;
    Filesystem& operator=(const Filesystem&) = delete;

    ImageFile find(const std::string& path);
    std::vector<ImageFile> list(const ImageFile& directory);
    FileLayout layout(const ImageFile& file);
    FileLayout unmarkedLayout(const ImageFile& file);
    std::vector<ImageFile> namedStreams(const ImageFile& file);
    std::vector<BadRegion> allocatedRanges();

    // The container layer (blocks, objects, B-tree nodes, object maps, the space
    // manager) and the volume layer (trees, inodes, attributes). Each throws
    // ToolError with the reader's fixed texts.
    std::vector<std::byte> readBlocks(std::uint64_t block, std::uint32_t count);
    // One validated block; an identifier of 0 skips the identifier test.
    Bytes object(std::uint64_t address, std::uint32_t kind, std::uint64_t identifier);
    NodeView view(Bytes node, std::uint32_t subtype, bool isRoot, std::uint32_t fixedKeySize,
                  std::uint32_t fixedValueSize) const;
    Entry entry(const NodeView& node, std::uint32_t index) const;
    OmapValue omapLookup(std::uint64_t treeRoot, std::uint64_t identifier);

    const Volume& volumeOf(std::uint64_t id, std::uint64_t& inodeNumber) const;
    void fsRange(const Volume& volume, std::uint64_t identifier, std::uint32_t kind,
                 const std::function<void(const Entry&)>& callback);
    const Inode& inode(const Volume& volume, std::uint64_t number);
    bool findXattr(const Volume& volume, std::uint64_t inodeNumber, std::string_view attribute, Xattr& out);
    std::uint32_t decmpfs(const Volume& volume, std::uint64_t inodeNumber, Xattr& attribute,
                          std::uint64_t& uncompressedSize);

    FileLayout mapStream(const Volume& volume, std::uint64_t streamId, std::uint64_t size, bool sparse);
    static FileLayout unavailableWhole(std::uint64_t size, const std::string& detail);

    void loadSpaceman();
    ChunkInfo chunkInfo(std::uint64_t chunk);
    Bytes rawBlock(std::uint64_t block);

    std::uint32_t blockSize() const { return blockSize_; }
    std::uint64_t blockCount() const { return blockCount_; }
    std::uint64_t checkpointTransaction() const { return checkpointXid_; }
    bool fellBack() const { return fellBack_; }
    // The damage the reader read past, as catalogue issue lines.
    const std::vector<std::string>& issues() const { return issues_.texts(); }
    const std::vector<Volume>& volumes() const { return volumes_; }
    const std::vector<std::uint64_t>& checkpointMaps() const { return checkpointMaps_; }

private:
    struct Candidate {
        std::uint64_t xid = 0;
        std::uint32_t position = 0;  // descriptorBlocks_ stands for block 0
        std::vector<std::byte> superblock;
    };
    struct DescriptorBlock {
        bool valid = false;
        bool map = false;
        bool last = false;
        bool superblock = false;
        std::uint64_t xid = 0;
    };
    enum class MapTest { allocated, free };

    // With `blockZeroFault`, block 0 cannot be used and `block0` is a copy
    // from the checkpoint area standing in for its geometry: only the area's
    // checkpoints are candidates, and none validating throws the fault.
    void chooseCheckpoint(const std::vector<std::byte>& block0, const std::string& blockZeroFault);
    void adopt(const std::vector<std::byte>& superblock);
    bool ringValidates(const Candidate& candidate, const std::vector<DescriptorBlock>& area,
                       std::vector<std::uint64_t>& maps) const;
    void readVolumeTable();
    void readVolume(Volume& volume);
    std::vector<ImageFile> listRoot();
    std::vector<ImageFile> listDirectory(const ImageFile& directory);
    ImageFile entryFor(const Volume& volume, std::uint64_t inodeNumber, bool recordIsDirectory,
                       std::string path);
    // A symbolic link's size: the length of its target, without the NUL.
    std::uint64_t symlinkTargetLength(const Volume& volume, std::uint64_t inodeNumber);
    FileLayout compressedLayout(const Volume& volume, const Inode& inode, std::uint64_t size);
    FileLayout inlineCompressed(const Volume& volume, const Xattr& decmpfsAttribute, std::uint64_t size);
    FileLayout forkCompressed(const Volume& volume, std::uint64_t inodeNumber, std::uint64_t size);

    ImageSource& source_;
    ImageVolume volume_;
    std::uint32_t blockSize_ = 0;
    std::uint64_t blockCount_ = 0;
    std::uint64_t checkpointXid_ = 0;
    std::uint64_t descriptorBase_ = 0;
    std::uint32_t descriptorBlocks_ = 0;
    std::uint64_t dataBase_ = 0;
    std::uint32_t dataBlocks_ = 0;
    std::uint64_t omapRoot_ = 0;
    std::vector<std::byte> superblock_;
    std::vector<std::uint64_t> checkpointMaps_;
    bool fellBack_ = false;
    VolumeIssueList issues_{"APFS"};
    // The layout of a file or named stream before the checkpoint's own doubt is applied.
    FileLayout placedLayout(const ImageFile& file);

    std::unordered_map<std::uint64_t, Bytes> objects_;
    std::deque<std::uint64_t> objectOrder_;
    std::uint64_t objectBytes_ = 0;

    std::vector<Volume> volumes_;
    std::unordered_map<std::uint64_t, Inode> inodes_;

    // Space manager.
    bool smAttempted_ = false;
    bool smAvailable_ = false;
    std::string smError_;
    std::uint32_t blocksPerChunk_ = 0;
    std::uint32_t chunksPerInfoBlock_ = 0;
    std::uint32_t infoBlocksPerAddressBlock_ = 0;
    std::uint32_t infoBlockCount_ = 0;
    std::uint64_t chunkCount_ = 0;
    bool hasAddressBlocks_ = false;
    std::vector<std::uint64_t> addressTable_;
    std::map<std::uint64_t, Bytes> bitmaps_;
};

}  // namespace tvn::apfs
