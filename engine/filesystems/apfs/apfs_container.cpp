#include "filesystems/apfs/apfs_internal.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint32_t kKindRoot = 2;
constexpr std::uint32_t kKindNode = 3;
constexpr std::uint32_t kKindOmap = 11;
constexpr std::uint32_t kKindCheckpointMap = 12;
constexpr std::uint32_t kTypeEncrypted = 0x10000000;
constexpr std::uint32_t kTypeHeaderless = 0x20000000;
constexpr std::uint64_t kIncompatFusion = 0x100;
constexpr std::uint32_t kAreaIsTree = 0x80000000;
constexpr std::uint32_t kSubtypeOmap = 11;
constexpr std::uint16_t kNodeRoot = 0x1;
constexpr std::uint16_t kNodeLeaf = 0x2;
constexpr std::uint16_t kNodeFixed = 0x4;
constexpr std::uint16_t kNodeHashed = 0x8 | 0x10;
constexpr std::uint32_t kOmapDeleted = 0x1;
constexpr std::uint32_t kOmapEncrypted = 0x4;
constexpr std::uint32_t kOmapHeaderless = 0x8;
constexpr std::uint64_t kObjectCacheBytes = 256ull * 1024 * 1024;
// Field offsets of a B-tree node after the object header; the table of
// contents starts after them.
namespace treeNode {
constexpr std::size_t kFlags = 32;
constexpr std::size_t kLevel = 34;
constexpr std::size_t kKeyCount = 36;
constexpr std::size_t kTocOffset = 40;
constexpr std::size_t kTocLength = 42;
}  // namespace treeNode
constexpr std::size_t kNodeHeader = 56;
constexpr std::size_t kTreeInfo = 40;
constexpr std::uint32_t kMaxLevel = 16;
constexpr std::size_t kMaxVisited = 65'536;

}  // namespace

bool apfs::validBlockSize(std::uint64_t size) {
    return size >= 4096 && size <= 65'536 && (size & (size - 1)) == 0;
}

bool apfs::checksumMatches(const std::vector<std::byte>& block) {
    return block.size() >= 8 && block.size() % 4 == 0 &&
           checksum(block.data(), block.size()) == loadLe64(block.data());
}

std::uint32_t apfs::kindOf(const std::vector<std::byte>& bytes) {
    return loadLe32(bytes.data() + object::kType) & object::kKindMask;
}

std::uint64_t apfs::checksum(const std::byte* object, std::size_t size) {
    constexpr std::uint64_t kMod = 0xFFFFFFFF;
    std::uint64_t sum1 = 0;
    std::uint64_t sum2 = 0;
    const std::size_t words = size / 4;
    // Both sums stay far below 2^64 for 1,024 words, so reduce only that often.
    for (std::size_t i = 2; i < words;) {
        const std::size_t end = std::min(words, i + 1024);
        for (; i < end; ++i) {
            sum1 += loadLe32(object + 4 * i);
            sum2 += sum1;
        }
        sum1 %= kMod;
        sum2 %= kMod;
    }
    const std::uint64_t low = kMod - ((sum1 + sum2) % kMod);
    const std::uint64_t high = kMod - ((sum1 + low) % kMod);
    return high << 32 | low;
}

namespace {

// Block 0 as the container superblock it must be: the magic, a block size this
// reader reads, its checksum, and the object it says it is.
std::vector<std::byte> readBlockZero(ImageSource& source, const ImageVolume& volume) {
    using namespace apfs;
    auto first = source.read(volume.offset, 4096, false);
    if (loadLe32(first.data() + container::kMagic) != kContainerMagic)
        throw ToolError("APFS container magic is missing");
    const std::uint32_t blockSize = loadLe32(first.data() + container::kBlockSize);
    if (!validBlockSize(blockSize) || blockSize > volume.length)
        throw ToolError("APFS block size is not supported");
    auto block0 = blockSize == 4096 ? std::move(first) : source.read(volume.offset, blockSize, false);
    if (!checksumMatches(block0)) throw ToolError("APFS container superblock checksum mismatch");
    if (kindOf(block0) != kKindSuperblock || loadLe64(block0.data() + object::kIdentifier) != 1)
        throw ToolError("APFS block 0 is not a container superblock");
    return block0;
}

}  // namespace

