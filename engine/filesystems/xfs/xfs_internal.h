#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filesystems/common/volume_issues.h"
#include "filesystems/reader.h"

namespace tvn::xfs {

// The XFS reader's own structures and the filesystem behind XfsReader, for the
// reader's files and tests. Offsets are bytes within each on-disk structure;
// every integer is big-endian unless a checksum says otherwise.

namespace superblock {
constexpr std::size_t kMagic = 0;
constexpr std::size_t kBlockSize = 4;
constexpr std::size_t kDataBlocks = 8;
constexpr std::size_t kUuid = 32;
constexpr std::size_t kLogStart = 48;
constexpr std::size_t kRootInode = 56;
constexpr std::size_t kAgBlocks = 84;
constexpr std::size_t kAgCount = 88;
constexpr std::size_t kLogBlocks = 96;
constexpr std::size_t kVersion = 100;
constexpr std::size_t kSectorSize = 102;
constexpr std::size_t kInodeSize = 104;
constexpr std::size_t kInodesPerBlock = 106;
constexpr std::size_t kBlockLog = 120;
constexpr std::size_t kSectorLog = 121;
constexpr std::size_t kInodeLog = 122;
constexpr std::size_t kInodesPerBlockLog = 123;
constexpr std::size_t kAgBlockLog = 124;
constexpr std::size_t kInProgress = 126;
constexpr std::size_t kInodeCount = 128;  // inodes allocated
constexpr std::size_t kFreeInodes = 136;  // of those, free
constexpr std::size_t kDirBlockLog = 192;
constexpr std::size_t kFeatures2 = 200;
constexpr std::size_t kBadFeatures2 = 204;
constexpr std::size_t kIncompat = 216;
constexpr std::size_t kChecksum = 224;
constexpr std::size_t kMetaUuid = 248;
constexpr std::uint32_t kMagicValue = 0x58465342;  // "XFSB"
constexpr std::uint16_t kVersionNumberMask = 0xF;
constexpr std::uint16_t kVersionDirV2 = 0x2000;
constexpr std::uint16_t kVersionBorg = 0x4000;  // ASCII case-insensitive names
constexpr std::uint16_t kVersionMoreBits = 0x8000;
constexpr std::uint32_t kFeatures2FileType = 0x200;
constexpr std::uint32_t kIncompatFileType = 0x01;
constexpr std::uint32_t kIncompatSparseInodes = 0x02;
constexpr std::uint32_t kIncompatMetaUuid = 0x04;
constexpr std::uint32_t kIncompatBigTime = 0x08;
constexpr std::uint32_t kIncompatNeedsRepair = 0x10;
constexpr std::uint32_t kIncompatLargeExtentCounts = 0x20;
constexpr std::uint32_t kIncompatFirstUnsupported = 0x40;
}  // namespace superblock

namespace agf {
constexpr std::size_t kMagic = 0;
constexpr std::size_t kVersion = 4;
constexpr std::size_t kSequence = 8;
constexpr std::size_t kLength = 12;
constexpr std::size_t kFreeRoot = 16;  // the free-space B+tree by block number
constexpr std::size_t kFreeLevels = 28;
constexpr std::size_t kUuid = 64;
constexpr std::size_t kChecksum = 216;
constexpr std::uint32_t kMagicValue = 0x58414746;  // "XAGF"
}  // namespace agf

namespace agi {
constexpr std::size_t kMagic = 0;
constexpr std::size_t kVersion = 4;
constexpr std::size_t kSequence = 8;
constexpr std::size_t kLength = 12;
constexpr std::size_t kRoot = 20;
constexpr std::size_t kLevels = 24;
constexpr std::size_t kUuid = 296;
constexpr std::size_t kChecksum = 312;
constexpr std::uint32_t kMagicValue = 0x58414749;  // "XAGI"
}  // namespace agi

// A B+tree block with 32-bit sibling pointers (the allocation group trees).
namespace short_block {
constexpr std::size_t kMagic = 0;
constexpr std::size_t kLevel = 4;
constexpr std::size_t kCount = 6;
constexpr std::size_t kAddress = 16;  // version 5 from here on
constexpr std::size_t kUuid = 32;
constexpr std::size_t kOwner = 48;
constexpr std::size_t kChecksum = 52;
constexpr std::uint32_t kHeaderV4 = 16;
constexpr std::uint32_t kHeaderV5 = 56;
constexpr std::uint32_t kInodeMagicV5 = 0x49414233;  // "IAB3"
constexpr std::uint32_t kInodeMagicV4 = 0x49414254;  // "IABT"
constexpr std::uint32_t kFreeMagicV5 = 0x41423342;   // "AB3B"
constexpr std::uint32_t kFreeMagicV4 = 0x41425442;   // "ABTB"
}  // namespace short_block

// A B+tree block with 64-bit sibling pointers (an inode's extent tree).
namespace long_block {
constexpr std::size_t kMagic = 0;
constexpr std::size_t kLevel = 4;
constexpr std::size_t kCount = 6;
constexpr std::size_t kAddress = 24;  // version 5 from here on
constexpr std::size_t kUuid = 40;
constexpr std::size_t kOwner = 56;
constexpr std::size_t kChecksum = 64;
constexpr std::uint32_t kHeaderV4 = 24;
constexpr std::uint32_t kHeaderV5 = 72;
constexpr std::uint32_t kMagicV5 = 0x424D4133;  // "BMA3"
constexpr std::uint32_t kMagicV4 = 0x424D4150;  // "BMAP"
}  // namespace long_block

namespace inode {
constexpr std::size_t kMagic = 0;
constexpr std::size_t kMode = 2;
constexpr std::size_t kVersion = 4;
constexpr std::size_t kFormat = 5;
constexpr std::size_t kLinksV1 = 6;
constexpr std::size_t kLinks = 16;
constexpr std::size_t kBigExtentCount = 24;  // large extent counts
constexpr std::size_t kModifiedTime = 40;
constexpr std::size_t kSize = 56;
constexpr std::size_t kExtentCount = 76;
constexpr std::size_t kForkOffset = 82;  // in units of 8 bytes
constexpr std::size_t kFlags = 90;
constexpr std::size_t kChecksum = 100;  // version 3 from here on
constexpr std::size_t kFlags2Low = 127;
constexpr std::size_t kNumber = 152;
constexpr std::size_t kUuid = 160;
constexpr std::size_t kLiteralV3 = 176;
constexpr std::size_t kLiteralV2 = 100;
constexpr std::uint16_t kMagicValue = 0x494E;  // "IN"
constexpr std::uint16_t kFlagRealtime = 0x1;
constexpr std::uint8_t kFlags2BigTime = 0x08;
constexpr std::uint8_t kFlags2LargeExtentCounts = 0x10;
constexpr std::uint8_t kFormatLocal = 1;
constexpr std::uint8_t kFormatExtents = 2;
constexpr std::uint8_t kFormatBtree = 3;
constexpr unsigned kTypeMask = 0xF000;
constexpr unsigned kTypeDirectory = 0x4000;
constexpr unsigned kTypeRegular = 0x8000;
constexpr unsigned kTypeSymlink = 0xA000;
}  // namespace inode

// A directory data block (single-block directories carry a leaf at their end).
namespace dir_block {
constexpr std::size_t kMagic = 0;
constexpr std::size_t kChecksum = 4;  // version 5 from here on
constexpr std::size_t kAddress = 8;
constexpr std::size_t kUuid = 24;
constexpr std::size_t kOwner = 40;
constexpr std::uint64_t kHeaderV4 = 16;
constexpr std::uint64_t kHeaderV5 = 64;
constexpr std::uint32_t kSingleMagicV5 = 0x58444233;  // "XDB3"
constexpr std::uint32_t kSingleMagicV4 = 0x58443242;  // "XD2B"
constexpr std::uint32_t kDataMagicV5 = 0x58444433;    // "XDD3"
constexpr std::uint32_t kDataMagicV4 = 0x58443244;    // "XD2D"
constexpr std::uint16_t kUnusedTag = 0xFFFF;
}  // namespace dir_block

// Whether a version-5 structure's CRC-32C (computed with its four checksum
// bytes as zero) equals the little-endian value stored at `at`.
bool checksumValid(std::span<const std::byte> bytes, std::size_t at);

// The superblock fields the reader uses, decoded from one copy and checked.
struct Superblock {
    std::uint16_t versionNumber = 0;
    bool version5 = false;
    bool hasFileType = false;
    bool sparseInodes = false;
    bool bigTimestamps = false;
    bool largeExtentCounts = false;
    bool asciiCaseInsensitive = false;
    std::uint32_t blockSize = 0, sectorSize = 0, inodeSize = 0, inodesPerBlock = 0;
    std::uint32_t agBlocks = 0, agCount = 0;
    std::uint32_t dirBlockSize = 0, firstAgDataBlock = 0;
    std::uint32_t inodesPerBlockLog = 0, agBlockLog = 0, dirBlockLog = 0;
    std::uint32_t incompat = 0;
    std::uint64_t dataBlocks = 0;
    std::uint64_t rootInode = 0;
    std::uint64_t inodeCount = 0, freeInodes = 0;
    std::uint64_t logStart = 0, logBlocks = 0;
    std::array<std::byte, 16> uuid{};
    std::array<std::byte, 16> metadataUuid{};

