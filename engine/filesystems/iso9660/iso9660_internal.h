#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesystems/common/skipped_places.h"
#include "filesystems/reader.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn::iso9660 {

// The ISO 9660 reader's own structures and the filesystem behind
// Iso9660Reader, for the reader's files and tests.

constexpr std::uint64_t kBlock = 2048;
constexpr std::uint64_t kSystemArea = 32768;  // before the volume descriptors
constexpr std::uint64_t kContinuationBudget = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxDirectory = 32ull * 1024 * 1024;  // bytes of one directory's records

// A volume descriptor's fields. Both-byte-order fields hold the little-endian
// value at the offset given and the big-endian one right after it.
namespace descriptor {
constexpr std::size_t kType = 0;
constexpr std::size_t kVersion = 6;
constexpr std::size_t kVolumeSpaceSize = 80;  // both-byte-order u32
constexpr std::size_t kEscapeSequences = 88;  // to 119, supplementary descriptors
constexpr std::size_t kVolumeSetSize = 120;   // both-byte-order u16
constexpr std::size_t kSequenceNumber = 124;  // both-byte-order u16
constexpr std::size_t kBlockSize = 128;       // both-byte-order u16
constexpr std::size_t kPathTableSize = 132;   // both-byte-order u32
constexpr std::size_t kPathTableL = 140;
constexpr std::size_t kPathTableLOptional = 144;
constexpr std::size_t kPathTableM = 148;  // big-endian
constexpr std::size_t kPathTableMOptional = 152;
constexpr std::size_t kRootRecord = 156;  // 34 bytes
constexpr std::uint8_t kTypePrimary = 1;
constexpr std::uint8_t kTypeSupplementary = 2;
constexpr std::uint8_t kTypeTerminator = 255;
// The bytes this reader uses: every descriptor's type, identifier and version,
// and in the primary and Joliet descriptors the fields up to the root record's end.
constexpr std::size_t kHeaderBytes = 7;
constexpr std::size_t kFieldBytes = kRootRecord + 34;
}  // namespace descriptor

// A directory record's fields.
namespace record {
constexpr std::size_t kLength = 0;
constexpr std::size_t kExtendedAttributeLength = 1;
constexpr std::size_t kExtent = 2;       // both-byte-order u32
constexpr std::size_t kDataLength = 10;  // both-byte-order u32
constexpr std::size_t kRecordingDate = 18;
constexpr std::size_t kFlags = 25;
constexpr std::size_t kUnitSize = 26;
constexpr std::size_t kGapSize = 27;
constexpr std::size_t kSequenceNumber = 28;  // both-byte-order u16
constexpr std::size_t kIdentifierLength = 32;
constexpr std::size_t kIdentifier = 33;
constexpr std::uint8_t kFlagHidden = 0x04;
constexpr std::uint8_t kFlagDirectory = 0x02;
constexpr std::uint8_t kFlagMultiExtent = 0x80;
}  // namespace record

// One extent of a file or metadata area: first block (low 32 bits) and byte
// length (high 32 bits).
using Piece = std::uint64_t;
inline Piece makePiece(std::uint32_t block, std::uint32_t length) {
    return Piece{block} | (Piece{length} << 32);
}
inline std::uint32_t pieceBlock(Piece p) { return static_cast<std::uint32_t>(p); }
inline std::uint32_t pieceLength(Piece p) { return static_cast<std::uint32_t>(p >> 32); }

enum NameMode : std::uint32_t { kPlain = 0, kJoliet = 1, kRockRidge = 2 };

// What one system use field (and its continuation areas) says.
struct RockRidge {
    bool erSeen = false;
    bool rockRidgeSeen = false;
    bool relocated = false;
    bool childLink = false;
    bool special = false;
    bool sparse = false;
    bool compressed = false;  // zisofs (ZF or Z2): the extent holds compressed bytes
    bool modifiedTimePresent = false;
    bool namePresent = false;
    std::uint32_t childLinkBlock = 0;
    std::string name;
    std::int64_t modifiedTime = 0;
    std::vector<Piece> continuationAreas;
    bool sign() const { return erSeen || rockRidgeSeen; }
};

