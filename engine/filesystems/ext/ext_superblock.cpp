// The superblock a volume opens from: the primary, or one of the backup copies
// mkfs keeps at the start of some groups when the primary cannot be used.
#include <algorithm>
#include <optional>

#include "filesystems/common/arithmetic.h"
#include "filesystems/common/gap_read.h"
#include "filesystems/ext/ext_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/crc32c.h"
#include "util/errors.h"

namespace tvn::ext {

namespace {

// Groups that hold a backup under sparse_super (1 and the powers of 3, 5 and
// 7); every group holds one without it.
constexpr std::uint32_t kBackupGroups[] = {1, 3, 5, 7, 9};
constexpr std::uint32_t kMaxBlockSizeShift = 6;

// Where a volume's groups start: its block size, group size and first data block.
struct GroupGeometry {
    std::uint64_t blockSize = 0;
    std::uint64_t blocksPerGroup = 0;
    std::uint64_t firstDataBlock = 0;
    bool operator==(const GroupGeometry&) const = default;
};

std::optional<GroupGeometry> groupGeometryOf(const std::byte* s) {
    namespace sb = superblock;
    const std::uint32_t shift = loadLe32(s + sb::kBlockSizeShift);
    if (shift > kMaxBlockSizeShift) return std::nullopt;
    const std::uint64_t blockSize = std::uint64_t{1024} << shift;
    const GroupGeometry g{blockSize, loadLe32(s + sb::kBlocksPerGroup), loadLe32(s + sb::kFirstDataBlock)};
    if (g.blocksPerGroup < 1 || g.blocksPerGroup > 8 * blockSize ||
        g.firstDataBlock != (blockSize == 1024 ? 1u : 0u))
        return std::nullopt;
    return g;
}

// Where a damaged primary may still place its copies: its block size with its
// group size, and with the cluster group size that repeats it on volumes
// without bigalloc; the first data block follows from the block size. Its
// magic is not asked for: a primary that lost only that still knows its
// geometry.
std::vector<GroupGeometry> primaryGeometries(const std::byte* s) {
    namespace sb = superblock;
    std::vector<GroupGeometry> out;
    const std::uint32_t shift = loadLe32(s + sb::kBlockSizeShift);
    if (shift > kMaxBlockSizeShift) return out;
    const std::uint64_t blockSize = std::uint64_t{1024} << shift;
    for (const std::size_t field : {sb::kBlocksPerGroup, sb::kClustersPerGroup}) {
        const GroupGeometry g{blockSize, loadLe32(s + field), blockSize == 1024 ? 1u : 0u};
        if (g.blocksPerGroup >= 1 && g.blocksPerGroup <= 8 * blockSize &&
            std::find(out.begin(), out.end(), g) == out.end())
            out.push_back(g);
    }
    return out;
}

std::uint64_t blockCountOf(const std::byte* s) {
    namespace sb = superblock;
    std::uint64_t count = loadLe32(s + sb::kBlockCountLow);
    if (loadLe32(s + sb::kIncompatFeatures) & feature::kIncompat64Bit)
        count |= std::uint64_t{loadLe32(s + sb::kBlockCountHigh)} << 32;
    return count;
}

// Whether none of `gaps` (offsets within the superblock) meets a field the
// reader uses: the geometry, the features and what they call for. The checksum
// is not among them: with any byte unread it cannot be checked anyway.
bool usedFieldsReadable(const std::byte* s, const std::vector<BadRegion>& gaps) {
    namespace sb = superblock;
    struct Field {
        std::size_t offset;
        std::size_t length;
    };
    constexpr Field kAlways[] = {
        {sb::kInodeCount, 8},     {sb::kFreeInodeCount, 12}, {sb::kBlocksPerGroup, 4},
        {sb::kInodesPerGroup, 4}, {sb::kMagic, 2},           {sb::kCreatorOs, 8},
        {sb::kInodeSize, 2},      {sb::kCompatFeatures, 12}, {sb::kUuid, 16},
    };
    const auto readable = [&](const Field& f) { return !overlapsGap(gaps, f.offset, f.length); };
    if (!std::all_of(std::begin(kAlways), std::end(kAlways), readable)) return false;
    const std::uint32_t compat = loadLe32(s + sb::kCompatFeatures);
    const std::uint32_t incompat = loadLe32(s + sb::kIncompatFeatures);
    if ((incompat & feature::kIncompat64Bit) &&
        !(readable({sb::kDescriptorSize, 2}) && readable({sb::kBlockCountHigh, 4})))
        return false;
    if ((incompat & feature::kIncompatCsumSeed) && !readable({sb::kChecksumSeed, 4})) return false;
    return !(compat & feature::kCompatSparseSuper2) || readable({sb::kBackupGroups, 8});
}

}  // namespace

bool holdsExtGeometry(const std::byte* s) {
    namespace sb = superblock;
    const auto g = groupGeometryOf(s);
    if (!g || loadLe32(s + sb::kRevision) > 1) return false;
    const std::uint64_t blocks = blockCountOf(s);
    const std::uint32_t perGroup = loadLe32(s + sb::kInodesPerGroup);
    if (blocks <= g->firstDataBlock || perGroup < 1 || perGroup > 8 * g->blockSize) return false;
    const std::uint64_t groups = divideRoundingUp(blocks - g->firstDataBlock, g->blocksPerGroup);
    return groups <= kMaxGroups && loadLe32(s + sb::kInodeCount) == groups * perGroup;
}

bool superblockChecksumValid(std::span<const std::byte> s) {
    namespace sb = superblock;
    if (!(loadLe32(s.data() + sb::kRoCompatFeatures) & feature::kRoCompatMetadataCsum)) return true;
    return static_cast<std::uint8_t>(s[sb::kChecksumType]) == 1 &&
           crc32cUpdate(~0u, s.data(), sb::kChecksum) == loadLe32(s.data() + sb::kChecksum);
}

std::optional<SuperblockChoice> findSuperblockCopy(ImageSource& source, std::uint64_t volumeOffset,
                                                   std::uint64_t volumeLength, const std::byte* primary) {
    namespace sb = superblock;
    // The primary's own group geometry first, then each block size with the
    // group size mkfs gives it.
    std::vector<GroupGeometry> geometries;
    if (primary) geometries = primaryGeometries(primary);
    for (std::uint32_t shift = 0; shift <= kMaxBlockSizeShift; ++shift) {
        const std::uint64_t blockSize = std::uint64_t{1024} << shift;
        const GroupGeometry g{blockSize, 8 * blockSize, blockSize == 1024 ? 1u : 0u};
        if (std::find(geometries.begin(), geometries.end(), g) == geometries.end()) geometries.push_back(g);
    }
    std::vector<std::uint32_t> groups(std::begin(kBackupGroups), std::end(kBackupGroups));
    if (primary && (loadLe32(primary + sb::kCompatFeatures) & feature::kCompatSparseSuper2))
        for (const std::size_t at : {sb::kBackupGroups, sb::kBackupGroups + 4})
            if (const std::uint32_t group = loadLe32(primary + at); group != 0) groups.push_back(group);

    for (const GroupGeometry& g : geometries) {
        for (const std::uint32_t group : groups) {
            const std::uint64_t block = g.firstDataBlock + std::uint64_t{group} * g.blocksPerGroup;
            if (block >= volumeLength / g.blockSize) continue;
            const std::uint64_t offset = block * g.blockSize;
            if (!rangeInside(offset, sb::kSize, volumeLength)) continue;
            std::vector<std::byte> copy;
            try {
                copy = source.read(volumeOffset + offset, sb::kSize, false);
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError&) {
                continue;
            }
            // A copy records its own group, lies where its own geometry puts it,
            // and inside the blocks it counts.
            const std::byte* c = copy.data();
            if (loadLe16(c + sb::kMagic) != sb::kMagicValue || loadLe16(c + sb::kBlockGroupNumber) != group ||
                groupGeometryOf(c) != g || block >= blockCountOf(c) || !superblockChecksumValid(copy))
                continue;
            SuperblockChoice choice;
            choice.bytes = std::move(copy);
            choice.offset = offset;
            return choice;
        }
    }
    return std::nullopt;
}

void notePrimaryFeatures(SuperblockChoice& copy, const std::byte* primary) {
    namespace sb = superblock;
    if (loadLe16(primary + sb::kMagic) != sb::kMagicValue) return;
    copy.primaryIncompat = loadLe32(primary + sb::kIncompatFeatures);
    copy.primaryRoCompat = loadLe32(primary + sb::kRoCompatFeatures);
}

SuperblockChoice chooseSuperblock(ImageSource& source, std::uint64_t volumeOffset,
                                  std::uint64_t volumeLength) {
    namespace sb = superblock;
    if (!rangeInside(sb::kVolumeOffset, sb::kSize, volumeLength)) throw ToolError("ext read outside volume");
    SuperblockChoice choice;
    std::string fault;
    // The primary's unreadable bytes, offsets within it: where it is read at all
    // despite them, its fields are taken only from readable bytes.
    std::vector<BadRegion> unreadable;
    try {
        choice.bytes = source.read(volumeOffset + sb::kVolumeOffset, sb::kSize, false);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        fault = e.what();
        try {
            appendReadWithGaps(source, volumeOffset + sb::kVolumeOffset, sb::kSize, choice.bytes, unreadable);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            choice.bytes.clear();
        }
        // Fields are taken only from readable bytes: a primary with any field
        // in use unread is of no use, not even to find its copies.
        if (unreadable.empty() || !usedFieldsReadable(choice.bytes.data(), unreadable)) choice.bytes.clear();
    }
    const std::byte* primary = choice.bytes.empty() ? nullptr : choice.bytes.data();
    if (primary && loadLe16(primary + sb::kMagic) != sb::kMagicValue) {
        // Returned as read: the opener refuses it and looks for a copy, as for
        // any primary whose fields cannot be used.
        if (unreadable.empty()) return choice;
        primary = nullptr;
    }
    if (primary) {
        if (unreadable.empty()) {
            if (superblockChecksumValid(choice.bytes)) return choice;
            fault = "ext superblock checksum mismatch";
        } else {
            // Its features were read, if not its checksum: a needs-recovery
            // flag there stands. One that fails its checksum says nothing
            // sure of its flags; the journal itself is asked instead.
            choice.primaryNeedsRecovery =
                loadLe32(primary + sb::kIncompatFeatures) & feature::kIncompatNeedsRecovery;
        }
    }

    if (auto copy = findSuperblockCopy(source, volumeOffset, volumeLength, primary)) {
        copy->primaryFault = std::move(fault);
        copy->primaryNeedsRecovery = choice.primaryNeedsRecovery;
        if (primary) notePrimaryFeatures(*copy, primary);
        return *copy;
    }
    // No copy stands in: the primary is all the volume has.
    if (!primary) throw ToolError(fault);
    choice.unconfirmedFault = std::move(fault);
    choice.unreadable = std::move(unreadable);
    choice.primaryNeedsRecovery = false;
    return choice;
}

void Filesystem::settleField(const char* field, std::uint64_t was, std::uint64_t now, const char* from) {
    settledFields_.push_back(std::string("ext superblock field ") + field + " (" + std::to_string(was) +
                             ") is impossible; it is settled as " + std::to_string(now) + " from " + from);
}

void Filesystem::settleGeometry() {
    namespace gd = descriptor;
    const std::uint64_t bs = blockSize_;
    const std::uint32_t first = blockSize_ == 1024 ? 1 : 0;
    if (firstDataBlock_ != first) {
        settleField("s_first_data_block", firstDataBlock_, first, "the block size");
        firstDataBlock_ = first;
    }
    // One bitmap block maps a group's blocks.
    const std::uint32_t bitmapBits = 8 * blockSize_;
    if (blocksPerGroup_ < 1 || blocksPerGroup_ > bitmapBits) {
        settleField("s_blocks_per_group", blocksPerGroup_, bitmapBits, "the block size");
        blocksPerGroup_ = bitmapBits;
    }
    // The rest is settled against group 0's descriptor, which lies in the
    // block after the superblock's whatever the group count; where the volume
    // has descriptor checksums, the one it holds confirms the size settled here.
    const bool is64 = incompatFeatures_ & feature::kIncompat64Bit;
    if (is64 && (descriptorSize_ < 64 || descriptorSize_ > 1024 || descriptorSize_ % 32 != 0)) {
        settleField("s_desc_size", descriptorSize_, 64, "the 64-bit feature");
        descriptorSize_ = 64;
    }
    if (inodeSize_ < 128 || inodeSize_ > blockSize_ || (inodeSize_ & (inodeSize_ - 1)) != 0 ||
        descriptorSize_ < 32 || descriptorSize_ > 1024 || descriptorSize_ % 32 != 0 ||
        (is64 && descriptorSize_ < 64))
        return;
    std::vector<std::byte> d;
    try {
        d = readVolume((std::uint64_t{first} + 1) * bs, descriptorSize_);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return;
    }
    if (descriptorMismatch(0, d)) return;
    const std::uint64_t blockBitmap = descriptorBlock(d, gd::kBlockBitmapLow, gd::kBlockBitmapHigh);
    const std::uint64_t inodeBitmap = descriptorBlock(d, gd::kInodeBitmapLow, gd::kInodeBitmapHigh);
    const std::uint64_t inodeTable = descriptorBlock(d, gd::kInodeTableLow, gd::kInodeTableHigh);
    const std::uint64_t lowest = std::min({blockBitmap, inodeBitmap, inodeTable});
    const std::uint64_t highest = std::max({blockBitmap, inodeBitmap, inodeTable});
    if (lowest <= first) return;
    // A block count holds group 0's bitmaps and inode table, and a descriptor
    // for each of its groups in the room before them.
    const auto blocksHold = [&](std::uint64_t blocks) {
        if (blocks <= highest) return false;
        const std::uint64_t groups = divideRoundingUp(blocks - first, blocksPerGroup_);
        return groups <= kMaxGroups && groups * descriptorSize_ <= saturatingMultiply(lowest - first - 1, bs);
    };
    if (!blocksHold(blockCount_)) {
        std::uint64_t held = volume_.length / bs;
        if (!is64) held = std::min<std::uint64_t>(held, 0xFFFF'FFFF);
        if (!blocksHold(held)) return;
        settleField("s_blocks_count", blockCount_, held, "the volume's length");
        blockCount_ = held;
    }
    const std::uint64_t groups = divideRoundingUp(blockCount_ - first, blocksPerGroup_);
    // Group 0's inode table holds a group's inodes inside the volume.
    const auto perGroupHolds = [&](std::uint64_t perGroup) {
        return perGroup >= 1 && perGroup <= bitmapBits &&
               perGroup * inodeSize_ <= (blockCount_ - inodeTable) * bs;
    };
    if (!perGroupHolds(inodesPerGroup_)) {
        if (inodeCount_ == 0 || inodeCount_ % groups != 0 || !perGroupHolds(inodeCount_ / groups)) return;
        const auto perGroup = static_cast<std::uint32_t>(inodeCount_ / groups);
        settleField("s_inodes_per_group", inodesPerGroup_, perGroup, "s_inodes_count and the group count");
        inodesPerGroup_ = perGroup;
    }
    if (inodeCount_ == 0 || divideRoundingUp(inodeCount_, inodesPerGroup_) > groups) {
        const std::uint64_t count = std::uint64_t{inodesPerGroup_} * groups;
        if (count > 0xFFFF'FFFF) return;
        settleField("s_inodes_count", inodeCount_, count, "s_inodes_per_group and the group count");
        inodeCount_ = static_cast<std::uint32_t>(count);
    }
}

void Filesystem::noteSettledSuperblock(const SuperblockChoice& choice) {
    superblockUnverified_ = "read through an ext superblock with impossible fields settled";
    // A superblock that fails its checksum says so in its own line.
    if (choice.unconfirmedFault.empty())
        noteVolumeIssue(
            "ext superblock has impossible fields and no copy of it checks out; the volume is read through "
            "it with them settled, and no file on it is called intact");
    for (std::string& line : settledFields_) noteVolumeIssue(std::move(line));
    settledFields_.clear();
}

void Filesystem::noteUnconfirmedSuperblock(const SuperblockChoice& choice) {
    if (choice.unreadable.empty()) {
        superblockUnverified_ = "read through an ext superblock that fails its checksum";
        noteVolumeIssue(
            std::string("ext superblock fails its checksum and no copy of it checks out; the volume is read "
                        "through it ") +
            (settledFields_.empty() ? "as its fields hold together" : "with its impossible fields settled") +
            ", and no file on it is called intact");
        return;
    }
    std::string bytes;
    for (const BadRegion& gap : choice.unreadable)
        bytes += (bytes.empty() ? "" : ", ") + std::to_string(superblock::kVolumeOffset + gap.offset) +
                 " to " + std::to_string(superblock::kVolumeOffset + gap.offset + gap.length);
    const std::string unread = "ext superblock has unreadable bytes (volume bytes " + bytes +
                               ") only in fields this reader does not use";
    // Without metadata checksums a superblock's fields are all there is to
    // check, and every one in use was read and holds: it passed every check a
    // whole one passes. With them, the checksum covers the unread bytes too.
    if (!metadataChecksums_) {
        noteVolumeIssue(unread + "; the volume is read through it");
        return;
    }
    superblockUnverified_ = "read through an ext superblock whose checksum cannot be checked";
    noteVolumeIssue(unread +
                    ", so its checksum cannot be checked, and no copy of it checks out; the volume is "
                    "read through it and no file on it is called intact");
}

void Filesystem::refuseUnreplayedJournal(std::uint32_t journalInode, const std::string& primaryFault) {
    // The journal's superblock: a log that starts anywhere (s_start, at byte 28,
    // not 0) holds changes not yet written in place.
    constexpr std::uint32_t kJournalMagic = 0xC03B3998;
    constexpr std::size_t kJournalStart = 28;
    std::optional<bool> inUse;
    try {
        if (journalInode != 0) {
            const auto in = inode(journalInode);
            const FileLayout map = mapping(*in, nullptr);
            if (!map.extents.empty() && !map.extents[0].zero && !map.extents[0].unavailable &&
                map.extents[0].length >= kJournalStart + 4) {
                const auto head = source_.read(map.extents[0].imageOffset, kJournalStart + 4, false);
                if (loadBe32(head.data()) == kJournalMagic)
                    inUse = loadBe32(head.data() + kJournalStart) != 0;
            }
        }
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        inUse.reset();
    }
    if (!inUse) throw ToolError(primaryFault);
    if (*inUse) throw ToolError(kRecoveryRefusal);
}

}  // namespace tvn::ext