    std::uint64_t agSize(std::uint32_t agNumber) const;
    // Whether two copies describe one volume: every field mkfs fixes for good
    // agrees (not the root inode, the counters or the feature bits a mount
    // adds later, which the secondaries do not follow).
    bool sameVolumeAs(const Superblock& other) const;
};

// The root inode a secondary superblock of some mkfs versions leaves unset.
constexpr std::uint64_t kNullInode = ~std::uint64_t{0};

enum class SuperblockRole : std::uint8_t {
    primary,           // every check
    primaryUnchecked,  // every check but the checksum
    secondary,         // every check but the in-progress flag, which mkfs leaves set on them
};

// Decodes a superblock sector as read (at least 512 bytes; a version-5 one its
// whole sector) and checks what the reader relies on, throwing the reader's
// fixed texts. The incompatible features are decoded, not refused (see
// featureRefusal).
Superblock decodeSuperblock(std::span<const std::byte> bytes, SuperblockRole role);

// The text that refuses a version-5 volume for its incompatible features (it
// needs repair, or uses one the reader does not know), else empty.
std::string featureRefusal(const Superblock& superblock);

// A superblock's sector at a volume offset: 512 bytes, or its whole sector
// where it carries the magic and a larger sector size. Throws the read's error.
std::vector<std::byte> readSuperblockSector(ImageSource& source, std::uint64_t volumeOffset,
                                            std::uint64_t volumeLength, std::uint64_t at);

// A secondary superblock that holds together where its own geometry puts it.
struct SecondarySuperblock {
    Superblock fields;
    std::uint32_t ag = 0;      // 1 to 3
    std::uint64_t offset = 0;  // volume-relative
    std::vector<std::byte> bytes;
};

// The secondary superblocks of allocation groups 1 to 3 that hold together and
// lie at their group's start by their own fields. Their places are taken from
// the primary's group size and block size where those are there, else from
// the group size allocation group 0's headers record, with every block size;
// the first placement that yields a copy gives every copy found.
std::vector<SecondarySuperblock> findSecondarySuperblocks(ImageSource& source, std::uint64_t volumeOffset,
                                                          std::uint64_t volumeLength,
                                                          std::span<const std::byte> primary);

// The driver's copy probe: a volume whose superblock fails the probe is XFS
// when a secondary holds together and the volume's start is the same volume's
// (its UUID in the damaged superblock, or group 0's headers agreeing); where
// the start still bears XFS but no secondary does, the fault says what failed.
CopyProbe probeSecondaryCopy(ImageSource& source, std::uint64_t offset, std::uint64_t length);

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
    // The reason is damage (a free inode, a format XFS never writes), not a
    // kind of file left out by design: an entry naming it is lost, and named.
    bool damaged = false;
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

// One allocation group's headers and, once loaded, its B+tree records. A
// header that fails is the error of the tree it roots: the AGF's of the
// free-space records, the AGI's of the inode chunks.
struct Ag {
    std::uint32_t length = 0;
    std::uint32_t freeRoot = 0, freeLevels = 0;
    std::uint32_t inodeRoot = 0, inodeLevels = 0;
    std::string freeError, chunkError;
    FreeList freeRanges;    // null until loaded
    ChunkList inodeChunks;  // null until loaded
    std::uint64_t records() const {
        return (freeRanges ? freeRanges->size() : 0) + (inodeChunks ? inodeChunks->size() : 0);
    }
};

// The internal log: records begin on 512-byte blocks, each block stamped with
// the pass (cycle) over the log that wrote it.
namespace log {
constexpr std::uint64_t kBlock = 512;
constexpr std::uint32_t kHeaderMagic = 0xFEEDBABE;
constexpr std::size_t kCycle = 4;
constexpr std::size_t kVersion = 8;
constexpr std::size_t kOperationCount = 40;
constexpr std::size_t kRecordSize = 320;  // version 2: the in-core record size
constexpr std::uint32_t kVersion2 = 0x2;
constexpr std::uint32_t kHeaderCycleBytes = 32'768;  // covered by one header block
// The first operation header after the record's header blocks.
constexpr std::size_t kOperationFlags = 9;
constexpr std::uint8_t kUnmountFlag = 0x20;
// The largest record (256 KiB) and its header blocks: a record ending at the
// head starts no further back.
constexpr std::uint64_t kMaxRecordBlocks = (256 * 1024 + 8 * 512) / kBlock;
}  // namespace log

class DirectoryListing;

// An opened XFS filesystem: the superblock's geometry, the allocation groups
// and inodes read so far, and the operations XfsReader offers. Holds the image
// source by reference.
class Filesystem {
public:
    // Checks the superblock and the root inode; throws ToolError with the
    // reader's fixed texts when the volume cannot be read.
    Filesystem(ImageSource& source, const ImageVolume& volume);

