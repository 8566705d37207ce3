// The NTFS boot sector and its backup: which of the two the volume is read
// through, and what the driver's copy probe finds when the first has failed.

#include <algorithm>
#include <bit>
#include <cstring>

#include "filesystems/common/arithmetic.h"
#include "filesystems/common/gap_read.h"
#include "filesystems/ntfs/ntfs_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn::ntfs {

namespace {

constexpr std::uint64_t kSector = 512;

// A boot sector and its backup are one volume's when they place its file table
// alike or carry one serial number: a backup left at the end of a drive by an
// earlier volume does not.
bool sameVolume(const BootFields& a, const BootFields& b) {
    return (a.serialNumber != 0 && a.serialNumber == b.serialNumber) ||
           (a.totalSectors != 0 && a.totalSectors == b.totalSectors && a.mftCluster == b.mftCluster &&
            a.mirrorCluster == b.mirrorCluster);
}

// Whether a file record signature lies where the boot sector puts the file
// table or its mirror: the volume it describes is still there.
bool fileTableAt(ImageSource& source, std::uint64_t volumeOffset, std::uint64_t volumeLength,
                 const BootFields& f) {
    for (const std::uint64_t cluster : {f.mftCluster, f.mirrorCluster}) {
        if (cluster > ~std::uint64_t{0} / f.clusterSize()) continue;
        const auto sector =
            readIfReadable(source, volumeOffset, volumeLength, cluster * f.clusterSize(), kSector);
        if (sector && std::memcmp(sector->data(), "FILE", 4) == 0) return true;
    }
    return false;
}

// Whether the file table a boot sector names names itself: record 0 passes its
// checks and holds the file name $MFT in the root folder (record 5), and a
// file record follows it. Only the table itself counts, not its mirror, which
// a later format made at the start of the drive leaves in place.
bool tableNamesItself(ImageSource& source, std::uint64_t volumeOffset, std::uint64_t volumeLength,
                      const BootFields& f) {
    const std::uint64_t recordSize = f.recordSize();
    if (f.mftCluster > ~std::uint64_t{0} / f.clusterSize()) return false;
    auto records =
        readIfReadable(source, volumeOffset, volumeLength, f.mftCluster * f.clusterSize(), 2 * recordSize);
    if (!records) return false;
    const std::span<std::byte> table(*records);
    try {
        applyUpdateSequence(table.subspan(0, recordSize), "FILE", 42);
        applyUpdateSequence(table.subspan(recordSize, recordSize), "FILE", 42);
        std::uint64_t count = 0;
        for (const Attribute& a : recordAttributes(table.subspan(0, recordSize), count, 64)) {
            if (a.type != kFileName) continue;
            const auto value = residentValue(a);
            if (value.size() < filename::kName + 8) continue;
            const auto units = static_cast<std::uint8_t>(value[filename::kNameLength]);
            if (units == 4 &&
                (loadLe64(value.data() + filename::kParentReference) & 0xFFFFFFFFFFFFull) == 5 &&
                loadLe16(value.data() + filename::kName) == '$' &&
                loadLe16(value.data() + filename::kName + 2) == 'M' &&
                loadLe16(value.data() + filename::kName + 4) == 'F' &&
                loadLe16(value.data() + filename::kName + 6) == 'T')
                return true;
        }
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        // A record that fails its checks names nothing.
    }
    return false;
}

}  // namespace

