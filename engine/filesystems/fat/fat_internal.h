#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "filesystems/common/gap_read.h"
#include "filesystems/common/path_resolver.h"
#include "filesystems/reader.h"
#include "util/errors.h"

namespace tvn {

namespace fat {

// On-disk field offsets of the FAT readers; integers are little-endian.

// FAT boot sector (BIOS parameter block).
namespace boot {
inline constexpr std::size_t kJump = 0;
inline constexpr std::size_t kBytesPerSector = 11;
inline constexpr std::size_t kSectorsPerCluster = 13;
inline constexpr std::size_t kReservedSectors = 14;
inline constexpr std::size_t kFatCount = 16;
inline constexpr std::size_t kRootEntryCount = 17;
inline constexpr std::size_t kTotalSectors16 = 19;
inline constexpr std::size_t kMedia = 21;
inline constexpr std::size_t kSectorsPerFat16 = 22;
inline constexpr std::size_t kTotalSectors32 = 32;
inline constexpr std::size_t kSectorsPerFat32 = 36;
inline constexpr std::size_t kExtendedFlags = 40;     // FAT32: bit 7 one active FAT, bits 0-3 its index
inline constexpr std::size_t kVersion = 42;           // FAT32
inline constexpr std::size_t kRootCluster = 44;       // FAT32, low 28 bits
inline constexpr std::size_t kBackupBootSector = 50;  // FAT32
inline constexpr std::size_t kFat16TypeName = 54;     // "FAT12   ", "FAT16   ", "FAT     "
inline constexpr std::size_t kFat32TypeName = 82;     // "FAT32   "
inline constexpr std::size_t kSignature = 510;        // 0x55 0xAA
}  // namespace boot

// 32-byte short directory record.
namespace record {
inline constexpr std::size_t kName = 0;       // 8 bytes
inline constexpr std::size_t kExtension = 8;  // 3 bytes
inline constexpr std::size_t kAttributes = 11;
inline constexpr std::size_t kCaseFlags = 12;  // bit 3 name, bit 4 extension in lower case
inline constexpr std::size_t kClusterHigh = 20;
inline constexpr std::size_t kModifiedTime = 22;
inline constexpr std::size_t kModifiedDate = 24;
inline constexpr std::size_t kClusterLow = 26;
inline constexpr std::size_t kSize = 28;
inline constexpr std::size_t kBytes = 32;
}  // namespace record

// 32-byte long-name record (attribute byte 0x0F).
namespace longname {
inline constexpr std::size_t kOrdinal = 0;  // bits 0-4 sequence, bit 6 last (first on disk)
inline constexpr std::size_t kType = 12;
inline constexpr std::size_t kChecksum = 13;
inline constexpr std::size_t kCluster = 26;
}  // namespace longname

// Directory record attribute bits.
inline constexpr std::uint8_t kVolumeLabel = 0x08;
inline constexpr std::uint8_t kDirectory = 0x10;
inline constexpr std::uint8_t kLongName = 0x0F;

// Whether the 32-byte record at `raw` is a folder's "." (`dots` 1) or ".."
// (`dots` 2) record: that name, blank-padded, with the folder attribute.
inline bool isDotRecord(const std::byte* raw, std::size_t dots) {
    for (std::size_t i = 0; i < 11; ++i)
        if (static_cast<std::uint8_t>(raw[i]) != (i < dots ? '.' : ' ')) return false;
    const auto attributes = static_cast<std::uint8_t>(raw[record::kAttributes]);
    return attributes != kLongName && (attributes & kDirectory);
}

// A FAT volume's layout as one boot sector gives it, and what follows from it.
struct Geometry {
    // As stored.
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint64_t reservedSectors = 0;
    std::uint64_t fatCount = 0;
    std::uint64_t rootEntryCount = 0;
    std::uint64_t totalSectors = 0;
    std::uint64_t sectorsPerFat = 0;  // the 16-bit field, else the 32-bit one
    std::uint16_t sectorsPerFat16 = 0;
    std::uint8_t media = 0;
    std::uint8_t extendedFlags = 0;
    std::uint16_t version = 0;
    std::uint32_t rootClusterField = 0;
    std::uint16_t backupBootSector = 0;
    std::uint8_t jump = 0;
    // Sectors of the FAT12/FAT16 root directory: its entries rounded up to
    // whole sectors, unless settled otherwise.
    std::uint64_t rootDirectorySectors = 0;
    // Set by checkGeometry.
    std::uint32_t clusterCount = 0;
    std::uint32_t fatBits = 0;
    std::uint32_t rootCluster = 0;  // FAT32
    std::uint64_t activeIndex = 0;

