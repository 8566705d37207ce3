/*
 * Finds the volumes of a disk image from its partition table: an Apple partition map if there is
 * one, else GPT when a boot sector entry has type 0xEE, else MBR with its extended chain. The
 * table walkers decode entries and hand the ranges to addPartition, which clips them to the image,
 * rejects overlaps and has makeVolume probe the contents. The caller's sector size is only a
 * starting point: the GPT and MBR readers may lower it to 512, and do so before the first
 * partition is added because offsets are computed from it. Faults in the main table throw
 * ToolError, while cut-off partitions and damage in an extended chain become issues beside the
 * volumes found.
 */
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "image/registry.h"
#include "image/volumes.h"
#include "util/bytes.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/utf16.h"
#include "util/uuid_text.h"

namespace tvn::detail {

namespace {

constexpr std::size_t kMaxVolumes = 256;
constexpr std::uint32_t kMaxGptEntries = 16'384;
// With the largest accepted entry size, 4096 bytes, this allows 2048 entries; the full 16,384
// entries fit only up to 512 bytes each.
constexpr std::uint64_t kMaxGptTableBytes = 8ull << 20;
constexpr int kMaxEbrRecords = 128;

const unsigned char* bytes(const std::vector<std::byte>& v) {
    return reinterpret_cast<const unsigned char*>(v.data());
}

// Ranges are half-open, so a partition that starts exactly where another ends does not overlap it.
// The caller clips ranges to the image first, which keeps the sums from wrapping.
bool overlapsAny(const std::vector<ImageVolume>& volumes, std::uint64_t offset, std::uint64_t length) {
    for (const ImageVolume& v : volumes)
        if (offset < v.offset + v.length && v.offset < offset + length) return true;
    return false;
}

ImageVolume makeVolume(ImageSource& source, std::size_t count, std::uint64_t offset, std::uint64_t length,
                       const char* scheme, std::string name, std::string guid) {
    ImageVolume volume;
    // Volume numbers start at 1 and follow the order in which partitions are added; addIssue
    // relies on this to tie an issue to a volume.
    volume.number = static_cast<std::uint32_t>(count + 1);
    volume.offset = offset;
    volume.length = length;
    // Probing needs offset and length in place, and fills in the filesystem, its driver and the
    // probe notes.
    probeVolume(source, volume);
    volume.partitionScheme = scheme;
    volume.partitionName = std::move(name);
    volume.partitionGuid = std::move(guid);
    return volume;
}

std::uint32_t zlibCrc32(const unsigned char* data, std::size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0) {
        // zlib takes the length as uInt, which can be narrower than size_t, so long buffers are
        // fed in pieces of at most 1 GiB with the running checksum carried over.
        const uInt piece = static_cast<uInt>(std::min<std::size_t>(length, 1u << 30));
        crc = crc32(crc, data, piece);
        data += piece;
        length -= piece;
    }
    return static_cast<std::uint32_t>(crc);
}

// The UTF-16LE partition name (36 code units) as UTF-8 without control characters.
std::string gptName(const unsigned char* p) {
    // A name that fills all 36 units has no terminator, so the loop bound ends it; a shorter one
    // stops at its first zero unit.
    std::u16string units;
    for (int i = 0; i < 36; ++i) {
        const char16_t unit = loadLe16(p + 2 * i);
        if (unit == 0) break;
        units.push_back(unit);
    }
    std::string out;
    forEachUtf16CodePoint(units, UnpairedSurrogate::replace, [&](char32_t cp) {
        if (cp >= 0x20 && cp != 0x7F) appendUtf8(out, cp);
    });
    return out;
}

// GPT stores the first three GUID fields little-endian and the rest in byte order, hence the mixed
// layout.
std::string gptGuid(const unsigned char* g) { return uuidText(g, UuidLayout::mixedEndian); }

bool isExtendedType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Walks one image's table and gathers volumes and issues as it goes. An instance serves for a
// single read(), which moves both lists out.
class TableReader {
public:
    TableReader(ImageSource& source, std::uint32_t sectorSize) : source_(source), sectorSize_(sectorSize) {}

