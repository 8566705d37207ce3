#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filesystems/common/volume_issues.h"
#include "filesystems/reader.h"

namespace tvn::ext {

// The ext reader's own structures and the filesystem behind ExtReader, for the
// reader's files and tests. Offsets are bytes within each on-disk structure.

// Groups a volume may have: the descriptor tables of more are not read.
constexpr std::uint32_t kMaxGroups = 65'536;
constexpr const char* kRecoveryRefusal =
    "ext journal recovery is required; this reader does not replay journals";

namespace superblock {
constexpr std::uint64_t kVolumeOffset = 1024;  // where it starts in the volume
constexpr std::size_t kSize = 1024;
constexpr std::size_t kInodeCount = 0;
constexpr std::size_t kBlockCountLow = 4;
constexpr std::size_t kFreeInodeCount = 16;
constexpr std::size_t kFirstDataBlock = 20;
constexpr std::size_t kBlockSizeShift = 24;
constexpr std::size_t kBlocksPerGroup = 32;
constexpr std::size_t kClustersPerGroup = 36;  // equal to the above without bigalloc
constexpr std::size_t kInodesPerGroup = 40;
constexpr std::size_t kMagic = 56;
constexpr std::size_t kBlockGroupNumber = 90;  // of a backup copy
constexpr std::size_t kCreatorOs = 72;
constexpr std::size_t kRevision = 76;
constexpr std::size_t kInodeSize = 88;
constexpr std::size_t kCompatFeatures = 92;
constexpr std::size_t kIncompatFeatures = 96;
constexpr std::size_t kRoCompatFeatures = 100;
constexpr std::size_t kUuid = 104;
constexpr std::size_t kJournalInode = 224;
constexpr std::size_t kDescriptorSize = 254;
constexpr std::size_t kBlockCountHigh = 336;
constexpr std::size_t kChecksumType = 373;
constexpr std::size_t kBackupGroups = 588;  // two, under sparse_super2
constexpr std::size_t kChecksumSeed = 624;
constexpr std::size_t kChecksum = 1020;
constexpr std::uint16_t kMagicValue = 0xEF53;
}  // namespace superblock

namespace feature {
constexpr std::uint32_t kCompatJournal = 0x4;
constexpr std::uint32_t kCompatSparseSuper2 = 0x200;  // backups only where the superblock says
constexpr std::uint32_t kIncompatFileType = 0x2;
constexpr std::uint32_t kIncompatNeedsRecovery = 0x4;
constexpr std::uint32_t kIncompatExtents = 0x40;
constexpr std::uint32_t kIncompat64Bit = 0x80;
constexpr std::uint32_t kIncompatCsumSeed = 0x2000;
constexpr std::uint32_t kIncompatLargeDir = 0x4000;
constexpr std::uint32_t kIncompatInlineData = 0x8000;
// File types, extents, 64-bit, flexible groups, checksum seed, large directories,
// and inline data, which this reader reads from the inode itself.
constexpr std::uint32_t kIncompatSupported = 0x62C6 | kIncompatInlineData;
constexpr std::uint32_t kRoCompatGdtCsum = 0x10;
constexpr std::uint32_t kRoCompatBigalloc = 0x200;
constexpr std::uint32_t kRoCompatMetadataCsum = 0x400;
}  // namespace feature

namespace descriptor {
constexpr std::size_t kBlockBitmapLow = 0;
constexpr std::size_t kInodeBitmapLow = 4;
constexpr std::size_t kInodeTableLow = 8;
constexpr std::size_t kFlags = 18;
constexpr std::size_t kBlockBitmapChecksumLow = 24;
constexpr std::size_t kInodeBitmapChecksumLow = 26;
constexpr std::size_t kInodeTableUnusedLow = 28;
constexpr std::size_t kChecksum = 30;
constexpr std::size_t kBlockBitmapHigh = 32;
constexpr std::size_t kInodeBitmapHigh = 36;
constexpr std::size_t kInodeTableHigh = 40;
constexpr std::size_t kInodeTableUnusedHigh = 50;
constexpr std::size_t kBlockBitmapChecksumHigh = 56;
constexpr std::size_t kInodeBitmapChecksumHigh = 58;
constexpr std::uint16_t kInodeBitmapUninitialized = 0x1;
constexpr std::uint16_t kBlockBitmapUninitialized = 0x2;
}  // namespace descriptor

namespace inode {
constexpr std::size_t kMode = 0;
constexpr std::size_t kSizeLow = 4;
constexpr std::size_t kModifiedTime = 16;
constexpr std::size_t kDeletionTime = 20;
constexpr std::size_t kLinkCount = 26;
constexpr std::size_t kFlags = 32;
constexpr std::size_t kBlockArea = 40;  // 60 bytes: block map, extent root or inline data
constexpr std::size_t kBlockAreaSize = 60;
constexpr std::size_t kGeneration = 100;
constexpr std::size_t kSizeHigh = 108;
constexpr std::size_t kChecksumLow = 124;
constexpr std::size_t kExtraSize = 128;  // inodes larger than 128 bytes
constexpr std::size_t kChecksumHigh = 130;
constexpr std::size_t kModifiedTimeExtra = 136;
constexpr std::uint32_t kFlagIndex = 0x1000;
constexpr std::uint32_t kFlagExtents = 0x80000;
constexpr std::uint32_t kFlagInline = 0x10000000;
// Compression, encryption, verity, extended-attribute inodes, snapshots, inline data.
constexpr std::uint32_t kUnsupportedFlags = 0x1D300B04;
// Flags only a volume with the matching feature holds; the top bit none does.
constexpr std::uint32_t kFlagReserved = 0x80000000;
struct FeatureFlags {
    bool roCompat;  // the feature is a read-only compatible one, else incompatible
    std::uint32_t feature;
    std::uint32_t flags;
};
constexpr FeatureFlags kFeatureFlags[] = {
    {false, 0x1, 0x304},           // compression: compressed, dirty, compressed blocks
    {false, 0x40, 0x80000},        // extents
    {false, 0x400, 0x200000},      // extended-attribute inodes
    {false, 0x8000, 0x10000000},   // inline data
    {false, 0x10000, 0x800},       // encryption
    {false, 0x20000, 0x40000000},  // case-folded names
    {true, 0x8, 0x40000},          // huge files
    {true, 0x80, 0xD000000},       // snapshots
    {true, 0x8000, 0x100000},      // verity
};

constexpr unsigned kTypeDirectory = 0x4;
constexpr unsigned kTypeRegular = 0x8;
}  // namespace inode

namespace extent {
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMagic = 0;
constexpr std::size_t kEntries = 2;
constexpr std::size_t kCapacity = 4;
constexpr std::size_t kDepth = 6;
constexpr std::size_t kEntrySize = 12;
// Index entry: first logical block, child block (low 32, then high 16 bits).
constexpr std::size_t kIndexFirst = 0;
constexpr std::size_t kIndexChildLow = 4;
constexpr std::size_t kIndexChildHigh = 8;
// Leaf entry: first logical block, length, start block (high 16, then low 32 bits).
constexpr std::size_t kLeafFirst = 0;
constexpr std::size_t kLeafLength = 4;
constexpr std::size_t kLeafStartHigh = 6;
constexpr std::size_t kLeafStartLow = 8;
constexpr std::uint16_t kMagicValue = 0xF30A;
constexpr std::uint64_t kUninitializedLength = 32'768;  // lengths above it mark unwritten extents
}  // namespace extent

namespace dirent {
constexpr std::size_t kInode = 0;
constexpr std::size_t kRecordLength = 4;
constexpr std::size_t kNameLength = 6;
constexpr std::size_t kFileType = 7;
constexpr std::size_t kName = 8;
constexpr std::size_t kTailSize = 12;  // checksum tail of a leaf block
constexpr std::size_t kTailChecksum = 8;
constexpr std::uint8_t kTailFileType = 0xDE;
constexpr std::uint8_t kFileTypeDirectory = 2;
// Index root block: "." (12 bytes), ".." then the root info and the count and limit.
constexpr std::size_t kRootDotDotLength = 16;
constexpr std::size_t kRootDotDotNameLength = 18;
constexpr std::size_t kRootReserved = 24;
constexpr std::size_t kRootInfoLength = 29;
constexpr std::size_t kRootLevels = 30;
constexpr std::size_t kRootCountLimit = 32;
constexpr std::size_t kNodeCountLimit = 8;  // in an interior index block
constexpr std::size_t kIndexEntrySize = 8;
constexpr std::size_t kIndexChild = 4;
}  // namespace dirent

// One inode as read from its table.
struct Inode {
    std::uint32_t number = 0;
    std::uint32_t flags = 0;
    std::uint32_t checksumSeed = 0;  // CRC-32C register after fs seed, number, generation
    std::uint64_t size = 0;
    std::int64_t modifiedUnixSeconds = 0;
    bool directory = false;
    std::vector<std::byte> raw;  // the on-disk inode
    std::string unsupportedReason;
    // Deleted or without links: an entry naming it is lost, and named.
    bool deleted = false;
    // Used although it fails its checksum: its type, links and block map are consistent.
    bool checksumFailed = false;
    // Placed by a group descriptor that fails its checksum, with no inode
    // checksum to confirm the place.
    bool placedByFailedDescriptor = false;
    // Its flags named features the volume does not have: damage, not what
    // made it. `flags` are then settled from the inode's own bytes: extents
    // where its block area holds an extent root, inline data where the volume
    // keeps some and the flag said so, nothing else.
    bool impossibleFlags = false;
};

// A logically contiguous run of an inode's block map.
struct Run {
    std::uint64_t logicalBlock = 0;
    std::uint64_t physicalBlock = 0;
    std::uint64_t blockCount = 0;
    bool uninitialized = false;
};

// The superblock a volume opens from.
struct SuperblockChoice {
    std::vector<std::byte> bytes;                      // 1,024 bytes
    std::uint64_t offset = superblock::kVolumeOffset;  // within the volume
    std::string primaryFault;                          // why the primary was passed over, or empty
    bool primaryNeedsRecovery = false;                 // the primary passed over says so
    // The features the primary passed over records, where it has its magic:
    // its inodes may hold flags of those even where the copy is older.
    std::uint32_t primaryIncompat = 0;
    std::uint32_t primaryRoCompat = 0;
    // A primary used with no copy to confirm or replace it: its fault (it fails
    // its checksum, or some of its bytes are unreadable), else empty. Its fields
    // are still to be checked; where they do not hold together, this fault is
    // the volume's refusal.
    std::string unconfirmedFault;
    // Of such a primary: its unreadable bytes (offsets within it, zeros in
    // `bytes`), none of them in a field the reader uses.
    std::vector<BadRegion> unreadable;
};

// Whether a superblock's checksum holds; true without metadata checksums.
bool superblockChecksumValid(std::span<const std::byte> superblock);

// The first backup superblock copy that checks out: its magic, checksum, the
// group it records, the group geometry that places it there and a block count
// that holds it. Group 1 first, at the geometries `primary` (when given, with
// or without its magic) still gives (its block size with its group size or
// cluster group size) and then at mkfs's for each block size. The choice's
// primary fields are left for the caller.
std::optional<SuperblockChoice> findSuperblockCopy(ImageSource& source, std::uint64_t volumeOffset,
                                                   std::uint64_t volumeLength, const std::byte* primary);

// Records in `copy` the features of the primary it stands in for, where that
// primary has its magic.
void notePrimaryFeatures(SuperblockChoice& copy, const std::byte* primary);

// Whether a superblock's fields, its magic aside, still hold together as an
// ext volume's: a block size and group geometry mkfs can make, a revision
// this reader knows, and as many inodes as its groups hold.
bool holdsExtGeometry(const std::byte* superblock);

// The primary superblock, or where it cannot be read or fails its checksum, the
// first backup copy that checks out (findSuperblockCopy). A primary without the
// magic is returned as read, for the opener to refuse and then look for a copy
// itself, as for every fault of the fields. When no copy checks out (a volume of one group has none),
// a primary that has the magic and whose unreadable bytes, if any, lie outside
// every field the reader uses is returned with `unconfirmedFault` set; else
// throws the primary's fault.
SuperblockChoice chooseSuperblock(ImageSource& source, std::uint64_t volumeOffset,
                                  std::uint64_t volumeLength);

class RunCollector;
class DirectoryListing;

// An opened ext2/3/4 filesystem: the geometry, the caches, and the operations
// ExtReader offers. Holds the image source by reference.
class Filesystem {
public:
    Filesystem(ImageSource& source, const ImageVolume& volume);

