#pragma once

// The Btrfs reader's own structures and the filesystem behind BtrfsReader, for
// the reader's files and tests. Offsets are bytes within each on-disk structure;
// integers are little-endian.

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "filesystems/common/volume_issues.h"
#include "filesystems/reader.h"
#include "util/bytes.h"
#include "util/errors.h"

namespace tvn::btrfs {

namespace superblock {
constexpr std::uint64_t kVolumeOffset = 65'536;  // the primary copy
// The primary, then the mirrors a volume large enough holds.
constexpr std::array<std::uint64_t, 3> kCopyOffsets{65'536, 64ull << 20, 256ull << 30};
constexpr std::uint64_t kSize = 4'096;
constexpr std::size_t kFsid = 32;
constexpr std::size_t kOwnAddress = 48;
constexpr std::size_t kFlags = 56;
constexpr std::size_t kMagic = 64;  // "_BHRfS_M"
constexpr std::size_t kGeneration = 72;
constexpr std::size_t kRootTree = 80;
constexpr std::size_t kChunkRoot = 88;
constexpr std::size_t kTotalBytes = 112;
constexpr std::size_t kRootDirectory = 128;
constexpr std::size_t kDeviceCount = 136;
constexpr std::size_t kSectorSize = 144;
constexpr std::size_t kNodeSize = 148;
constexpr std::size_t kChunkArraySize = 160;
constexpr std::size_t kIncompat = 188;
constexpr std::size_t kChecksumType = 196;
constexpr std::size_t kRootLevel = 198;
constexpr std::size_t kChunkRootLevel = 199;
constexpr std::size_t kDeviceId = 201;  // the device item of this device
constexpr std::size_t kDeviceTotalBytes = 209;
constexpr std::size_t kMetadataUuid = 571;
constexpr std::size_t kChunkArray = 811;
}  // namespace superblock

// The header of every tree block, then its key pointers (internal nodes) or
// item headers (leaves).
namespace tree_block {
constexpr std::size_t kFsid = 32;
constexpr std::size_t kAddress = 48;
constexpr std::size_t kItemCount = 96;
constexpr std::size_t kLevel = 100;
constexpr std::size_t kHeaderSize = 101;
constexpr std::size_t kKeyPointerSize = 33;  // key (17), child address, generation
constexpr std::size_t kKeyPointerChild = 17;
constexpr std::size_t kItemSize = 25;  // key (17), data offset, data size
constexpr std::size_t kItemOffset = 17;
constexpr std::size_t kItemDataSize = 21;
}  // namespace tree_block

// The tree of allocated extents, by its object id in the root tree.
constexpr std::uint64_t kExtentTreeId = 2;

// A listing checked more file extent items than its budget allows; never an
// entry's unsupported reason.
class ListBudgetError : public ToolError {
public:
    ListBudgetError()
        : ToolError("Btrfs directory validation exceeds the reader's 2,000,000-extent budget") {}
};

// A file whose data is stored in a way the reader does not decode (LZO,
// encryption): a limit of the reader, not damage, and so no issue line.
class UnsupportedDataError : public ToolError {
public:
    using ToolError::ToolError;
};

// Decodes one compressed Btrfs extent (zlib or Zstandard, at most 128 KiB
// decoded). Holds the image source by reference: it must outlive the decoder.
// Every read decodes the whole extent again; nothing is cached.
class Decoder : public ExtentDecoder {
public:
    Decoder(ImageSource& source, std::uint64_t imageOffset, std::uint64_t extentOffset, std::uint64_t length,
            std::uint64_t decodedSize, std::uint64_t storedSize, std::uint8_t compression)
        : source_(source),
          imageOffset_(imageOffset),
          extentOffset_(extentOffset),
          length_(length),
          decodedSize_(decodedSize),
          storedSize_(storedSize),
          compression_(compression) {}

