#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "filesystems/common/volume_issues.h"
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
    bool damaged = false;       // `reason` is damage to its record, not a kind refused by design
    bool restored = false;      // a folder whose own record is lost: made again from its thread, or bare
    std::uint32_t valence = 0;  // a folder's count of its entries, as its record keeps it
    Fork dataFork;
    Fork resourceFork;
    std::uint32_t modified = 0;  // seconds since 1904 as stored
};

// What damage the open met and stepped past, kept for the volume's note.
struct Damage {
    std::uint64_t skippedNodes = 0;  // B-tree nodes unreadable or not a leaf's shape
    std::string firstNode;           // "catalog node 5: <reason>"
    std::uint64_t skippedRecords = 0;
    std::string firstRecord;
    std::uint64_t missingRecords = 0;   // leaf records the tree header counts but no node held
    std::uint64_t restoredFolders = 0;  // folders known only from their thread records
    std::uint64_t lostEntries = 0;      // entries whose parent folder is lost
    std::uint64_t unlistedNames = 0;    // a third entry and more under one name
    std::uint64_t unreadableBitmapBlocks = 0;
    bool metadataOnFreeBlocks = false;
    std::string overflowFailure;  // the extents-overflow tree could not be read
};

// Where a folder thread record keeps its folder's parent and name. Only a
// folder whose own record is lost needs them, so the name stays in the catalogue
// file and is read again for that folder alone.
struct FolderThread {
    std::uint32_t id = 0;
    std::uint32_t parent = 0;
    std::uint32_t nameOffset = 0;  // in the catalogue file; it is at most 1 GiB
    std::uint16_t nameBytes = 0;
    enum class State : std::uint8_t { unread, usable, unusable } state = State::unread;
};

// (file id, resource fork, fork-relative start block) of an overflow record.
using OverflowKey = std::tuple<std::uint32_t, bool, std::uint32_t>;

// The order of a B-tree's leaf records, as far as the reader checks it: the
// fields its keys compare first, in their order.
using TreeKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// One leaf record handed on by a B-tree walk: its bytes, its offset in the
// tree's fork, and, when a check on the way to it failed, what failed.
struct LeafRecord {
    std::span<const std::byte> bytes;
    std::uint64_t offset = 0;
    std::string unverified;
};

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

// An HFS+ fork data record (80 bytes).
namespace forkData {
inline constexpr std::size_t kLogicalSize = 0;
inline constexpr std::size_t kTotalBlocks = 12;
inline constexpr std::size_t kExtents = 16;  // kPlusExtentCount descriptors
}  // namespace forkData

// Extent records: 8 descriptors of two 32-bit fields on HFS+, 3 of two 16-bit
// fields on classic HFS; the start block first, then the block count.
inline constexpr std::size_t kPlusExtentCount = 8;
inline constexpr std::size_t kPlusExtentBytes = 8;
inline constexpr std::size_t kPlusExtentBlockCount = 4;
inline constexpr std::size_t kClassicExtentCount = 3;
inline constexpr std::size_t kClassicExtentBytes = 4;
inline constexpr std::size_t kClassicExtentBlockCount = 2;

// The node descriptor at the start of every B-tree node.
namespace nodeDescriptor {
inline constexpr std::size_t kNext = 0;
inline constexpr std::size_t kPrevious = 4;
inline constexpr std::size_t kKind = 8;  // signed
inline constexpr std::size_t kHeight = 9;
inline constexpr std::size_t kRecordCount = 10;
inline constexpr std::size_t kBytes = 14;
inline constexpr std::int8_t kLeafNode = -1;
inline constexpr std::int8_t kIndexNode = 0;
inline constexpr std::int8_t kHeaderNode = 1;
}  // namespace nodeDescriptor

// The header record of a B-tree's node 0, as offsets from the node's start.
namespace treeHeader {
inline constexpr std::size_t kDepth = 14;
inline constexpr std::size_t kRootNode = 16;
inline constexpr std::size_t kLeafRecords = 20;
inline constexpr std::size_t kFirstLeaf = 24;
inline constexpr std::size_t kLastLeaf = 28;
inline constexpr std::size_t kNodeSize = 32;
inline constexpr std::size_t kTotalNodes = 36;
}  // namespace treeHeader

// A key of the extents-overflow tree and the extent record after it.
namespace overflowKey {
inline constexpr std::size_t kPlusForkType = 2;  // after a 16-bit key length
inline constexpr std::size_t kPlusFileId = 4;
inline constexpr std::size_t kPlusStartBlock = 8;
inline constexpr std::size_t kPlusExtents = 12;
inline constexpr std::uint16_t kPlusKeyLength = 10;
inline constexpr std::size_t kClassicForkType = 1;  // after an 8-bit key length
inline constexpr std::size_t kClassicFileId = 2;
inline constexpr std::size_t kClassicStartBlock = 6;
inline constexpr std::size_t kClassicExtents = 8;
inline constexpr std::uint16_t kClassicKeyLength = 7;
inline constexpr std::uint8_t kDataFork = 0x00;
inline constexpr std::uint8_t kResourceFork = 0xFF;
}  // namespace overflowKey