    ImageFile find(const std::string& path);
    std::vector<ImageFile> list(const ImageFile& directory);
    FileLayout layout(const ImageFile& file);
    FileLayout unmarkedLayout(const ImageFile& file);
    std::vector<BadRegion> allocatedRanges();
    const std::string& name() const { return filesystemName_; }
    // Inodes in use as the superblock counts them, at most as many as the volume
    // has room for.
    std::uint64_t inodesInUse() const { return inodesInUse_; }

    // The cached inode (the cache empties itself at its limits; holders keep theirs).
    std::shared_ptr<const Inode> inode(std::uint32_t number);
    // The group's descriptor; one that fails its checksum is used all the same
    // (its fields are checked where they are used) and named as an issue.
    const std::vector<std::byte>& descriptor(std::uint32_t group);
    // The group's bitmap, checked; throws when it cannot be used.
    const std::vector<std::byte>& bitmap(std::uint32_t group, bool inodeBitmap);
    // Whether the block bitmap has the block in use; a group whose bitmap is
    // uninitialised or cannot be used counts as in use throughout.
    bool allocated(std::uint64_t block);
    // Blocks from `block` on that share its allocation state, within its group.
    struct AllocationRun {
        bool allocated = false;
        std::uint64_t blockCount = 0;  // from 1 to the count asked for
    };
    AllocationRun allocationRun(std::uint64_t block, std::uint64_t count);
    // The inode's data. Bytes placed by structures used despite a failed check
    // (the superblock, the inode, an extent block) are marked unverified; an
    // extent block that fails its checksum is named against `path` (the
    // entry's, or null for the reader's own reads).
    FileLayout mapping(const Inode& inode, const std::string* path);
    // Tells the source about the reads a walk of the whole tree makes: the
    // bitmaps and the used part of every inode table, then the blocks of every
    // directory those tables hold. A hint only: damage is left for the walk.
    void announceTree();

