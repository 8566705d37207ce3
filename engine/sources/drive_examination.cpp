/*
 * Examines a drive by reading its head, optionally its tail and some evenly spread samples, and
 * turns what it finds into a text report. runInspect picks the drive from a fresh enumeration,
 * inspectionReport builds the whole text in memory, and only then is it printed or written to a
 * file. The head is read once and serves the partition tables, the filesystem signatures, the hex
 * dump and the zero ratio; the tail and the samples are read through readers of their own. Parsers
 * work on the bytes that actually arrived, so offsets taken from the disk are checked against that
 * length before use.
 */
#include "sources/drive_examination.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <string_view>

#include "sources/drive_enumeration.h"
#include "sources/raw_disk_reader.h"
#include "util/bytes.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// Must reach past the furthest structure looked for at a fixed offset, the btrfs magic ending at
// 0x10048, and leave room for a GPT entry array. An array of 128 entries of 128 bytes takes 16
// KiB.
constexpr std::uint64_t kHeadBytes = 128 * 1024;
constexpr std::uint64_t kSampleBytes = 128 * 1024;
constexpr std::uint64_t kTailBytes = 1024 * 1024;
// Milliseconds, handed to RawDiskReader together with kSectorTimeoutMs: 60 s and 10 s.
constexpr std::uint32_t kBlockTimeoutMs = 60000;
constexpr std::uint32_t kSectorTimeoutMs = 10000;

