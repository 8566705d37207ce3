// The superblock a volume opens from: the primary, or one of the backup copies
// mkfs keeps at the start of some groups when the primary cannot be used.
#include <algorithm>
#include <optional>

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
    try {
        choice.bytes = source.read(volumeOffset + sb::kVolumeOffset, sb::kSize, false);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        fault = e.what();
    }
    const std::byte* primary = choice.bytes.empty() ? nullptr : choice.bytes.data();
    if (primary) {
        // A primary without the magic is not one a copy may stand in for: the
        // volume may have been formatted as something else since.
        if (loadLe16(primary + sb::kMagic) != sb::kMagicValue || superblockChecksumValid(choice.bytes))
            return choice;
        fault = "ext superblock checksum mismatch";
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
    throw ToolError(fault);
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
            const FileLayout map = mapping(*in);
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