    // Damage met that belongs to the volume rather than one entry: bitmaps and
    // descriptors that fail their checks or disagree with what is in use,
    // damaged directory blocks and indexes. Each text once, at most a few dozen.
    const std::vector<std::string>& issues() const { return issues_.texts(); }
    void noteVolumeIssue(std::string text);
    // Names an inode at `path` used although it fails its checksum.
    void noteInodeChecksumFailed(const Inode& inode, const std::string& path);
    // An inode's flags as they are used: as stored, or where they name
    // features the volume does not have (`impossible`, unless null, says so),
    // settled as Inode::impossibleFlags says.
    std::uint32_t inodeFlags(const std::byte* raw, bool* impossible) const;
    // Names the entry at `path` where its inode is read through settled
    // flags, or where it is a folder that cannot be listed (whatever is below
    // it is lost with it).
    void noteInodeDoubts(const Inode& inode, const std::string& path);

private:
    friend class RunCollector;
    friend class DirectoryListing;

    // Everything the constructor does once the superblock is chosen; with
    // `settle`, fields the volume cannot have are first settled (settleGeometry).
    void open(const SuperblockChoice& choice, bool settle);
    // Empties what a refused open left behind, for the next try.
    void reset();
    // Of a primary superblock no copy stands in for: each geometry field that
    // is impossible, settled from what the volume itself shows (the block
    // size, group 0's descriptor where its checksum holds, the places it gives,
    // the volume's length). A settled value must hold itself, and then passes
    // the checks every value passes; a field that cannot be settled is left.
    void settleGeometry();
    void settleField(const char* field, std::uint64_t was, std::uint64_t now, const char* from);
    // Names the settled fields, and marks every file and folder unverified.
    void noteSettledSuperblock(const SuperblockChoice& choice);
    // The group descriptor's checksum failure, or null when it holds or the
    // volume has none.
    const char* descriptorMismatch(std::uint32_t group, const std::vector<std::byte>& descriptor) const;
    // Names a primary superblock used with nothing to confirm it, and marks
    // every file it places unverified where it was not checked whole.
    void noteUnconfirmedSuperblock(const SuperblockChoice& choice);
    // Why the bytes an inode places are not intact: the nearest structure on
    // their way used despite a failed check (`failedExtentBlock` when an extent
    // block of its tree was), or empty.
    std::string unverifiedDetail(const Inode& inode, bool failedExtentBlock) const;
    std::vector<std::byte> readVolume(std::uint64_t offset, std::uint64_t length);
    // One block at an absolute image offset: a found block, or from the source.
    std::vector<std::byte> readImageBlock(std::uint64_t imageOffset);
    // Keeps the whole blocks of decoded bytes that look like directory blocks or
    // extent nodes. Thread-safe.
    void noteFoundBlocks(std::uint64_t imageOffset, std::span<const std::byte> bytes);
    bool found(std::uint64_t imageOffset);
    std::vector<std::byte> metadata(std::uint64_t block);
    // The inode at this volume offset, through the cached table block that
    // holds it; every refusal is the one a read of the inode alone gives.
    std::vector<std::byte> inodeBytes(std::uint64_t offset);
    std::uint64_t descriptorBlock(const std::vector<std::byte>& descriptor, std::size_t lowOffset,
                                  std::size_t highOffset) const;
    bool blockBitmapUninitialized(std::uint32_t group);
    // The descriptor's bytes; where the primary table cannot be read, from the
    // backup copy in group 1 (its counts may be older, its places are the same).
    std::vector<std::byte> descriptorBytes(std::uint32_t group);
    // The bitmap as allocation hints take it: null when it is uninitialised or
    // cannot be used (unreadable, misplaced, failing its checksum), which is
    // named as an issue once. Bitmaps never withhold what an inode reaches.
    const std::vector<std::byte>* bitmapHint(std::uint32_t group, bool inodeBitmap);
    // Names a bitmap that marks free what an inode or its table uses.
    void noteBitmapDisagrees(std::uint32_t group, bool inodeBitmap);
    std::vector<ImageFile> listDirectory(const ImageFile& directory);
    void addDirectoryBlocks(const std::byte* rawInode, std::vector<BadRegion>& ranges,
                            std::vector<std::uint64_t>& nodes);
    void addExtentNode(std::span<const std::byte> node, std::vector<BadRegion>& ranges,
                       std::vector<std::uint64_t>& nodes);
    // Whether an inode that fails its checksum still reads as one in use: a
    // known type, links, no deletion time, and a block area that holds what
    // its flags say it holds.
    bool consistentInode(const std::byte* raw) const;
    // For a volume opened through a superblock copy, which lacks the primary's
    // note that the journal needs replaying: throws the journal refusal when the
    // journal's own superblock shows changes in it, and the primary's fault when
    // that superblock cannot be read (whether the journal is empty is unknown).
    void refuseUnreplayedJournal(std::uint32_t journalInode, const std::string& primaryFault);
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
    std::uint64_t inodesInUse_ = 0;
    std::uint32_t firstDataBlock_ = 0;
    std::uint32_t groupCount_ = 0;
    std::uint32_t inodeSize_ = 0;
    std::uint32_t descriptorSize_ = 0;
    std::uint64_t blockCount_ = 0;
    std::uint32_t incompatFeatures_ = 0;
    std::uint32_t roCompatFeatures_ = 0;
    bool backupInGroupOne_ = false;  // the descriptors' first backup copy lies in group 1
    bool metadataChecksums_ = false;
    std::uint32_t impossibleFlags_ = 0;  // inode flags no inode of this volume can hold
    std::vector<std::byte> uuid_;
    std::uint32_t checksumSeed_ = 0;
    std::string filesystemName_;
    // How every file was read when the superblock was used unconfirmed, else empty.
    std::string superblockUnverified_;
    std::vector<std::string> settledFields_;  // a line for each field settled