    VolumeDiscovery read() {
        const std::vector<std::byte> sector0 = source_.read(0, 512, false);
        // Comes before the boot signature test because a disk with an Apple map need not carry the
        // 0x55 0xAA bytes.
        if (readApple(sector0)) return {std::move(volumes_), std::move(issues_)};
        const unsigned char* s = bytes(sector0);
        // No table at all gives an empty result without an exception, unlike a table that was
        // found but yields no volume, which throws below.
        if (s[510] != 0x55 || s[511] != 0xAA) return {};
        bool gpt = false;
        // One 0xEE entry in any of the four slots is enough, so a hybrid table that also lists
        // ordinary partitions is read as GPT.
        for (int i = 0; i < 4; ++i) gpt = gpt || s[446 + 16 * i + 4] == 0xEE;
        if (gpt)
            readGpt();
        else
            readMbr(s);
        if (volumes_.empty()) throw ToolError("no readable partitions found");
        return {std::move(volumes_), std::move(issues_)};
    }

private:
    // Counts whole sectors only, at the sector size in force at the time of the call.
    std::uint64_t sectors() const { return source_.size() / sectorSize_; }

    void addIssue(std::string message) {
        // The number of volumes so far equals the number of the latest volume. An issue raised
        // right after a push therefore belongs to that volume, and one raised before the first
        // push carries 0.
        issues_.push_back({static_cast<std::uint32_t>(volumes_.size()), std::move(message)});
    }

    // A partition that reaches past the end of the image (a capture of a disk
    // that was cut short) is kept up to the image's end; one that starts beyond
    // it holds nothing that was captured and is left out. Both are issues.
    // `start` and `count` are in units of `unit` bytes (the sector size, or the
    // Apple partition map's block size).
    void addPartition(std::uint64_t start, std::uint64_t count, const char* scheme, std::string name = {},
                      std::string guid = {}, std::uint64_t unit = 0,
                      const char* overlapText = "overlapping image partitions") {
        if (unit == 0) unit = sectorSize_;
        if (count == 0) throw ToolError("partition outside image bounds");
        // Rounds down, so a partial unit at the end of the image is never part of a volume.
        const std::uint64_t units = source_.size() / unit;
        if (start >= units) {
            addIssue(std::string(scheme) + " partition at sector " + std::to_string(start) +
                     " lies wholly beyond the end of the image; nothing of it was captured");
            return;
        }
        // Subtracting from the image size avoids adding two values from the table, which could
        // wrap. With 1000 units in the image, start 900 and count 200, 100 units are kept and the
        // issue reports 100 * 512 = 51,200 missing bytes.
        const std::uint64_t kept = std::min(count, units - start);
        if (volumes_.size() >= kMaxVolumes) throw ToolError("too many partitions");
        const std::uint64_t offset = start * unit;
        const std::uint64_t length = kept * unit;
        // Checked before makeVolume, so an overlapping range is never probed. Only the clipped
        // range counts, not the part beyond the image.
        if (overlapsAny(volumes_, offset, length)) throw ToolError(overlapText);
        volumes_.push_back(
            makeVolume(source_, volumes_.size(), offset, length, scheme, std::move(name), std::move(guid)));
        if (kept < count)
            addIssue("partition reaches " + std::to_string((count - kept) * unit) +
                     " bytes past the end of the image; its missing tail reads as unreadable sectors");
    }