    // `length` bytes starting `offset` bytes into the file piece this extent
    // supplies. Throws "Btrfs decoder request lies outside its extent", the image
    // source's errors and the decoding errors of decompress.
    std::vector<std::byte> read(std::uint64_t offset, std::uint64_t length) override;

private:
    ImageSource& source_;
    std::uint64_t imageOffset_;
    std::uint64_t extentOffset_;
    std::uint64_t length_;
    std::uint64_t decodedSize_;
    std::uint64_t storedSize_;
    std::uint8_t compression_;
};

// Exactly `decodedSize` bytes from a compressed extent (1 zlib, 3 Zstandard);
// bytes a stream does not produce stay zero. Throws ToolError with the reader's
// fixed texts.
std::vector<std::byte> decompress(const std::byte* data, std::size_t size, std::uint64_t decodedSize,
                                  std::uint8_t compression);

// Whether the checksum at the start of a block (type 0 CRC-32C, 1 XXH64,
// 2 SHA-256) covers bytes 32 to the end. Blocks under 64 bytes never match.
bool checksumMatches(std::uint16_t type, const std::byte* block, std::size_t length);

// A superblock copy chosen to open a volume from.
struct SuperblockChoice {
    std::vector<std::byte> bytes;
    std::uint64_t offset = 0;  // within the volume
    // Why the primary was passed over or, when no copy holds together, the
    // first check it fails; empty when it holds together and is used.
    std::string primaryFault;
    // When no copy holds together: what each mirror within the volume failed
    // ("its copy at byte 67108864: …"), empty when the volume holds none.
    std::string copyFaults;
    bool magicSeen = false;  // some copy read carries the Btrfs magic
};

// The first check the superblock copy `s`, read at `offset` within its volume,
// fails among those that say whether it holds together (magic, checksum, own
// address, geometry, root levels, the system chunk array's framing); empty
// when it passes them all. What it describes (features, devices) is left to
// the opening.
std::string superblockFault(const std::vector<std::byte>& s, std::uint64_t offset);

// The copy that holds together (superblockFault), the newest generation first
// (the primary on a tie); when none does, the primary as read, for its checks
// to refuse. Throws the primary's read error when no copy could be used.
SuperblockChoice chooseSuperblock(ImageSource& source, std::uint64_t volumeOffset,
                                  std::uint64_t volumeLength);

inline constexpr char kMagic[] = "_BHRfS_M";
inline constexpr std::uint32_t kMaxChunkArray = 2'048;
inline constexpr std::uint8_t kChunkItem = 228;
inline constexpr std::uint64_t kFirstChunkTreeObjectid = 256;

inline bool powerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// An opened single-device Btrfs filesystem: its chunk map, trees and caches,
// and the operations BtrfsReader offers. Holds the image source by reference.
// The constructor checks the whole opening path and throws ToolError on refusal.
class Filesystem {
public:
    struct Key {
        std::uint64_t objectid = 0;
        std::uint8_t type = 0;
        std::uint64_t offset = 0;
        auto operator<=>(const Key&) const = default;
    };
    struct Chunk {
        std::uint64_t logicalStart = 0;
        std::uint64_t length = 0;
        std::uint64_t typeFlags = 0;
        std::vector<std::uint64_t> stripes;  // device byte offsets, one full copy each
        // Taken from a chunk-tree leaf that fails its checksum, with no copy in the
        // superblock's chunk array to confirm it; not part of the chunk's identity.
        bool unverified = false;
        bool sameMapping(const Chunk& other) const {
            return logicalStart == other.logicalStart && length == other.length &&
                   typeFlags == other.typeFlags && stripes == other.stripes;
        }
    };
    struct TreeRoot {
        std::uint64_t block = 0;
        std::uint64_t rootDirectory = 0;
        std::uint8_t level = 0;
        // The failed check its root item was read through, else empty.
        std::string through;
    };
    struct Node {
        std::vector<std::byte> bytes;
        std::uint8_t level = 0;
        std::uint32_t items = 0;
        // A leaf no copy of which passes its checks, used because its header and
        // the items kept lie in bounds and in order: `failedCheck` names the
        // check its copy failed, null for its checksum (a copy that matches its
        // checksum but not its structure is preferred).
        bool damaged = false;
        const char* failedCheck = nullptr;
        // Such a leaf's items that did not hold together and were dropped: keys
        // strictly between each pair's bounds may have been lost.
        struct LostKeys {
            Key after;
            Key before;
        };
        std::vector<LostKeys> lost;
        std::uint32_t lostItems = 0;
        // Such a leaf whose recorded item count is zero or impossible while its
        // item table holds items: they were read from the table, and with
        // `tailLost` more may have followed them.
        bool countWrong = false;
        bool tailLost = false;
        bool countSettled = false;  // cut at its parent's next key, with its line
    };
    // Verified tree blocks within a byte budget, the least recently used first to
    // go. A walk goes back to the blocks it read last (the root and inner nodes at
    // every search, a leaf for each of its items), so a cache far smaller than a
    // large volume's trees still serves nearly every read.
    class NodeCache {
    public:
        explicit NodeCache(std::uint64_t maxBytes) : maxBytes_(maxBytes) {}
        // The block at `address`, now the most recently used; null when absent.
        std::shared_ptr<const Node> find(std::uint64_t address);
        bool contains(std::uint64_t address) const { return entries_.contains(address); }
        // Keeps `node` (of `bytes` bytes), evicting the least recently used first.
        void add(std::uint64_t address, std::shared_ptr<const Node> node, std::uint64_t bytes);
        std::uint64_t bytes() const { return bytes_; }
        std::uint64_t maxBytes() const { return maxBytes_; }

