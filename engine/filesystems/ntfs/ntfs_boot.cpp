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

}  // namespace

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

std::optional<BootCopy> findBackupBootSector(ImageSource& source, std::uint64_t volumeOffset,
                                             std::uint64_t volumeLength, std::span<const std::byte> primary,
                                             bool primaryIsNtfs) {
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
        if (!primaryIsNtfs && !sameVolume(given, f)) continue;
        if (!fileTableAt(source, volumeOffset, volumeLength, f)) continue;
        return BootCopy{std::move(*copy), at};
    }
    return std::nullopt;
}

CopyProbe probeBootCopy(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < 2 * kSector) return {};
    const auto primary = readIfReadable(source, offset, length, 0, kSector);
    // An unreadable first sector hides nothing else: the backup decides.
    if (!primary)
        return findBackupBootSector(source, offset, length, {}, true) ? CopyProbe{"NTFS", {}} : CopyProbe{};
    // Only a first sector that still bears an NTFS boot sector's fields is
    // looked behind: a blank or foreign one gives no sign of NTFS here.
    if (!bearsNtfsFields(*primary)) return {};
    if (findBackupBootSector(source, offset, length, *primary, false)) return {"NTFS", {}};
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