// A catalogue key: its length (16 bits on HFS+, 8 on classic HFS), the parent
// folder's id and the name (UTF-16 units on HFS+ with a 16-bit count; bytes on
// classic HFS with an 8-bit count).
namespace catalogKey {
inline constexpr std::size_t kParent = 2;
inline constexpr std::size_t kNameLength = 6;
inline constexpr std::size_t kPlusName = 8;
inline constexpr std::size_t kClassicName = 7;
inline constexpr std::size_t kPlusMaxName = 255;
inline constexpr std::size_t kClassicMaxName = 31;
}  // namespace catalogKey

// Catalogue record types.
namespace catalogRecord {
inline constexpr std::uint16_t kFolder = 1;
inline constexpr std::uint16_t kFile = 2;
inline constexpr std::uint16_t kFolderThread = 3;
inline constexpr std::uint16_t kFileThread = 4;
}  // namespace catalogRecord

// HFS+ folder and file records (big-endian, from the record type on). Both
// share the fields up to the Finder information; a file's forks follow.
namespace plusCatalog {
inline constexpr std::size_t kType = 0;
inline constexpr std::size_t kValence = 4;  // a folder's: its entries, 32 bits
inline constexpr std::size_t kIdentifier = 8;
inline constexpr std::size_t kModified = 16;
inline constexpr std::size_t kOwnerFlags = 41;
inline constexpr std::size_t kFileMode = 42;
inline constexpr std::size_t kFinderType = 48;  // a file's four-letter type
inline constexpr std::size_t kDataFork = 88;
inline constexpr std::size_t kResourceFork = 168;
inline constexpr std::size_t kFolderBytes = 88;
inline constexpr std::size_t kFileBytes = 248;
inline constexpr std::uint8_t kOwnerCompressed = 0x20;
inline constexpr std::uint16_t kModeTypeMask = 0xF000;
inline constexpr std::uint16_t kModeDirectory = 0x4000;
inline constexpr std::uint16_t kModeRegular = 0x8000;
}  // namespace plusCatalog

// Classic HFS folder and file records (from the 8-bit record type on).
namespace classicCatalog {
inline constexpr std::size_t kType = 0;
inline constexpr std::size_t kValence = 4;  // a folder's: its entries, 16 bits
inline constexpr std::size_t kFolderIdentifier = 6;
inline constexpr std::size_t kFolderModified = 14;
inline constexpr std::size_t kFolderBytes = 70;
inline constexpr std::size_t kFileIdentifier = 20;
inline constexpr std::size_t kDataLogicalSize = 26;
inline constexpr std::size_t kDataPhysicalSize = 30;
inline constexpr std::size_t kResourceLogicalSize = 36;
inline constexpr std::size_t kResourcePhysicalSize = 40;
inline constexpr std::size_t kFileModified = 48;
inline constexpr std::size_t kDataExtents = 74;
inline constexpr std::size_t kResourceExtents = 86;
inline constexpr std::size_t kFileBytes = 102;
}  // namespace classicCatalog

// The volume header of the volume at [offset, offset + length): the one at
// 1,024 bytes, or, when that cannot be read or bears no HFS signature, the
// alternate copy 1,024 bytes before the volume's end where it holds together
// (alternateHeader; then `alternate`, when given, is set). Throws as
// ImageSource::read for the first where no copy stands in.
std::vector<std::byte> readHeader(ImageSource& source, std::uint64_t offset, std::uint64_t length,
                                  bool* alternate = nullptr);

// The alternate volume header (or master directory block) 1,024 bytes before
// the volume's end, where it bears an HFS signature and its version and
// allocation geometry fit the volume; else empty. `fault`, when given, is set
// to why a copy bearing a signature does not hold together.
std::vector<std::byte> alternateHeader(ImageSource& source, std::uint64_t offset, std::uint64_t length,
                                       std::string* fault = nullptr);

// Whether the two bytes at `at` of a volume header are the signature `sig`.
bool signatureIs(const std::vector<std::byte>& header, std::size_t at, const char (&sig)[3]);

// The driver name for a volume header: "HFS", "HFS+" or "HFSX", or empty.
std::string headerName(const std::vector<std::byte>& header);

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
    FileLayout unmarkedLayout(const ImageFile& file);
    std::vector<ImageFile> namedStreams(const ImageFile& file);
    std::vector<BadRegion> allocatedRanges();
    // The nodes the catalogue and extents B-trees' maps mark free, as image
    // ranges: a formatter allocates those files whole and writes only their
    // first nodes. Empty for a tree whose map cannot be read.
    std::vector<BadRegion> freeTreeNodes();
    // The bytes from the volume's start to the end of its allocation blocks.
    std::uint64_t allocationEnd() const {
        return allocationStart_ + std::uint64_t{totalBlocks_} * blockSize_;
    }
    // "HFS", "HFS+" or "HFSX".
    const std::string& name() const { return filesystemName_; }
    // The damage the open stepped past, one text each; none for a sound volume.
    // They are lines of listingIssues too, added as the damage is met.
    std::vector<std::string> issues() const;
    // The issues as sentences.
    std::string browseNote() const;
    // Every line of the volume: its damage (see issues), then those that name
    // entries, added as they are listed and laid out.
    const VolumeIssueList& listingIssues() const { return listingIssues_; }

    // `length` metadata bytes at `offset` of a resolved fork (at most 8 MiB).
    // Blocks the loaded allocation bitmap marks free are read all the same and
    // noted. Throws "invalid HFS fork read", "incomplete HFS metadata fork",
    // "HFS read outside volume".
    std::vector<std::byte> forkRead(const Fork& fork, std::uint64_t offset, std::uint64_t length);