    private:
        struct Entry {
            std::shared_ptr<const Node> node;
            std::uint64_t bytes = 0;
            std::list<std::uint64_t>::iterator place;
        };
        std::uint64_t maxBytes_;
        std::uint64_t bytes_ = 0;
        std::list<std::uint64_t> order_;  // most recently used first
        std::unordered_map<std::uint64_t, Entry> entries_;
    };
    // What a walk's tree blocks may hold in memory beside the image source's own
    // cache of decoded bytes.
    static constexpr std::uint64_t kDefaultNodeCacheBytes = 48ull << 20;
    struct Walk {
        // False when the address was visited before. Most walks are searches of a
        // few blocks, so the set is only built once a walk grows.
        bool visit(std::uint64_t address) {
            if (visited.empty() && recentCount < recent.size()) {
                if (std::find(recent.begin(), recent.begin() + recentCount, address) !=
                    recent.begin() + recentCount)
                    return false;
                recent[recentCount++] = address;
                return true;
            }
            if (visited.empty()) visited.insert(recent.begin(), recent.end());
            return visited.insert(address).second;
        }
        std::array<std::uint64_t, 32> recent{};
        std::size_t recentCount = 0;
        std::unordered_set<std::uint64_t> visited;
        std::uint64_t count = 0;
        bool stop = false;
        std::vector<std::uint64_t>* recorder = nullptr;
        // Set by a listing: a child block that cannot be used is passed over, not
        // the whole walk; the first such block and why go here.
        bool skipDamagedChildren = false;
        std::uint64_t skippedBlock = 0;
        std::string skippedReason;
        // The first damaged leaf met (see Node::damaged) and was used as found,
        // and the check it failed.
        std::uint64_t unverifiedLeaf = 0;
        const char* unverifiedCheck = nullptr;
        // While the visitor runs: the leaf that holds the item when that leaf is
        // damaged, else 0, and the check it failed.
        std::uint64_t itemLeaf = 0;
        const char* itemCheck = nullptr;
        // The first leaf met that lost items whose keys may lie in the walk's range.
        std::uint64_t incompleteLeaf = 0;
        const char* incompleteCheck = nullptr;
        // The block whose failure ended the walk, when a block did.
        std::uint64_t failedBlock = 0;
    };
    // (key, item data, item size) -> false to stop the walk.
    // A non-owning reference to a callable: walks run once per entry listed, so
    // the visitor must not allocate. The callable must outlive the walk.
    class Visitor {
    public:
        template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Visitor>)
            Visitor(F&& f)  // NOLINT(google-explicit-constructor)
            : object_(const_cast<void*>(static_cast<const void*>(&f))),
              call_([](void* o, const Key& k, const std::byte* d, std::uint32_t n) {
                  return (*static_cast<std::remove_reference_t<F>*>(o))(k, d, n);
              }) {}
        bool operator()(const Key& k, const std::byte* d, std::uint32_t n) const {
            return call_(object_, k, d, n);
        }