    ImageFile find(const std::string& path);
    std::vector<ImageFile> list(const ImageFile& directory);
    FileLayout layout(const ImageFile& file);
    FileLayout unmarkedLayout(const ImageFile& file);
    std::vector<BadRegion> allocatedRanges();

    // (AG number, AG block) of a filesystem block number.
    std::pair<std::uint32_t, std::uint32_t> splitBlock(std::uint64_t block) const;
    // The AG's free-space records, ascending; loaded once and cached.
    FreeList freeExtents(std::uint32_t agNumber);
    // The AG's inode chunk records, ascending; loaded once and cached.
    ChunkList chunks(std::uint32_t agNumber);
    // The same as hints for reading files: null when they cannot be read, which
    // leaves the allocation unknown, named as an issue once per group.
    FreeList freeHint(std::uint32_t agNumber);
    ChunkList chunkHint(std::uint32_t agNumber);
    // How an entry read without those hints was read, for its layout: its
    // blocks without the group's free-space records; its inode without its
    // group's inode records (empty where they read, or the group lies past
    // the image's end).
    std::string uncheckedFreeSpace(std::uint32_t agNumber) const;
    std::string uncheckedInode(std::uint64_t number);
    // The decoded inode (cached; the cache empties at 100,000 inodes or 64 MiB).
    std::shared_ptr<const Inode> inode(std::uint64_t number);
    // The data fork's extent map, ascending by file block.
    std::vector<ExtentRecord> extents(const Inode& inode);