    // True when the image carries an Apple partition map (whose volumes are then read).
    bool readApple(const std::vector<std::byte>& sector0) {
        const unsigned char* s = bytes(sector0);
        std::uint64_t block = 512;
        // A leading block descriptor gives the map's block size; without one, 512 is assumed. A
        // size out of range means this is not taken as an Apple disk, and the other tables are
        // still tried.
        if (s[0] == 'E' && s[1] == 'R') {
            block = loadBe16(s + 2);
            if (block < 512 || block > 4096) return false;
        }
        // The first test accepts powers of two only; the second makes sure the first map entry,
        // one block into the image, can be read.
        if ((block & (block - 1)) != 0 || source_.size() < block + 512) return false;
        const std::vector<std::byte> first = source_.read(block, 512, false);
        if (bytes(first)[0] != 'P' || bytes(first)[1] != 'M') return false;
        const std::uint64_t blocks = source_.size() / block;
        const std::uint32_t count = loadBe32(bytes(first) + 4);
        // From here on the map signature has been seen, so faults throw instead of letting read()
        // fall back to another table.
        if (count < 1 || count > 256 || count >= blocks) throw ToolError("invalid Apple partition map size");
        for (std::uint32_t i = 1; i <= count; ++i) {
            // Entries lie one block apart and start at block 1. Each repeats the total count, and
            // a differing count marks the map as inconsistent.
            const std::vector<std::byte> entry = i == 1 ? first : source_.read(i * block, 512, false);
            const unsigned char* e = bytes(entry);
            if (e[0] != 'P' || e[1] != 'M' || loadBe32(e + 4) != count)
                throw ToolError("inconsistent Apple partition map");
            const std::uint64_t startBlock = loadBe32(e + 8);
            const std::uint64_t blockCount = loadBe32(e + 12);
            if (blockCount == 0) throw ToolError("Apple partition outside image");
            // The type field has 32 bytes and need not end in a zero when full, so the length is
            // bounded.
            const std::string type(reinterpret_cast<const char*>(e + 48),
                                   strnlen(reinterpret_cast<const char*>(e + 48), 32));
            // A map, free or driver entry holds nothing to read, wherever it ends.
            if (type == "Apple_partition_map" || type == "Apple_Free" ||
                type.compare(0, 12, "Apple_Driver") == 0)
                continue;
            std::string name;
            // The name field occupies bytes 16 to 47; bytes outside printable ASCII are dropped.
            for (int k = 16; k < 48 && e[k] != 0; ++k)
                if (e[k] >= 0x20 && e[k] <= 0x7E) name += static_cast<char>(e[k]);
            // An entry reaching past a cut image is kept up to its end, as in
            // the other tables.
            addPartition(startBlock, blockCount, "APM", std::move(name), {}, block,
                         "overlapping Apple partitions");
        }
        if (volumes_.empty()) throw ToolError("no data volumes in Apple partition map");
        return true;
    }

    // A light test to find where the header lies: the signature, and the header's own record that
    // it sits in sector 1. The checksum and the other fields are checked in readGpt.
    static bool validGptHeader(const std::vector<std::byte>& header) {
        return std::memcmp(header.data(), "EFI PART", 8) == 0 && loadLe64(bytes(header) + 24) == 1;
    }