    private:
        void* object_;
        bool (*call_)(void*, const Key&, const std::byte*, std::uint32_t);
    };
    struct Identity {
        std::uint64_t kind = 0;  // 0 an inode, 1 an unconfirmed subvolume link
        std::uint64_t tree = 0;
        std::uint64_t objectid = 0;
        std::uint64_t extra = 0;
        bool operator==(const Identity&) const = default;
    };
    struct InodeInfo {
        // The failed check the inode item was read through, else empty.
        std::string through;
        std::uint64_t size = 0;
        std::uint64_t allocated = 0;  // the bytes its file extent items count (nbytes)
        std::uint32_t mode = 0;
        std::int64_t modifiedUnixSeconds = 0;
        bool directory = false;
        std::string unsupportedReason;
    };
    struct ExtentPiece {
        // `lost`: a range no extent item covers in a walk that met a leaf which
        // lost items; its bytes cannot be told from a hole.
        enum class Kind : std::uint8_t { hole = 0, plain = 1, compressed = 2, lost = 3 };
        std::uint64_t fileOffset = 0;
        std::uint64_t length = 0;
        std::uint64_t diskBytenr = 0;
        std::uint64_t diskBytes = 0;
        std::uint64_t offset = 0;
        std::uint64_t decodedBytes = 0;
        std::uint64_t chunkIndex = 0;
        Kind kind = Kind::hole;
        std::uint8_t compression = 0;
    };
    using ChunkMap = std::map<std::uint64_t, Chunk>;

    // `nodeCacheBytes` bounds the cache of verified tree blocks; tests shrink it
    // to show on small volumes what happens on large ones.
    Filesystem(ImageSource& source, const ImageVolume& volume,
               std::uint64_t nodeCacheBytes = kDefaultNodeCacheBytes);

    ImageFile find(const std::string& path);
    std::vector<ImageFile> list(const ImageFile& directory);
    FileLayout layout(const ImageFile& file);
    FileLayout unmarkedLayout(const ImageFile& file);
    std::vector<BadRegion> allocatedRanges();
    const std::vector<std::string>& issues() const { return issues_.texts(); }
    // Which superblock copy the volume was opened from, when not the primary.
    const std::string& superblockNote() const { return superblockNote_; }

