// The XFS superblock and its secondary copies at the start of every other
// allocation group: decoding and checking one, finding the copies where their
// own geometry puts them, and the driver's copy probe.
#include <algorithm>
#include <cstring>
#include <tuple>

#include "filesystems/common/arithmetic.h"
#include "filesystems/common/gap_read.h"
#include "filesystems/xfs/xfs_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn::xfs {

namespace {

// The smallest sector XFS allows. It is read first, because the real sector size is known only
// from the superblock itself.
constexpr std::uint64_t kSector = 512;
// The secondaries looked for: those of allocation groups 1 to 3.
constexpr std::uint32_t kLastSecondary = 3;

// The logarithm comes straight from a byte on disk and can be as high as 255. The test against 64
// comes first because a wider shift is undefined. 4096 passes with 12 and fails with 11.
bool powerOfTwoWithLog(std::uint64_t value, unsigned log) {
    return log < 64 && value == (std::uint64_t{1} << log);
}

// Clearing the lowest set bit leaves zero only for a power of two: 4096 passes, 4608 leaves 4096
// and fails. Zero would pass that test too, so `low` must be at least 1.
bool powerOfTwoIn(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
    return value >= low && value <= high && (value & (value - 1)) == 0;
}

// Keeps the order of first insertion, so candidates taken from the volume's own fields are tried
// before the guesses appended after them.
void addOnce(std::vector<std::uint64_t>& list, std::uint64_t value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Allocation group 0's AGF and AGI as they lie after the superblock, for each
// sector size the primary's fields or the common sizes give.
struct AgZeroHeader {
    std::uint32_t magic = 0;
    // The group's size in filesystem blocks; agZeroHeaders drops headers that give fewer than 64.
    std::uint32_t length = 0;
    std::array<std::byte, 16> uuid{};
    bool checksummed = false;  // its version-5 checksum holds
};

// `primary` may be empty when the superblock could not be read; then only the two common sector
// sizes are tried. The result holds every header that passes, possibly none, and one header is
// enough for the callers.
std::vector<AgZeroHeader> agZeroHeaders(ImageSource& source, std::uint64_t volumeOffset,
                                        std::uint64_t volumeLength, std::span<const std::byte> primary) {
    std::vector<std::uint64_t> sectors;
    if (primary.size() >= kSector) {
        // The sector size and its logarithm are taken separately, so that damage to one still
        // leaves the other as a candidate. A logarithm of 12 gives 4096.
        const std::uint64_t size = loadBe16(primary.data() + superblock::kSectorSize);
        if (powerOfTwoIn(size, 512, 32768)) addOnce(sectors, size);
        const unsigned log = static_cast<std::uint8_t>(primary[superblock::kSectorLog]);
        if (log >= 9 && log <= 15) addOnce(sectors, std::uint64_t{1} << log);
    }
    addOnce(sectors, 512);
    addOnce(sectors, 4096);
    std::vector<AgZeroHeader> out;
    for (const std::uint64_t sector : sectors) {
        // The AGF lies in sector 1 and the AGI in sector 2, so 4096-byte sectors put them at bytes
        // 4096 and 8192. Both start with magic, version, sequence and length in the same places,
        // which is why the agf offsets serve for either; the UUID and checksum offsets differ.
        for (const auto& [index, magic, uuid, checksum] :
             {std::tuple{1u, agf::kMagicValue, agf::kUuid, agf::kChecksum},
              std::tuple{2u, agi::kMagicValue, agi::kUuid, agi::kChecksum}}) {
            const auto bytes = readIfReadable(source, volumeOffset, volumeLength, index * sector, sector);
            if (!bytes) continue;
            const std::byte* b = bytes->data();
            // Sequence 0 ties the header to group 0. The minimum of 64 blocks is the one
            // decodeSuperblock sets for a group.
            if (loadBe32(b + agf::kMagic) != magic || loadBe32(b + agf::kVersion) != 1 ||
                loadBe32(b + agf::kSequence) != 0 || loadBe32(b + agf::kLength) < 64)
                continue;
            AgZeroHeader h;
            h.magic = magic;
            h.length = loadBe32(b + agf::kLength);
            std::memcpy(h.uuid.data(), b + uuid, 16);
            // Recorded and not required, because version 4 headers carry no checksum;
            // startConfirms insists on it for version 5 only.
            h.checksummed = checksumValid(*bytes, checksum);
            out.push_back(h);
        }
    }
    return out;
}

// Whether a sector without the magic still reads as an XFS superblock: its
// sizes match their logarithms and its version is 4 or 5.
bool bearsXfsFields(std::span<const std::byte> s) {
    namespace sb = superblock;
    // Covers the empty span passed after a failed read, before any field is loaded.
    if (s.size() < kSector) return false;
    const unsigned version = loadBe16(s.data() + sb::kVersion) & sb::kVersionNumberMask;
    return (version == 4 || version == 5) &&
           powerOfTwoWithLog(loadBe32(s.data() + sb::kBlockSize),
                             static_cast<std::uint8_t>(s[sb::kBlockLog])) &&
           powerOfTwoWithLog(loadBe16(s.data() + sb::kSectorSize),
                             static_cast<std::uint8_t>(s[sb::kSectorLog])) &&
           powerOfTwoWithLog(loadBe16(s.data() + sb::kInodeSize),
                             static_cast<std::uint8_t>(s[sb::kInodeLog]));
}

// Whether the start of the volume is the found copy's: the superblock there
// carries its UUID, or group 0's headers give its size (and, on version 5, its
// UUID under their own checksum). Secondaries left by an earlier volume that
// another format replaced are not.
bool startConfirms(const SecondarySuperblock& copy, std::span<const std::byte> primary,
                   const std::vector<AgZeroHeader>& headers) {
    const Superblock& s = copy.fields;
    // The UUID is compared even if the primary's magic or other fields are damaged, since these 16
    // bytes alone link it to the copy.
    if (primary.size() >= kSector && std::memcmp(primary.data() + superblock::kUuid, s.uuid.data(), 16) == 0)
        return true;
    const std::uint64_t groupZero = s.agCount == 1 ? s.dataBlocks : s.agBlocks;
    return std::any_of(headers.begin(), headers.end(), [&](const AgZeroHeader& h) {
        // On version 4 the matching length has to do. On version 5 the header's UUID is compared
        // with metadataUuid, the one metadata blocks carry, which can differ from the superblock's
        // visible UUID.
        return h.length == groupZero && (!s.version5 || (h.checksummed && h.uuid == s.metadataUuid));
    });
}

}  // namespace

// Compares geometry, log placement, several format flags and both UUIDs. inodeCount and freeInodes
// take no part: they change as the volume is used while the secondaries keep old values, so
// comparing them would reject genuine copies. Superblocks that differ only in rootInode or
// incompat also still match.
bool Superblock::sameVolumeAs(const Superblock& o) const {
    return version5 == o.version5 && blockSize == o.blockSize && sectorSize == o.sectorSize &&
           inodeSize == o.inodeSize && inodesPerBlock == o.inodesPerBlock && agBlocks == o.agBlocks &&
           agCount == o.agCount && dataBlocks == o.dataBlocks && inodesPerBlockLog == o.inodesPerBlockLog &&
           agBlockLog == o.agBlockLog && dirBlockLog == o.dirBlockLog && logStart == o.logStart &&
           logBlocks == o.logBlocks && hasFileType == o.hasFileType && sparseInodes == o.sparseInodes &&
           asciiCaseInsensitive == o.asciiCaseInsensitive && uuid == o.uuid && metadataUuid == o.metadataUuid;
}

// The last group takes what remains: with 1000 data blocks in 4 groups of 300, groups 0 to 2 have
// 300 and group 3 has 100. decodeSuperblock ensures that this remainder is at least 64 and at most
// agBlocks. The number must be below agCount; it is not checked here.
std::uint64_t Superblock::agSize(std::uint32_t agNumber) const {
    return agNumber + 1 == agCount ? dataBlocks - std::uint64_t{agCount - 1} * agBlocks : agBlocks;
}

// Throws ToolError at the first check that fails, so a returned superblock has passed them all.
// The order matters: sizes and logarithms are proven before later steps divide or shift by them.
// The role relaxes two checks: a secondary may be marked in progress, and primaryUnchecked skips
// the checksum. Unsupported features are not refused here but in featureRefusal.
Superblock decodeSuperblock(std::span<const std::byte> bytes, SuperblockRole role) {
    namespace sb = superblock;
    if (bytes.size() < kSector) throw ToolError("XFS read outside volume");
    const std::byte* s = bytes.data();
    Superblock out;
    if (loadBe32(s + sb::kMagic) != sb::kMagicValue) throw ToolError("this volume is not XFS");
    out.versionNumber = loadBe16(s + sb::kVersion);
    const unsigned version = out.versionNumber & sb::kVersionNumberMask;
    if (version != 4 && version != 5)
        throw ToolError("unsupported XFS superblock version " + std::to_string(version));
    out.version5 = version == 5;

    out.blockSize = loadBe32(s + sb::kBlockSize);
    out.sectorSize = loadBe16(s + sb::kSectorSize);
    out.inodeSize = loadBe16(s + sb::kInodeSize);
    out.inodesPerBlock = loadBe16(s + sb::kInodesPerBlock);
    const unsigned blockLog = static_cast<std::uint8_t>(s[sb::kBlockLog]);
    const unsigned sectorLog = static_cast<std::uint8_t>(s[sb::kSectorLog]);
    const unsigned inodeLog = static_cast<std::uint8_t>(s[sb::kInodeLog]);
    out.inodesPerBlockLog = static_cast<std::uint8_t>(s[sb::kInodesPerBlockLog]);
    out.agBlockLog = static_cast<std::uint8_t>(s[sb::kAgBlockLog]);
    // Each size must agree with its stored logarithm, and the inode count with both sizes:
    // 4096-byte blocks with 512-byte inodes need 8 per block and a logarithm of 3. The lower bound
    // on inodeSize comes before the division and keeps it from dividing by zero.
    const bool geometryOk = out.blockSize >= 512 && out.blockSize <= 65'536 &&
                            powerOfTwoWithLog(out.blockSize, blockLog) && out.sectorSize >= 512 &&
                            out.sectorSize <= out.blockSize && powerOfTwoWithLog(out.sectorSize, sectorLog) &&
                            out.inodeSize >= (out.version5 ? 512u : 256u) && out.inodeSize <= 2048 &&
                            out.inodeSize <= out.blockSize && powerOfTwoWithLog(out.inodeSize, inodeLog) &&
                            out.inodesPerBlock == out.blockSize / out.inodeSize &&
                            powerOfTwoWithLog(out.inodesPerBlock, out.inodesPerBlockLog);
    if (!geometryOk) throw ToolError("invalid XFS block, sector or inode geometry");

    out.dataBlocks = loadBe64(s + sb::kDataBlocks);
    out.agBlocks = loadBe32(s + sb::kAgBlocks);
    out.agCount = loadBe32(s + sb::kAgCount);
    const std::uint64_t agBlocks = out.agBlocks;
    const std::uint64_t agCount = out.agCount;
    // agBlockLog must be the group size's logarithm rounded up: 1000 blocks need 10, as 1024 holds
    // them and 512 does not. The data blocks must fill all groups but the last, and leave that one
    // between 64 blocks and a full group: 4 groups of 1000 allow 3064 to 4000. The bound of 32
    // precedes the shifts, and 64-bit operands keep the products from overflowing.
    const bool agOk = agCount >= 1 && agCount <= 65'536 && agBlocks >= 64 && out.agBlockLog <= 32 &&
                      (std::uint64_t{1} << out.agBlockLog) >= agBlocks &&
                      (out.agBlockLog == 0 || (std::uint64_t{1} << (out.agBlockLog - 1)) < agBlocks) &&
                      agBlocks * agCount >= out.dataBlocks && out.dataBlocks >= agBlocks * (agCount - 1) + 64;
    if (!agOk) throw ToolError("invalid XFS allocation group geometry");
    // A volume shorter than its data blocks (an image cut short) stays readable:
    // what lies past its end is unreadable, like a capture gap.
    if (out.inodesPerBlockLog + out.agBlockLog > 32)
        throw ToolError("XFS inode numbers do not fit 32 bits within an allocation group");
    // mkfs leaves every secondary marked in progress: only the primary's
    // flag says whether it finished.
    if (role != SuperblockRole::secondary && static_cast<std::uint8_t>(s[sb::kInProgress]) != 0)
        throw ToolError("XFS mkfs did not finish (sb_inprogress is set)");
    out.dirBlockLog = static_cast<std::uint8_t>(s[sb::kDirBlockLog]);
    // Must come before the shift below, as the logarithm is an unchecked byte until here. With
    // 4096-byte blocks, logarithms 0 to 4 pass.
    if (blockLog + out.dirBlockLog > 16) throw ToolError("XFS directory block size exceeds 64 KiB");
    out.dirBlockSize = out.blockSize << out.dirBlockLog;
    // The first block past the group's four header sectors, the last of which starts at three
    // times the sector size. Sectors of 512 bytes give 1 with 4096-byte blocks and 4 with 512-byte
    // blocks.
    out.firstAgDataBlock = (3 * out.sectorSize) / out.blockSize + 1;
    out.asciiCaseInsensitive = out.versionNumber & sb::kVersionBorg;

    out.rootInode = loadBe64(s + sb::kRootInode);
    out.inodeCount = loadBe64(s + sb::kInodeCount);
    out.freeInodes = loadBe64(s + sb::kFreeInodes);
    out.logStart = loadBe64(s + sb::kLogStart);
    out.logBlocks = loadBe32(s + sb::kLogBlocks);
    // A start of zero means the log is on a separate device, so there is no place in this volume
    // to check.
    if (out.logStart != 0) {
        // Where splitBlock puts it, with its texts.
        const std::uint64_t agNumber = out.logStart >> out.agBlockLog;
        if (agNumber >= out.agCount) throw ToolError("XFS block address names a missing allocation group");
        // With agBlockLog 10, address 2052 is block 4 of group 2.
        const std::uint64_t agBlock = out.logStart & ((std::uint64_t{1} << out.agBlockLog) - 1);
        const std::uint64_t size = out.agSize(static_cast<std::uint32_t>(agNumber));
        if (agBlock < out.firstAgDataBlock || agBlock >= size)
            throw ToolError("XFS block address is outside its allocation group");
        // agBlock is known to be below size by now, so the subtraction cannot wrap. The whole log
        // has to fit in one group.
        if (out.logBlocks < 1 || out.logBlocks > size - agBlock)
            throw ToolError("XFS internal log is outside its allocation group");
    }
    std::memcpy(out.uuid.data(), s + sb::kUuid, 16);

    if (out.version5) {
        // The checksum covers the full sector, and taking the first sectorSize bytes of a shorter
        // span would be undefined.
        if (bytes.size() < out.sectorSize) throw ToolError("XFS read outside volume");
        if (role != SuperblockRole::primaryUnchecked &&
            !checksumValid(bytes.first(out.sectorSize), sb::kChecksum))
            throw ToolError("XFS superblock checksum mismatch");
        out.incompat = loadBe32(s + sb::kIncompat);
        out.hasFileType = out.incompat & sb::kIncompatFileType;
        out.sparseInodes = out.incompat & sb::kIncompatSparseInodes;
        out.bigTimestamps = out.incompat & sb::kIncompatBigTime;
        out.largeExtentCounts = out.incompat & sb::kIncompatLargeExtentCounts;
        // When a volume's visible UUID has been changed, this feature keeps the earlier one in a
        // field of its own, because the metadata blocks still carry it.
        std::memcpy(out.metadataUuid.data(),
                    s + ((out.incompat & sb::kIncompatMetaUuid) ? sb::kMetaUuid : sb::kUuid), 16);
    } else {
        if (!(out.versionNumber & sb::kVersionDirV2))
            throw ToolError("XFS version-1 directories are not supported");
        // Version 4 may hold the flag in either of two fields, and it counts only if the version
        // word says that the extra feature bits are in use.
        const bool features2FileType = (loadBe32(s + sb::kFeatures2) & sb::kFeatures2FileType) ||
                                       (loadBe32(s + sb::kBadFeatures2) & sb::kFeatures2FileType);
        out.hasFileType = (out.versionNumber & sb::kVersionMoreBits) && features2FileType;
        out.metadataUuid = out.uuid;
    }
    return out;
}

// An empty string means the superblock asks for nothing this reader lacks. The repair flag is
// reported ahead of unsupported features.
std::string featureRefusal(const Superblock& s) {
    namespace sb = superblock;
    if (!s.version5) return {};
    if (s.incompat & sb::kIncompatNeedsRepair) return "XFS needs repair; this reader does not replay the log";
    // Comparing the whole field also catches high bits that have no name below. If several are
    // set, the lowest named one is reported: 0xC0 gives EXCHRANGE.
    if (s.incompat >= sb::kIncompatFirstUnsupported) {
        const char* feature = (s.incompat & 0x40)    ? "EXCHRANGE"
                              : (s.incompat & 0x80)  ? "PARENT"
                              : (s.incompat & 0x100) ? "METADIR"
                                                     : "an unknown feature bit";
        return std::string("XFS uses an unsupported incompatible feature: ") + feature;
    }
    return {};
}

// Returns 512 bytes, or the full sector when the magic is present and the stated size is a
// plausible larger one that fits in the volume. A version 5 sector that stays short is then
// refused by decodeSuperblock.
std::vector<std::byte> readSuperblockSector(ImageSource& source, std::uint64_t volumeOffset,
                                            std::uint64_t volumeLength, std::uint64_t at) {
    if (!rangeInside(at, kSector, volumeLength)) throw ToolError("XFS read outside volume");
    std::vector<std::byte> bytes = source.read(volumeOffset + at, kSector, false);
    // A version-5 superblock's checksum covers its whole sector.
    const std::uint64_t sector = loadBe16(bytes.data() + superblock::kSectorSize);
    if (loadBe32(bytes.data() + superblock::kMagic) == superblock::kMagicValue &&
        powerOfTwoIn(sector, 1024, 32768) && rangeInside(at, sector, volumeLength))
        bytes = source.read(volumeOffset + at, sector, false);
    return bytes;
}

// Tries each group size with each block size and stops at the first pair that yields a copy. The
// result is sorted by group, or empty. The copies are not compared with each other or with the
// primary; startConfirms does the latter for the probe.
std::vector<SecondarySuperblock> findSecondarySuperblocks(ImageSource& source, std::uint64_t volumeOffset,
                                                          std::uint64_t volumeLength,
                                                          std::span<const std::byte> primary) {
    namespace sb = superblock;
    // A secondary lies at its group's number times the group's size in bytes.
    // That size comes from the primary's fields where they still hold, else
    // from group 0's headers, which record it too; the block size from the
    // primary, else each one XFS allows.
    std::vector<std::uint64_t> groupBlocks;
    std::vector<std::uint64_t> blockSizes;
    if (primary.size() >= kSector) {
        if (const std::uint32_t agBlocks = loadBe32(primary.data() + sb::kAgBlocks); agBlocks >= 64)
            addOnce(groupBlocks, agBlocks);
        if (const std::uint32_t size = loadBe32(primary.data() + sb::kBlockSize);
            powerOfTwoIn(size, 512, 65'536))
            addOnce(blockSizes, size);
        if (const unsigned log = static_cast<std::uint8_t>(primary[sb::kBlockLog]); log >= 9 && log <= 16)
            addOnce(blockSizes, std::uint64_t{1} << log);
    }
    for (const AgZeroHeader& h : agZeroHeaders(source, volumeOffset, volumeLength, primary))
        addOnce(groupBlocks, h.length);
    // Adds all eight sizes from 512 to 65,536, behind the ones the primary gave.
    for (std::uint64_t size = 512; size <= 65'536; size *= 2) addOnce(blockSizes, size);

    // The copies of groups 1 to 3 at one placement that hold together there.
    std::vector<std::uint64_t> tried;
    // `tried` is shared by all calls, since different pairs can reach the same offset: 1000 blocks
    // of 1024 bytes for group 2 and of 2048 bytes for group 1 both give 2,048,000. Each offset is
    // thus read once and no copy is returned twice.
    const auto copiesAt = [&](std::uint64_t blocks, std::uint64_t blockSize) {
        std::vector<SecondarySuperblock> found;
        for (std::uint32_t n = 1; n <= kLastSecondary; ++n) {
            const std::uint64_t at = saturatingMultiply(saturatingMultiply(blocks, blockSize), n);
            // Offsets grow with the group number, so once one falls outside the volume the later
            // ones do too.
            if (!rangeInside(at, kSector, volumeLength)) break;
            if (std::find(tried.begin(), tried.end(), at) != tried.end()) continue;
            tried.push_back(at);
            throwIfCancelled("looking for XFS secondary superblocks");
            std::vector<std::byte> bytes;
            Superblock fields;
            try {
                bytes = readSuperblockSector(source, volumeOffset, volumeLength, at);
                fields = decodeSuperblock(bytes, SuperblockRole::secondary);
            } catch (const CancelledError&) {
                // Cancelling has to end the search and must not pass for one more unreadable copy.
                throw;
            } catch (const ToolError&) {
                continue;
            }
            // It lies where its own geometry puts a group's start.
            const std::uint64_t groupBytes = std::uint64_t{fields.agBlocks} * fields.blockSize;
            // Rejects a superblock found inside a group, as in a file holding another XFS image,
            // unless its own geometry happens to fit the offset. decodeSuperblock has ensured that
            // groupBytes is not zero.
            if (at % groupBytes != 0 || at / groupBytes > kLastSecondary || at / groupBytes >= fields.agCount)
                continue;
            // The group number comes from the copy's geometry and not from n, which is only right
            // if the guessed sizes were.
            found.push_back({fields, static_cast<std::uint32_t>(at / groupBytes), at, std::move(bytes)});
        }
        return found;
    };
    for (const std::uint64_t blocks : groupBlocks) {
        for (const std::uint64_t blockSize : blockSizes) {
            std::vector<SecondarySuperblock> found = copiesAt(blocks, blockSize);
            if (found.empty()) continue;
            // A copy found through a guessed block size places the others by
            // its own geometry.
            const Superblock& own = found.front().fields;
            // With groups of 1000 blocks of 1024 bytes, a guess of 512 finds group 1 at n = 2,
            // byte 1,024,000; this call then reaches groups 2 and 3. `own` points into `found`, so
            // it must not be used after the insert below, which may move the elements.
            std::vector<SecondarySuperblock> more = copiesAt(own.agBlocks, own.blockSize);
            found.insert(found.end(), std::make_move_iterator(more.begin()),
                         std::make_move_iterator(more.end()));
            std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.ag < b.ag; });
            return found;
        }
    }
    return {};
}

// There are three outcomes: nothing when the start bears no sign of XFS, the name XFS when a
// confirmed copy exists, or else a message with the primary's fault. Failures to read or decode
// the primary are kept as text so that the search can go on.
CopyProbe probeSecondaryCopy(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    namespace sb = superblock;
    if (length < 2 * kSector) return {};
    std::vector<std::byte> primary;
    std::string fault;
    try {
        primary = source.read(offset, kSector, false);
        if (loadBe32(primary.data() + sb::kMagic) != sb::kMagicValue)
            fault = "XFS superblock lacks its magic number";
        else
            decodeSuperblock(primary, SuperblockRole::primaryUnchecked);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        // `primary` is still empty only if the read itself failed, which tells an unreadable
        // sector from one with bad contents.
        fault = primary.empty() ? std::string("XFS superblock cannot be read (") + e.what() + ")"
                                : std::string("XFS superblock fails its checks (") + e.what() + ")";
    }
    // Only a volume whose start still bears XFS is looked behind: its
    // superblock's fields, or its first group's headers.
    const std::vector<AgZeroHeader> headers = agZeroHeaders(source, offset, length, primary);
    // One sign is enough: a header of group 0, the superblock's magic, or fields that agree
    // without it. The size test keeps a failed read from being examined.
    const bool marked =
        headers.size() != 0 ||
        (primary.size() >= kSector &&
         (loadBe32(primary.data() + sb::kMagic) == sb::kMagicValue || bearsXfsFields(primary)));
    if (!marked) return {};
    // A copy that startConfirms turns down does not end the loop, as a later one may still match
    // the start.
    for (const SecondarySuperblock& copy : findSecondarySuperblocks(source, offset, length, primary))
        if (startConfirms(copy, primary, headers)) return {"XFS", {}};
    // Reached without a fault when the primary decoded with its checksum left unchecked, yet no
    // copy was confirmed.
    if (fault.empty()) fault = "XFS superblock does not hold together";
    return {{}, fault + ", and no secondary superblock of it could be read"};
}

}  // namespace tvn::xfs
