/*
 * Presents a set of E01 segment files as one flat disk image. Construction walks every section of
 * each segment in order, checks links, checksums and geometry, and records where the chunk tables
 * lie; the geometry section has to come before the sectors and tables that depend on it. Later
 * reads go from logicalRead through decodeChunk to readEncodedChunk, which find the table for a
 * chunk, load its bytes and unpack them. One decoded chunk, one table and one open segment are
 * kept between reads. A chunk that fails to decode is zero-filled and reported, while broken
 * structure mostly refuses the whole set.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "sources/container.h"
#include "sources/ewf_header.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"
#include "util/zlib_inflate.h"

namespace tvn::container {
namespace {

// The length is given because the signature ends in a NUL byte, which a plain literal conversion
// would drop.
constexpr std::string_view kSegmentSignature("EVF\x09\x0D\x0A\xFF\x00", 8);
constexpr std::uint64_t kDescriptorSize = 76;
constexpr std::uint32_t kMaxSegments = 1024;
// Counts sections over the whole set, not per segment, so the total work of the walk is bounded.
constexpr std::uint32_t kSectionBudget = 65536;
constexpr std::uint64_t kMaxChunks = std::uint64_t{1} << 26;
constexpr std::uint64_t kMaxChunkBytes = 16u << 20;
// Added to the chunk size wherever an encoded chunk's length is checked, which also bounds the
// read buffer.
constexpr std::uint64_t kEncodedSlack = 65536;  // what compression may add to a chunk
constexpr std::uint32_t kMaxTableEntries = 65535;
constexpr std::uint32_t kMaxAcquisitionErrors = 100000;
constexpr std::uint64_t kMaxHeaderBytes = 65536;

// Where one table section's chunks lie.
struct EwfChunkTable {
    // Tables are appended in chunk order, so this value rises through tables_ and decodeChunk can
    // search it by halves.
    std::uint64_t firstChunk = 0;
    // Added to the low 31 bits of an entry to give the chunk's offset in the segment file.
    std::uint64_t baseOffset = 0;
    std::uint64_t tableOffset = 0;  // file offset of the table section's data
    std::uint64_t sectorsStart = 0;
    // Exclusive. It also ends the table's last chunk, which has no following entry to mark its
    // end.
    std::uint64_t sectorsEnd = 0;
    std::uint32_t entryCount = 0;
    // Zero-based index into segmentPaths_, one less than the number stored in the segment's
    // header.
    std::uint32_t segment = 0;
};

// The stored checksum follows the covered bytes directly, so the caller must supply at least
// covered + 4 bytes.
bool adlerAt(const std::vector<std::uint8_t>& bytes, std::size_t covered) {
    return adler32(bytes.data(), covered) == loadLe32(bytes.data() + covered);
}

// A section type as it may be shown: printable ASCII only.
std::string printable(std::string_view text) {
    std::string shown;
    for (char c : text) shown += (c >= 0x20 && c <= 0x7E) ? c : '?';
    return shown;
}

bool allZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// The extension of segment n for a first segment named .E01 or .e01.
std::string segmentExtension(std::uint32_t n, bool lowerCase) {
    std::string ext;
    // Segments up to 99 are numbered in decimal, as in E07. From 100 on, three letters count in
    // base 26: 100 gives EAA, 125 EAZ, 126 EBA and 776 FAA. The limit of 1024 segments ends at
    // FJO, so the first letter stays E or F.
    if (n <= 99) {
        ext = std::string(1, 'E') + static_cast<char>('0' + n / 10) + static_cast<char>('0' + n % 10);
    } else {
        const std::uint32_t index = n - 100;
        ext = {static_cast<char>('E' + index / 676), static_cast<char>('A' + (index / 26) % 26),
               static_cast<char>('A' + index % 26)};
    }
    if (lowerCase) {
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return "." + ext;
}

// The constructor completes the whole walk, so an existing object has its geometry and tables
// fixed. Reads change only the cache members and the list of unreadable regions, without a lock
// here, so calls on one object must not overlap.
class Ewf final : public Container {
public:
    explicit Ewf(const std::filesystem::path& path) : Container(path) { open(path); }

    const char* format() const override { return "e01"; }

    void logicalRead(std::uint64_t offset, std::uint8_t* out, std::uint64_t length) override {
        // Splits the request at chunk borders. With 32768-byte chunks, offset 40000 and length
        // 30000, the first pass takes 25536 bytes from position 7232 of chunk 1, and the second
        // takes 4464 bytes from the start of chunk 2.
        while (length > 0) {
            const std::uint64_t index = offset / chunkSize_;
            if (static_cast<std::int64_t>(index) != cachedChunkIndex_) decodeChunk(index);
            const std::uint64_t within = offset % chunkSize_;
            const std::uint64_t piece = std::min(chunkSize_ - within, length);
            if (cachedChunkUnreadable_) {
                std::memset(out, 0, piece);
                // Records just the piece that was asked for, not the whole chunk, and does so
                // again on each read that touches it, even when the failed state comes from the
                // cache.
                appendBadRegion(unreadable_, offset, piece);
                out += piece;
                offset += piece;
                length -= piece;
                continue;
            }
            // The last chunk may be shorter than chunkSize_, so this stops a read that runs past
            // the end of the disk.
            require(within + piece <= cachedChunk_.size(), "E01 partial chunk range exceeds data");
            std::memcpy(out, cachedChunk_.data() + within, piece);
            out += piece;
            offset += piece;
            length -= piece;
        }
    }

private:
    // Walking state of the whole set.
    struct Walk {
        std::uint32_t sectionsLeft = kSectionBudget;
        bool done = false;
        bool haveGeometry = false;
        // True from a sectors section until its table arrives; the pending range below is what
        // that table must index.
        bool havePendingSectors = false;
        std::uint64_t pendingStart = 0, pendingEnd = 0;
        // True between a table and its table2. While it is set the walk accepts no other section
        // type.
        bool tableAwaitingMirror = false;
        // The accepted table's bytes, kept to compare with the mirror that follows.
        std::vector<std::uint8_t> lastTable;
        // A table that failed its checksum, read through its table2 copy instead.
        bool tableDamaged = false;
        std::uint64_t damagedSectorsStart = 0, damagedSectorsEnd = 0;
        // Chunks covered by the tables accepted so far, and so the first chunk number of the next
        // one.
        std::uint64_t chunksCounted = 0;
        std::vector<BadRegion> errors;
        // These stay set once raised. Without them a third digest would find the cleared field
        // empty and be taken as valid.
        bool md5Conflict = false, sha1Conflict = false;
    };

    void open(const std::filesystem::path& path) {
        // Links are resolved here and for each later segment, so a segment that is a link to
        // another folder is refused.
        const std::filesystem::path folder =
            std::filesystem::weakly_canonical(std::filesystem::absolute(path)).parent_path();
        const std::string givenExt = path.extension().string();
        Walk walk;
        for (std::uint32_t number = 1; number <= kMaxSegments && !walk.done; ++number) {
            std::filesystem::path segmentPath = path;
            if (number > 1) {
                // Checked only when a second segment is needed, so a set that is complete in one
                // file may have a different extension.
                require(givenExt == ".E01" || givenExt == ".e01",
                        "segmented E01 import must start with the .E01 file");
                segmentPath.replace_extension(segmentExtension(number, givenExt == ".e01"));
                std::error_code error;
                if (!std::filesystem::is_regular_file(segmentPath, error))
                    fail("missing E01 segment: " + pathToUtf8(segmentPath.filename()));
                require(std::filesystem::weakly_canonical(std::filesystem::absolute(segmentPath), error)
                                    .parent_path() == folder &&
                            !error,
                        "E01 segment resolves outside source folder");
            }
            const File own(segmentPath);
            const File& segment = number == 1 ? *file_ : own;
            // The 13 bytes are the signature, a byte that must be 1, the 16-bit segment number and
            // a 16-bit zero. The third file must carry number 3, so files that were renamed or
            // swapped are refused.
            const std::vector<std::uint8_t> header = segment.get(0, 13);
            require(std::memcmp(header.data(), kSegmentSignature.data(), 8) == 0 && header[8] == 1 &&
                        loadLe16(header.data() + 9) == number && loadLe16(header.data() + 11) == 0,
                    "invalid E01 segment header or sequence");
            // Must come before the walk, because readMirrorTable looks up this segment's name by
            // index for its warnings.
            segmentPaths_.push_back(segmentPath);
            try {
                walkSegment(segment, number - 1, walk);
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError& error) {
                // A truncated or damaged segment is named, so the user knows which file to fetch again.
                throw ToolError(std::string(error.what()) + " (in segment " +
                                pathToUtf8(segmentPath.filename()) + ")");
            }
        }
        // The loop can also end at the segment limit without a done section. The chunk count has
        // to match exactly, since a gap would leave part of the disk with no table.
        require(walk.done && walk.chunksCounted == chunkCount_ && size_ != 0,
                "incomplete E01 segment set or chunk coverage");

        // Merging needs the regions in offset order. Regions that touch are joined as well: 0 with
        // length 1024 and 1024 with length 512 become 0 with length 1536. Taking the larger end
        // keeps a region nested in the previous one from shortening it.
        std::sort(walk.errors.begin(), walk.errors.end(),
                  [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });
        for (const BadRegion& e : walk.errors) {
            if (!badRegions_.empty() && e.offset <= badRegions_.back().offset + badRegions_.back().length) {
                BadRegion& last = badRegions_.back();
                last.length = std::max(last.offset + last.length, e.offset + e.length) - last.offset;
            } else {
                badRegions_.push_back(e);
            }
        }
    }

    void walkSegment(const File& segment, std::uint32_t segmentIndex, Walk& walk) {
        // The first section descriptor follows the 13-byte segment header.
        std::uint64_t offset = 13;
        while (true) {
            require(walk.sectionsLeft > 0, "E01 section traversal limit reached");
            const std::vector<std::uint8_t> descriptor = segment.get(offset, kDescriptorSize);
            // The checksum sits in the last 4 of the 76 descriptor bytes and is checked before the
            // type, link or size is used.
            require(adlerAt(descriptor, 72), "E01 section descriptor checksum mismatch");
            const auto* typeBytes = reinterpret_cast<const char*>(descriptor.data());
            // The search yields 16 when the field holds no NUL, which the next check refuses.
            const std::size_t typeLength = std::find(typeBytes, typeBytes + 16, '\0') - typeBytes;
            require(typeLength < 16, "unterminated E01 section type");
            const std::string_view type(typeBytes, typeLength);
            --walk.sectionsLeft;
            const std::uint64_t next = loadLe64(descriptor.data() + 16);
            const std::uint64_t size = loadLe64(descriptor.data() + 24);

            if (type == "done" || type == "next") {
                // A terminal section links to itself and must end the file exactly. Sectors still
                // without a table, or a table without its mirror, are refused here, so such a
                // group cannot continue in the next segment.
                require(!walk.tableAwaitingMirror && !walk.havePendingSectors && next == offset &&
                            (size == kDescriptorSize || size == 0) &&
                            offset + kDescriptorSize == segment.length(),
                        "invalid E01 terminal section");
                // After next this stays false, and open goes on to the following segment.
                walk.done = type == "done";
                return;
            }
            // Sections must lie back to back. As each is at least 76 bytes long, the offset always
            // grows and the links cannot form a loop.
            require(size >= kDescriptorSize && segment.holds(offset, size) && next == offset + size,
                    "invalid E01 section size or forward link");
            if (walk.tableAwaitingMirror) require(type == "table2", "missing E01 mirrored table");
            const std::uint64_t dataStart = offset + kDescriptorSize;
            const std::uint64_t dataSize = size - kDescriptorSize;

            // FTK Imager names the geometry section "disk"; its layout is the volume section's.
            if (type == "volume" || type == "data" || type == "disk") {
                readVolume(segment, type, dataStart, size, walk);
            } else if (type == "sectors") {
                // Needs the geometry first, and refuses a second sectors section before the first
                // has had its table, since only one pending range is kept.
                require(!walk.havePendingSectors && size != kDescriptorSize && walk.haveGeometry,
                        "invalid E01 sectors section ordering");
                walk.havePendingSectors = true;
                walk.pendingStart = dataStart;
                walk.pendingEnd = next;
            } else if (type == "table") {
                readTableSection(segment, segmentIndex, dataStart, dataSize, walk);
            } else if (type == "table2") {
                readMirrorTable(segment, segmentIndex, dataStart, dataSize, walk);
            } else if (type == "error2") {
                readErrors(segment, dataStart, size, walk);
            } else if (type == "hash") {
                // A hash section of another size or with a bad checksum is passed over without an
                // error: it costs only the recorded digest, not the image.
                if (size == kDescriptorSize + 36) {
                    const auto data = segment.get(dataStart, 36);
                    if (adlerAt(data, 32)) noteMd5(data.data(), walk);
                }
            } else if (type == "digest") {
                // The 80 bytes hold the MD5 at 0, the SHA-1 at 16 and a checksum at 76 over
                // everything before it.
                if (size == kDescriptorSize + 80) {
                    const auto data = segment.get(dataStart, 80);
                    if (adlerAt(data, 76)) {
                        noteMd5(data.data(), walk);
                        noteSha1(data.data() + 16, walk);
                    }
                }
            } else if (type == "header" || type == "header2") {
                readHeader(segment, dataStart, dataSize, type == "header2");
            } else if (type != "xheader" && type != "xhash" && type != "session") {
                // Skipped: xheader and xhash (libewf's EWF-X case data and hashes as XML) and session.
                fail("unsupported E01 section type \"" + printable(type) + "\"");
            }
            offset = next;
        }
    }

    void readVolume(const File& segment, std::string_view type, std::uint64_t dataStart,
                    std::uint64_t sectionSize, Walk& walk) {
        // The 1052 bytes are 1048 covered by the checksum plus the 4 of the checksum itself.
        if (sectionSize != kDescriptorSize + 1052)
            fail("unsupported E01 volume section layout: the \"" + std::string(type) + "\" section holds " +
                 std::to_string(sectionSize - kDescriptorSize) +
                 " bytes, not 1052 (an older EWF variant such as SMART or EnCase 1); export a raw image "
                 "with ewfexport and import that");
        const std::vector<std::uint8_t> v = segment.get(dataStart, 1052);
        if (!adlerAt(v, 1048))
            fail("unsupported or corrupt E01 volume/data section: the \"" + std::string(type) +
                 "\" section fails its checksum");
        const std::uint32_t chunks = loadLe32(v.data() + 4);
        const std::uint32_t sectorsPerChunk = loadLe32(v.data() + 8);
        const std::uint32_t bytesPerSector = loadLe32(v.data() + 12);
        const std::uint64_t sectorCount = loadLe64(v.data() + 16);
        // The first geometry section sets the disk's layout. Later ones must repeat its four
        // geometry fields and the 16 identity bytes at 64; their other bytes may differ.
        if (walk.haveGeometry) {
            require(chunks == loadLe32(volume_.data() + 4) &&
                        sectorsPerChunk == loadLe32(volume_.data() + 8) &&
                        bytesPerSector == loadLe32(volume_.data() + 12) &&
                        sectorCount == loadLe64(volume_.data() + 16) &&
                        std::memcmp(v.data() + 64, volume_.data() + 64, 16) == 0,
                    "E01 segments disagree about geometry or set identity");
            return;
        }
        const std::uint64_t chunkSize = std::uint64_t{sectorsPerChunk} * bytesPerSector;
        // Sector size and sectors per chunk can each be in range and still give 128 MiB (32768 *
        // 4096), so the product has its own limit. The bound on sectorCount keeps the disk size
        // below from overflowing, and a nonzero chunk size makes the divisions valid.
        require((bytesPerSector == 512 || bytesPerSector == 2048 || bytesPerSector == 4096) &&
                    sectorsPerChunk >= 1 && sectorsPerChunk <= 32768 && chunkSize <= kMaxChunkBytes &&
                    sectorCount != 0 && sectorCount <= UINT64_MAX / bytesPerSector,
                "unsupported E01 media geometry");
        const std::uint64_t diskSize = sectorCount * bytesPerSector;
        // The count is rounded up for a short last chunk: 100 sectors of 512 bytes are 51200
        // bytes, which with 32768-byte chunks need 2 chunks.
        require(chunks >= 1 && chunks <= kMaxChunks &&
                    chunks == diskSize / chunkSize + (diskSize % chunkSize != 0),
                "E01 chunk count disagrees with geometry or exceeds 64 million limit");
        volume_ = v;
        walk.haveGeometry = true;
        size_ = diskSize;
        sectorSize_ = bytesPerSector;
        chunkSize_ = chunkSize;
        chunkCount_ = chunks;
        metadata_.diskUuid = formatUuid(v.data() + 64, true);
    }

    // Header, entries and their checksum of the table at dataStart, as one block.
    static std::vector<std::uint8_t> readTable(const File& segment, std::uint64_t dataStart,
                                               std::uint32_t expected) {
        // Reads the header alone first, so that the entry count is verified and bounded before it
        // sizes the second read. Three entries make a block of 24 + 12 + 4 = 40 bytes. An expected
        // count of 0 accepts any count in bounds; a reload passes the count from the walk, so a
        // changed file is noticed.
        const std::vector<std::uint8_t> header = segment.get(dataStart, 24);
        require(adlerAt(header, 20), "E01 table header checksum mismatch");
        const std::uint32_t count = loadLe32(header.data());
        require(count >= 1 && count <= kMaxTableEntries && (expected == 0 || count == expected),
                "E01 table count outside supported bounds or changed");
        std::vector<std::uint8_t> block = segment.get(dataStart, 24 + 4 * std::uint64_t{count} + 4);
        require(adler32(block.data() + 24, 4 * std::size_t{count}) == loadLe32(block.data() + 24 + 4 * count),
                "E01 table offsets checksum mismatch");
        return block;
    }

    // Whether the table at dataStart is whole: header checksum, entry count in
    // bounds, section size, entries checksum. Never throws for damage.
    static bool tableChecksumsHold(const File& segment, std::uint64_t dataStart, std::uint64_t dataSize) {
        // Anything shorter cannot hold the 24-byte header and the trailing checksum.
        if (dataSize < 28) return false;
        const std::vector<std::uint8_t> header = segment.get(dataStart, 24);
        const std::uint32_t count = loadLe32(header.data());
        if (!adlerAt(header, 20) || count < 1 || count > kMaxTableEntries ||
            dataSize != 24 + 4 * std::uint64_t{count} + 4)
            return false;
        const std::vector<std::uint8_t> block = segment.get(dataStart, dataSize);
        return adler32(block.data() + 24, 4 * std::size_t{count}) == loadLe32(block.data() + 24 + 4 * count);
    }

    // Checks the table at dataStart against the sectors range it indexes and enters it.
    void acceptTable(const File& segment, std::uint32_t segmentIndex, std::uint64_t dataStart,
                     std::uint64_t dataSize, std::uint64_t sectorsStart, std::uint64_t sectorsEnd,
                     Walk& walk) {
        std::vector<std::uint8_t> table = readTable(segment, dataStart, 0);
        const std::uint32_t count = loadLe32(table.data());
        // The subtraction cannot wrap, because every earlier table passed this same check before
        // it was counted.
        require(dataSize == table.size() && count <= chunkCount_ - walk.chunksCounted,
                "E01 table size or total chunk count mismatch");
        const std::uint64_t base = loadLe64(table.data() + 8);
        std::uint64_t previous = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            // The top bit of an entry marks a compressed chunk and is not part of the offset.
            const std::uint64_t low = loadLe32(table.data() + 24 + 4 * std::size_t{i}) & 0x7FFFFFFF;
            require(low <= UINT64_MAX - base, "E01 chunk offset overflow");
            const std::uint64_t at = low + base;
            // Offsets must rise strictly, since a chunk's length is the distance to the next
            // offset and an equal pair would give an empty chunk.
            require(at >= sectorsStart && at < sectorsEnd && (i == 0 || at > previous),
                    "E01 chunk offsets outside sectors or not increasing");
            // This distance is the encoded size of the chunk before entry i; the last chunk is
            // measured after the loop.
            if (i > 0)
                require(at - previous <= chunkSize_ + kEncodedSlack, "E01 encoded chunk exceeds size budget");
            previous = at;
        }
        require(sectorsEnd - previous <= chunkSize_ + kEncodedSlack,
                "E01 last encoded chunk exceeds size budget");
        // Uses chunksCounted before it is raised. Tables of 16375 and 100 entries get first chunks
        // 0 and 16375, and the count ends at 16475.
        tables_.push_back(
            {walk.chunksCounted, base, dataStart, sectorsStart, sectorsEnd, count, segmentIndex});
        walk.chunksCounted += count;
        walk.lastTable = std::move(table);
    }

    void readTableSection(const File& segment, std::uint32_t segmentIndex, std::uint64_t dataStart,
                          std::uint64_t dataSize, Walk& walk) {
        if (walk.haveGeometry && !walk.havePendingSectors)
            fail(
                "E01 table has no preceding sectors: its chunks lie inside the table section, the layout of "
                "EnCase 1 and other older EWF variants; export a raw image with ewfexport and import that");
        require(walk.haveGeometry, "E01 table has no preceding sectors");
        walk.tableAwaitingMirror = true;
        // The sectors range is used up here, so a second table cannot claim it.
        walk.havePendingSectors = false;
        walk.tableDamaged = !tableChecksumsHold(segment, dataStart, dataSize);
        if (walk.tableDamaged) {
            // Its table2 mirror decides; the walk refuses only when both copies fail.
            walk.damagedSectorsStart = walk.pendingStart;
            // Saved so that readMirrorTable can check the table2 copy against the same sectors
            // range.
            walk.damagedSectorsEnd = walk.pendingEnd;
            walk.lastTable.clear();
            return;
        }
        acceptTable(segment, segmentIndex, dataStart, dataSize, walk.pendingStart, walk.pendingEnd, walk);
    }

    void readMirrorTable(const File& segment, std::uint32_t segmentIndex, std::uint64_t dataStart,
                         std::uint64_t dataSize, Walk& walk) {
        require(walk.tableAwaitingMirror, "E01 mirrored table disagrees");
        walk.tableAwaitingMirror = false;
        if (walk.tableDamaged) {
            walk.tableDamaged = false;
            require(tableChecksumsHold(segment, dataStart, dataSize),
                    "E01 table and its table2 mirror both fail their checksums");
            logWarn("E01 table section in " + pathToUtf8(segmentPaths_[segmentIndex].filename()) +
                    " fails its checksum; reading its chunks through the table2 copy");
            // Passing the mirror's own dataStart makes tableOffset point at the table2 copy, so
            // later reloads read the intact bytes too.
            acceptTable(segment, segmentIndex, dataStart, dataSize, walk.damagedSectorsStart,
                        walk.damagedSectorsEnd, walk);
            return;
        }
        if (dataSize == walk.lastTable.size() && segment.get(dataStart, dataSize) == walk.lastTable) return;
        // Reached when the copies differ. If both pass their checksums there is no telling which
        // is right, so the set is refused; if only the mirror is damaged, the accepted table stays
        // in use.
        require(!tableChecksumsHold(segment, dataStart, dataSize), "E01 mirrored table disagrees");
        logWarn("E01 table2 section in " + pathToUtf8(segmentPaths_[segmentIndex].filename()) +
                " fails its checksum; its table section is intact and used");
    }

    void readErrors(const File& segment, std::uint64_t dataStart, std::uint64_t size, Walk& walk) {
        // Here size includes the descriptor: 600 is 76 + 524 for a table with no entries, and
        // 800000 more bytes hold the limit of 100000 entries of 8 bytes.
        require(size >= 600 && size - 600 < 800001, "E01 acquisition-error table exceeds limit");
        const std::vector<std::uint8_t> data = segment.get(dataStart, size - kDescriptorSize);
        const std::uint32_t count = loadLe32(data.data());
        // The header's checksum is at 516, the entries start at 520 and their own checksum follows
        // them. Two entries make 540 bytes of data.
        require(count <= kMaxAcquisitionErrors && data.size() == 524 + 8 * std::uint64_t{count} &&
                    adlerAt(data, 516) &&
                    adler32(data.data() + 520, 8 * std::size_t{count}) ==
                        loadLe32(data.data() + 520 + 8 * std::size_t{count}),
                "E01 acquisition-error table checksum or length mismatch");
        // The limit also applies to the sum over all error sections of the set.
        require(walk.errors.size() + count <= kMaxAcquisitionErrors,
                "E01 acquisition-error count exceeds limit");
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t first = loadLe32(data.data() + 520 + 8 * std::size_t{i});
            const std::uint64_t sectors = loadLe32(data.data() + 524 + 8 * std::size_t{i});
            const std::uint64_t offset = first * sectorSize_;
            const std::uint64_t length = sectors * sectorSize_;
            // Comparing length with size_ - offset avoids an overflowing sum, and offset < size_
            // is tested first so the subtraction cannot wrap.
            require(walk.haveGeometry && length != 0 && offset < size_ && length <= size_ - offset,
                    "E01 acquisition-error region outside logical disk");
            walk.errors.push_back({offset, length});
        }
    }

    void readHeader(const File& segment, std::uint64_t dataStart, std::uint64_t dataSize, bool isHeader2) {
        // An empty or oversized header is skipped silently. The same limit is passed on for the
        // inflated text.
        if (dataSize == 0 || dataSize > kMaxHeaderBytes) return;
        try {
            const std::vector<std::uint8_t> compressed = segment.get(dataStart, dataSize);
            applyEwfHeaderText(inflateZlibUpTo(compressed.data(), compressed.size(), kMaxHeaderBytes),
                               isHeader2, metadata_);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            // A damaged header section only costs its case fields; the image still reads.
        }
    }

    void noteMd5(const std::uint8_t* md5, Walk& walk) {
        // A digest of all zeros counts as not recorded, so it neither fills the field nor
        // conflicts with a real value.
        if (allZero(md5, 16) || walk.md5Conflict) return;
        const std::string hex = toHex(md5, 16);
        // The same digest may appear in several sections; repeats that agree change nothing.
        if (metadata_.sourceMd5.empty() || metadata_.sourceMd5 == hex) {
            metadata_.sourceMd5 = hex;
            return;
        }
        logWarn("E01 hash and digest sections report conflicting MD5 values; omitting source_md5");
        metadata_.sourceMd5.clear();
        walk.md5Conflict = true;
    }

    void noteSha1(const std::uint8_t* sha1, Walk& walk) {
        if (allZero(sha1, 20) || walk.sha1Conflict) return;
        const std::string hex = toHex(sha1, 20);
        if (metadata_.sourceSha1.empty() || metadata_.sourceSha1 == hex) {
            metadata_.sourceSha1 = hex;
            return;
        }
        logWarn("E01 digest sections report conflicting SHA-1 values; omitting source_sha1");
        metadata_.sourceSha1.clear();
        walk.sha1Conflict = true;
    }

    // Reads chunk `index`'s encoded bytes into encoded_ and returns its table entry.
    std::uint32_t readEncodedChunk(const EwfChunkTable& table, std::size_t tableIndex, std::uint64_t index) {
        // Keeps one segment open at a time. The old state is cleared before the new file is
        // opened, so if opening throws, the next call starts afresh instead of using a mismatched
        // file.
        if (openSegmentIndex_ != static_cast<std::int64_t>(table.segment)) {
            openSegment_.reset();
            openSegmentIndex_ = -1;
            cachedTableIndex_ = -1;
            openSegment_ = std::make_unique<File>(segmentPaths_[table.segment]);
            openSegmentIndex_ = table.segment;
        }
        if (cachedTableIndex_ != static_cast<std::int64_t>(tableIndex)) {
            // The index is updated only after the load succeeds, so a throw cannot pair a table
            // with the wrong index.
            cachedTable_ = readTable(*openSegment_, table.tableOffset, table.entryCount);
            cachedTableIndex_ = static_cast<std::int64_t>(tableIndex);
        }
        // The cast loses nothing, because decodeChunk has checked that the difference is below
        // entryCount.
        const std::uint32_t entryIndex = static_cast<std::uint32_t>(index - table.firstChunk);
        const std::uint32_t entry = loadLe32(cachedTable_.data() + 24 + 4 * std::size_t{entryIndex});
        const std::uint64_t start = (entry & 0x7FFFFFFF) + table.baseOffset;
        // A chunk ends where the next begins, or at sectorsEnd for the last one. With base 1000,
        // entries 0 and 500 and sectorsEnd 2200, the chunks are 1000 to 1500 and 1500 to 2200.
        const std::uint64_t end =
            entryIndex + 1 < table.entryCount
                ? (loadLe32(cachedTable_.data() + 24 + 4 * std::size_t{entryIndex + 1}) & 0x7FFFFFFF) +
                      table.baseOffset
                : table.sectorsEnd;
        // The walk checked these ranges, but the table may have been read from disk again since,
        // so they are tested before sizing the buffer.
        require(start >= table.sectorsStart && start < end && end <= table.sectorsEnd &&
                    end - start <= chunkSize_ + kEncodedSlack,
                "E01 chunk range changed or exceeds limits");
        encoded_.resize(static_cast<std::size_t>(end - start));
        openSegment_->readInto(start, encoded_.data(), encoded_.size());
        return entry;
    }

    void decodeChunk(std::uint64_t index) {
        // Finds the first table that starts after index and steps back one. With first chunks 0
        // and 16375, chunk 16374 falls in the first table and 16375 in the second.
        auto after =
            std::upper_bound(tables_.begin(), tables_.end(), index,
                             [](std::uint64_t i, const EwfChunkTable& t) { return i < t.firstChunk; });
        require(after != tables_.begin(), "E01 chunk has no table");
        const std::size_t tableIndex = static_cast<std::size_t>(after - tables_.begin() - 1);
        const EwfChunkTable& table = tables_[tableIndex];
        require(index - table.firstChunk < table.entryCount, "E01 chunk outside table");

        std::uint32_t entry = 0;
        try {
            // A failure to fetch the bytes is thrown to the caller; only a chunk that was fetched
            // but does not decode is treated as unreadable below.
            entry = readEncodedChunk(table, tableIndex, index);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            // The segment changed after it was opened (cut short, replaced): name the file.
            throw ToolError(std::string(error.what()) + " (in segment " +
                            pathToUtf8(segmentPaths_[table.segment].filename()) + ")");
        }

        // The last chunk holds what remains: for a 51200-byte disk with 32768-byte chunks, chunk 1
        // is 18432 bytes.
        const std::uint64_t expected = std::min(chunkSize_, size_ - index * chunkSize_);
        // Invalidated before cachedChunk_ is overwritten, so an exception on the way out cannot
        // leave old data under a valid index.
        cachedChunkIndex_ = -1;
        cachedChunkUnreadable_ = false;
        std::string damage;
        // A set top bit means zlib data. Otherwise the chunk is stored plainly, followed by a
        // 4-byte Adler-32, so its length must be exactly expected + 4.
        if ((entry & 0x80000000) != 0) {
            try {
                cachedChunk_ = inflateZlib(encoded_.data(), encoded_.size(), expected);
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError& e) {
                damage = std::string("E01 chunk: ") + e.what();
            }
        } else if (encoded_.size() == expected + 4 &&
                   adler32(encoded_.data(), static_cast<std::size_t>(expected)) ==
                       loadLe32(encoded_.data() + expected)) {
            cachedChunk_.assign(encoded_.begin(), encoded_.begin() + static_cast<std::ptrdiff_t>(expected));
        } else {
            damage = "E01 uncompressed chunk size or checksum mismatch";
        }
        if (!damage.empty()) {
            // Like a sector the drive could not read: zero-filled and reported, the rest still read.
            const std::uint64_t firstSector = index * chunkSize_ / sectorSize_;
            // Inclusive. For that 18432-byte chunk 1 and 512-byte sectors the range is 64 to 99.
            const std::uint64_t lastSector = firstSector + (expected + sectorSize_ - 1) / sectorSize_ - 1;
            logWarn("E01 chunk " + std::to_string(index) + " (sectors " + std::to_string(firstSector) +
                    " to " + std::to_string(lastSector) + ", in " +
                    pathToUtf8(segmentPaths_[table.segment].filename()) + ") is unreadable: " + damage +
                    "; its sectors are zero-filled and recorded as unreadable");
            cachedChunk_.clear();
            cachedChunkUnreadable_ = true;
        }
        // Set for a failed chunk as well, so further reads of it reuse the result and do not
        // decode or log again while it stays cached.
        cachedChunkIndex_ = static_cast<std::int64_t>(index);
    }

    std::vector<std::filesystem::path> segmentPaths_;
    // Filled in walk order and not changed by reads; decodeChunk's search depends on that order.
    std::vector<EwfChunkTable> tables_;
    std::uint64_t chunkSize_ = 0;
    std::uint64_t chunkCount_ = 0;
    // Data of the first geometry section, kept for comparison with the later ones.
    std::vector<std::uint8_t> volume_;
    std::vector<std::uint8_t> cachedTable_;
    // Index into tables_, or -1 when no table is loaded; it is reset whenever another segment is
    // opened.
    std::int64_t cachedTableIndex_ = -1;
    std::vector<std::uint8_t> cachedChunk_;
    std::int64_t cachedChunkIndex_ = -1;
    bool cachedChunkUnreadable_ = false;  // the cached chunk failed to decode
    // Encoded bytes of the chunk being decoded; a member so its memory is reused from chunk to
    // chunk.
    std::vector<std::uint8_t> encoded_;
    std::unique_ptr<File> openSegment_;
    std::int64_t openSegmentIndex_ = -1;
};

}  // namespace

// The whole set is walked before this returns, so a missing or malformed segment throws here and
// not at the first read.
std::unique_ptr<Container> openEwf(const std::filesystem::path& path) { return std::make_unique<Ewf>(path); }

}  // namespace tvn::container