void applyUpdateSequence(std::span<std::byte> record, const char* signature, std::uint32_t firstArrayOffset) {
    if (record.size() < 512 || record.size() % 512 != 0 || std::memcmp(record.data(), signature, 4) != 0) {
        throw ToolError("invalid NTFS file record signature");
    }
    const std::uint32_t arrayOffset = loadLe16(record.data() + record::kUpdateSequenceOffset);
    const std::uint32_t count = loadLe16(record.data() + record::kUpdateSequenceCount);
    if (arrayOffset < firstArrayOffset || arrayOffset % 2 != 0 || count != record.size() / 512 + 1 ||
        arrayOffset + 2 * count > 510) {
        throw ToolError("invalid NTFS update sequence array");
    }
    const std::uint16_t usn = loadLe16(record.data() + arrayOffset);
    if (usn == 0) throw ToolError("invalid NTFS update sequence number");
    // Check every stride before changing any, so a torn record is never half fixed.
    for (std::uint32_t i = 1; i < count; ++i) {
        if (loadLe16(record.data() + 512 * i - 2) != usn) throw ToolError("torn NTFS file record");
    }
    for (std::uint32_t i = 1; i < count; ++i) {
        std::memcpy(record.data() + 512 * i - 2, record.data() + arrayOffset + 2 * i, 2);
    }
}

bool hasNtfsOem(std::span<const std::byte> boot) {
    return boot.size() >= kSector && std::memcmp(boot.data() + boot::kOemId, "NTFS    ", 8) == 0;
}

BootFields bootFields(std::span<const std::byte> boot) {
    BootFields f;
    if (boot.size() < kSector) return f;
    f.bytesPerSector = loadLe16(boot.data() + boot::kBytesPerSector);
    f.sectorsPerCluster = static_cast<std::uint8_t>(boot[boot::kSectorsPerCluster]);
    f.totalSectors = loadLe64(boot.data() + boot::kTotalSectors);
    f.mftCluster = loadLe64(boot.data() + boot::kMftCluster);
    f.mirrorCluster = loadLe64(boot.data() + boot::kMftMirrorCluster);
    f.clustersPerRecord = static_cast<std::int8_t>(boot[boot::kClustersPerRecord]);
    f.serialNumber = loadLe64(boot.data() + boot::kSerialNumber);
    return f;
}

std::uint64_t BootFields::recordSize() const {
    if (clustersPerRecord > 0) return static_cast<std::uint64_t>(clustersPerRecord) * clusterSize();
    if (clustersPerRecord >= -16 && clustersPerRecord <= -9) return std::uint64_t{1} << (-clustersPerRecord);
    return 0;
}

std::string bootFault(std::span<const std::byte> boot, bool checkOem) {
    if (boot.size() < kSector) return "invalid NTFS boot geometry";
    const BootFields f = bootFields(boot);
    if ((checkOem && !hasNtfsOem(boot)) || boot[510] != std::byte{0x55} || boot[511] != std::byte{0xAA} ||
        !std::has_single_bit(f.bytesPerSector) || f.bytesPerSector < 512 || f.bytesPerSector > 4096 ||
        !std::has_single_bit(f.sectorsPerCluster) || f.sectorsPerCluster > 128 || f.totalSectors == 0)
        return "invalid NTFS boot geometry";
    const std::uint64_t recordSize = f.recordSize();
    if (!std::has_single_bit(recordSize) || recordSize < 512 || recordSize > 65536 ||
        f.mftCluster >= f.totalClusters())
        return "unsupported NTFS record geometry";
    return {};
}

std::string bootFaultDescription(std::span<const std::byte> boot, const std::string& fault) {
    if (boot.size() < kSector) return fault;
    if (blankSector(boot)) return "its sector is blank";
    if (!hasNtfsOem(boot)) return "its OEM identifier is not \"NTFS    \"";
    if (boot[510] != std::byte{0x55} || boot[511] != std::byte{0xAA})
        return "it lacks the boot signature 0x55 0xAA";
    return fault;
}

bool bearsNtfsFields(std::span<const std::byte> boot) {
    if (boot.size() < kSector) return false;
    // The fields a FAT boot sector uses and NTFS leaves zero, and the sector
    // count only NTFS keeps: an empty sector, or another format's, lacks them.
    const auto zero = [&](std::size_t at, std::size_t length) {
        return std::all_of(boot.begin() + at, boot.begin() + at + length,
                           [](std::byte b) { return b == std::byte{0}; });
    };
    return zero(0x0E, 2) && zero(0x10, 5) && zero(0x16, 2) && zero(0x20, 4) &&
           loadLe64(boot.data() + boot::kTotalSectors) != 0;
}