    std::uint64_t rootInode() const { return rootInode_; }
    // The superblock's inodes in use, no more than the volume can hold.
    std::uint64_t inodesInUse() const { return inodesInUse_; }
    std::size_t cachedInodeCount() const { return inodes_.size(); }

    // Announces to the source what a walk from the root reads, so that an
    // archive decodes it ahead in frame order: each allocation group's first
    // blocks, the inode chunks in use, then the directories' blocks. Damaged or
    // unreadable structures are skipped and left for the walk.
    void announceTree();

    // Damage or state of the volume that the reader names: a log with changes
    // not yet written in place, an image cut short, allocation records that
    // cannot be read, entries and folders that are not read.
    const std::vector<std::string>& issues() const { return issues_.texts(); }

private:
    friend class DirectoryListing;
    using RecordVisitor = std::function<void(const std::byte* record)>;

    std::vector<std::byte> readVolume(std::uint64_t offset, std::uint64_t length);
    // Whether the internal log's last record is not an unmount record: the
    // volume was in use, and the log holds changes the tree does not show yet.
    // Throws when the log cannot be read.
    bool logIsDirty();
    // Where an inode lies (volume-relative) and its AG, or nullopt for a number
    // outside the volume's allocation groups.
    std::optional<std::pair<std::uint64_t, std::uint32_t>> inodeLocation(std::uint64_t number) const;
    // The first blocks of an allocation group: its headers and, where mkfs puts
    // them, its B+tree roots (absolute, clipped to the volume).
    void appendAgStart(std::uint32_t agNumber, std::vector<BadRegion>& out) const;
    // A directory's data blocks (absolute, clipped to the volume).
    void appendDirectoryBlocks(const Inode& in, std::vector<BadRegion>& out);
    std::uint64_t agSize(std::uint32_t agNumber) const;
    std::uint64_t linearBlock(std::uint32_t agNumber, std::uint32_t agBlock) const {
        return std::uint64_t{agNumber} * agBlocks_ + agBlock;
    }
    std::uint64_t v5Address(std::uint64_t linear) const { return linear * (blockSize_ / 512); }
    bool uuidMatches(const std::byte* at) const;
    // Opens the volume through its primary superblock, else through the
    // secondaries that agree (with a line), else refuses it.
    void chooseSuperblock();
    // Where allocation group 0's AGF or AGI checks out on its own and gives
    // the group another size or UUID than the superblock: in words; else empty.
    std::string agZeroDisagreement(const Superblock& superblock);
    // Takes the superblock's fields afresh, with empty caches and issues, and
    // reads the log's state and the root inode; throws where the root fails.
    void openThrough(const Superblock& superblock);
    // openThrough's failure, or empty where the volume opened.
    std::string openingError(const Superblock& superblock);
    void adopt(const Superblock& superblock);
    Ag& ag(std::uint32_t agNumber);
    void loadAgHeaders(std::uint32_t agNumber, Ag& out);
    void shortTree(std::uint32_t agNumber, const Ag& ag, std::uint32_t root, std::uint32_t levels,
                   std::uint32_t magic, std::uint32_t recordSize, std::uint32_t keySize,
                   const RecordVisitor& visitor);
    void chargeRecords(std::uint32_t agNumber, std::uint64_t count);
    void extentTreeBlock(const Inode& inode, std::uint64_t block, std::uint32_t level,
                         std::vector<ExtentRecord>& map, std::unordered_set<std::uint64_t>& visited);
    void appendExtent(std::vector<ExtentRecord>& map, const std::byte* record);
    std::vector<ImageFile> listDirectory(const ImageFile& directory);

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
    std::uint64_t inodesInUse_ = 0;
    std::uint64_t logStart_ = 0, logBlocks_ = 0;
    std::array<std::byte, 16> metadataUuid_{};

    std::map<std::uint32_t, Ag> ags_;
    std::uint64_t recordBudget_ = 0;
    std::map<std::uint64_t, std::shared_ptr<const Inode>> inodes_;
    std::uint64_t cachedInodeBytes_ = 0;
    VolumeIssueList issues_{"XFS"};
};

}  // namespace tvn::xfs