// One listed name of a directory.
struct Entry {
    std::string name;
    std::string unsupportedReason;
    bool directory = false;
    bool hidden = false;
    bool mappable = true;
    bool byteOrdersDisagree = false;  // an extent field's two byte orders differ
    std::uint32_t flags = 0;
    std::vector<Piece> pieces;
    std::vector<Piece> systemUsePieces;
    std::uint64_t size = 0;
    std::uint64_t location = 0;
    std::int64_t modifiedTime = 0;
};

// One directory record located inside an extent buffer.
struct Record {
    const std::byte* bytes = nullptr;
    std::uint8_t length = 0;
    std::uint8_t identifierLength = 0;
    const std::byte* identifier = nullptr;
    const std::byte* systemUse = nullptr;
    std::size_t systemUseLength = 0;

    std::uint32_t extent() const;
    std::uint32_t dataLength() const;
    // Whether the big-endian halves of the extent and the data length repeat
    // the little-endian values this reader uses.
    bool byteOrdersAgree() const;
    std::uint8_t flags() const { return static_cast<std::uint8_t>(bytes[record::kFlags]); }
    bool isDirectory() const { return (flags() & record::kFlagDirectory) != 0; }
    bool isDotOrDotDot() const {
        return identifierLength == 1 && (identifier[0] == std::byte{0} || identifier[0] == std::byte{1});
    }
};

// A stored identifier made portable under the rule of its name mode: Rock Ridge
// and Joliet names keep well-formed UTF-8, plain identifiers escape every byte
// from 0x80. Throws "unrepresentable <kind> name".
std::string portableIdentifier(std::string_view name, NameMode mode);

// Unix seconds of a 7-byte recording date; 0 when invalid.
std::int64_t shortTime(const std::byte* bytes);
// Unix seconds of a 17-byte long-form date; 0 when invalid.
std::int64_t longTime(const std::byte* bytes);

// Hands each record of a directory extent to visit, sector by sector: records
// never cross a 2048-byte sector, and a zero length byte followed by zeros to
// the sector's end is its padding. A record whose length is impossible, or a
// zero length byte with bytes in use after it, is stepped past: `damaged` gets
// the sector's offset in the extent, the offset stepped from, the offset the
// walk goes on at (the next plausible record in the sector, else the sector's
// end) and the reason. Without `damaged`, damaged records throw their reason and
// stretches after a zero length byte are stepped past silently.
// `volumeBlocks` bounds the extents of plausible records.
template <typename Visit, typename Damaged>
void walkRecords(const std::vector<std::byte>& extent, std::uint64_t volumeBlocks, Visit&& visit,
                 Damaged&& damaged);

// The reason `damaged` gets for bytes in use after a zero length byte.
inline constexpr const char* kRecordsAfterZeroLength =
    "ISO 9660 directory sector holds records after a zero length byte";

template <typename Visit>
void walkRecords(const std::vector<std::byte>& extent, std::uint64_t volumeBlocks, Visit&& visit) {
    walkRecords(extent, volumeBlocks, visit, [](std::size_t, std::size_t, std::size_t, const char* reason) {
        if (reason != kRecordsAfterZeroLength) throw ToolError(reason);
    });
}