std::optional<apfs::CheckpointCopy> apfs::findCheckpointCopy(ImageSource& source, std::uint64_t offset,
                                                             std::uint64_t length) {
    // The checkpoint descriptor area starts at block 1 on the containers
    // newfs_apfs and mkapfs make; its first blocks are written at the first
    // checkpoint and stay checkpoint maps and superblock copies ever after.
    constexpr std::uint64_t kScanned = 64;
    for (std::uint64_t blockSize = 4096; blockSize <= 65'536; blockSize *= 2) {
        const std::uint64_t blocks = std::min(kScanned + 1, length / blockSize);
        bool anyObject = false;
        for (std::uint64_t block = 1; block < blocks; ++block) {
            std::vector<std::byte> bytes;
            try {
                bytes = source.read(offset + block * blockSize, blockSize, false);
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError&) {
                continue;
            }
            if (!checksumMatches(bytes)) {
                // Neither of the first two blocks an object: not this block size's area.
                if (block == 2 && !anyObject) break;
                continue;
            }
            anyObject = true;
            if (kindOf(bytes) != kKindSuperblock ||
                loadLe32(bytes.data() + container::kMagic) != kContainerMagic ||
                loadLe64(bytes.data() + object::kIdentifier) != 1 ||
                loadLe32(bytes.data() + container::kBlockSize) != blockSize)
                continue;
            // A copy lies inside the area it describes, which starts past block 0.
            const std::uint64_t base = loadLe64(bytes.data() + container::kDescriptorBase);
            const std::uint32_t count = loadLe32(bytes.data() + container::kDescriptorBlocks);
            if (base < 1 || block < base || block - base >= count) continue;
            return CheckpointCopy{std::move(bytes), static_cast<std::uint32_t>(blockSize), block};
        }
    }
    return std::nullopt;
}

apfs::Filesystem::Filesystem(ImageSource& source, const ImageVolume& volume)
    : source_(source), volume_(volume) {
    if (volume_.length < 4096) throw ToolError("APFS volume is too small for a container superblock");
    std::vector<std::byte> block0;
    std::string blockZeroFault;
    try {
        block0 = readBlockZero(source_, volume_);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        // Block 0 is a copy of a checkpoint's superblock: the checkpoint
        // descriptor area holds the others, and they place the rest.
        auto copy = findCheckpointCopy(source_, volume_.offset, volume_.length);
        if (!copy) throw;
        blockZeroFault = e.what();
        block0 = std::move(copy->superblock);
    }
    const std::uint32_t blockSize = loadLe32(block0.data() + container::kBlockSize);
    blockSize_ = blockSize;
    const std::uint32_t maxVolumes = loadLe32(block0.data() + container::kMaxVolumes);
    if (maxVolumes < 1 || maxVolumes > 100)
        throw ToolError("APFS container superblock has an invalid volume array");
    if (loadLe64(block0.data() + container::kIncompatibleFeatures) & kIncompatFusion)
        throw ToolError("APFS Fusion containers span two devices and are not supported");
    const std::uint64_t blockCount = loadLe64(block0.data() + container::kBlockCount);
    // A container may declare more blocks than the image holds (its tail was
    // cut off or never read): reads beyond the image fail where they are needed
    // and file data there is unavailable.
    if (blockCount == 0) throw ToolError("APFS block count exceeds the volume");
    blockCount_ = blockCount;

    const std::uint32_t descriptorBlocks = loadLe32(block0.data() + container::kDescriptorBlocks);
    const std::uint32_t dataBlocks = loadLe32(block0.data() + container::kDataBlocks);
    if ((descriptorBlocks & kAreaIsTree) || (dataBlocks & kAreaIsTree))
        throw ToolError("APFS checkpoint descriptor trees are not supported");
    const std::uint64_t descriptorBase = loadLe64(block0.data() + container::kDescriptorBase);
    const std::uint64_t dataBase = loadLe64(block0.data() + container::kDataBase);
    if (descriptorBlocks < 1 || descriptorBlocks > 65'536 ||
        !rangeInside(descriptorBase, descriptorBlocks, blockCount_) || dataBlocks < 1 ||
        !rangeInside(dataBase, dataBlocks, blockCount_) || descriptorBase >= blockCount_ ||
        dataBase >= blockCount_)
        throw ToolError("APFS checkpoint areas lie outside the container");
    descriptorBase_ = descriptorBase;
    descriptorBlocks_ = descriptorBlocks;

    chooseCheckpoint(block0, blockZeroFault);

    const std::uint64_t omapId = loadLe64(superblock_.data() + container::kOmapIdentifier);
    const auto omap = object(omapId, kKindOmap, omapId);
    const std::uint64_t root = loadLe64(omap->data() + kOmapTree);
    (void)view(object(root, kKindRoot, root), kSubtypeOmap, true, 16, 16);
    omapRoot_ = root;

    readVolumeTable();
}

