// The ext superblock, group descriptors, bitmaps and inodes, path lookup,
// layouts and allocated ranges.
#include <algorithm>

#include "filesystems/common/arithmetic.h"
#include "filesystems/common/inode_entry.h"
#include "filesystems/common/layout_builder.h"
#include "filesystems/common/path_resolver.h"
#include "filesystems/ext/ext_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/crc32c.h"
#include "util/errors.h"

namespace tvn::ext {

namespace {

constexpr std::size_t kMaxCachedBitmaps = 64;
constexpr std::size_t kMaxInodesPerOperation = 100'000;
constexpr std::size_t kMaxCachedInodes = 100'000;
// Parsed inodes kept: enough for a folder's children between its listing and
// their layouts (some 9,000 of 256 bytes); past that they are parsed again
// from the table blocks below, which costs less than the memory they would fill.
constexpr std::uint64_t kMaxCachedInodeBytes = 4ull * 1024 * 1024;
// What a cached inode takes besides its on-disk bytes: the record, its entry.
constexpr std::uint64_t kCachedInodeOverhead = 192;
// Inode-table blocks held for the inodes read next: a directory of a thousand
// files has its inodes in about 64 blocks of 4 KiB.
constexpr std::uint64_t kInodeBlockCacheBytes = 1ull << 20;
constexpr std::uint32_t kRootInode = 2;

std::uint16_t crc16(std::uint16_t crc, const std::byte* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= static_cast<std::uint8_t>(data[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

std::uint32_t crcLe32(std::uint32_t crc, std::uint32_t value) {
    std::byte b[4];
    storeLe32(b, value);
    return crc32cUpdate(crc, b, 4);
}

}  // namespace

Filesystem::Filesystem(ImageSource& source, const ImageVolume& volume) : source_(source), volume_(volume) {
    if (volume_.length < 2048) throw ToolError("ext read outside volume");
    const SuperblockChoice choice = chooseSuperblock(source_, volume_.offset, volume_.length);
    std::string refusal;
    try {
        open(choice, false);
        return;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        // A primary nothing confirms is read only where its fields, and the
        // root they lead to, hold together; otherwise its own fault stands.
        refusal = choice.unconfirmedFault.empty() ? e.what() : choice.unconfirmedFault;
    }
    const bool primary = choice.offset == superblock::kVolumeOffset;
    // Only the primary is marked when the journal needs replaying: no copy or
    // settled field may read past that.
    if (!primary || refusal == kRecoveryRefusal) throw ToolError(refusal);
    // Whatever keeps the primary from use, a copy that checks out stands in for
    // it. Where the primary failed its checksum or could not be read whole, the
    // copies were looked for already.
    if (choice.unconfirmedFault.empty()) {
        if (auto copy = findSuperblockCopy(source_, volume_.offset, volume_.length, choice.bytes.data())) {
            const std::byte* s = choice.bytes.data();
            copy->primaryFault = refusal;
            copy->primaryNeedsRecovery =
                loadLe16(s + superblock::kMagic) == superblock::kMagicValue &&
                (loadLe32(s + superblock::kIncompatFeatures) & feature::kIncompatNeedsRecovery);
            notePrimaryFeatures(*copy, s);
            reset();
            try {
                open(*copy, false);
                return;
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError&) {
                // The primary's own fields may still be settled.
            }
        }
    }
    // No copy: the primary with the fields it cannot be read through settled
    // from what the volume itself shows, or its fault stands.
    reset();
    try {
        open(choice, true);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        throw ToolError(refusal);
    }
}

void Filesystem::reset() {
    issues_ = VolumeIssueList{"ext"};
    descriptors_.clear();
    bitmaps_.clear();
    unusableBitmaps_.clear();
    failedDescriptors_.clear();
    inodes_.clear();
    {
        std::lock_guard lock(foundMutex_);
        found_.clear();
        foundBytes_ = 0;
    }
    cachedInodeBytes_ = 0;
    inodesReadInOperation_ = 0;
    inodeBlockSlots_.clear();
    inodeBlockBytes_.clear();
    superblockUnverified_.clear();
    settledFields_.clear();
}

void Filesystem::open(const SuperblockChoice& choice, bool settle) {
    namespace sb = superblock;
    const std::byte* s = choice.bytes.data();
    if (loadLe16(s + sb::kMagic) != sb::kMagicValue) throw ToolError("ext superblock lacks its magic number");
    const std::uint32_t shift = loadLe32(s + sb::kBlockSizeShift);
    std::uint32_t revision = loadLe32(s + sb::kRevision);
    if (settle && revision != 1 && shift <= 6) {
        // Only a dynamic revision records an inode size and features: an inode
        // size that holds says which, as features do of a revision 0.
        const std::uint32_t size = loadLe16(s + sb::kInodeSize);
        const bool features = loadLe32(s + sb::kCompatFeatures) != 0 ||
                              loadLe32(s + sb::kIncompatFeatures) != 0 ||
                              loadLe32(s + sb::kRoCompatFeatures) != 0;
        if (size >= 128 && size <= (1024u << shift) && (size & (size - 1)) == 0 &&
            (revision > 1 || features)) {
            settleField(
                "s_rev_level", revision, 1,
                revision > 1 ? "the inode size it records" : "the inode size and features it records");
            revision = 1;
        }
    }
    if (revision > 1 || loadLe32(s + sb::kCreatorOs) != 0)
        throw ToolError("unsupported ext superblock or inode creator");
    incompatFeatures_ = loadLe32(s + sb::kIncompatFeatures);
    roCompatFeatures_ = loadLe32(s + sb::kRoCompatFeatures);
    // Only the primary is marked when the journal needs replaying.
    if ((incompatFeatures_ & feature::kIncompatNeedsRecovery) || choice.primaryNeedsRecovery)
        throw ToolError(kRecoveryRefusal);
    if ((roCompatFeatures_ & feature::kRoCompatBigalloc) ||
        (incompatFeatures_ & ~feature::kIncompatSupported))
        throw ToolError("ext filesystem uses unsupported incompatible features or bigalloc");
    if (shift > 6) throw ToolError("unsupported ext block size");
    blockSize_ = 1024u << shift;
    uuid_.assign(s + sb::kUuid, s + sb::kUuid + 16);
    checksumSeed_ = (incompatFeatures_ & feature::kIncompatCsumSeed) ? loadLe32(s + sb::kChecksumSeed)
                                                                     : crc32cUpdate(~0u, uuid_.data(), 16);
    metadataChecksums_ = roCompatFeatures_ & feature::kRoCompatMetadataCsum;
    // Features either the superblock read or a primary passed over records
    // make their flags possible: damage does not add features to both.
    impossibleFlags_ = inode::kFlagReserved;
    for (const inode::FeatureFlags& f : inode::kFeatureFlags)
        if (!(f.roCompat ? (roCompatFeatures_ | choice.primaryRoCompat) & f.feature
                         : (incompatFeatures_ | choice.primaryIncompat) & f.feature))
            impossibleFlags_ |= f.flags;

    const bool is64 = incompatFeatures_ & feature::kIncompat64Bit;
    blockCount_ = loadLe32(s + sb::kBlockCountLow);
    if (is64) blockCount_ |= std::uint64_t{loadLe32(s + sb::kBlockCountHigh)} << 32;
    inodeCount_ = loadLe32(s + sb::kInodeCount);
    firstDataBlock_ = loadLe32(s + sb::kFirstDataBlock);
    blocksPerGroup_ = loadLe32(s + sb::kBlocksPerGroup);
    inodesPerGroup_ = loadLe32(s + sb::kInodesPerGroup);
    inodeSize_ = revision == 0 ? 128 : loadLe16(s + sb::kInodeSize);
    descriptorSize_ = is64 ? loadLe16(s + sb::kDescriptorSize) : 32;
    if (settle) settleGeometry();
    const bool geometryOk =
        blockCount_ != 0 && firstDataBlock_ == (blockSize_ == 1024 ? 1u : 0u) &&
        firstDataBlock_ < blockCount_ && blocksPerGroup_ >= 1 && blocksPerGroup_ <= 8 * blockSize_ &&
        inodesPerGroup_ >= 1 && inodesPerGroup_ <= 8 * blockSize_ && inodeCount_ != 0 && inodeSize_ >= 128 &&
        inodeSize_ <= blockSize_ && (inodeSize_ & (inodeSize_ - 1)) == 0 && descriptorSize_ % 32 == 0 &&
        descriptorSize_ >= 32 && descriptorSize_ <= 1024 && (!is64 || descriptorSize_ >= 64);
    if (!geometryOk) throw ToolError("invalid ext filesystem geometry");
    const std::uint32_t freeInodes = loadLe32(s + sb::kFreeInodeCount);
    inodesInUse_ =
        std::min<std::uint64_t>(inodeCount_ - std::min(freeInodes, inodeCount_), volume_.length / inodeSize_);
    // A volume shorter than its block count (an image cut short) stays readable:
    // what lies past its end is unreadable, like a capture gap.

    const std::uint64_t groups = divideRoundingUp(blockCount_ - firstDataBlock_, blocksPerGroup_);
    const std::uint64_t groupsForInodes = divideRoundingUp(inodeCount_, inodesPerGroup_);
    if (groups > kMaxGroups || groups < groupsForInodes) throw ToolError("ext group count limit exceeded");
    groupCount_ = static_cast<std::uint32_t>(groups);
    backupInGroupOne_ =
        groupCount_ > 1 && !(loadLe32(s + sb::kCompatFeatures) & feature::kCompatSparseSuper2);

    if (metadataChecksums_) {
        if (choice.unconfirmedFault.empty() && !superblockChecksumValid(choice.bytes))
            throw ToolError("ext superblock checksum mismatch");
        filesystemName_ = "ext4";
    } else if ((incompatFeatures_ & 0xFF) > 63) {
        filesystemName_ = "ext4";
    } else {
        filesystemName_ = (loadLe32(s + sb::kCompatFeatures) & feature::kCompatJournal) ? "ext3" : "ext2";
    }
    if (!choice.primaryFault.empty()) {
        // A copy is as old as the last time it was written: what it places
        // may have moved since, so nothing read through it is called intact.
        issues_.addVolumeReadThrough("ext primary superblock is unusable (" + choice.primaryFault +
                                         "); the volume was read through its copy at byte " +
                                         std::to_string(choice.offset) +
                                         ", and no file on it is called intact",
                                     "read through a copy of the ext superblock");
        beginOperation();
        if (loadLe32(s + sb::kCompatFeatures) & feature::kCompatJournal)
            refuseUnreplayedJournal(loadLe32(s + sb::kJournalInode), choice.primaryFault);
    }
    if (!choice.unconfirmedFault.empty()) noteUnconfirmedSuperblock(choice);
    if (!settledFields_.empty()) noteSettledSuperblock(choice);
    if (const std::uint64_t declared = saturatingMultiply(blockCount_, blockSize_); declared > volume_.length)
        issues_.addImageEndsBeforeVolume(declared - volume_.length);
    beginOperation();
    const auto root = inode(kRootInode);
    if (!root->directory) throw ToolError("ext root inode is not a directory");
    if (root->checksumFailed) noteInodeChecksumFailed(*root, "");
    noteInodeDoubts(*root, "");
}

std::vector<std::byte> Filesystem::readVolume(std::uint64_t offset, std::uint64_t length) {
    if (!rangeInside(offset, length, volume_.length)) throw ToolError("ext read outside volume");
    if (length == blockSize_ && offset % blockSize_ == 0) return readImageBlock(volume_.offset + offset);
    return source_.read(volume_.offset + offset, length, false);
}

std::vector<std::byte> Filesystem::inodeBytes(std::uint64_t offset) {
    const std::uint64_t bs = blockSize_;
    const std::uint64_t block = offset / bs * bs;
    if (!rangeInside(block, bs, volume_.length)) return readVolume(offset, inodeSize_);
    if (inodeBlockSlots_.empty()) {
        inodeBlockSlots_.resize(std::max<std::uint64_t>(kInodeBlockCacheBytes / bs, 1));
        inodeBlockBytes_.resize(inodeBlockSlots_.size() * bs);
    }
    const std::size_t index = static_cast<std::size_t>(block / bs % inodeBlockSlots_.size());
    InodeBlockSlot& slot = inodeBlockSlots_[index];
    std::byte* bytes = inodeBlockBytes_.data() + index * bs;
    if (slot.offset != block) {
        slot.offset = ~std::uint64_t{0};
        std::vector<std::byte> read;
        try {
            read = source_.read(volume_.offset + block, bs, true);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            // The inode's own read meets the fault, or passes it by.
            return readVolume(offset, inodeSize_);
        }
        std::copy(read.begin(), read.end(), bytes);
        slot.touchesGap = !source_.gaps(volume_.offset + block, bs).empty();
        slot.offset = block;
    }
    // Gap bytes read as zeros here: the inode's own read refuses them.
    if (slot.touchesGap) return readVolume(offset, inodeSize_);
    const std::byte* at = bytes + (offset - block);
    return {at, at + inodeSize_};
}

std::vector<std::byte> Filesystem::readImageBlock(std::uint64_t imageOffset) {
    {
        std::lock_guard lock(foundMutex_);
        const auto it = found_.find(imageOffset);
        // Bytes in a capture gap are refused as a read of the source refuses them.
        if (it != found_.end() && source_.gaps(imageOffset, blockSize_).empty()) {
            throwIfCancelled("reading ext metadata");
            return it->second;
        }
    }
    return source_.read(imageOffset, blockSize_, false);
}

bool Filesystem::found(std::uint64_t imageOffset) {
    std::lock_guard lock(foundMutex_);
    return found_.contains(imageOffset);
}

namespace {

// Found blocks kept at most: about a million files' directories.
constexpr std::uint64_t kMaxFoundBytes = 32ull << 20;

// Whether the block is a chain of directory entries that fills it exactly, as
// every directory block is (index blocks included: their entries are hidden
// behind empty ones that span the block).
bool looksLikeDirectoryBlock(std::span<const std::byte> block) {
    std::size_t at = 0;
    while (at + dirent::kName <= block.size()) {
        const std::size_t length = loadLe16(block.data() + at + dirent::kRecordLength);
        const std::size_t name = std::to_integer<std::size_t>(block[at + dirent::kNameLength]);
        if (length < 12 || length % 4 != 0 || length > block.size() - at || name + dirent::kName > length)
            return false;
        at += length;
    }
    return at == block.size();
}

bool looksLikeExtentNode(std::span<const std::byte> block) {
    if (loadLe16(block.data() + extent::kMagic) != extent::kMagicValue) return false;
    const std::size_t capacity = loadLe16(block.data() + extent::kCapacity);
    return loadLe16(block.data() + extent::kEntries) <= capacity &&
           capacity <= (block.size() - extent::kHeaderSize) / extent::kEntrySize &&
           loadLe16(block.data() + extent::kDepth) <= 5;
}

}  // namespace

void Filesystem::noteFoundBlocks(std::uint64_t imageOffset, std::span<const std::byte> bytes) {
    const std::uint64_t bs = blockSize_;
    if (imageOffset + bytes.size() <= volume_.offset) return;
    // The first whole block of the volume inside the bytes.
    const std::uint64_t from = imageOffset > volume_.offset ? imageOffset - volume_.offset : 0;
    std::uint64_t block = (from + bs - 1) / bs * bs;
    for (; block + bs <= volume_.length && volume_.offset + block + bs <= imageOffset + bytes.size();
         block += bs) {
        const auto b = bytes.subspan(static_cast<std::size_t>(volume_.offset + block - imageOffset),
                                     static_cast<std::size_t>(bs));
        if (!looksLikeDirectoryBlock(b) && !looksLikeExtentNode(b)) continue;
        std::lock_guard lock(foundMutex_);
        if (foundBytes_ + bs > kMaxFoundBytes) return;
        if (found_.try_emplace(volume_.offset + block, b.begin(), b.end()).second) foundBytes_ += bs;
    }
}

std::uint64_t Filesystem::descriptorBlock(const std::vector<std::byte>& d, std::size_t lowOffset,
                                          std::size_t highOffset) const {
    std::uint64_t block = loadLe32(d.data() + lowOffset);
    if (descriptorSize_ >= 64) block |= std::uint64_t{loadLe32(d.data() + highOffset)} << 32;
    return block;
}

std::vector<std::byte> Filesystem::descriptorBytes(std::uint32_t group) {
    const std::uint64_t inTable = std::uint64_t{group} * descriptorSize_;
    try {
        return readVolume((std::uint64_t{firstDataBlock_} + 1) * blockSize_ + inTable, descriptorSize_);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        if (!backupInGroupOne_) throw;
        const std::uint64_t backup = std::uint64_t{firstDataBlock_} + blocksPerGroup_;
        std::vector<std::byte> copy;
        try {
            // The backup superblock before it says which group it belongs to.
            const auto superblock = readVolume(backup * blockSize_, 1024);
            if (loadLe16(superblock.data() + superblock::kMagic) != superblock::kMagicValue ||
                loadLe16(superblock.data() + superblock::kBlockGroupNumber) != 1)
                throw ToolError("no backup ext group descriptors");
            copy = readVolume((backup + 1) * blockSize_ + inTable, descriptorSize_);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            throw e;
        }
        noteVolumeIssue(std::string(e.what()) + " (group descriptor " + std::to_string(group) +
                        "; its backup copy was used)");
        return copy;
    }
}

const char* Filesystem::descriptorMismatch(std::uint32_t group, const std::vector<std::byte>& d) const {
    const std::uint16_t stored = loadLe16(d.data() + descriptor::kChecksum);
    const char* mismatch = nullptr;
    if (metadataChecksums_) {
        std::uint32_t crc = crcLe32(checksumSeed_, group);
        crc = crc32cUpdate(crc, d.data(), descriptor::kChecksum);
        const std::byte zero[2]{};
        crc = crc32cUpdate(crc, zero, 2);
        crc = crc32cUpdate(crc, d.data() + descriptor::kChecksum + 2,
                           descriptorSize_ - descriptor::kChecksum - 2);
        if ((crc & 0xFFFF) != stored) mismatch = "ext group descriptor checksum mismatch";
    } else if (roCompatFeatures_ & feature::kRoCompatGdtCsum) {
        std::byte groupBytes[4];
        storeLe32(groupBytes, group);
        std::uint16_t crc = crc16(0xFFFF, uuid_.data(), 16);
        crc = crc16(crc, groupBytes, 4);
        crc = crc16(crc, d.data(), descriptor::kChecksum);
        crc = crc16(crc, d.data() + descriptor::kChecksum + 2, descriptorSize_ - descriptor::kChecksum - 2);
        if (crc != stored) mismatch = "ext group descriptor CRC16 mismatch";
    }
    return mismatch;
}

const std::vector<std::byte>& Filesystem::descriptor(std::uint32_t group) {
    if (auto it = descriptors_.find(group); it != descriptors_.end()) return it->second;
    if (group >= groupCount_) throw ToolError("invalid ext block group");
    auto d = descriptorBytes(group);
    const char* mismatch = descriptorMismatch(group, d);
    // The checksum guards the descriptor, not what it points at: the inodes and
    // blocks it places are checked on their own when they are read.
    if (mismatch) {
        failedDescriptors_.insert(group);
        noteVolumeIssue(std::string(mismatch) + " (group " + std::to_string(group) + ")");
    }
    return descriptors_.emplace(group, std::move(d)).first->second;
}

const std::vector<std::byte>& Filesystem::bitmap(std::uint32_t group, bool inodeBitmap) {
    namespace gd = descriptor;
    const auto key = std::make_pair(group, inodeBitmap);
    if (auto it = bitmaps_.find(key); it != bitmaps_.end()) return it->second;
    const auto& d = descriptor(group);
    const std::uint16_t flags = loadLe16(d.data() + gd::kFlags);
    if (flags & (inodeBitmap ? gd::kInodeBitmapUninitialized : gd::kBlockBitmapUninitialized))
        throw ToolError("ext allocation bitmap is uninitialized");
    const std::uint64_t block = inodeBitmap ? descriptorBlock(d, gd::kInodeBitmapLow, gd::kInodeBitmapHigh)
                                            : descriptorBlock(d, gd::kBlockBitmapLow, gd::kBlockBitmapHigh);
    if (block < firstDataBlock_ || block >= blockCount_) throw ToolError("invalid ext bitmap block");
    const std::uint32_t bits = inodeBitmap ? inodesPerGroup_ : blocksPerGroup_;
    auto bytes = readVolume(block * blockSize_, (bits + 7) / 8);
    if (metadataChecksums_) {
        const std::uint32_t crc = crc32cUpdate(checksumSeed_, bytes.data(), bytes.size());
        std::uint32_t stored =
            loadLe16(d.data() + (inodeBitmap ? gd::kInodeBitmapChecksumLow : gd::kBlockBitmapChecksumLow));
        if (descriptorSize_ >= 64) {
            stored |= std::uint32_t{loadLe16(d.data() + (inodeBitmap ? gd::kInodeBitmapChecksumHigh
                                                                     : gd::kBlockBitmapChecksumHigh))}
                      << 16;
            if (crc != stored) throw ToolError("ext bitmap checksum mismatch");
        } else if ((crc & 0xFFFF) != stored) {
            throw ToolError("ext bitmap checksum mismatch");
        }
    }
    if (bitmaps_.size() >= kMaxCachedBitmaps) bitmaps_.erase(bitmaps_.begin());
    return bitmaps_.emplace(key, std::move(bytes)).first->second;
}

bool Filesystem::blockBitmapUninitialized(std::uint32_t group) {
    return loadLe16(descriptor(group).data() + descriptor::kFlags) & descriptor::kBlockBitmapUninitialized;
}

const std::vector<std::byte>* Filesystem::bitmapHint(std::uint32_t group, bool inodeBitmap) {
    const auto key = std::make_pair(group, inodeBitmap);
    if (auto it = bitmaps_.find(key); it != bitmaps_.end()) return &it->second;
    if (unusableBitmaps_.contains(key)) return nullptr;
    const std::uint16_t flags = loadLe16(descriptor(group).data() + descriptor::kFlags);
    if (flags &
        (inodeBitmap ? descriptor::kInodeBitmapUninitialized : descriptor::kBlockBitmapUninitialized)) {
        unusableBitmaps_.insert(key);
        return nullptr;
    }
    try {
        return &bitmap(group, inodeBitmap);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        unusableBitmaps_.insert(key);
        noteVolumeIssue(std::string("ext ") + (inodeBitmap ? "inode" : "block") + " bitmap of group " +
                        std::to_string(group) + " is not used: " + e.what());
        return nullptr;
    }
}

void Filesystem::noteBitmapDisagrees(std::uint32_t group, bool inodeBitmap) {
    noteVolumeIssue(std::string("ext ") +
                    (inodeBitmap ? "inode bitmap of group " : "block bitmap of group ") +
                    std::to_string(group) +
                    (inodeBitmap ? " marks inodes in use as free" : " marks blocks in use as free"));
}

void Filesystem::noteVolumeIssue(std::string text) { issues_.addVolumeDamage(std::move(text)); }

bool Filesystem::allocated(std::uint64_t block) { return allocationRun(block, 1).allocated; }

Filesystem::AllocationRun Filesystem::allocationRun(std::uint64_t block, std::uint64_t count) {
    if (block < firstDataBlock_ || block >= blockCount_) throw ToolError("ext block outside filesystem");
    const std::uint64_t relative = block - firstDataBlock_;
    const auto group = static_cast<std::uint32_t>(relative / blocksPerGroup_);
    const std::uint64_t first = relative % blocksPerGroup_;
    const std::uint64_t end = first + std::clamp<std::uint64_t>(count, 1, blocksPerGroup_ - first);
    const std::vector<std::byte>* hint = bitmapHint(group, false);
    if (!hint) return {true, end - first};
    const auto& map = *hint;
    const auto bitAt = [&](std::uint64_t bit) {
        return (std::to_integer<unsigned>(map[bit / 8]) >> (bit % 8)) & 1;
    };
    const bool state = bitAt(first);
    const auto sameByte = state ? std::byte{0xFF} : std::byte{0};
    std::uint64_t bit = first + 1;
    while (bit < end) {
        if (bit % 8 == 0 && end - bit >= 8 && map[bit / 8] == sameByte) {
            bit += 8;
        } else if (bitAt(bit) == state) {
            ++bit;
        } else {
            break;
        }
    }
    return {state, bit - first};
}

std::shared_ptr<const Inode> Filesystem::inode(std::uint32_t number) {
    namespace in = inode;
    if (auto it = inodes_.find(number); it != inodes_.end()) return it->second;
    if (number == 0 || number > inodeCount_ || inodesReadInOperation_ >= kMaxInodesPerOperation)
        throw ToolError("invalid or excessive ext inode count");
    // The budget bounds one operation; the cache itself is emptied when full so
    // that a walk over millions of files goes on.
    if (inodes_.size() >= kMaxCachedInodes ||
        cachedInodeBytes_ + inodeSize_ + kCachedInodeOverhead > kMaxCachedInodeBytes) {
        inodes_.clear();
        cachedInodeBytes_ = 0;
    }
    ++inodesReadInOperation_;

    const std::uint32_t group = (number - 1) / inodesPerGroup_;
    const std::uint32_t index = (number - 1) % inodesPerGroup_;
    // Whether the inode bitmap has the inode free (an uninitialised one has
    // every inode free): then only an inode that checks out and is in use is read.
    const std::vector<std::byte>* inodeMap = bitmapHint(group, true);
    const bool uninitialized =
        loadLe16(descriptor(group).data() + descriptor::kFlags) & descriptor::kInodeBitmapUninitialized;
    const bool markedFree =
        uninitialized ||
        (inodeMap && !((static_cast<std::uint8_t>((*inodeMap)[index / 8]) >> (index % 8)) & 1));
    const char* freeText = uninitialized ? "ext allocation bitmap is uninitialized"
                                         : "ext directory references an unallocated inode";
    const std::uint64_t table =
        descriptorBlock(descriptor(group), descriptor::kInodeTableLow, descriptor::kInodeTableHigh);
    const std::uint64_t tableBlocks =
        divideRoundingUp(std::uint64_t{inodesPerGroup_} * inodeSize_, blockSize_);
    if (table < firstDataBlock_ || table >= blockCount_ || tableBlocks > blockCount_ - table)
        throw ToolError("invalid ext inode table");
    const std::uint64_t byteInTable = std::uint64_t{index} * inodeSize_;
    if (const std::uint64_t block = table + byteInTable / blockSize_; !allocated(block))
        noteBitmapDisagrees(static_cast<std::uint32_t>((block - firstDataBlock_) / blocksPerGroup_), false);

    auto record = std::make_shared<Inode>();
    record->number = number;
    record->raw = inodeBytes(table * blockSize_ + byteInTable);
    const std::byte* r = record->raw.data();
    const bool inUse = loadLe16(r + in::kMode) != 0 && loadLe16(r + in::kLinkCount) != 0 &&
                       loadLe32(r + in::kDeletionTime) == 0;
    if (markedFree && !inUse) throw ToolError(freeText);
    const std::uint32_t extra = inodeSize_ > 128 ? loadLe16(r + in::kExtraSize) : 0;
    if (extra > inodeSize_ - 128 || extra % 4 != 0)
        throw ToolError(markedFree ? freeText : "invalid ext extra inode size");

    record->checksumSeed = crcLe32(crcLe32(checksumSeed_, number), loadLe32(r + in::kGeneration));
    if (metadataChecksums_) {
        // The checksum fields count as zeros.
        const std::byte zero[2]{};
        const bool hasHigh = extra >= 4;
        std::uint32_t crc = crc32cUpdate(record->checksumSeed, r, in::kChecksumLow);
        crc = crc32cUpdate(crc, zero, 2);
        if (hasHigh) {
            crc = crc32cUpdate(crc, r + in::kChecksumLow + 2, in::kChecksumHigh - in::kChecksumLow - 2);
            crc = crc32cUpdate(crc, zero, 2);
            crc = crc32cUpdate(crc, r + in::kChecksumHigh + 2, inodeSize_ - in::kChecksumHigh - 2);
        } else {
            crc = crc32cUpdate(crc, r + in::kChecksumLow + 2, inodeSize_ - in::kChecksumLow - 2);
        }
        std::uint32_t stored = loadLe16(r + in::kChecksumLow);
        const bool ok = hasHigh ? crc == (stored | std::uint32_t{loadLe16(r + in::kChecksumHigh)} << 16)
                                : (crc & 0xFFFF) == stored;
        // The checksum guards the whole inode, spare bytes included: one whose
        // fields read as an inode in use is used all the same, and named.
        if (!ok && (markedFree || !consistentInode(r)))
            throw ToolError(markedFree ? freeText : "ext inode checksum mismatch");
        record->checksumFailed = !ok;
    }
    if (markedFree) noteBitmapDisagrees(group, true);
    // An inode checksum, seeded with the inode's number, confirms the place a
    // descriptor gave; without one, a descriptor that fails its own leaves it open.
    record->placedByFailedDescriptor = !metadataChecksums_ && failedDescriptors_.contains(group);

    const std::uint16_t mode = loadLe16(r + in::kMode);
    const unsigned type = mode >> 12;
    record->directory = type == in::kTypeDirectory;
    record->flags = inodeFlags(r, &record->impossibleFlags);
    record->size = loadLe32(r + in::kSizeLow);
    if (type == in::kTypeRegular || (record->directory && filesystemName_ == "ext4")) {
        const std::uint32_t high = loadLe32(r + in::kSizeHigh);
        if (high & 0x80000000u) throw ToolError("ext file exceeds logical block limit");
        record->size |= std::uint64_t{high} << 32;
    }
    if (divideRoundingUp(record->size, blockSize_) > (std::uint64_t{1} << 32))
        throw ToolError("ext file exceeds logical block limit");
    record->modifiedUnixSeconds = static_cast<std::int32_t>(loadLe32(r + in::kModifiedTime));
    if (extra >= 12)
        record->modifiedUnixSeconds += std::int64_t{loadLe32(r + in::kModifiedTimeExtra) & 3} << 32;

    const bool inlineReadable =
        (incompatFeatures_ & feature::kIncompatInlineData) && (record->flags & in::kFlagInline);
    const std::uint32_t unsupported = in::kUnsupportedFlags & ~(inlineReadable ? in::kFlagInline : 0u);
    record->deleted = loadLe16(r + in::kLinkCount) == 0 || loadLe32(r + in::kDeletionTime) != 0;
    if (record->deleted) record->unsupportedReason = "ext inode is deleted or has no links";
    if (type != in::kTypeDirectory && type != in::kTypeRegular)
        record->unsupportedReason = "ext symbolic links and special files are not extracted";
    if (record->flags & unsupported)
        record->unsupportedReason =
            "ext compressed, encrypted, inline, verity or snapshot inode is not supported";

    cachedInodeBytes_ += inodeSize_ + kCachedInodeOverhead;
    inodes_.emplace(number, record);
    return record;
}

std::uint32_t Filesystem::inodeFlags(const std::byte* r, bool* impossible) const {
    namespace in = inode;
    const std::uint32_t flags = loadLe32(r + in::kFlags);
    if (impossible) *impossible = flags & impossibleFlags_;
    if (!(flags & impossibleFlags_)) return flags;
    // Damage, not what made the inode: the flags that say how to read it are
    // taken from what its block area holds.
    const bool extentRoot = (incompatFeatures_ & feature::kIncompatExtents) &&
                            loadLe16(r + in::kBlockArea + extent::kMagic) == extent::kMagicValue;
    if (extentRoot) return in::kFlagExtents;
    return (incompatFeatures_ & feature::kIncompatInlineData) ? flags & in::kFlagInline : 0;
}

bool Filesystem::consistentInode(const std::byte* r) const {
    namespace in = inode;
    const unsigned type = loadLe16(r + in::kMode) >> 12;
    // FIFO, character device, directory, block device, regular file, symbolic link, socket.
    constexpr unsigned kKnownTypes =
        (1u << 1) | (1u << 2) | (1u << 4) | (1u << 6) | (1u << 8) | (1u << 10) | (1u << 12);
    if (!((kKnownTypes >> type) & 1) || loadLe16(r + in::kLinkCount) == 0 ||
        loadLe32(r + in::kDeletionTime) != 0)
        return false;
    const std::uint32_t flags = inodeFlags(r, nullptr);
    const std::byte* area = r + in::kBlockArea;
    if (flags & in::kFlagExtents) {
        // The root of an extent tree in the inode: four entries of room.
        const std::uint16_t entries = loadLe16(area + extent::kEntries);
        const std::uint16_t capacity = loadLe16(area + extent::kCapacity);
        return (incompatFeatures_ & feature::kIncompatExtents) &&
               loadLe16(area + extent::kMagic) == extent::kMagicValue &&
               capacity == (in::kBlockAreaSize - extent::kHeaderSize) / extent::kEntrySize &&
               entries <= capacity && loadLe16(area + extent::kDepth) <= 5;
    }
    if ((flags & in::kFlagInline) && (incompatFeatures_ & feature::kIncompatInlineData)) return true;
    // A block map: twelve direct blocks and three indirect ones, each 0 or in the volume.
    for (std::size_t i = 0; i < 15; ++i)
        if (const std::uint32_t block = loadLe32(area + 4 * i);
            block != 0 && (block < firstDataBlock_ || block >= blockCount_))
            return false;
    return true;
}

void Filesystem::noteInodeChecksumFailed(const Inode& in, const std::string& path) {
    issues_.addEntryDamage(
        path,
        "ext inode " + std::to_string(in.number) + " of " + (path.empty() ? "/" : path) +
            " fails its checksum; it is used as its type, links and block map are consistent",
        "read through an ext inode that fails its checksum");
}

void Filesystem::noteInodeDoubts(const Inode& in, const std::string& path) {
    if (in.impossibleFlags)
        issues_.addUnverifiedEntry(path, "ext inode " + std::to_string(in.number) +
                                             ", whose flags name features the volume does not have");
    // A file that is not read is named by its own reason; a folder that is
    // not listed takes everything below it along.
    if (in.directory && !in.unsupportedReason.empty()) issues_.addUnreadableEntry(path, in.unsupportedReason);
}

ImageFile Filesystem::find(const std::string& path) {
    beginOperation();
    return resolvePath(inodeEntry(*inode(kRootInode), ""), normalizeImagePath(path),
                       [this](const ImageFile& directory) { return listDirectory(directory); },
                       {.notFoundPrefix = "ext path not found: "});
}

std::vector<ImageFile> Filesystem::list(const ImageFile& directory) {
    beginOperation();
    return listDirectory(directory);
}

// Every entry a line of the volume names is marked there: none of them is
// called intact, however its own records read.
FileLayout Filesystem::layout(const ImageFile& file) {
    return issues_.applyMarks(file.path, unmarkedLayout(file));
}

FileLayout Filesystem::unmarkedLayout(const ImageFile& file) {
    beginOperation();
    if (file.directory) {
        // Every listing came through the superblock used despite its fault.
        if (!superblockUnverified_.empty()) issues_.markEntry(file.path, superblockUnverified_);
        return issues_.folderLayout(file.path);
    }
    if (file.id == 0 || file.id > inodeCount_) throw ToolError("invalid or excessive ext inode count");
    return mapping(*inode(static_cast<std::uint32_t>(file.id)), &file.path);
}

std::vector<BadRegion> Filesystem::allocatedRanges() {
    beginOperation();
    std::vector<BadRegion> ranges;
    appendAllocatedRange(ranges, volume_.offset, std::uint64_t{firstDataBlock_} * blockSize_);
    // Groups past the end of a volume cut short hold nothing to read first.
    const std::uint64_t heldBlocks = divideRoundingUp(volume_.length, blockSize_);
    for (std::uint32_t group = 0; group < groupCount_; ++group) {
        if (firstDataBlock_ + std::uint64_t{group} * blocksPerGroup_ >= heldBlocks) break;
        throwIfCancelled("reading ext allocation");
        if (blockBitmapUninitialized(group))
            throw ToolError("ext lazy allocation groups require bitmap reconstruction; using the full sweep");
        // A capture keeps only what the bitmaps mark: any doubt about them
        // keeps everything.
        if (failedDescriptors_.contains(group)) throw ToolError("ext group descriptor checksum mismatch");
        const auto& map = bitmap(group, false);
        const std::uint64_t first = firstDataBlock_ + std::uint64_t{group} * blocksPerGroup_;
        const std::uint64_t count = std::min<std::uint64_t>(blocksPerGroup_, blockCount_ - first);
        std::uint64_t runStart = 0;
        std::uint64_t runLength = 0;
        for (std::uint64_t bit = 0; bit < count; ++bit) {
            if ((static_cast<std::uint8_t>(map[bit / 8]) >> (bit % 8)) & 1) {
                if (runLength == 0) runStart = first + bit;
                ++runLength;
            } else if (runLength != 0) {
                appendAllocatedRange(ranges, volume_.offset + runStart * blockSize_, runLength * blockSize_);
                runLength = 0;
            }
        }
        if (runLength != 0)
            appendAllocatedRange(ranges, volume_.offset + runStart * blockSize_, runLength * blockSize_);
    }
    clipAllocatedRanges(ranges, volume_.offset + volume_.length);
    return ranges;
}

}  // namespace tvn::ext