// Whether `available` bytes at `p` begin with what can only be a directory
// record: an even length of at least 34 that holds its identifier, no reserved
// flag set, both byte orders of its extent and size alike, and an extent inside
// the volume.
inline bool plausibleRecord(const std::byte* p, std::size_t available, std::uint64_t volumeBlocks) {
    if (available < 34) return false;
    const auto length = static_cast<std::uint8_t>(p[record::kLength]);
    const auto identifierLength = static_cast<std::uint8_t>(p[record::kIdentifierLength]);
    if (length < 34 || length % 2 != 0 || length > available || identifierLength == 0 ||
        33u + identifierLength > length || (static_cast<std::uint8_t>(p[record::kFlags]) & 0x60) != 0)
        return false;
    const std::uint64_t at = loadLe32(p + record::kExtent);
    const std::uint64_t size = loadLe32(p + record::kDataLength);
    if (loadBe32(p + record::kExtent + 4) != at || loadBe32(p + record::kDataLength + 4) != size)
        return false;
    return at + (size + kBlock - 1) / kBlock <= volumeBlocks;
}

class DirectoryWalk;

// An opened ISO 9660 volume: the descriptors, the tree and names served, and the
// operations Iso9660Reader offers. Holds the image source by reference.
class Filesystem {
public:
    // Throws ToolError with the reader's fixed texts when the volume cannot be opened.
    Filesystem(ImageSource& source, const ImageVolume& volume);

    ImageFile find(const std::string& path);
    std::vector<ImageFile> list(const ImageFile& directory);
    FileLayout layout(const ImageFile& file);
    std::vector<BadRegion> allocatedRanges();
    std::string name() const;
    std::string browseNote() const;
    // Damage the listings so far stepped past, one text each.
    std::vector<std::string> issues() const;

    void parseSystemUse(const std::byte* bytes, std::size_t length, RockRidge& out, std::uint64_t& budget);
    std::vector<Entry> entries(const ImageFile& directory, std::vector<Piece>* continuationOut);
    ImageFile toFile(const Entry& entry, const std::string& parentPath) const;

private:
    friend class DirectoryWalk;

    std::vector<std::byte> readVolume(std::uint64_t position, std::uint64_t length);
    // Reads the volume descriptor set: the first primary descriptor and the
    // first Joliet one (empty when none), and the descriptor count. Unreadable
    // bytes the reader does not need are named in descriptorIssues_.
    void readDescriptorSet(std::vector<std::byte>& primary, std::vector<std::byte>& joliet);
    // With `unreadableSectors`, sectors touching a capture gap read as zeros
    // and their volume byte offsets are added there; without, a gap throws.
    std::vector<std::byte> readExtent(std::uint64_t extent, std::uint64_t size, std::string_view what,
                                      std::vector<std::uint64_t>* unreadableSectors = nullptr);
    void pathTables(const std::byte* descriptor);
    void rootRecord(const std::byte* record, std::uint32_t& extent, std::uint32_t& size, std::int64_t& time);
    void scanRoot();
    // Whether the first sector of the directory at `extent` lies in the
    // readable volume, outside every capture gap.
    bool firstSectorReadable(std::uint32_t extent) const;
    std::string entryName(const Record& record, const RockRidge& rr) const;
    void updateCache(const std::vector<Entry>& found);
    std::vector<ImageFile> listDirectory(const ImageFile& directory);
    // Counts a directory record, or the rest of a directory sector from the
    // record at volume byte `place` on, that a listing stepped past; the first
    // is named in the note at volume byte `shown`.
    void noteSkipped(const std::string& directory, std::uint64_t place, std::uint64_t shown,
                     const char* reason);
    void noteSkipped(const std::string& directory, std::uint64_t place, const char* reason) {
        noteSkipped(directory, place, place, reason);
    }
    // Counts a directory sector that could not be read, at volume byte `sector`.
    void noteUnreadable(const std::string& directory, std::uint64_t sector);