bool blankSector(std::span<const std::byte> sector) {
    if (sector.empty() || (sector[0] != std::byte{0} && sector[0] != std::byte{0xFF})) return false;
    return std::all_of(sector.begin(), sector.end(), [&](std::byte b) { return b == sector[0]; });
}

std::optional<BootCopy> findBackupBootSector(ImageSource& source, std::uint64_t volumeOffset,
                                             std::uint64_t volumeLength, std::span<const std::byte> primary,
                                             FirstSector first) {
    // The backup is the volume's last sector, just past the sectors the boot
    // sector counts: where the primary's own count puts it, else the last
    // sector of the range for each sector size.
    std::vector<std::uint64_t> places;
    const BootFields given = bootFields(primary);
    if (std::has_single_bit(given.bytesPerSector) && given.bytesPerSector >= 512 &&
        given.bytesPerSector <= 4096 && given.totalSectors != 0 &&
        given.totalSectors <= ~std::uint64_t{0} / given.bytesPerSector)
        places.push_back(given.totalSectors * given.bytesPerSector);
    for (std::uint64_t sector = 512; sector <= 4096; sector *= 2)
        if (volumeLength >= 2 * sector) places.push_back((volumeLength / sector - 1) * sector);
    std::vector<std::uint64_t> tried;
    for (const std::uint64_t at : places) {
        if (at == 0 || std::find(tried.begin(), tried.end(), at) != tried.end()) continue;
        tried.push_back(at);
        throwIfCancelled("looking for the NTFS backup boot sector");
        auto copy = readIfReadable(source, volumeOffset, volumeLength, at, kSector);
        if (!copy || !bootFault(*copy).empty()) continue;
        const BootFields f = bootFields(*copy);
        // It lies where its own sector count puts it, the first sector is
        // still this volume's, and the file table it names is there.
        if (saturatingMultiply(f.totalSectors, f.bytesPerSector) != at) continue;
        if (first == FirstSector::ntfsFields && !sameVolume(given, f)) continue;
        if (!fileTableAt(source, volumeOffset, volumeLength, f)) continue;
        if (first == FirstSector::blank && !tableNamesItself(source, volumeOffset, volumeLength, f)) continue;
        return BootCopy{std::move(*copy), at};
    }
    return std::nullopt;
}

CopyProbe probeBootCopy(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < 2 * kSector) return {};
    const auto primary = readIfReadable(source, offset, length, 0, kSector);
    // An unreadable first sector hides nothing else: the backup decides.
    if (!primary)
        return findBackupBootSector(source, offset, length, {}, FirstSector::ntfs) ? CopyProbe{"NTFS", {}}
                                                                                   : CopyProbe{};
    // A blank first sector gives no sign of NTFS itself: the backup counts only
    // where the file table it names is there and names itself, which a later
    // format made over the drive's start does not leave.
    if (blankSector(*primary))
        return findBackupBootSector(source, offset, length, *primary, FirstSector::blank)
                   ? CopyProbe{"NTFS", {}}
                   : CopyProbe{};
    // Another format's first sector is never looked behind.
    if (!bearsNtfsFields(*primary)) return {};
    if (findBackupBootSector(source, offset, length, *primary, FirstSector::ntfsFields)) return {"NTFS", {}};
    const std::string fault = bootFault(*primary);
    if (fault.empty()) return {};  // the driver's own probe answers for it
    // The backup is gone, but the boot sector holds together apart from its
    // identifier and the file table lies where it says.
    if (bootFault(*primary, false).empty() && fileTableAt(source, offset, length, bootFields(*primary)))
        return {"NTFS", {}};
    return {{},
            "NTFS boot sector fails its checks (" + bootFaultDescription(*primary, fault) +
                "), and no backup boot sector of it could be read at the volume's end"};
}

}  // namespace tvn::ntfs