void apfs::Filesystem::chooseCheckpoint(const std::vector<std::byte>& block0,
                                        const std::string& blockZeroFault) {
    std::vector<DescriptorBlock> area(descriptorBlocks_);
    std::vector<Candidate> candidates;
    for (std::uint32_t i = 0; i < descriptorBlocks_; ++i) {
        if (i % 64 == 0) throwIfCancelled("scanning APFS checkpoints");
        std::vector<std::byte> block;
        try {
            block = readBlocks(descriptorBase_ + i, 1);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            continue;
        }
        if (!checksumMatches(block)) continue;
        DescriptorBlock& d = area[i];
        d.valid = true;
        d.xid = loadLe64(block.data() + object::kTransaction);
        const std::uint32_t kind = kindOf(block);
        if (kind == kKindCheckpointMap &&
            loadLe64(block.data() + object::kIdentifier) == descriptorBase_ + i) {
            d.map = true;
            d.last = loadLe32(block.data() + 32) & 1;
        } else if (kind == kKindSuperblock && loadLe32(block.data() + container::kMagic) == kContainerMagic &&
                   loadLe32(block.data() + container::kBlockSize) == blockSize_ &&
                   loadLe64(block.data() + container::kDescriptorBase) == descriptorBase_ &&
                   loadLe32(block.data() + container::kDescriptorBlocks) == descriptorBlocks_ &&
                   loadLe32(block.data() + container::kMaxVolumes) >= 1 &&
                   loadLe32(block.data() + container::kMaxVolumes) <= 100 &&
                   loadLe64(block.data() + object::kIdentifier) == 1) {
            d.superblock = true;
            candidates.push_back({d.xid, i, std::move(block)});
        }
    }
    // An unusable block 0 is no candidate: its stand-in is one of the area's.
    if (blockZeroFault.empty())
        candidates.push_back({loadLe64(block0.data() + object::kTransaction), descriptorBlocks_, block0});
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.xid > b.xid; });

    for (const Candidate& candidate : candidates) {
        std::vector<std::uint64_t> maps;
        if (!ringValidates(candidate, area, maps)) continue;
        try {
            adopt(candidate.superblock);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            continue;
        }
        checkpointMaps_ = std::move(maps);
        if (!blockZeroFault.empty())
            issues_.addVolumeReadThrough(
                "APFS container superblock at block 0 is unusable (" + blockZeroFault +
                    "); the container was read through the checkpoint superblock at block " +
                    std::to_string(descriptorBase_ + candidate.position) +
                    ", and no file on it is called intact",
                "read through a checkpoint superblock, as the container superblock at block 0 is unusable");
        return;
    }
    if (!blockZeroFault.empty()) throw ToolError(blockZeroFault);
    adopt(block0);
    fellBack_ = true;
    issues_.addUnverifiedEntry("", kFellBackThrough);
}

bool apfs::Filesystem::ringValidates(const Candidate& candidate, const std::vector<DescriptorBlock>& area,
                                     std::vector<std::uint64_t>& maps) const {
    const std::uint32_t index = loadLe32(candidate.superblock.data() + container::kDescriptorIndex);
    const std::uint32_t length = loadLe32(candidate.superblock.data() + container::kDescriptorLength);
    if (length < 1 || length > descriptorBlocks_ || index >= descriptorBlocks_) return false;
    for (std::uint32_t j = 1; j <= length; ++j) {
        const std::uint32_t position =
            static_cast<std::uint32_t>((std::uint64_t{index} + j - 1) % descriptorBlocks_);
        const DescriptorBlock& d = area[position];
        if (j < length) {
            if (!d.valid || !d.map || d.xid != candidate.xid || d.last != (j == length - 1)) return false;
            maps.push_back(descriptorBase_ + position);
        } else if (candidate.position == descriptorBlocks_) {
            if (!d.valid || !d.superblock || d.xid != candidate.xid) return false;
        } else if (position != candidate.position) {
            return false;
        }
    }
    return true;
}