    std::uint64_t fatRegionEnd() const { return reservedSectors + fatCount * sectorsPerFat; }
    std::uint64_t firstDataSector() const { return fatRegionEnd() + rootDirectorySectors; }
};

// The fields of a boot sector (at least 512 bytes), not yet checked.
Geometry bootFields(std::span<const std::byte> boot);
// Whether bytes 510 and 511 hold the boot signature 55 AA.
bool hasBootSignature(std::span<const std::byte> boot);
// "" when the fields describe a volume the reader opens, with the derived
// fields set; else the reader's refusal text.
std::string checkGeometry(Geometry& g);

// The driver's probe: "FAT" for a boot sector with its signature and sound
// basic fields, or one without the signature whose fields hold together and
// whose first FAT begins as they say; else "".
std::string probe(ImageSource& source, std::uint64_t offset, std::uint64_t length);
// The driver's copy probe: "FAT" where a FAT32 backup boot sector holds
// together; else, where the volume bears FAT marks, what failed.
CopyProbe probeCopy(ImageSource& source, std::uint64_t offset, std::uint64_t length);

namespace exfat {

// exFAT main boot sector.
namespace boot {
inline constexpr std::size_t kName = 3;  // "EXFAT   "
inline constexpr std::size_t kMustBeZero = 11;
inline constexpr std::size_t kMustBeZeroEnd = 64;
inline constexpr std::size_t kVolumeLength = 72;  // sectors
inline constexpr std::size_t kFatOffset = 80;
inline constexpr std::size_t kFatLength = 84;
inline constexpr std::size_t kClusterHeapOffset = 88;
inline constexpr std::size_t kClusterCount = 92;
inline constexpr std::size_t kRootCluster = 96;
inline constexpr std::size_t kRevision = 104;
inline constexpr std::size_t kVolumeFlags = 106;  // with 107 and kPercentInUse, outside the checksum
inline constexpr std::size_t kBytesPerSectorShift = 108;
inline constexpr std::size_t kSectorsPerClusterShift = 109;
inline constexpr std::size_t kFatCount = 110;
inline constexpr std::size_t kPercentInUse = 112;
inline constexpr std::size_t kSignature = 510;
}  // namespace boot

// 32-byte directory entries.
namespace entry {
inline constexpr std::size_t kType = 0;
inline constexpr std::size_t kBytes = 32;
// File entry (0x85).
inline constexpr std::size_t kSecondaryCount = 1;
inline constexpr std::size_t kSetChecksum = 2;
inline constexpr std::size_t kAttributes = 4;
inline constexpr std::size_t kModifiedTime = 12;
inline constexpr std::size_t kModifiedDate = 14;
// Stream extension (0xC0), and the bitmap (0x81) and up-case (0x82) entries.
inline constexpr std::size_t kFlags = 1;
inline constexpr std::size_t kNameLength = 3;
inline constexpr std::size_t kNameHash = 4;
inline constexpr std::size_t kTableChecksum = 4;
inline constexpr std::size_t kValidDataLength = 8;
inline constexpr std::size_t kFirstCluster = 20;
inline constexpr std::size_t kDataLength = 24;
// File name (0xC1).
inline constexpr std::size_t kNameUnits = 2;
}  // namespace entry

inline constexpr std::uint8_t kEndOfDirectory = 0x00;
inline constexpr std::uint8_t kBitmapEntry = 0x81;
inline constexpr std::uint8_t kUpcaseEntry = 0x82;
inline constexpr std::uint8_t kLabelEntry = 0x83;
inline constexpr std::uint8_t kFileEntry = 0x85;
inline constexpr std::uint8_t kStreamEntry = 0xC0;
inline constexpr std::uint8_t kNameEntry = 0xC1;
inline constexpr std::uint8_t kInUse = 0x80;

}  // namespace exfat

}  // namespace fat

// What the FAT and exFAT readers share: their path limits, the DOS receipt
// fields and the per-operation step budget.

// What a FAT entry or folder read through a chain whose two table copies
// disagree is read through, for its issue line.
inline constexpr const char* kCopiesDisagree = "a FAT chain whose two copies disagree";
// The detail of an entry or folder whose chain was read from the other table
// copy where a sector of the table in use is unreadable: unconfirmed.
inline constexpr const char* kReadFromOtherFat =
    "read through FAT entries taken from the other FAT copy, as a sector of the FAT in use is unreadable";

// Path lookup of both readers: 64 components, names spelled as listed.
inline constexpr PathWalkLimits kFatPathLimits{
    .maxDepth = 64,
    .tooDeep = "filesystem path is too deep",
    .notFoundPrefix = "path not found; use the spelling returned by browse: ",
    .namesWalkedPrefix = true};

// "fat_modified_date", "fat_modified_time", "fat_attributes" as decimal text.
std::vector<ReceiptField> dosReceiptFields(const ImageFile& file);

// Counts chain steps of one reader operation; the step past `limit` throws
// ToolError(text). Readers reset it at the start of each listing and layout, so
// a volume with millions of clusters in use still lists to the end while one
// hostile chain stays bounded.
class StepBudget {
public:
    StepBudget(std::uint64_t limit, const char* text) : limit_(limit), text_(text) {}
    void reset() { steps_ = 0; }
    void take() {
        if (++steps_ > limit_) throw ToolError(text_);
    }

private:
    std::uint64_t limit_;
    const char* text_;
    std::uint64_t steps_ = 0;
};

}  // namespace tvn
