// The Btrfs chunk map, tree blocks and tree walks.
#include <algorithm>
#include <cstring>

#include "filesystems/btrfs/btrfs_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"

namespace tvn::btrfs {

namespace {

constexpr std::uint64_t kMinimumVolume = superblock::kVolumeOffset + superblock::kSize;
constexpr std::size_t kHeaderBytes = tree_block::kHeaderSize;
constexpr std::size_t kKeyPointerBytes = tree_block::kKeyPointerSize;
constexpr std::size_t kItemHeaderBytes = tree_block::kItemSize;
constexpr std::uint64_t kMaxWalkBlocks = 65'536;
constexpr std::size_t kMaxChunks = 65'536;
constexpr std::size_t kMaxTrees = 1'024;
constexpr std::uint8_t kRootItem = 132;
constexpr std::uint64_t kStripedProfiles = 0x8 | 0x40 | 0x80 | 0x100;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

}  // namespace

Filesystem::Filesystem(ImageSource& source, const ImageVolume& volume, std::uint64_t nodeCacheBytes)
    : source_(source), volume_(volume), nodes_(nodeCacheBytes) {
    namespace sb = superblock;
    if (volume_.length < kMinimumVolume) throw ToolError("volume is too small for a Btrfs superblock");
    const SuperblockChoice choice = chooseSuperblock(source_, volume_.offset, volume_.length);
    const auto& bytes = choice.bytes;
    const std::byte* s = bytes.data();
    if (std::memcmp(s + sb::kMagic, kMagic, 8) != 0) throw ToolError("this volume is not Btrfs");
    checksumType_ = loadLe16(s + sb::kChecksumType);
    if (checksumType_ == 3) throw ToolError("Btrfs BLAKE2 checksums are not supported");
    if (checksumType_ > 3) throw ToolError("unknown Btrfs checksum type");
    if (!checksumMatches(checksumType_, s, bytes.size()))
        throw ToolError("Btrfs superblock checksum mismatch");
    if (loadLe64(s + sb::kOwnAddress) != choice.offset)
        throw ToolError("Btrfs superblock records the wrong address");
    if (choice.offset != sb::kVolumeOffset) {
        // Nothing read through a copy is called intact: the trees it places may
        // not be those the primary last placed.
        superblockNote_ = "Btrfs primary superblock is unusable (" + choice.primaryFault +
                          "); the volume was read through its copy at byte " + std::to_string(choice.offset);
        issues_.addVolumeReadThrough(superblockNote_, "read through the Btrfs superblock copy at byte " +
                                                          std::to_string(choice.offset));
    }
    const std::uint64_t flags = loadLe64(s + sb::kFlags);
    if (flags & ((1ull << 33) | (1ull << 34)))
        throw ToolError("Btrfs metadata-only image (btrfs-image dump): file data was not captured");
    if (flags & ((1ull << 35) | (1ull << 37) | (1ull << 38) | (1ull << 39)))
        throw ToolError(
            "Btrfs volume is mid-way through an interrupted btrfstune conversion and is not readable");
    sectorSize_ = loadLe32(s + sb::kSectorSize);
    nodeSize_ = loadLe32(s + sb::kNodeSize);
    if (!powerOfTwo(sectorSize_) || sectorSize_ < 1024 || sectorSize_ > 65'536 || !powerOfTwo(nodeSize_) ||
        nodeSize_ < sectorSize_ || nodeSize_ > 65'536)
        throw ToolError("unsupported Btrfs sector or node size");
    // A filesystem over several devices records their sum as its size: say
    // what it is before that size is compared with this one volume.
    const std::uint64_t devices = loadLe64(s + sb::kDeviceCount);
    if (devices > 1)
        throw ToolError("Btrfs filesystem spans " + std::to_string(devices) +
                        " devices; one disk image holds only one of them");
    if (devices != 1) throw ToolError("multi-device Btrfs is not readable from one disk image");
    // A volume shorter than its recorded size (an image cut short) stays
    // readable: what lies past its end is unreadable, like a capture gap.
    if (loadLe64(s + sb::kTotalBytes) == 0) throw ToolError("Btrfs total size exceeds the volume");
    if (loadLe64(s + sb::kRootDirectory) != 6) throw ToolError("Btrfs root directory object is not 6");
    incompatFlags_ = loadLe64(s + sb::kIncompat);
    if (incompatFlags_ & 0x1000) throw ToolError("zoned Btrfs is not supported");
    if (incompatFlags_ & 0x2000) throw ToolError("Btrfs extent tree v2 is not supported");
    if (incompatFlags_ & 0x4000) throw ToolError("Btrfs RAID stripe trees are not supported");
    if (incompatFlags_ & ~std::uint64_t{0x17FFF}) throw ToolError("Btrfs uses unknown incompatible features");
    rootTree_ = {loadLe64(s + sb::kRootTree), 0, static_cast<std::uint8_t>(s[sb::kRootLevel]), {}};
    const std::uint64_t chunkRoot = loadLe64(s + sb::kChunkRoot);
    const auto chunkRootLevel = static_cast<std::uint8_t>(s[sb::kChunkRootLevel]);
    if (rootTree_.level > 7 || chunkRootLevel > 7) throw ToolError("Btrfs root level exceeds 7");
    const bool metadataId = incompatFlags_ & 0x400;
    std::memcpy(expectedId_.data(), s + (metadataId ? sb::kMetadataUuid : sb::kFsid), 16);
    std::memcpy(alternateId_.data(), s + (metadataId ? sb::kFsid : sb::kMetadataUuid), 16);
    alternateAdmitted_ = flags & (1ull << 36);
    deviceId_ = loadLe64(s + sb::kDeviceId);
    deviceTotalBytes_ = loadLe64(s + sb::kDeviceTotalBytes);
    if (deviceTotalBytes_ == 0) throw ToolError("Btrfs device size exceeds the volume");
    const std::uint32_t arraySize = loadLe32(s + sb::kChunkArraySize);
    if (arraySize > kMaxChunkArray) throw ToolError("Btrfs system chunk array exceeds 2048 bytes");

    ChunkMap map;
    forEachArrayChunk(s + sb::kChunkArray, arraySize,
                      [&](const Key& key, const std::byte* item, std::size_t size) {
                          addChunk(map, parseChunk(key, item, size));
                      });
    if (map.empty()) throw ToolError("Btrfs system chunk array is empty");
    setChunks(map);

    Walk chunkWalk;
    chunkWalk.recorder = &chunkTreeBlocks_;
    walk(chunkRoot, chunkRootLevel, Key{0, 0, 0}, Key{kAllOnes, 255, kAllOnes}, chunkWalk,
         [&](const Key& key, const std::byte* data, std::uint32_t size) {
             if (key.type != kChunkItem) return true;
             Chunk c = parseChunk(key, data, size);
             c.unverified = chunkWalk.itemLeaf != 0;
             addChunk(map, c);
             return true;
         });
    setChunks(map);

    findDefaultSubvolume();
    if (defaultSubvolume_ != 5 && (defaultSubvolume_ < 256 || defaultSubvolume_ > kAllOnes - 255))
        throw ToolError("Btrfs default subvolume is a reserved tree");
    beginOperation();
    const ImageFile top = root();
    // A root folder whose inode item is lost opens the volume only as far as
    // its directory items can be listed; else the volume's reason is theirs.
    if (const auto it = files_.find(std::make_pair(defaultSubvolume_, tree(defaultSubvolume_).rootDirectory));
        it != files_.end() && it->second.inodeLost)
        listChildren(top);
}

Filesystem::Chunk Filesystem::parseChunk(const Key& key, const std::byte* item, std::size_t size) const {
    if (key.objectid != kFirstChunkTreeObjectid || key.type != kChunkItem)
        throw ToolError("Btrfs chunk array holds a non-chunk item");
    if (size < 48) throw ToolError("short Btrfs chunk item");
    Chunk c;
    c.logicalStart = key.offset;
    c.length = loadLe64(item);
    c.typeFlags = loadLe64(item + 24);
    if (c.typeFlags & kStripedProfiles)
        throw ToolError(
            "striped Btrfs profiles (RAID0, RAID10, RAID5, RAID6) span several devices and are not readable "
            "from one image");
    if (!(c.typeFlags & 0x7)) throw ToolError("Btrfs chunk has no data, system or metadata type");
    if (c.length == 0 || c.length % sectorSize_ != 0 || c.length > kAllOnes - c.logicalStart ||
        c.logicalStart % sectorSize_ != 0)
        throw ToolError("invalid Btrfs chunk geometry");
    const std::size_t stripes = loadLe16(item + 44);
    if (stripes < 1 || stripes > 4 || size < 48 + 32 * stripes)
        throw ToolError("invalid Btrfs chunk stripe count");
    for (std::size_t i = 0; i < stripes; ++i) {
        const std::byte* stripe = item + 48 + 32 * i;
        if (loadLe64(stripe) != deviceId_)
            throw ToolError("multi-device Btrfs is not readable from one disk image");
        const std::uint64_t offset = loadLe64(stripe + 8);
        if (offset % sectorSize_ != 0 || offset > deviceTotalBytes_ || deviceTotalBytes_ - offset < c.length)
            throw ToolError("Btrfs chunk stripe lies outside the device");
        c.stripes.push_back(offset);
    }
    return c;
}

void Filesystem::addChunk(ChunkMap& map, const Chunk& chunk) {
    if (const auto it = map.find(chunk.logicalStart); it != map.end()) {
        if (!it->second.sameMapping(chunk))
            throw ToolError("Btrfs chunk tree disagrees with the superblock chunk array");
        // A copy that passed its checks confirms one that did not.
        if (!chunk.unverified) it->second.unverified = false;
        return;
    }
    if (map.size() >= kMaxChunks) throw ToolError("Btrfs chunk count exceeds the reader's 65,536 limit");
    map.emplace(chunk.logicalStart, chunk);
}

void Filesystem::setChunks(const ChunkMap& map) {
    std::vector<Chunk> table;
    table.reserve(map.size());
    for (const auto& [start, c] : map) {
        if (!table.empty() && c.logicalStart < table.back().logicalStart + table.back().length)
            throw ToolError("Btrfs chunks overlap");
        table.push_back(c);
    }
    chunks_ = std::move(table);
}

const Filesystem::Chunk& Filesystem::chunk(std::uint64_t address, std::uint64_t length,
                                           std::uint64_t kindMask, const char* label,
                                           std::uint64_t* index) const {
    auto it = std::upper_bound(chunks_.begin(), chunks_.end(), address,
                               [](std::uint64_t a, const Chunk& c) { return a < c.logicalStart; });
    const auto unmapped = [&] {
        return ToolError(std::string("Btrfs ") + label + " address is not mapped by any chunk");
    };
    if (it == chunks_.begin()) throw unmapped();
    --it;
    const std::uint64_t end = it->logicalStart + it->length;
    if (address >= end || end - address < length) throw unmapped();
    if (!(it->typeFlags & kindMask))
        throw ToolError(std::string("Btrfs ") + label + " lies in a chunk of the wrong kind");
    if (index) *index = static_cast<std::uint64_t>(it - chunks_.begin());
    return *it;
}

std::shared_ptr<const Filesystem::Node> Filesystem::NodeCache::find(std::uint64_t address) {
    const auto it = entries_.find(address);
    if (it == entries_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.place);
    return it->second.node;
}

void Filesystem::NodeCache::add(std::uint64_t address, std::shared_ptr<const Node> node,
                                std::uint64_t bytes) {
    if (const auto it = entries_.find(address); it != entries_.end()) {
        bytes_ -= it->second.bytes;
        order_.erase(it->second.place);
        entries_.erase(it);
    }
    // Walks hold the nodes they stand in, so evicting one never pulls bytes away.
    while (!order_.empty() && bytes_ + bytes > maxBytes_) {
        const auto last = entries_.find(order_.back());
        bytes_ -= last->second.bytes;
        entries_.erase(last);
        order_.pop_back();
    }
    order_.push_front(address);
    entries_.emplace(address, Entry{std::move(node), bytes, order_.begin()});
    bytes_ += bytes;
}

std::shared_ptr<const Filesystem::Node> Filesystem::verifyNode(std::uint64_t address,
                                                               std::vector<std::byte>& bytes, bool salvage,
                                                               bool checksumPassed) {
    std::byte* b = bytes.data();
    if (loadLe64(b + tree_block::kAddress) != address)
        throw ToolError("Btrfs tree block records a different address");
    const bool expected = std::memcmp(b + tree_block::kFsid, expectedId_.data(), 16) == 0;
    const bool alternate =
        alternateAdmitted_ && std::memcmp(b + tree_block::kFsid, alternateId_.data(), 16) == 0;
    if (!expected && !alternate) throw ToolError("Btrfs tree block belongs to another filesystem");
    auto block = std::make_shared<Node>();
    block->items = loadLe32(b + tree_block::kItemCount);
    block->level = static_cast<std::uint8_t>(b[tree_block::kLevel]);
    if (block->level > 7) throw ToolError("Btrfs tree block level exceeds 7");
    const std::uint64_t items = block->items;
    if (block->level > 0) {
        if (items == 0 || kHeaderBytes + kKeyPointerBytes * items > nodeSize_)
            throw ToolError("Btrfs internal node item count is invalid");
        for (std::uint64_t i = 0; i < items; ++i) {
            const std::byte* p = b + kHeaderBytes + kKeyPointerBytes * i;
            if (i > 0 && !(loadKey(p - kKeyPointerBytes) < loadKey(p)))
                throw ToolError("Btrfs node keys are not ascending");
            if (loadLe64(p + tree_block::kKeyPointerChild) % sectorSize_ != 0)
                throw ToolError("misaligned Btrfs child block pointer");
        }
    } else {
        const std::uint64_t dataArea = nodeSize_ - kHeaderBytes;
        const std::uint64_t slots = dataArea / kItemHeaderBytes;
        // A damaged leaf may record a count its item table does not bear out: a
        // zeroed or impossible count is read past, and its table is read from the
        // start as far as it holds together (below).
        const bool countUnusable = salvage && (items == 0 || items > slots);
        if (items > slots && !countUnusable) throw ToolError("Btrfs leaf item count exceeds its block");
        const std::uint64_t counted = countUnusable ? 0 : items;
        const std::uint64_t tableEnd = kItemHeaderBytes * counted;
        struct Slot {
            Key key;
            std::uint64_t start = 0;  // of its data, in the data area
            std::uint64_t end = 0;
        };
        const auto slot = [&](std::uint64_t i) {
            const std::byte* p = b + kHeaderBytes + kItemHeaderBytes * i;
            const std::uint64_t offset = loadLe32(p + tree_block::kItemOffset);
            return Slot{loadKey(p), offset, offset + loadLe32(p + tree_block::kItemDataSize)};
        };
        // An item's data lies in the block, clear of the item table.
        const auto placementFault = [&](const Slot& s) -> const char* {
            if (s.end > dataArea) return "Btrfs leaf item lies outside its block";
            if (s.start < tableEnd) return "Btrfs leaf items overlap";
            return nullptr;
        };
        // Each item's key is above the one before it, and its data ends where
        // the data of the one before it begins, or below.
        const auto follows = [](const Slot& later, const std::optional<Slot>& earlier) {
            return !earlier || (earlier->key < later.key && later.end <= earlier->start);
        };
        if (!salvage) {
            // A leaf that passed its checksum is refused at its first fault.
            std::optional<Slot> before;
            for (std::uint64_t i = 0; i < counted; ++i) {
                const Slot s = slot(i);
                if (before && !(before->key < s.key)) throw ToolError("Btrfs leaf keys are not ascending");
                if (const char* fault = placementFault(s)) throw ToolError(fault);
                if (!follows(s, before)) throw ToolError("Btrfs leaf items overlap");
                before = s;
            }
        }
        // A damaged one keeps the items that hold together: a zeroed stretch of
        // its item table costs those items, not the leaf. Where an item does not
        // follow the last one kept, either may be out of place. A written leaf's
        // items abut, so one whose data ends just where the data of the item
        // before it begins is whole, and the other is out of place; else the
        // item after them tells which, and where it cannot, neither is kept.
        std::vector<std::uint32_t> kept;
        const char* firstFault =
            countUnusable && items > slots ? "Btrfs leaf item count exceeds its block" : nullptr;
        for (std::uint64_t i = 0; salvage && i < counted; ++i) {
            const Slot s = slot(i);
            if (const char* fault = placementFault(s)) {
                if (!firstFault) firstFault = fault;
                continue;
            }
            const std::optional<Slot> top =
                kept.empty() ? std::nullopt : std::optional<Slot>(slot(kept.back()));
            if (follows(s, top)) {
                kept.push_back(static_cast<std::uint32_t>(i));
                continue;
            }
            if (!firstFault)
                firstFault =
                    top->key < s.key ? "Btrfs leaf items overlap" : "Btrfs leaf keys are not ascending";
            const std::optional<Slot> below =
                kept.size() < 2 ? std::nullopt : std::optional<Slot>(slot(kept[kept.size() - 2]));
            if (!follows(s, below)) continue;  // this one is out of place
            if (top->key < s.key && top->end == (below ? below->start : dataArea)) continue;
            std::optional<Slot> next;
            if (i + 1 < counted && !placementFault(slot(i + 1))) next = slot(i + 1);
            const bool nextFollowsTop = next && follows(*next, top);
            const bool nextFollowsThis = next && follows(*next, s);
            if (nextFollowsThis && !nextFollowsTop)
                kept.back() = static_cast<std::uint32_t>(i);  // the one kept before is out of place
            else if (nextFollowsThis == nextFollowsTop)
                kept.pop_back();  // either may be
        }
        // Keys strictly between the kept items around a run of dropped ones may
        // have been lost.
        std::optional<Key> lastKept;
        std::uint64_t previousStart = dataArea;
        bool inLostRun = false;
        for (std::size_t i = 0, k = 0; salvage && i < counted; ++i) {
            if (k < kept.size() && kept[k] == i) {
                const Slot s = slot(i);
                if (inLostRun) block->lost.back().before = s.key;
                inLostRun = false;
                lastKept = s.key;
                previousStart = s.start;
                ++k;
                continue;
            }
            if (!inLostRun) block->lost.push_back({lastKept.value_or(Key{}), Key{kAllOnes, 255, kAllOnes}});
            inLostRun = true;
        }
        // A count that cannot be used leaves the headers that go on as a written
        // leaf's do: keys ascending, each item's data ending where the data of the
        // one before it begins, clear of the table. (Past a count that can be
        // used lie the stale headers a split left, which hold together as well.)
        // The walk cuts the items at the parent's next key (settleCount).
        std::uint32_t beyond = 0;
        if (countUnusable) {
            std::uint64_t i = counted;
            for (; i < slots; ++i) {
                const std::byte* p = b + kHeaderBytes + kItemHeaderBytes * i;
                const Key key = loadKey(p);
                const std::uint64_t offset = loadLe32(p + tree_block::kItemOffset);
                const std::uint64_t size = loadLe32(p + tree_block::kItemDataSize);
                if ((lastKept && !(*lastKept < key)) || offset + size != previousStart ||
                    offset < kItemHeaderBytes * (i + 1))
                    break;
                kept.push_back(static_cast<std::uint32_t>(i));
                lastKept = key;
                previousStart = offset;
                ++beyond;
            }
            // Only a blank slot after the items found (or a full table) says
            // that none followed them.
            {
                block->countWrong = beyond != 0 || items > slots;
                const std::byte* next = b + kHeaderBytes + kItemHeaderBytes * i;
                const bool full = kItemHeaderBytes * (i + 1) > previousStart;
                if (!full && std::any_of(next, next + kItemHeaderBytes,
                                         [](std::byte x) { return x != std::byte{0}; })) {
                    if (kept.empty())
                        throw ToolError(
                            "Btrfs leaf item count is invalid and its item table does not hold together");
                    block->lost.push_back({*lastKept, Key{kAllOnes, 255, kAllOnes}});
                    block->tailLost = true;
                    block->countWrong = true;
                }
            }
        }
        if (salvage && kept.empty() && counted != 0) throw ToolError(firstFault);
        if (salvage && (kept.size() < counted || block->countWrong)) {
            // The kept headers close up; their data stays where it lies.
            for (std::size_t k = 0; k < kept.size(); ++k)
                std::memmove(b + kHeaderBytes + kItemHeaderBytes * k,
                             b + kHeaderBytes + kItemHeaderBytes * kept[k], kItemHeaderBytes);
            block->lostItems = static_cast<std::uint32_t>(counted - (kept.size() - beyond));
            block->items = static_cast<std::uint32_t>(kept.size());
        }
        // A copy that matches its checksum is salvaged for a failed check of its items.
        if (salvage && checksumPassed)
            block->failedCheck = firstFault ? firstFault : "Btrfs leaf items do not hold together";
    }
    block->bytes = std::move(bytes);
    block->damaged = salvage;
    nodes_.add(address, block, nodeSize_);
    return block;
}

std::shared_ptr<const Filesystem::Node> Filesystem::settleCount(std::uint64_t address, const Node& found,
                                                                const std::optional<Key>& parentNextKey) {
    auto node = std::make_shared<Node>(found);
    node->countSettled = true;
    const std::byte* table = node->bytes.data() + kHeaderBytes;
    std::uint32_t inside = node->items;
    if (parentNextKey)
        while (inside > 0 && !(loadKey(table + kItemHeaderBytes * (inside - 1)) < *parentNextKey)) --inside;
    // Items the table went on to past the parent's next key belong to the next
    // leaf (the stale headers of a split): the leaf ended before them.
    if (inside < node->items && node->tailLost) {
        node->lost.pop_back();
        node->tailLost = false;
    }
    node->items = inside;
    issues_.addVolumeDamage("Btrfs tree leaf at logical address " + std::to_string(address) + " " +
                            leafFailure(node->failedCheck) + " and records " +
                            std::to_string(loadLe32(node->bytes.data() + tree_block::kItemCount)) +
                            " items; the " + std::to_string(inside) +
                            " items its item table holds together are used as found" +
                            (node->tailLost ? ", others may be lost" : ""));
    nodes_.add(address, node, nodeSize_);
    return node;
}

std::shared_ptr<const Filesystem::Node> Filesystem::fetchNode(std::uint64_t address) {
    if (address % sectorSize_ != 0) throw ToolError("misaligned Btrfs tree block address");
    ++blocksRead_;
    const Chunk& c = chunk(address, nodeSize_, 0x6, "tree block");
    std::string failure;
    // The first copy read whole that matches its checksum but fails a check of
    // its structure, and the first that fails its checksum.
    std::vector<std::byte> misshapen;
    std::vector<std::byte> unverified;
    // The first copy that failed, for the line of a block read through another.
    std::string earlier;
    const auto fail = [&](std::uint64_t offset, std::string why) {
        if (earlier.empty()) earlier = "its copy at byte " + std::to_string(offset) + ": " + why;
        failure = std::move(why);
    };
    for (const std::uint64_t stripe : c.stripes) {
        const std::uint64_t offset = address - c.logicalStart + stripe;
        if (!rangeInside(offset, nodeSize_, volume_.length)) {
            fail(offset, "Btrfs read outside its volume");
            continue;
        }
        try {
            auto bytes = source_.read(volume_.offset + offset, nodeSize_, false);
            if (!checksumMatches(checksumType_, bytes.data(), bytes.size())) {
                fail(offset, "Btrfs tree block checksum mismatch");
                if (unverified.empty()) unverified = std::move(bytes);
                continue;
            }
            // A copy that fails a check of its structure is as damaged as one
            // that fails its checksum: the next copy is tried.
            try {
                auto node = verifyNode(address, bytes);  // takes the bytes only when it returns
                // The copy read passed every check: what it holds stays intact,
                // and the copy passed over is named.
                if (!earlier.empty())
                    issues_.addCopiesReadThrough(
                        "Btrfs tree blocks read through another copy, an earlier copy failing its checks",
                        {0, address},
                        [&] { return "logical address " + std::to_string(address) + ", " + earlier; });
                return node;
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError& e) {
                if (misshapen.empty()) misshapen = std::move(bytes);
                fail(offset, e.what());
            }
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            fail(offset, e.what());
        }
    }
    // A damaged leaf whose header and items check out is used as found: its
    // items are marked by the walks that meet it. A node above the leaves is
    // not: what it points at could not be told from damage. A copy that matched
    // its checksum is tried first: only its structure is in doubt.
    std::shared_ptr<const Node> node;
    for (auto* copy : {&misshapen, &unverified}) {
        if (node || copy->empty() || static_cast<std::uint8_t>((*copy)[tree_block::kLevel]) != 0) continue;
        try {
            node = verifyNode(address, *copy, true, copy == &misshapen);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            // The failed check says why the block is refused; its fields may be what it guards.
        }
    }
    // Its line waits for the walk, which knows where the leaf ends.
    if (node && node->countWrong) return node;
    const std::string leaf = "Btrfs tree leaf at logical address " + std::to_string(address) + " " +
                             (node ? leafFailure(node->failedCheck) : "");
    if (node && node->lostItems == 0) {
        issues_.addVolumeDamage(leaf + "; its items are used as found");
        return node;
    }
    if (node) {
        issues_.addVolumeDamage(leaf + "; " + std::to_string(node->items) + " of its " +
                                std::to_string(node->items + node->lostItems) +
                                " items hold together and are used as found, the others are lost");
        return node;
    }
    issues_.addVolumeDamage("Btrfs tree block at logical address " + std::to_string(address) +
                            " cannot be used (" + failure + ")");
    throw ToolError(failure);
}

std::shared_ptr<const Filesystem::Node> Filesystem::readNode(std::uint64_t address, std::uint8_t level,
                                                             Walk& state, const std::optional<Key>& parentKey,
                                                             const std::optional<Key>& parentNextKey) {
    throwIfCancelled("reading Btrfs tree");
    if (++state.count > kMaxWalkBlocks || !state.visit(address))
        throw ToolError("Btrfs tree traversal exceeds 65,536 blocks or revisits a block");
    if (state.recorder) state.recorder->push_back(address);

    state.failedBlock = address;
    std::shared_ptr<const Node> node = nodes_.find(address);
    if (!node) {
        loadLeavesAround(address);
        node = nodes_.find(address);
        if (!node) node = fetchNode(address);
    }

    if (node->level != level) throw ToolError("Btrfs tree block level disagrees with its parent");
    if (node->countWrong && !node->countSettled) node = settleCount(address, *node, parentNextKey);
    if (node->items > 0) {
        const std::size_t stride = node->level > 0 ? kKeyPointerBytes : kItemHeaderBytes;
        const std::byte* first = node->bytes.data() + kHeaderBytes;
        const std::byte* last = first + stride * (node->items - 1);
        if (parentKey && loadKey(first) < *parentKey)
            throw ToolError("Btrfs child block begins before its parent key");
        if (parentNextKey && !(loadKey(last) < *parentNextKey))
            throw ToolError("Btrfs child block extends past its parent's next key");
    }
    state.failedBlock = 0;
    if (node->damaged && state.unverifiedLeaf == 0) {
        state.unverifiedLeaf = address;
        state.unverifiedCheck = node->failedCheck;
    }
    return node;
}

void Filesystem::walk(std::uint64_t block, std::uint8_t level, const Key& lowest, const Key& highest,
                      Walk& state, const Visitor& visitor, const std::optional<Key>& parentKey,
                      const std::optional<Key>& parentNextKey) {
    // Holding the node keeps its bytes alive even if the cache evicts it below us.
    const auto node = readNode(block, level, state, parentKey, parentNextKey);
    walkNode(*node, lowest, highest, state, visitor);
}

void Filesystem::walkNode(const Node& held, const Key& lowest, const Key& highest, Walk& state,
                          const Visitor& visitor) {
    const Node* node = &held;
    const std::byte* b = node->bytes.data();
    if (node->level > 0) {
        // Children before the last pointer at or below `lowest` hold only smaller keys.
        std::uint32_t first = 0;
        for (std::uint32_t low = 1, high = node->items; low < high;) {
            const std::uint32_t middle = low + (high - low) / 2;
            if (loadKey(b + kHeaderBytes + kKeyPointerBytes * middle) <= lowest) {
                first = middle;
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        for (std::uint32_t i = first; i < node->items; ++i) {
            if (state.stop) return;
            const std::byte* p = b + kHeaderBytes + kKeyPointerBytes * i;
            const Key key = loadKey(p);
            if (highest < key) return;
            std::optional<Key> next;
            if (i + 1 < node->items) next = loadKey(p + kKeyPointerBytes);
            if (next && *next <= lowest) continue;
            const std::uint64_t child = loadLe64(p + tree_block::kKeyPointerChild);
            if (!state.skipDamagedChildren) {
                walk(child, static_cast<std::uint8_t>(node->level - 1), lowest, highest, state, visitor, key,
                     next);
                continue;
            }
            // Only the block itself is passed over: a visitor's own refusal still ends the walk.
            std::shared_ptr<const Node> below;
            try {
                below = readNode(child, static_cast<std::uint8_t>(node->level - 1), state, key, next);
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError& e) {
                if (state.skippedBlock == 0) {
                    state.skippedBlock = child;
                    state.skippedReason = e.what();
                }
                state.failedBlock = 0;
                continue;
            }
            walkNode(*below, lowest, highest, state, visitor);
        }
        return;
    }
    const std::uint64_t address = loadLe64(b + tree_block::kAddress);
    if (state.incompleteLeaf == 0)
        for (const Node::LostKeys& lost : node->lost)
            if (lost.after < highest && lowest < lost.before) {
                state.incompleteLeaf = address;
                state.incompleteCheck = node->failedCheck;
            }
    std::uint32_t first = 0;
    for (std::uint32_t high = node->items; first < high;) {
        const std::uint32_t middle = first + (high - first) / 2;
        if (loadKey(b + kHeaderBytes + kItemHeaderBytes * middle) < lowest)
            first = middle + 1;
        else
            high = middle;
    }
    for (std::uint32_t i = first; i < node->items; ++i) {
        if (state.stop) return;
        const std::byte* p = b + kHeaderBytes + kItemHeaderBytes * i;
        const Key key = loadKey(p);
        if (key < lowest) continue;
        if (highest < key) return;
        const std::uint32_t offset = loadLe32(p + tree_block::kItemOffset);
        const std::uint32_t size = loadLe32(p + tree_block::kItemDataSize);
        state.itemLeaf = node->damaged ? address : 0;
        state.itemCheck = node->failedCheck;
        const bool more = visitor(key, b + kHeaderBytes + offset, size);
        state.itemLeaf = 0;
        if (!more) {
            state.stop = true;
            return;
        }
    }
}

std::string Filesystem::walkThrough(const Walk& state) {
    if (state.incompleteLeaf != 0)
        return leafThrough(state.incompleteLeaf, state.incompleteCheck) + " and lost items";
    if (state.unverifiedLeaf != 0) return leafThrough(state.unverifiedLeaf, state.unverifiedCheck);
    return {};
}

std::string Filesystem::leafThrough(std::uint64_t address, const char* failedCheck) {
    return "the tree leaf at logical address " + std::to_string(address) + ", which " +
           leafFailure(failedCheck);
}

std::string Filesystem::leafFailure(const char* failedCheck) {
    return failedCheck ? std::string("fails its checks (") + failedCheck + ")" : "fails its checksum";
}

bool Filesystem::search(const TreeRoot& root, const Key& key, std::vector<std::byte>& out,
                        std::string* through) {
    bool found = false;
    Walk state;
    walk(root.block, root.level, key, key, state, [&](const Key&, const std::byte* data, std::uint32_t size) {
        out.assign(data, data + size);
        found = true;
        return false;
    });
    if (through) *through = walkThrough(state);
    return found;
}

Filesystem::TreeRoot Filesystem::tree(std::uint64_t id) {
    if (const auto it = trees_.find(id); it != trees_.end()) return it->second;
    if (trees_.size() >= kMaxTrees) throw ToolError("Btrfs reader limit of 1,024 trees exceeded");
    std::vector<std::byte> item;
    bool found = false;
    Walk state;
    walk(rootTree_.block, rootTree_.level, Key{id, kRootItem, 0}, Key{id, kRootItem, kAllOnes}, state,
         [&](const Key&, const std::byte* data, std::uint32_t size) {
             item.assign(data, data + size);
             found = true;
             return true;
         });
    if (!found) throw ToolError("Btrfs root tree has no root item for tree " + std::to_string(id));
    if (item.size() < 239) throw ToolError("short Btrfs root item");
    const TreeRoot root{loadLe64(item.data() + 176), loadLe64(item.data() + 168),
                        static_cast<std::uint8_t>(item[238]), walkThrough(state)};
    if (root.level > 7) throw ToolError("Btrfs root item level exceeds 7");
    trees_.emplace(id, root);
    return root;
}

namespace {
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
}  // namespace

std::size_t Filesystem::IdentityHash::operator()(const Identity& i) const {
    return static_cast<std::size_t>(mix(mix(mix(i.objectid ^ (i.kind << 63)) ^ i.tree) ^ i.extra));
}

std::size_t Filesystem::PairHash::operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
    return static_cast<std::size_t>(mix(mix(p.second) ^ p.first));
}

}  // namespace tvn::btrfs