void apfs::Filesystem::adopt(const std::vector<std::byte>& superblock) {
    if (loadLe64(superblock.data() + container::kIncompatibleFeatures) & kIncompatFusion)
        throw ToolError("APFS Fusion containers span two devices and are not supported");
    const std::uint64_t blockCount = loadLe64(superblock.data() + container::kBlockCount);
    if (blockCount == 0 || blockCount < descriptorBase_ + descriptorBlocks_)
        throw ToolError("APFS block count disagrees with the volume");
    const auto dataBlocks = static_cast<std::int32_t>(loadLe32(superblock.data() + container::kDataBlocks));
    const std::uint64_t dataBase = loadLe64(superblock.data() + container::kDataBase);
    if (dataBlocks <= 0 || dataBase >= blockCount ||
        !rangeInside(dataBase, static_cast<std::uint64_t>(dataBlocks), blockCount))
        throw ToolError("APFS checkpoint data area lies outside the container");
    superblock_ = superblock;
    blockCount_ = blockCount;
    checkpointXid_ = loadLe64(superblock.data() + object::kTransaction);
    dataBase_ = dataBase;
    dataBlocks_ = static_cast<std::uint32_t>(dataBlocks);
}

std::vector<std::byte> apfs::Filesystem::readBlocks(std::uint64_t block, std::uint32_t count) {
    if (count < 1 || block >= blockCount_ || !rangeInside(block, count, blockCount_))
        throw ToolError("APFS object lies outside its container");
    const std::uint64_t offset = block * blockSize_;
    const std::uint64_t length = std::uint64_t{count} * blockSize_;
    if (!rangeInside(offset, length, volume_.length)) throw ToolError("APFS read outside its volume");
    return source_.read(volume_.offset + offset, length, false);
}

apfs::Bytes apfs::Filesystem::object(std::uint64_t address, std::uint32_t kind, std::uint64_t identifier) {
    Bytes bytes;
    if (const auto it = objects_.find(address); it != objects_.end()) {
        bytes = it->second;
    } else {
        auto block = readBlocks(address, 1);
        if (!checksumMatches(block)) throw ToolError("APFS object checksum mismatch");
        while (objectBytes_ + blockSize_ > kObjectCacheBytes && !objectOrder_.empty()) {
            objects_.erase(objectOrder_.front());
            objectOrder_.pop_front();
            objectBytes_ -= blockSize_;
        }
        bytes = std::make_shared<const std::vector<std::byte>>(std::move(block));
        objects_.emplace(address, bytes);
        objectOrder_.push_back(address);
        objectBytes_ += blockSize_;
    }
    const std::uint32_t type = loadLe32(bytes->data() + object::kType);
    if (type & kTypeEncrypted) throw ToolError("APFS encrypted object; the volume is encrypted");
    if (type & kTypeHeaderless) throw ToolError("APFS headerless objects (sealed volumes) are not supported");
    if ((type & object::kKindMask) != kind) throw ToolError("APFS object has an unexpected type");
    if (identifier != 0 && loadLe64(bytes->data() + object::kIdentifier) != identifier)
        throw ToolError("APFS object identifier does not match its reference");
    return bytes;
}

apfs::NodeView apfs::Filesystem::view(Bytes node, std::uint32_t subtype, bool isRoot,
                                      std::uint32_t fixedKeySize, std::uint32_t fixedValueSize) const {
    const std::byte* p = node->data();
    NodeView v;
    v.flags = loadLe16(p + treeNode::kFlags);
    v.level = loadLe16(p + treeNode::kLevel);
    v.keyCount = loadLe32(p + treeNode::kKeyCount);
    if (v.flags & kNodeHashed) throw ToolError("APFS hashed B-tree nodes (sealed volumes) are not supported");
    if (loadLe32(p + object::kSubtype) != subtype)
        throw ToolError("APFS B-tree node has an unexpected subtype");
    if (((v.flags & kNodeRoot) != 0) != isRoot || ((v.flags & kNodeLeaf) != 0) != (v.level == 0))
        throw ToolError("APFS B-tree node flags contradict its position");
    if (v.level > kMaxLevel) throw ToolError("APFS B-tree exceeds the depth limit");
    const std::size_t size = node->size();
    v.valueEnd = isRoot ? size - kTreeInfo : size;
    const std::size_t tocOffset = loadLe16(p + treeNode::kTocOffset);
    const std::size_t tocLength = loadLe16(p + treeNode::kTocLength);
    v.tocStart = kNodeHeader + tocOffset;
    if (v.tocStart > v.valueEnd || tocLength > v.valueEnd - v.tocStart)
        throw ToolError("APFS B-tree table of contents outside its node");
    v.keyStart = v.tocStart + tocLength;
    v.fixed = (v.flags & kNodeFixed) != 0;
    if (v.fixed && fixedKeySize == 0)
        throw ToolError("APFS B-tree node claims fixed keys in a variable-key tree");
    if (v.fixed) {
        v.fixedKeySize = fixedKeySize;
        v.fixedValueSize = fixedValueSize;
    }
    if (std::uint64_t{v.keyCount} * (v.fixed ? 4 : 8) > tocLength)
        throw ToolError("APFS B-tree node key count exceeds its table of contents");
    v.node = std::move(node);
    return v;
}