    std::unordered_map<std::uint32_t, std::vector<std::byte>> descriptors_;
    std::map<std::pair<std::uint32_t, bool>, std::vector<std::byte>> bitmaps_;
    std::set<std::pair<std::uint32_t, bool>> unusableBitmaps_;
    std::unordered_set<std::uint32_t> failedDescriptors_;  // checksum mismatches
    VolumeIssueList issues_{"ext"};
    std::unordered_map<std::uint32_t, std::shared_ptr<const Inode>> inodes_;
    // Blocks a hint decoded on its way that look like directory blocks or extent
    // nodes, by image offset: whose places the walk learns only from extent nodes
    // read after the hint. True bytes of the image, whatever they turn out to be.
    std::mutex foundMutex_;
    std::unordered_map<std::uint64_t, std::vector<std::byte>> found_;
    std::uint64_t foundBytes_ = 0;
    std::uint64_t cachedInodeBytes_ = 0;
    std::uint64_t inodesReadInOperation_ = 0;
    // Inode-table blocks, one slot per block number modulo their count: the
    // entries of a directory name neighbouring inodes, in hash order when it is
    // indexed, so one read of a block serves its inodes.
    struct InodeBlockSlot {
        std::uint64_t offset = ~std::uint64_t{0};  // volume offset of the block held
        bool touchesGap = false;
    };
    std::vector<InodeBlockSlot> inodeBlockSlots_;
    std::vector<std::byte> inodeBlockBytes_;
};

}  // namespace tvn::ext