    void readGpt() {
        std::vector<std::byte> header = source_.read(sectorSize_, sectorSize_, false);
        // An image described with large sectors may hold a table written for 512-byte ones. If no
        // header is found at sector 1 of the given size, byte 512 is tried, and a hit switches all
        // later arithmetic to 512.
        if (sectorSize_ > 512 && !validGptHeader(header)) {
            std::vector<std::byte> small = source_.read(512, 512, false);
            if (validGptHeader(small)) {
                sectorSize_ = 512;
                header = std::move(small);
            }
        }
        // Taken after the possible replacement of header above, since the move would leave an
        // earlier pointer stale.
        const unsigned char* h = bytes(header);
        // The lower bound of 92 covers the last field read below, the table checksum at bytes 88
        // to 91; the upper bound keeps the copy within the sector that was read.
        const std::uint32_t headerSize = loadLe32(h + 12);
        if (std::memcmp(h, "EFI PART", 8) != 0 || loadLe32(h + 8) != 0x10000 || headerSize < 92 ||
            headerSize > sectorSize_ || loadLe64(h + 24) != 1)
            throw ToolError("invalid GPT header");
        std::vector<unsigned char> copy(h, h + headerSize);
        // The header checksum is computed with its own field set to zero, so it is cleared in a
        // copy while the stored value stays readable in h.
        std::memset(copy.data() + 16, 0, 4);
        if (zlibCrc32(copy.data(), copy.size()) != loadLe32(h + 16))
            throw ToolError("GPT header checksum mismatch");

        const std::uint32_t count = loadLe32(h + 80);
        const std::uint32_t entrySize = loadLe32(h + 84);
        const std::uint64_t firstUsable = loadLe64(h + 40);
        const std::uint64_t lastUsable = loadLe64(h + 48);
        const std::uint64_t tableLba = loadLe64(h + 72);
        // Widened before multiplying, since two 32-bit factors can exceed 32 bits.
        const std::uint64_t tableBytes = std::uint64_t{count} * entrySize;
        // The minimum entry size also protects gptName: 36 units of 2 bytes from byte 56 end at
        // exactly 128. Testing tableLba against sectors() first keeps its product with the sector
        // size from wrapping.
        if (count < 1 || count > kMaxGptEntries || entrySize < 128 || entrySize > 4096 ||
            entrySize % 128 != 0 || tableBytes > kMaxGptTableBytes || firstUsable > lastUsable ||
            tableLba > sectors() || !rangeInside(tableLba * sectorSize_, tableBytes, source_.size()))
            throw ToolError("invalid GPT entry table bounds");
        const std::vector<std::byte> table = source_.read(tableLba * sectorSize_, tableBytes, false);
        if (zlibCrc32(bytes(table), table.size()) != loadLe32(h + 88))
            throw ToolError("GPT entry table checksum mismatch");

        for (std::uint32_t i = 0; i < count; ++i) {
            const unsigned char* e = bytes(table) + std::size_t{i} * entrySize;
            // An all-zero type GUID marks an unused slot; used slots may follow it, so the walk
            // goes on.
            if (std::all_of(e, e + 16, [](unsigned char b) { return b == 0; })) continue;
            const std::uint64_t first = loadLe64(e + 32);
            const std::uint64_t last = loadLe64(e + 40);
            if (first < firstUsable || first > last || last > lastUsable)
                throw ToolError("invalid GPT partition bounds");
            // The last sector is inclusive: first 2048 and last 4095 make 2048 sectors.
            addPartition(first, last - first + 1, "GPT", gptName(e + 56), gptGuid(e + 16));
        }
    }

    // Whether every used entry ends inside the image when counted in `unit` bytes.
    bool mbrFits(const unsigned char* s, std::uint64_t unit) const {
        for (int i = 0; i < 4; ++i) {
            const unsigned char* e = s + 446 + 16 * i;
            const std::uint64_t start = loadLe32(e + 8);
            const std::uint64_t count = loadLe32(e + 12);
            // A slot is passed over only when both type and count are zero, so an untyped slot
            // with a count still has to fit.
            if (count == 0 && e[4] == 0) continue;
            if (start + count > source_.size() / unit) return false;
        }
        return true;
    }

    void readMbr(const unsigned char* s) {
        if (sectorSize_ > 512) {
            // The farthest end of the four entries, in bytes, if their sectors are 512 bytes long.
            std::uint64_t farthest = 0;
            for (int i = 0; i < 4; ++i) {
                const unsigned char* e = s + 446 + 16 * i;
                farthest = std::max(farthest, (std::uint64_t{loadLe32(e + 8)} + loadLe32(e + 12)) * 512);
            }
            // Switches to 512 only when the entries fit that way, do not fit at the given size,
            // and reach past half the image. In a 1 GiB image at 4096, an end at sector 2,002,048
            // exceeds the 262,144 sectors available but is 1,025,048,576 bytes at 512, so 512 is
            // taken. A table that would fill less than half stays at the given size, and
            // addPartition clips it as a cut capture.
            if (mbrFits(s, 512) && !mbrFits(s, sectorSize_) && farthest > source_.size() / 2)
                sectorSize_ = 512;
        }
        for (int i = 0; i < 4; ++i) {
            const unsigned char* e = s + 446 + 16 * i;
            const std::uint8_t type = e[4];
            const std::uint64_t start = loadLe32(e + 8);
            const std::uint64_t count = loadLe32(e + 12);
            if (type == 0) continue;
            if (isExtendedType(type)) {
                if (start == 0 || count == 0) throw ToolError("invalid extended partition");
                if (start >= sectors()) {
                    addIssue("extended partition at sector " + std::to_string(start) +
                             " lies wholly beyond the end of the image; nothing of it was captured");
                    continue;
                }
                // The extended partition is only a container: it adds no volume itself, and its
                // end is not clipped here because addPartition clips each logical partition.
                readExtended(start, count);
            } else {
                addPartition(start, count, "MBR");
            }
        }
    }