private:
    // Opens the volume through `header`; `via`, when not empty, names how it
    // was found without confirmation (an alternate header), and then no entry
    // is called intact. Throws the reader's fixed texts.
    void load(std::vector<std::byte> header, const std::string& via);
    // Back to the state before load, for a second try through another header.
    void reset(const ImageVolume& volume);
    // The non-empty descriptors of an extent record (8 on HFS+, 3 on classic HFS).
    std::vector<Extent> extents(std::span<const std::byte> descriptors) const;
    void checkFork(const Fork& fork) const;
    Fork plusFork(std::span<const std::byte> forkData) const;
    Fork classicFork(std::uint64_t logicalSize, std::uint64_t physicalSize,
                     std::span<const std::byte> descriptors) const;
    // Completes a fork from the overflow index and fills its `ends`. With
    // `unverified`, the first overflow record used despite a failed check is
    // named there (left alone when none was).
    Fork resolve(Fork fork, std::uint32_t fileId, bool resource, std::string* unverified = nullptr) const;
    // Hands every leaf record of a B-tree, in leaf-chain order, to `record`. A
    // node that cannot be read, or a record `record` throws for, is skipped and
    // noted; a broken chain is completed from the in-use leaf nodes in node
    // order. The records before a bad record offset, and two records whose
    // keys (by `keyOf`; nullopt: not known) are out of order, are handed on as
    // unverified. Throws only for an unusable header node and the reader's limits.
    void tree(const Fork& fork, const char* treeName,
              const std::function<std::optional<TreeKey>(std::span<const std::byte>)>& keyOf,
              const std::function<void(const LeafRecord&)>& record);

    void loadOverflow(const Fork& fork);
    void loadCatalog(const Fork& fork);
    void loadCatalogRecord(const LeafRecord& record);
    void loadThreadRecord(std::uint32_t id, std::span<const std::byte> data, std::uint64_t offset);
    // The first thread record of folder `id`, or null.
    FolderThread* folderThread(std::uint32_t id);
    // The portable name a thread record holds, read again from the catalogue;
    // nullopt (and the thread marked unusable) when it cannot be read or decoded.
    std::optional<std::string> threadName(const Fork& catalog, FolderThread& thread);
    // A folder lost with its record, made again from its thread record.
    bool restoreFolder(const Fork& catalog, std::uint32_t id, int depth);
    std::string plusName(std::span<const std::byte> units) const;
    void buildHierarchy(const Fork& catalog);
    // Marks the folders made again without their own record, and those whose
    // listed entries fall short of the count their record keeps, each of
    // these with a line.
    void markFolders();
    // Names, by the catalogue's index, the folder whose entries each lost
    // leaf began with, and marks it, with a line.
    void nameLostLeaves();
    // The path of a listed entry, as list() gives it ("" for the root).
    std::string pathOf(std::uint32_t id) const;
    // Adds the sentences of issues() to listingIssues_ (each once).
    void recordDamage();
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
    std::vector<Fork> treeForks_;  // the extents and catalogue B-tree files, resolved
    Fork catalogFork_;
    std::vector<std::uint32_t> lostLeaves_;  // catalogue leaves whose records were not all read
    std::map<OverflowKey, std::vector<Extent>> overflow_;
    std::map<OverflowKey, std::string> overflowUnverified_;  // records handed on as unverified
    // How every entry was read when what places the catalogue is not confirmed
    // (the alternate volume header, as the primary cannot be read; overflow
    // extents of the catalogue from an unconfirmed record); empty when it is.
    std::string catalogUnverified_;
    VolumeIssueList listingIssues_{"HFS"};
    std::map<std::uint32_t, Node> catalog_;
    // Few on any volume, so kept beside the nodes: for an entry whose record
    // was used despite a failed check, what failed ("catalog B-tree node 7,
    // whose record offsets fail their check").
    std::map<std::uint32_t, std::string> unverifiedRecords_;
    std::map<std::uint32_t, std::vector<std::uint32_t>> children_;
    // Folder thread records in catalogue order, sorted by id when first looked up.
    std::vector<FolderThread> folderThreads_;
    bool folderThreadsSorted_ = false;
    Damage damage_;
};

}  // namespace hfs

}  // namespace tvn