    // The layers below the interface, public for the reader's own files and tests.
    Chunk parseChunk(const Key& key, const std::byte* item, std::size_t size) const;
    static void addChunk(ChunkMap& map, const Chunk& chunk);
    void setChunks(const ChunkMap& map);
    // The chunk that maps [address, address + length) and whose type shares a bit
    // with kindMask; its position in the chunk table goes to `index` when given.
    const Chunk& chunk(std::uint64_t address, std::uint64_t length, std::uint64_t kindMask, const char* label,
                       std::uint64_t* index = nullptr) const;
    void walk(std::uint64_t block, std::uint8_t level, const Key& lowest, const Key& highest, Walk& state,
              const Visitor& visitor, const std::optional<Key>& parentKey = std::nullopt,
              const std::optional<Key>& parentNextKey = std::nullopt);
    // The part of a walk below a node already read.
    void walkNode(const Node& node, const Key& lowest, const Key& highest, Walk& state,
                  const Visitor& visitor);
    // `through`, when given, receives walkThrough of the search.
    bool search(const TreeRoot& root, const Key& key, std::vector<std::byte>& out,
                std::string* through = nullptr);
    TreeRoot tree(std::uint64_t id);
    std::uint64_t identity(const Identity& identity);
    InodeInfo inode(std::uint64_t tree, std::uint64_t objectid);
    // `listedRegular`: its directory item says it is a regular file, which is
    // then read from its extent items when its inode item cannot be read.
    ImageFile entry(std::uint64_t tree, std::uint64_t objectid, std::string path, bool directory,
                    std::uint64_t* budget, bool listedRegular = false);
    ImageFile root();
    // The file's pieces up to `info.size`. `through` receives the failed check
    // the extent items were read through (a damaged leaf, or one that lost
    // items), else empty; `uncounted` the bytes the inode counts as allocated
    // (`info.allocated`) that no extent item holds, their items being lost:
    // the ranges no extent item covers are then lost, not holes.
    std::vector<ExtentPiece> pieces(std::uint64_t tree, std::uint64_t objectid, const InodeInfo& info,
                                    std::vector<std::byte>* inlineData, bool* inlineFlag,
                                    std::uint64_t* budget, std::string* through = nullptr,
                                    std::uint64_t* uncounted = nullptr);
    // The line and mark of a file whose extent items lack `uncounted` of the
    // `allocated` bytes its inode counts.
    void noteUncounted(const std::string& path, std::uint64_t uncounted, std::uint64_t allocated);
    // What a walk's damaged leaves make of what it read: the failed check to
    // name, or empty when every leaf checked out.
    static std::string walkThrough(const Walk& state);
    // How a damaged leaf is named as what an entry is read through.
    static std::string leafThrough(std::uint64_t address, const char* failedCheck);
    // What a damaged leaf failed: "fails its checksum", or "fails its checks
    // (…)" for one that matches its checksum.
    static std::string leafFailure(const char* failedCheck);

    // Announces to the source the inner nodes of the default subvolume's tree and
    // of the extent tree, level by level from their roots, so that an archive
    // decodes them ahead in image order; lists both trees' leaves for
    // loadLeavesAround; and gathers the allocated extents, so that the layouts
    // of a whole volume search the extent tree no more. Damaged blocks are left
    // for the walk.
    void announceTrees();

    const std::vector<Chunk>& chunks() const { return chunks_; }
    std::uint64_t defaultSubvolume() const { return defaultSubvolume_; }
    std::uint32_t sectorSize() const { return sectorSize_; }
    std::uint32_t nodeSize() const { return nodeSize_; }
    // Tree blocks read from the image (cache misses), for tests and benchmarks.
    std::uint64_t blocksRead() const { return blocksRead_; }

private:
    struct IdentityHash {
        std::size_t operator()(const Identity& i) const;
    };
    struct PairHash {
        std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const;
    };