    ImageSource& source_;
    ImageVolume volume_;
    NameMode nameMode_ = kPlain;
    bool hasJoliet_ = false;
    // The tree not served could not be read at its root; the allocation walk
    // passes it over.
    bool otherTreeUnreadable_ = false;
    std::string treeIssue_;                      // why the tree served is not the one first chosen
    std::vector<std::string> descriptorIssues_;  // unreadable bytes of the descriptor set read past
    bool suspPresent_ = false;
    bool captureTruncated_ = false;
    bool descriptorByteOrdersDisagree_ = false;
    std::uint8_t suspSkip_ = 0;
    std::uint8_t rootSuspOffset_ = 0;
    std::uint32_t rootExtent_ = 0;
    std::uint32_t rootSize_ = 0;
    std::uint32_t primaryRootExtent_ = 0;
    std::uint32_t primaryRootSize_ = 0;
    std::uint32_t jolietRootExtent_ = 0;
    std::uint32_t jolietRootSize_ = 0;
    std::uint32_t descriptorCount_ = 0;
    std::uint32_t volumeSpaceBlocks_ = 0;
    std::uint16_t volumeSetSize_ = 0;
    std::uint16_t volumeSequenceNumber_ = 0;
    std::int64_t rootModifiedTime_ = 0;
    std::uint64_t readableLimit_ = 0;
    std::vector<Piece> pathTables_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<Piece>> multiExtentCache_;
    std::uint64_t cachedFiles_ = 0;
    std::uint64_t cachedPieces_ = 0;
    // Files whose record's extent fields disagree between byte orders, by
    // (location, size); their layouts say so.
    std::set<std::pair<std::uint64_t, std::uint64_t>> byteOrderMismatches_;
    SkippedPlaces skippedRecords_;
    SkippedPlaces unreadableSectors_;
};

template <typename Visit, typename Damaged>
void walkRecords(const std::vector<std::byte>& extent, std::uint64_t volumeBlocks, Visit&& visit,
                 Damaged&& damaged) {
    std::uint64_t count = 0;
    for (std::size_t sector = 0; sector < extent.size(); sector += kBlock) {
        const std::size_t end = std::min<std::size_t>(extent.size(), sector + kBlock);
        // Records start at even offsets of their sector.
        const auto resume = [&](std::size_t from) {
            for (std::size_t at = from + 1 + (from + 1 - sector) % 2; at + 34 <= end; at += 2)
                if (plausibleRecord(extent.data() + at, end - at, volumeBlocks)) return at;
            return end;
        };
        const auto stepPast = [&](std::size_t pos, const char* reason) {
            const std::size_t next = resume(pos);
            damaged(sector, pos, next, reason);
            return next;
        };
        std::size_t pos = sector;
        while (pos < end) {
            const auto length = static_cast<std::uint8_t>(extent[pos]);
            if (length == 0) {
                if (std::all_of(extent.begin() + static_cast<std::ptrdiff_t>(pos),
                                extent.begin() + static_cast<std::ptrdiff_t>(end),
                                [](std::byte b) { return b == std::byte{0}; }))
                    break;
                pos = stepPast(pos, kRecordsAfterZeroLength);
                continue;
            }
            if (length < 33 || length > end - pos) {
                pos = stepPast(pos, "ISO 9660 directory record is too short or crosses a sector boundary");
                continue;
            }
            Record r;
            r.bytes = extent.data() + pos;
            r.length = length;
            r.identifierLength = static_cast<std::uint8_t>(r.bytes[record::kIdentifierLength]);
            if (length < 33u + r.identifierLength) {
                pos = stepPast(pos, "ISO 9660 directory record is shorter than its identifier");
                continue;
            }
            if (++count > 100000) throw ToolError("ISO 9660 directory exceeds the 100,000 record limit");
            if (count % 1024 == 0) throwIfCancelled("reading ISO 9660 directory");
            r.identifier = r.bytes + record::kIdentifier;
            const std::size_t suStart = 33u + r.identifierLength + (r.identifierLength % 2 == 0 ? 1u : 0u);
            r.systemUse = r.bytes + std::min<std::size_t>(suStart, length);
            r.systemUseLength = suStart < length ? length - suStart : 0;
            visit(r);
            pos += length;
        }
    }
}

}  // namespace tvn::iso9660