// printf into a 512-byte buffer; longer output is cut at 511 characters.
__attribute__((format(printf, 1, 2))) std::string fmt(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

using ull = unsigned long long;

// One recognised format: the name to print and the evidence for it, meaning which magic was found
// and where.
struct Signal {
    std::string name;
    std::string detail;
};

// A sector size of 0 counts as 1, which avoids a division by zero. With 520-byte sectors 131072
// becomes 253 * 520 = 131560; with 512 it stays as it is.
std::uint64_t roundUpToSectors(std::uint64_t bytes, std::uint32_t sectorSize) {
    const std::uint64_t sector = std::max<std::uint32_t>(sectorSize, 1);
    return (bytes + sector - 1) / sector * sector;
}

// True when the bytes at offset equal text and lie inside data.
bool bytesAre(std::span<const std::uint8_t> data, std::size_t offset, std::string_view text) {
    // The length test comes first and guards memcmp, so callers may pass offsets beyond a short
    // head and simply get false.
    return offset + text.size() <= data.size() &&
           std::memcmp(data.data() + offset, text.data(), text.size()) == 0;
}

std::uint64_t countZeros(const std::uint8_t* data, std::size_t size) {
    return static_cast<std::uint64_t>(std::count(data, data + size, std::uint8_t{0}));
}

// Reads length bytes from offset into an aligned buffer; fewer at the end of the drive.
std::vector<std::uint8_t> readSpan(BlockSource& reader, std::uint64_t offset, std::uint64_t length,
                                   std::uint32_t sectorSize) {
    // At least one byte is allocated, so a length of 0 still gets a valid buffer and yields an
    // empty result.
    AlignedBuffer buffer(std::max<std::uint64_t>(length, 1), sourceBufferAlignment(sectorSize));
    reader.seekTo(offset);
    std::uint64_t got = 0;
    // One read may deliver less than was asked for, so the loop goes on until the span is full or
    // a read returns 0. The size of the returned vector is the only sign of a short span.
    while (got < length) {
        const std::uint64_t n = reader.read(buffer.data() + got, length - got);
        if (n == 0) break;
        got += n;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
    return std::vector<std::uint8_t>(bytes, bytes + got);
}

// Returns nullptr for a type not in the table, and the caller then prints the hex value alone.
const char* mbrTypeName(std::uint8_t type) {
    switch (type) {
        case 0x00:
            return "Empty";
        case 0x01:
            return "FAT12";
        case 0x04:
            return "FAT16 <32M";
        case 0x05:
            return "Extended (CHS)";
        case 0x06:
            return "FAT16";
        case 0x07:
            return "NTFS/exFAT/HPFS";
        case 0x0B:
            return "FAT32 (CHS)";
        case 0x0C:
            return "FAT32 (LBA)";
        case 0x0E:
            return "FAT16 (LBA)";
        case 0x0F:
            return "Extended (LBA)";
        case 0x11:
            return "Hidden FAT12";
        case 0x27:
            return "Windows Recovery";
        case 0x82:
            return "Linux swap / Solaris";
        case 0x83:
            return "Linux filesystem";
        case 0x85:
            return "Linux extended";
        case 0x8E:
            return "Linux LVM";
        case 0xA5:
            return "FreeBSD";
        case 0xA6:
            return "OpenBSD";
        case 0xA9:
            return "NetBSD";
        case 0xAF:
            return "Apple HFS+";
        case 0xBF:
            return "Solaris";
        case 0xEE:
            return "GPT Protective";
        case 0xEF:
            return "EFI System";
        case 0xFD:
            return "Linux RAID";
        default:
            return nullptr;
    }
}

// The comparison is exact and the table is in lower case, as guidText writes it; an upper-case
// entry would never match.
const char* gptTypeName(const std::string& guid) {
    static constexpr std::pair<std::string_view, const char*> kTypes[] = {
        {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "EFI System"},
        {"024dee41-33e7-11d3-9d69-0008c781f39f", "MBR Partition Scheme"},
        {"21686148-6449-6e6f-744e-656564454649", "BIOS boot"},
        {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", "Microsoft Basic Data"},
        {"e3c9e316-0b5c-4db8-817d-f92df00215ae", "Microsoft Reserved"},
        {"de94bba4-06d1-4d40-a16a-bfd50179d6ac", "Microsoft Recovery"},
        {"0fc63daf-8483-4772-8e79-3d69d8477de4", "Linux filesystem"},
        {"0657fd6d-a4ab-43c4-84e5-0933c84b4f4f", "Linux swap"},
        {"e6d6d379-f507-44c2-a23c-238f2a3df928", "Linux LVM"},
        {"a19d880f-05fc-4d3b-a006-743f0f84911e", "Linux RAID"},
        {"44479540-f297-41b2-9af7-d131d5f0458a", "Linux root (x86)"},
        {"4f68bce3-e8cd-4db1-96e7-fbcaf984b709", "Linux root (x86-64)"},
        {"933ac7e1-2eb4-4f13-b844-0e14e2aef915", "Linux /home"},
        {"bc13c2ff-59e6-4262-a352-b275fd6f7172", "Linux /boot"},
        {"ca7d7ccb-63ed-4c53-861c-1742536059cc", "LUKS"},
        {"48465300-0000-11aa-aa11-00306543ecac", "Apple HFS+"},
        {"7c3457ef-0000-11aa-aa11-00306543ecac", "Apple APFS"},
        {"6a898cc3-1dd2-11b2-99a6-080020736631", "ZFS / Solaris /usr"},
        {"55465300-0000-11aa-aa11-00306543ecac", "Apple UFS"},
        {"426f6f74-0000-11aa-aa11-00306543ecac", "Apple Boot (Recovery HD)"},
    };
    for (const auto& [text, name] : kTypes)
        if (guid == text) return name;
    return "(unknown)";
}

// GPT stores the first three fields of a GUID little-endian and the last eight bytes in order,
// hence the swapped indices. Bytes 28 73 2a c1 1f f8 d2 11 ba 4b ... come out as
// c12a7328-f81f-11d2-ba4b-..., the EFI System type.
std::string guidText(const std::uint8_t* g) {
    return fmt("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2], g[1], g[0],
               g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

// At most 36 UTF-16LE units up to the first zero; units above ASCII become '?'.
std::string gptEntryName(const std::uint8_t* entry, std::uint32_t entrySize) {
    std::string name;
    // The name starts at byte 56 of the entry. The last of the 36 units ends at 56 + 72 = 128,
    // exactly the smallest entry size reportGpt accepts; the second condition keeps a smaller
    // entry from being overrun.
    for (std::uint32_t i = 0; i < 36 && 56 + 2 * i + 2 <= entrySize; ++i) {
        const unsigned unit = entry[56 + 2 * i] | (entry[56 + 2 * i + 1] << 8);
        if (unit == 0) break;
        name += unit < 128 ? static_cast<char>(unit) : '?';
    }
    return name;
}

// Needs a head of at least 512 bytes, which the caller has proved by finding the 0x55AA signature.
// The four entries fill bytes 446 to 509, just before it. Logical partitions inside an extended
// one are not followed.
void reportMbrEntries(std::ostream& out, std::span<const std::uint8_t> head, std::uint32_t sectorSize) {
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* e = head.data() + 446 + 16 * i;
        const std::uint8_t type = e[4];
        const std::uint32_t start = loadLe32(e + 8);
        const std::uint32_t length = loadLe32(e + 12);
        // Skipped only when type, start and length are all zero. An entry of type 0 that still has
        // a start or a length is listed as "Empty", so leftovers of a deleted partition show up.
        if (type == 0 && start == 0 && length == 0) continue;
        any = true;
        std::string typeText = fmt("0x%02x", type);
        if (const char* name = mbrTypeName(type)) typeText += std::string(" (") + name + ")";
        // Widened before the multiplication: from 8388608 sectors of 512 bytes upwards the product
        // no longer fits in 32 bits.
        out << fmt("  MBR[%d]: type=%s  startLBA=%u  size=%s\n", i, typeText.c_str(), start,
                   humanSize(static_cast<std::uint64_t>(length) * sectorSize).c_str());
        out << fmt("          boot=0x%02x  startByte=%llu\n", e[0],
                   static_cast<ull>(static_cast<std::uint64_t>(start) * sectorSize));
    }
    if (!any) out << "  (all 4 MBR partition entries are zero)\n";
}

void reportGpt(std::ostream& out, std::span<const std::uint8_t> head, std::uint32_t sectorSize) {
    // 92 bytes is the size of the GPT header's defined fields, and the header begins one sector
    // into the drive. sectorSize must not be 0 here, because it is a divisor further down.
    if (head.size() < static_cast<std::uint64_t>(sectorSize) + 92) {
        out << "  GPT header truncated in first 128 KiB read\n";
        return;
    }
    const std::uint8_t* header = head.data() + sectorSize;
    const std::uint64_t entriesLba = loadLe64(header + 72);
    std::uint64_t entries = loadLe32(header + 80);
    const std::uint32_t entrySize = loadLe32(header + 84);
    out << fmt("  GPT: %u entries, entrySize=%u, entriesLBA=%llu\n", static_cast<unsigned>(entries),
               entrySize, static_cast<ull>(entriesLba));
    // The lower bound of 128 keeps each field read below, the name included, inside its entry. A
    // size of 256 passes; 132 fails because it is not a multiple of 8.
    if (entrySize < 128 || entrySize > 4096 || entrySize % 8 != 0) {
        out << "  WARN: invalid GPT partition entry size; skipping entries\n";
        return;
    }
    // Tested by division, since the product itself would wrap and could land on a small offset
    // that looks valid.
    if (entriesLba > std::numeric_limits<std::uint64_t>::max() / sectorSize) {
        out << "  WARN: GPT partition entry offset overflows uint64_t\n";
        return;
    }
    const std::uint64_t arrayOffset = entriesLba * sectorSize;
    if (arrayOffset > head.size()) {
        out << "  (partition entry array starts beyond " << 128 << " KiB read)\n";
        return;
    }
    // Counts whole entries only, so the loop cannot leave the head whatever count the header
    // claims. With a full 131072-byte head, 512-byte sectors and the array at LBA 2, that is
    // (131072 - 1024) / 128 = 1016 entries.
    const std::uint64_t fit = (head.size() - arrayOffset) / entrySize;
    if (entries > fit) {
        out << "  (partition entry array extends beyond " << 128 << " KiB read — showing only "
            << "entries that fit)\n";
        entries = fit;
    }
    bool any = false;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint8_t* e = head.data() + arrayOffset + i * entrySize;
        // An all-zero type GUID marks an unused slot. Slots may be empty in between, so the scan
        // goes on, and the printed index is the slot's own.
        if (std::all_of(e, e + 16, [](std::uint8_t b) { return b == 0; })) continue;
        any = true;
        const std::string guid = guidText(e);
        const std::uint64_t first = loadLe64(e + 32);
        const std::uint64_t last = loadLe64(e + 40);
        std::string size;
        // The last LBA belongs to the partition, hence the + 1: 2048 to 206847 is 204800 sectors,
        // or 100 MiB at 512 bytes. The order matters: a reversed range must be caught before the
        // subtraction wraps. The test for 0 catches the range from 0 to the largest 64-bit value,
        // whose length wraps to 0.
        if (last < first)
            size = "(invalid LBA range)";
        else if (last - first + 1 > std::numeric_limits<std::uint64_t>::max() / sectorSize ||
                 last - first + 1 == 0)
            size = "(size overflow)";
        else
            size = humanSize((last - first + 1) * sectorSize);
        out << fmt("  GPT[%llu]: %s\n", static_cast<ull>(i), guid.c_str());
        out << fmt("          type=%s\n", gptTypeName(guid));
        out << fmt("          firstLBA=%llu  size=%s  name=\"%s\"\n", static_cast<ull>(first), size.c_str(),
                   gptEntryName(e, entrySize).c_str());
    }
    if (!any) out << "  (no non-empty GPT partition entries in range)\n";
}

// The UDF volume recognition sequence: BEA01, then NSR02 or NSR03 before TEA01,
// in the 2048-byte descriptors from 32 KiB, passing over ISO 9660's own.
void scanUdf(std::span<const std::uint8_t> head, std::vector<Signal>& found) {
    std::uint64_t beaOffset = 0;
    bool sawBea = false;
    for (std::uint64_t k = 0; k < 16; ++k) {
        // Descriptor k starts at 0x8000 + 2048 * k with a type byte, and its identifier follows at
        // + 1. The reported offsets are those of the identifier, so a BEA01 in descriptor 2 shows
        // as 0x9001.
        const std::uint64_t at = 0x8000 + 2048 * k;
        if (at + 2048 > head.size()) break;
        const std::string_view id(reinterpret_cast<const char*>(head.data() + at + 1), 5);
        // Passing over these instead of stopping lets a disc that carries both ISO 9660 and UDF be
        // recognised, as its CD001 descriptors come before BEA01.
        if (id == "CD001" || head[at] != 0) continue;
        if (id == "BEA01" && !sawBea) {
            sawBea = true;
            beaOffset = at + 1;
        } else if (sawBea && (id == "NSR02" || id == "NSR03")) {
            const std::string nsr(id);
            found.push_back({"UDF", fmt("volume recognition 'BEA01' @offset 0x%llx, '%s' @offset 0x%llx",
                                        static_cast<ull>(beaOffset), nsr.c_str(), static_cast<ull>(at + 1))});
            return;
        } else if (sawBea && id == "TEA01") {
            // The sequence has ended without an NSR descriptor, so anything behind it is ignored.
            return;
        }
    }
}

// The checks are independent and do not exclude one another, so a disc with both ISO 9660 and UDF
// yields two signals. All offsets count from the start of the drive, so a filesystem inside a
// partition is normally not found here.
std::vector<Signal> findSignatures(std::span<const std::uint8_t> h) {
    std::vector<Signal> found;
    if (bytesAre(h, 3, "NTFS    ")) found.push_back({"NTFS", "OEM ID 'NTFS    ' @offset 3"});
    if (bytesAre(h, 3, "EXFAT   ")) found.push_back({"exFAT", "OEM ID 'EXFAT   ' @offset 3"});
    if (bytesAre(h, 82, "FAT32   ")) found.push_back({"FAT32", "filesystem type 'FAT32   ' @offset 0x52"});
    if (bytesAre(h, 54, "FAT16   ")) found.push_back({"FAT16", "filesystem type 'FAT16   ' @offset 0x36"});
    if (bytesAre(h, 0, "LUKS\xba\xbe")) {
        // LUKS stores its version big-endian: bytes 00 02 give 2. A head that ends before byte 8
        // reports version 0.
        const unsigned version = h.size() >= 8 ? (h[6] << 8 | h[7]) : 0;
        found.push_back({"LUKS", "magic 'LUKS' @0, version=" + std::to_string(version)});
    }
    // The magic is stored little-endian, so 0xEF53 appears on disk as 53 EF.
    if (bytesAre(h, 0x438, "\x53\xef")) found.push_back({"ext2/3/4", "magic 0xEF53 @offset 0x438"});
    if (bytesAre(h, 0, "XFSB")) found.push_back({"XFS", "magic 'XFSB' @offset 0"});
    if (bytesAre(h, 0x10040, "_BHRfS_M")) found.push_back({"btrfs", "magic '_BHRfS_M' @offset 0x10040"});
    scanUdf(h, found);
    if (bytesAre(h, 0x400, "HX")) found.push_back({"HFSX", "magic 'HX' @offset 0x400"});
    if (bytesAre(h, 0x400, "H+")) found.push_back({"HFS+", "magic 'H+' @offset 0x400"});
    if (bytesAre(h, 32, "NXSB")) found.push_back({"APFS", "container magic 'NXSB' @offset 32"});
    // The literal is split on purpose. Written as one, the escape \x01 would swallow the hex
    // digits "CD001" that follow it.
    if (bytesAre(h, 0x8000,
                 "\x01"
                 "CD001"))
        found.push_back({"ISO 9660", "'CD001' @offset 0x8001"});
    // The LVM label may sit in any of the first four 512-byte sectors. The step is 512 whatever
    // sector size the drive reports.
    for (int sector = 0; sector < 4; ++sector) {
        if (bytesAre(h, 512u * sector, "LABELONE")) {
            found.push_back({"LVM2 PV", "'LABELONE' @sector " + std::to_string(sector)});
            break;
        }
    }
    // The swap magic fills the last 10 bytes of the first page, and the page size depends on the
    // machine that made it, so several are tried. For 4096-byte pages it begins at 4086.
    for (const std::uint64_t page : {4096u, 8192u, 16384u, 65536u}) {
        if (bytesAre(h, page - 10, "SWAPSPACE2")) {
            found.push_back({"Linux swap", "'SWAPSPACE2' @offset " + std::to_string(page - 10) + " (page " +
                                               std::to_string(page) + ")"});
            break;
        }
    }
    return found;
}

void reportHexDump(std::ostream& out, std::span<const std::uint8_t> head) {
    // A head shorter than 64 bytes is dumped as far as it goes; an empty one gives an empty pair
    // of quotes.
    const std::size_t n = std::min<std::size_t>(64, head.size());
    out << "\n--- Sector 0, bytes 0..63 ---\n  ";
    for (std::size_t i = 0; i < n; ++i) {
        out << fmt("%02x ", head[i]);
        if ((i + 1) % 16 == 0) out << "\n  ";
    }
    out << "\n  \"";
    for (std::size_t i = 0; i < n; ++i)
        out << (head[i] >= 0x20 && head[i] <= 0x7E ? static_cast<char>(head[i]) : '.');
    out << "\"\n\n";
}

// A sample that read nothing does not count as zero, since it is no evidence that the region is
// blank.
bool isFullyZero(const SpotSample& sample) {
    return sample.bytesRead != 0 && sample.zeroBytes == sample.bytesRead;
}

// The report file, created exclusively without following a link at its name.
void writeReportFile(const std::filesystem::path& path, const std::string& report) {
    // With O_EXCL an existing file makes the open fail, so an earlier report is never overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw ToolError("failed to open inspect output file: " + pathToUtf8(path) + " (" +
                        describeSystemError(static_cast<unsigned>(errno)) + ")");
    int error = writeFully(fd, report.data(), report.size());
    // close can be the first to report a failed write, so its result counts too, but only if no
    // earlier error would be replaced by it.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0)
        throw ToolError("failed to write inspect report: " + pathToUtf8(path) + " (" +
                        describeSystemError(static_cast<unsigned>(error)) + ")");
}

}  // namespace

// Uses the geometry in the drive record, so the record should come from an enumeration that has
// already probed the device.
std::unique_ptr<BlockSource> openInspectionReader(const DriveInfo& drive) {
    return std::make_unique<RawDiskReader>(drive.devicePath, drive.sectorSize, drive.sizeBytes,
                                           kBlockTimeoutMs, kSectorTimeoutMs);
}

// Returns no samples for a count below 1 or a drive no larger than one sample. All samples go
// through one reader, in ascending order of position.
std::vector<SpotSample> spotCheck(const DriveInfo& drive, int count, const InspectionReaderFactory& open) {
    std::vector<SpotSample> samples;
    if (count <= 0 || drive.sizeBytes <= kSampleBytes) return samples;
    const std::uint32_t sector = std::max<std::uint32_t>(drive.sectorSize, 1);
    const std::uint64_t length = roundUpToSectors(kSampleBytes, sector);
    const auto reader = open(drive);
    for (int i = 1; i <= count; ++i) {
        // Dividing by count + 1 keeps the samples away from both ends: three samples aim at 25, 50
        // and 75 percent. On a drive of 1000000000 bytes with 512-byte sectors the first aims at
        // 250000000 and is rounded down to 249999872.
        auto position = static_cast<std::uint64_t>(static_cast<double>(i) / (count + 1) *
                                                   static_cast<double>(drive.sizeBytes));
        position -= position % sector;
        // Pulls a sample that would cross the end back to the last sector-aligned place where it
        // fits. On a 204800-byte drive, 102400 + 131072 is too far, so it starts at 73728. Samples
        // on small drives can therefore overlap or coincide. The 0 covers a rounded length greater
        // than the drive.
        if (position + length > drive.sizeBytes)
            position = drive.sizeBytes >= length ? (drive.sizeBytes - length) / sector * sector : 0;
        const auto bytes = readSpan(*reader, position, length, sector);
        samples.push_back({position, bytes.size(), countZeros(bytes.data(), bytes.size())});
    }
    return samples;
}

// Asks for n bytes rounded up to whole sectors, but never more than the drive holds, so a small
// drive is read from its start. With n = 1 MiB, a 10 MiB drive is read from offset 9437184.
std::vector<std::uint8_t> readTail(const DriveInfo& drive, std::uint64_t n,
                                   const InspectionReaderFactory& open) {
    const std::uint32_t sector = std::max<std::uint32_t>(drive.sectorSize, 1);
    const std::uint64_t length = std::min(roundUpToSectors(n, sector), drive.sizeBytes);
    const auto reader = open(drive);
    return readSpan(*reader, (drive.sizeBytes - length) / sector * sector, length, sector);
}

// Looks for the records that Windows keeps at the end of a dynamic disk. Offsets inside tail are
// relative, and tailStart turns them into disk offsets. A magic counts only at multiples of step
// from the start of tail, so the same letters in the middle of a sector are not taken for a
// record.
void inspectLdmTail(std::ostream& report, std::span<const std::uint8_t> tail, std::uint64_t tailStart,
                    std::uint32_t step) {
    const std::uint64_t stride = std::max<std::uint32_t>(step, 1);
    const auto copiesOf = [&](std::string_view magic) {
        std::vector<std::uint64_t> offsets;
        for (std::uint64_t at = 0; at + magic.size() <= tail.size(); at += stride)
            if (bytesAre(tail, at, magic)) offsets.push_back(at);
        return offsets;
    };
    const auto privheads = copiesOf("PRIVHEAD");
    report << fmt("  PRIVHEAD copies found: %zu\n", privheads.size());
    report << fmt("  TOCBLOCK copies found: %zu\n", copiesOf("TOCBLOCK").size());
    report << fmt("  VMDB copies found:     %zu\n", copiesOf("VMDB").size());
    // Without a PRIVHEAD there are no identities to print; the other two counts have already been
    // written and stay in the report.
    if (privheads.empty()) {
        report << "  No LDM PRIVHEAD magic in last 1 MiB — this disk doesn't actually have a dynamic-disk "
                  "private "
                  "region, or it's been wiped. MBR type 0x42 might be a false flag.\n";
        return;
    }
    // Only the first copy is parsed, the one at the lowest offset, because the scan runs upwards.
    const std::uint64_t p = privheads.front();
    report << fmt("  First PRIVHEAD at disk offset %llu (%.2f MiB from end)\n",
                  static_cast<ull>(tailStart + p), static_cast<double>(tail.size() - p) / 1048576.0);
    // The last field read ends at 240 + 32 = 272, so this check covers every access printable
    // makes and it needs none of its own.
    if (tail.size() < p + 304) {
        report << "  PRIVHEAD truncated — not enough bytes in tail buffer to parse full record.\n";
        return;
    }
    // The record holds its GUIDs and name as text. Copying stops at the first byte outside
    // printable ASCII, such as the terminating zero, or at the width of the field.
    const auto printable = [&](std::uint64_t offset, std::size_t limit) {
        std::string text;
        for (std::size_t i = 0; i < limit; ++i) {
            const std::uint8_t c = tail[p + offset + i];
            if (c < 0x20 || c > 0x7E) break;
            text += static_cast<char>(c);
        }
        return text.empty() ? std::string("(empty)") : text;
    };
    report << "  Disk GUID:       " << printable(48, 64) << "\n";
    report << "  Host GUID:       " << printable(112, 64) << "\n";
    report << "  Disk Group GUID: " << printable(176, 64) << "\n";
    report << "  Disk Group Name: " << printable(240, 32) << "\n";
    report << "\n";
    report << "  To find a companion disk, look for another drive whose PRIVHEAD has the same Disk Group "
              "GUID.\n";
    report << "  Disk Group Name is the human-readable label (usually the original Windows hostname or 'Disk "
              "Group 1').\n";
}

// The two zero-data verdicts depend on results gathered along the way: the signature list, both
// partition flags and the zero ratio of the head. Those sections must come before the lines that
// use them.
std::string inspectionReport(const DriveInfo& drive, int samples, bool tail,
                             const InspectionReaderFactory& open) {
    // Used for arithmetic, where 0 would divide or misplace the GPT header. The report still
    // prints the sector size as it was recorded.
    const std::uint32_t sector = std::max<std::uint32_t>(drive.sectorSize, 1);
    std::ostringstream out;
    out << "\n=== Drive Inspection ===\n\n";
    out << fmt("Drive:   %s%d\n", "disk", static_cast<int>(drive.number));
    out << fmt("Model:   %s\n", drive.model.c_str());
    out << fmt("Serial:  %s\n", drive.serial.c_str());
    out << fmt("Bus:     %s\n", drive.bus.c_str());
    out << fmt("Size:    %s (%llu bytes)\n", humanSize(drive.sizeBytes).c_str(),
               static_cast<ull>(drive.sizeBytes));
    out << fmt("Sector:  %u bytes\n", drive.sectorSize);
    out << "\n";

    std::vector<std::uint8_t> head;
    {
        // Scoped so that this reader is closed before the tail and sample steps open theirs.
        const auto reader = open(drive);
        head = readSpan(*reader, 0, roundUpToSectors(kHeadBytes, sector), sector);
    }
    out << fmt("Read %zu bytes from head of device.\n\n", head.size());

    out << "--- Partition table ---\n";
    const bool mbr = head.size() >= 512 && head[510] == 0x55 && head[511] == 0xAA;
    // LBA 1 lies one logical sector in, so the magic is expected at byte 512 or at 4096 depending
    // on the drive. A wrong sector size in the record would make the GPT go unnoticed.
    const bool gpt = bytesAre(head, sector, "EFI PART");
    if (!mbr && !gpt) {
        out << "  No MBR signature (0x55AA) and no GPT header.\n";
        out << "  Drive has no recognizable partition table.\n";
    } else if (!gpt) {
        out << "  MBR signature: 0x55AA present\n";
        reportMbrEntries(out, head, sector);
    } else {
        out << "  GPT header present at LBA 1 ('EFI PART' magic)\n";
        out << (mbr ? "  Protective MBR present at LBA 0 (expected)\n"
                    : "  WARN: GPT present but no protective MBR signature\n");
        reportGpt(out, head, sector);
    }

    out << "\n--- Filesystem signatures (whole-disk scan) ---\n";
    const std::vector<Signal> signals = findSignatures(head);
    for (const Signal& s : signals) out << fmt("  %-12s %s\n", s.name.c_str(), s.detail.c_str());
    if (signals.empty()) out << "  None detected at standard offsets.\n";

    reportHexDump(out, head);

    const std::size_t zeroSpan = std::min<std::size_t>(4096, head.size());
    // An empty head gives a ratio of 0, so a drive that returned nothing is not called blank.
    const double zeroRatio = zeroSpan == 0 ? 0.0
                                           : static_cast<double>(countZeros(head.data(), zeroSpan)) /
                                                 static_cast<double>(zeroSpan);
    out << fmt("Zero-fill ratio in first 4 KiB: %.1f%%\n", zeroRatio * 100.0);
    // In a full 4096 bytes this allows at most 40 non-zero bytes. A partition table or filesystem
    // signature rules the verdict out, since a mostly zero first 4 KiB is normal on a drive in
    // use.
    if (zeroRatio > 0.99 && signals.empty() && !mbr && !gpt)
        out << "Drive head is essentially zero — likely blank, TRIMed, or freshly secure-erased.\n";

    if (tail) {
        out << "\n--- Tail inspection (last 1 MiB) ---\n";
        const auto tailBytes = readTail(drive, std::min(drive.sizeBytes, kTailBytes), open);
        const std::uint64_t tailStart = drive.sizeBytes - tailBytes.size();
        out << fmt("Read %zu bytes from tail (disk offset %llu onwards).\n\n", tailBytes.size(),
                   static_cast<ull>(tailStart));
        out << "Windows LDM scan (dynamic disk private region):\n";
        inspectLdmTail(out, tailBytes, tailStart, drive.sectorSize);
    }

    if (samples >= 1) {
        out << fmt("\n--- Spot-check: %d samples of %zu KiB across the device ---\n", samples,
                   static_cast<std::size_t>(128));
        const auto checked = spotCheck(drive, samples, open);
        int fullyZero = 0;
        for (const SpotSample& s : checked) {
            const bool zero = isFullyZero(s);
            if (zero) ++fullyZero;
            const double pct = s.bytesRead == 0 ? 0.0
                                                : static_cast<double>(s.zeroBytes) /
                                                      static_cast<double>(s.bytesRead) * 100.0;
            out << fmt("  offset=%-14llu (%s)  zero=%.2f%% %s\n", static_cast<ull>(s.offset),
                       humanSize(s.offset).c_str(), pct, zero ? "[ALL ZERO]" : "[NON-ZERO DATA]");
        }
        out << fmt("Spot-check summary: %d/%zu samples fully zero.\n", fullyZero, checked.size());
        // The first message needs both the head and the samples to be zero, and one non-zero
        // sample is enough for the second. When the samples are all zero but the head is not,
        // neither is printed.
        if (zeroRatio > 0.99 && fullyZero == static_cast<int>(checked.size()))
            out << "The drive head and all sampled regions appear zero-filled. Unsampled regions may still "
                   "contain "
                   "data; this result alone is not enough to skip archiving.\n";
        else if (fullyZero < static_cast<int>(checked.size()))
            out << "Drive contains non-zero data beyond the head — archive it if contents matter.\n";
    }
    return out.str();
}

// Throws ToolError when the number is not among the drives or the report file cannot be written;
// errors from the enumeration pass through.
void runInspect(int number, const std::filesystem::path& reportPath, int samples, bool tail) {
    const auto drives = enumerateDrives();
    const auto drive = std::find_if(drives.begin(), drives.end(),
                                    [number](const DriveInfo& d) { return d.number == number; });
    if (drive == drives.end()) throw ToolError("drive " + std::to_string(number) + " not found");
    const std::string report = inspectionReport(*drive, samples, tail);
    // Porcelain mode silences only the console text; a report file is still written. Printing
    // comes first, so the text has been shown even if writing the file then fails.
    if (!porcelain::enabled()) {
        std::cout << report;
        std::cout.flush();
    }
    if (reportPath.empty()) return;
    writeReportFile(reportPath, report);
    if (!porcelain::enabled()) {
        std::cout << "\nReport written to: " << pathToUtf8(reportPath) << "\n";
        std::cout.flush();
    }
}

}  // namespace tvn
