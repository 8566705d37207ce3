// The superblock a volume opens from: the primary, or one of the backup copies
// mkfs keeps at the start of some groups when the primary cannot be used.
#include <algorithm>
#include <optional>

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

bool superblockChecksumValid(std::span<const std::byte> s) {
    namespace sb = superblock;
    if (!(loadLe32(s.data() + sb::kRoCompatFeatures) & feature::kRoCompatMetadataCsum)) return true;
    return static_cast<std::uint8_t>(s[sb::kChecksumType]) == 1 &&
           crc32cUpdate(~0u, s.data(), sb::kChecksum) == loadLe32(s.data() + sb::kChecksum);
}

SuperblockChoice chooseSuperblock(ImageSource& source, std::uint64_t volumeOffset, std::uint64_t volumeLength,
                                  bool groupOneOnly) {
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
        // A primary without the magic is not one a copy may stand in for: the
        // volume may have been formatted as something else since.
        if (unreadable.empty()) return choice;
        primary = nullptr;
    }
    if (primary) {
        if (unreadable.empty()) {
            if (superblockChecksumValid(choice.bytes)) return choice;
            fault = "ext superblock checksum mismatch";
        }
        choice.primaryNeedsRecovery =
            loadLe32(primary + sb::kIncompatFeatures) & feature::kIncompatNeedsRecovery;
    }

    // The primary's own group geometry first, then each block size with the
    // group size mkfs gives it.
    std::vector<GroupGeometry> geometries;
    if (primary)
        if (const auto own = groupGeometryOf(primary)) geometries.push_back(*own);
    for (std::uint32_t shift = 0; shift <= kMaxBlockSizeShift; ++shift) {
        const std::uint64_t blockSize = std::uint64_t{1024} << shift;
        const GroupGeometry g{blockSize, 8 * blockSize, blockSize == 1024 ? 1u : 0u};
        if (std::find(geometries.begin(), geometries.end(), g) == geometries.end()) geometries.push_back(g);
    }
    std::vector<std::uint32_t> groups(std::begin(kBackupGroups), std::end(kBackupGroups));
    if (groupOneOnly) groups.resize(1);
    if (primary && !groupOneOnly && (loadLe32(primary + sb::kCompatFeatures) & feature::kCompatSparseSuper2))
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
            // A copy records its own group, and lies where its own geometry puts it.
            const std::byte* c = copy.data();
            if (loadLe16(c + sb::kMagic) != sb::kMagicValue || loadLe16(c + sb::kBlockGroupNumber) != group ||
                groupGeometryOf(c) != g || !superblockChecksumValid(copy))
                continue;
            choice.bytes = std::move(copy);
            choice.offset = offset;
            choice.primaryFault = std::move(fault);
            return choice;
        }
    }
    // No copy stands in: the primary is all the volume has.
    if (!primary) throw ToolError(fault);
    choice.unconfirmedFault = std::move(fault);
    choice.unreadable = std::move(unreadable);
    choice.primaryNeedsRecovery = false;
    return choice;
}

void Filesystem::noteUnconfirmedSuperblock(const SuperblockChoice& choice) {
    if (choice.unreadable.empty()) {
        superblockUnverified_ = "read through an ext superblock that fails its checksum";
        noteIssue(
            "ext superblock fails its checksum and no copy of it checks out; the volume is read "
            "through it as its fields hold together, and no file on it is called intact");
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
        noteIssue(unread + "; the volume is read through it");
        return;
    }
    superblockUnverified_ = "read through an ext superblock whose checksum cannot be checked";
    noteIssue(unread +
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
    if (*inUse) throw ToolError("ext journal recovery is required; this reader does not replay journals");
}

}  // namespace tvn::ext