    std::shared_ptr<const Node> readNode(std::uint64_t address, std::uint8_t level, Walk& state,
                                         const std::optional<Key>& parentKey,
                                         const std::optional<Key>& parentNextKey);
    // Reads, checks and caches the block at `address` from the first copy whose
    // checksum matches; throws the last copy's failure when none does.
    std::shared_ptr<const Node> fetchNode(std::uint64_t address);
    // Checks a block's header and entries and takes its bytes into the cached
    // node; on a refusal `bytes` is left as it was. A leaf read with `salvage`
    // keeps the items that hold together instead of being refused at its first
    // fault; `checksumPassed` says whether its copy matched its checksum.
    std::shared_ptr<const Node> verifyNode(std::uint64_t address, std::vector<std::byte>& bytes,
                                           bool salvage = false, bool checksumPassed = false);
    // A leaf whose count was read past, its items cut at `parentNextKey` and its
    // line given; it replaces the cached one.
    std::shared_ptr<const Node> settleCount(std::uint64_t address, const Node& found,
                                            const std::optional<Key>& parentNextKey);
    // When `address` is a leaf announceTrees listed, fetches the leaves around it
    // in the walk's (key) order, as many as 3/4 of the cache holds, in image order:
    // a tree whose leaves lie scattered then costs one forward pass over the image
    // per window of leaves, not a pass back per leaf. Windows stop once they have
    // fetched the listed leaves 4 times over. Damaged leaves are left for the walk.
    void loadLeavesAround(std::uint64_t address);
    void findDefaultSubvolume();
    ImageFile subvolumeEntry(std::uint64_t parentTree, std::uint64_t parentDirectory, std::uint64_t subvolume,
                             std::uint64_t indexOffset, const std::byte* storedName, std::size_t nameLength,
                             std::string path, std::uint64_t* budget);
    // A directory's children; failures name the directory.
    std::vector<ImageFile> listDirectory(const ImageFile& directory);
    std::vector<ImageFile> listChildren(const ImageFile& directory);
    // One directory entry as a listing keeps it until its inode is read.
    struct Listed {
        std::string path;
        std::string storedName;
        std::uint64_t location = 0;
        std::uint64_t indexOffset = 0;
        bool subvolume = false;
        bool directory = false;
        bool regular = false;
        std::string through;       // the failed check its item was read through, else empty
        bool backChecked = false;  // its back reference was weighed already
    };
    // The entry one directory item (index or name item) holds, and its portable
    // name; throws the reason it is damaged.
    static std::string decodeEntry(const std::byte* data, std::size_t size, Listed& item);
    // Adds from the directory's name items (DIR_ITEM) the entries its index
    // walk did not list, and clears `through` of the listed entries a name item
    // that passed its checks confirms. Where an index item and the name item of
    // its name hold different locations, the one a back reference confirms is
    // kept (else the name item's), with a line, and the folder is marked.
    void addNameItemEntries(std::uint64_t tree, std::uint64_t objectid, const std::string& folderPath,
                            std::vector<Listed>& listed, std::unordered_map<std::string, std::size_t>& seen);
    // Whether the object an entry of folder `objectid` locates names that folder
    // and the entry's name in its own back references (INODE_REF or
    // INODE_EXTREF, or ROOT_REF for a subvolume): `contradicted` when an inode
    // has back references and none names it. `through` receives the failed check
    // they were read through. Unknown when they cannot be read.
    enum class BackReference : std::uint8_t { unknown, confirmed, contradicted };
    BackReference backReference(std::uint64_t tree, std::uint64_t objectid, const Listed& item,
                                std::string& through);
    // False only when the extent tree, read where it covers the extent, holds no
    // item for it. Where that part cannot be read, or is a leaf that fails its
    // checksum, the allocation is unknown: true, with an issue line.
    bool extentAllocated(std::uint64_t bytenr, std::uint64_t bytes);
    // Reads the whole extent tree into allocatedExtents_; throws on damage or past
    // the item limit, and keeps nothing when a leaf failed its checksum, leaving
    // extentAllocated to search.
    void gatherAllocatedExtents();
    InodeInfo readInode(std::uint64_t tree, std::uint64_t objectid);
    // What a regular file's extent items tell of its inode when its inode item
    // is lost: its size, up to the end of its last extent; none without them.
    std::optional<InodeInfo> inodeFromExtents(std::uint64_t tree, std::uint64_t objectid);
    struct FileFacts;
    // The cached facts of an inode, read first when absent; null when the cache is
    // full and the inode was read without being kept (`scratch` then holds it).
    FileFacts* facts(std::uint64_t tree, std::uint64_t objectid, InodeInfo& scratch);
    // Starts a public operation: the new-identity budget counts per operation.
    void beginOperation() { identitiesInOperation_ = 0; }