apfs::Entry apfs::Filesystem::entry(const NodeView& node, std::uint32_t index) const {
    const std::byte* p = node.node->data();
    std::size_t keyOffset, keyLength, valueOffset, valueLength;
    if (node.fixed) {
        const std::byte* t = p + node.tocStart + 4 * std::size_t{index};
        keyOffset = loadLe16(t);
        valueOffset = loadLe16(t + 2);
        keyLength = node.fixedKeySize;
        valueLength = node.level > 0 ? 8 : node.fixedValueSize;
    } else {
        const std::byte* t = p + node.tocStart + 8 * std::size_t{index};
        keyOffset = loadLe16(t);
        keyLength = loadLe16(t + 2);
        valueOffset = loadLe16(t + 4);
        valueLength = loadLe16(t + 6);
    }
    const std::size_t space = node.valueEnd - node.keyStart;
    if (!rangeInside(keyOffset, keyLength, space) || valueOffset > space || valueLength > valueOffset)
        throw ToolError("APFS B-tree entry outside its node");
    if (node.level > 0 && valueLength < 8) throw ToolError("APFS B-tree child reference is too short");
    Entry e;
    e.key = std::span<const std::byte>(p + node.keyStart + keyOffset, keyLength);
    e.value = std::span<const std::byte>(p + node.valueEnd - valueOffset, valueLength);
    return e;
}

apfs::OmapValue apfs::Filesystem::omapLookup(std::uint64_t treeRoot, std::uint64_t identifier) {
    Bytes node = object(treeRoot, kKindRoot, treeRoot);
    const std::byte* footer = node->data() + node->size();
    if (loadLe32(footer - treeInfo::kKeySizeFromEnd) != 16 ||
        loadLe32(footer - treeInfo::kValueSizeFromEnd) != 16)
        throw ToolError("APFS object map B-tree has unexpected key or value sizes");
    std::set<std::uint64_t> visited{treeRoot};
    bool isRoot = true;
    std::uint32_t parentLevel = 0;
    for (std::uint32_t depth = 0;; ++depth) {
        if (depth > kMaxLevel) throw ToolError("APFS object map exceeds the depth limit");
        const NodeView v = view(node, kSubtypeOmap, isRoot, 16, 16);
        if (!isRoot && v.level + 1u != parentLevel)
            throw ToolError("APFS object map levels are inconsistent");
        if (v.keyCount == 0) throw ToolError("APFS object map has no mapping for an object");
        std::optional<Entry> chosen;
        for (std::uint32_t i = 0; i < v.keyCount; ++i) {
            const Entry e = entry(v, i);
            if (e.key.size() < 16) throw ToolError("short APFS object map key");
            const std::uint64_t oid = loadLe64(e.key.data());
            const std::uint64_t xid = loadLe64(e.key.data() + 8);
            if (oid < identifier || (oid == identifier && xid <= checkpointXid_)) chosen = e;
        }
        if (!chosen) throw ToolError("APFS object map has no mapping for an object");
        if (v.level > 0) {
            const std::uint64_t child = loadLe64(chosen->value.data());
            if (visited.size() >= kMaxVisited || !visited.insert(child).second)
                throw ToolError("cyclic APFS object map");
            if (depth + 1 > kMaxLevel) throw ToolError("APFS object map exceeds the depth limit");
            parentLevel = v.level;
            isRoot = false;
            node = object(child, kKindNode, child);
            continue;
        }
        if (loadLe64(chosen->key.data()) != identifier)
            throw ToolError("APFS object map has no mapping for an object");
        if (chosen->value.size() < 16) throw ToolError("short APFS object map value");
        OmapValue out;
        out.flags = loadLe32(chosen->value.data());
        out.size = loadLe32(chosen->value.data() + 4);
        out.block = loadLe64(chosen->value.data() + 8);
        if (out.flags & kOmapDeleted) throw ToolError("APFS object map entry is deleted");
        if (out.flags & kOmapEncrypted) throw ToolError("APFS encrypted object; the volume is encrypted");
        if (out.flags & kOmapHeaderless)
            throw ToolError("APFS headerless objects (sealed volumes) are not supported");
        if (out.size == 0 || out.size % blockSize_ != 0)
            throw ToolError("APFS object map entry has an invalid size");
        return out;
    }
}

}  // namespace tvn