    // Follows a chain of extended boot records. Damage in the chain ends it with
    // an issue, keeping the logical partitions read before; a record whose second
    // entry describes a second logical partition instead of the link (a layout
    // both Windows and Linux mount) has that partition read as they read it.
    void readExtended(std::uint64_t extendedStart, std::uint64_t extendedCount) {
        const std::uint64_t extendedEnd = extendedStart + extendedCount;
        // Sectors of the records already read; meeting one again means the links form a loop.
        std::set<std::uint64_t> visited;
        std::uint64_t current = extendedStart;
        try {
            for (int records = 1;; ++records) {
                if (records > kMaxEbrRecords || !visited.insert(current).second || current < extendedStart ||
                    current >= extendedEnd)
                    throw ToolError("invalid or cyclic EBR chain");
                const std::vector<std::byte> record = source_.read(current * sectorSize_, 512, false);
                const unsigned char* r = bytes(record);
                if (r[510] != 0x55 || r[511] != 0xAA) throw ToolError("invalid EBR signature");
                // Errors from adding the partition, such as an overlap or too many volumes, also
                // land in the catch below and end the chain as an issue.
                addLogical(current, extendedEnd, r + 446);
                const unsigned char* link = r + 462;
                if (link[4] != 0 && !isExtendedType(link[4])) {
                    addLogical(current, extendedEnd, link);
                    addIssue("extended boot record at sector " + std::to_string(current) +
                             " describes a second logical partition where the link to the next record "
                             "belongs; it is read as Windows and Linux read it");
                    link = nullptr;
                    // The link is then looked for in the third and fourth entries, and the first
                    // of extended type is followed.
                    for (const unsigned char* spare : {r + 478, r + 494})
                        if (link == nullptr && isExtendedType(spare[4])) link = spare;
                    if (link == nullptr) return;
                }
                if (link[4] == 0) return;
                // Links count from the start of the extended partition, while logical partitions
                // count from their own record. With the extended partition at 1000, a link of 500
                // leads to the record at 1500, and a partition there with relative start 63 begins
                // at 1563.
                current = extendedStart + loadLe32(link + 8);
            }
        } catch (const CancelledError&) {
            // Cancellation has to stop the whole read, so it is let through before the handler
            // that turns errors into issues.
            throw;
        } catch (const ToolError& error) {
            addIssue("extended partition at sector " + std::to_string(extendedStart) + ": " + error.what() +
                     " at sector " + std::to_string(current) +
                     "; the logical partitions after it are not read");
        }
    }

    // One logical partition entry of the record at sector `record`; an invalid
    // one is left out with an issue and the chain goes on.
    void addLogical(std::uint64_t record, std::uint64_t extendedEnd, const unsigned char* entry) {
        // Cannot wrap, because readExtended has checked that the record lies before the end. For a
        // record at 1500 and an end of 3000, relative start 63 allows at most 1437 sectors.
        const std::uint64_t remaining = extendedEnd - record;
        const std::uint64_t relative = loadLe32(entry + 8);
        const std::uint64_t count = loadLe32(entry + 12);
        if (entry[4] == 0 || isExtendedType(entry[4]) || relative == 0 || relative >= remaining ||
            count == 0 || count > remaining - relative) {
            addIssue("invalid logical partition in the extended boot record at sector " +
                     std::to_string(record) + "; it is left out");
            return;
        }
        addPartition(record + relative, count, "MBR");
    }

    ImageSource& source_;
    // Kept in 64 bits so that sector-to-byte products are computed in 64 bits.
    std::uint64_t sectorSize_;
    std::vector<ImageVolume> volumes_;
    std::vector<VolumeIssue> issues_;
};

}  // namespace

// The sector size must not be zero, since the image size is divided by it.
VolumeDiscovery partitionTableVolumes(ImageSource& source, std::uint32_t sectorSize) {
    return TableReader(source, sectorSize).read();
}

}  // namespace tvn::detail