    ImageSource& source_;
    ImageVolume volume_;
    VolumeIssueList issues_{"Btrfs"};
    std::string superblockNote_;
    std::uint32_t sectorSize_ = 0;
    std::uint32_t nodeSize_ = 0;
    std::uint16_t checksumType_ = 0;
    std::uint64_t deviceTotalBytes_ = 0;
    std::uint64_t deviceId_ = 0;
    std::uint64_t incompatFlags_ = 0;
    std::uint64_t defaultSubvolume_ = 5;
    std::array<std::byte, 16> expectedId_{};
    std::array<std::byte, 16> alternateId_{};
    bool alternateAdmitted_ = false;
    std::vector<Chunk> chunks_;
    TreeRoot rootTree_;
    std::vector<std::uint64_t> chunkTreeBlocks_;
    std::unordered_map<std::uint64_t, TreeRoot> trees_;
    NodeCache nodes_;
    // The announced trees' leaves, each tree's in key order, and where each leaf
    // stands among them (tree, position).
    std::vector<std::vector<std::uint64_t>> leafOrders_;
    std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> leafPlaces_;
    std::uint64_t windowBlocks_ = 0;  // leaves the windows have fetched
    std::uint64_t blocksRead_ = 0;
    std::vector<Identity> identities_;
    std::unordered_map<Identity, std::uint64_t, IdentityHash> identityIds_;
    std::uint64_t identitiesInOperation_ = 0;
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, bool, PairHash> allocationMemo_;
    // Every extent item's (address, length), ascending, once announceTrees has
    // read the whole extent tree; extentAllocated searches the tree until then.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> allocatedExtents_;
    bool allocatedExtentsKnown_ = false;
    // Each inode met: its entry id (kept for the reader's life, so ids stay stable;
    // other identities live in identityIds_) and, for at most 200,000 inodes, the
    // inode item and for a regular file the outcome of its extent check (the
    // validation memo) with its pieces when few, so that the layouts after a
    // listing search nothing twice.
    struct FileFacts {
        std::uint64_t id = 0;  // 0: none handed out yet
        bool known = false;    // info (and what follows) is cached
        InodeInfo info;
        bool validated = false;
        std::string reason;
        bool reasonIsDamage = false;  // not an UnsupportedDataError
        std::uint64_t uncounted = 0;  // see pieces()
        bool piecesKept = false;
        std::vector<ExtentPiece> pieces;
        // An inline body read while listing, until the file's layout takes it:
        // a walk lays files out in name order, which seldom is the tree's.
        bool bodyKept = false;
        std::vector<std::byte> body;
        // The failed check the entry's directory item was read through, when no
        // copy that passed its checks confirmed it.
        std::string listedThrough;
        // An inode whose item cannot be read: a folder listed from its directory
        // items (not `known`), or a file read from its extent items (`known`,
        // its size from them).
        bool inodeLost = false;
    };
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, FileFacts, PairHash> files_;
    std::uint64_t cachedFacts_ = 0;
    std::uint64_t keptBodyBytes_ = 0;
};

// The key stored at `p` (objectid, type, offset).
inline Filesystem::Key loadKey(const std::byte* p) {
    return {loadLe64(p), static_cast<std::uint8_t>(p[8]), loadLe64(p + 9)};
}

// Calls `visit(key, item, item size)` for each chunk item of a superblock's
// system chunk array of `arraySize` bytes (at most kMaxChunkArray).
template <typename Visit>
inline void forEachArrayChunk(const std::byte* array, std::uint32_t arraySize, Visit&& visit) {
    for (std::size_t p = 0; p < arraySize;) {
        const std::size_t remaining = arraySize - p;
        if (remaining <= 64) throw ToolError("truncated Btrfs system chunk array");
        const std::size_t stripes = loadLe16(array + p + 17 + 44);
        if (remaining - 17 < 48 + 32 * stripes) throw ToolError("truncated Btrfs system chunk array");
        visit(loadKey(array + p), array + p + 17, 48 + 32 * stripes);
        p += 65 + 32 * stripes;
    }
}

}  // namespace tvn::btrfs
