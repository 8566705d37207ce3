#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesystems/reader.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

// Reads ISO 9660 volumes with 2048-byte blocks, serving one name scheme per
// volume: Rock Ridge names over the primary tree, else Joliet names over the
// Joliet tree, else plain identifiers. Read-only; every length and location is
// bounded against the volume before use.
class Iso9660Reader : public FilesystemReader {
public:
    // One extent of a file or metadata area: first block (low 32 bits) and byte
    // length (high 32 bits).
    using Piece = std::uint64_t;
    static Piece makePiece(std::uint32_t block, std::uint32_t length) {
        return Piece{block} | (Piece{length} << 32);
    }
    static std::uint32_t pieceBlock(Piece p) { return static_cast<std::uint32_t>(p); }
    static std::uint32_t pieceLength(Piece p) { return static_cast<std::uint32_t>(p >> 32); }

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
        std::uint32_t flags = 0;
        std::vector<Piece> pieces;
        std::vector<Piece> systemUsePieces;
        std::uint64_t size = 0;
        std::uint64_t location = 0;
        std::int64_t modifiedTime = 0;
    };

    // Throws ToolError with the reader's fixed texts when the volume cannot be opened.
    Iso9660Reader(ImageSource& source, const ImageVolume& volume);

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::string name() const override;
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override;
    std::string browseNote() const override;

    NameMode nameMode() const { return nameMode_; }

    // Internal operations, public for tests and the fuzz target.
    static std::string probe(ImageSource& source, std::uint64_t offset, std::uint64_t length);
    void parseSystemUse(const std::byte* bytes, std::size_t length, RockRidge& out, std::uint64_t& budget);
    std::vector<Entry> entries(const ImageFile& directory, std::vector<Piece>* continuationOut);
    ImageFile toFile(const Entry& entry, const std::string& parentPath) const;
    // Escapes a stored name for listing; kind names the scheme in the failure text.
    static std::string escapeName(std::string_view name, bool escapeHighBytes, std::string_view kind);
    // Unix seconds of a 7-byte recording date; 0 when invalid.
    static std::int64_t shortTime(const std::byte* bytes);
    // Unix seconds of a 17-byte long-form date; 0 when invalid.
    static std::int64_t longTime(const std::byte* bytes);

    static constexpr std::uint64_t kBlock = 2048;
    static constexpr std::uint64_t kContinuationBudget = 64ull * 1024 * 1024;

private:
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
        std::uint8_t flags() const { return static_cast<std::uint8_t>(bytes[25]); }
        bool isDirectory() const { return (flags() & 0x02) != 0; }
        bool isDotOrDotDot() const {
            return identifierLength == 1 && (identifier[0] == std::byte{0} || identifier[0] == std::byte{1});
        }
    };
    template <typename Visit>
    static void walkRecords(const std::vector<std::byte>& extent, Visit&& visit);

    class DirectoryWalk;

    std::vector<std::byte> readVolume(std::uint64_t position, std::uint64_t length);
    std::vector<std::byte> readExtent(std::uint64_t extent, std::uint64_t size, std::string_view what);
    void pathTables(const std::byte* descriptor);
    void rootRecord(const std::byte* record, std::uint32_t& extent, std::uint32_t& size, std::int64_t& time);
    void scanRoot();
    std::string entryName(const Record& record, const RockRidge& rr) const;
    void updateCache(const std::vector<Entry>& found);

    ImageSource& source_;
    ImageVolume volume_;
    NameMode nameMode_ = kPlain;
    bool hasJoliet_ = false;
    bool suspPresent_ = false;
    bool captureTruncated_ = false;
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
};

// Hands each record of a directory extent to visit, sector by sector: records
// never cross a 2048-byte sector and a zero length byte ends its sector.
template <typename Visit>
void Iso9660Reader::walkRecords(const std::vector<std::byte>& extent, Visit&& visit) {
    std::uint64_t count = 0;
    for (std::size_t sector = 0; sector < extent.size(); sector += kBlock) {
        const std::size_t end = std::min<std::size_t>(extent.size(), sector + kBlock);
        std::size_t pos = sector;
        while (pos < end) {
            const auto length = static_cast<std::uint8_t>(extent[pos]);
            if (length == 0) break;
            if (length < 33 || length > end - pos)
                throw ToolError("ISO 9660 directory record is too short or crosses a sector boundary");
            Record r;
            r.bytes = extent.data() + pos;
            r.length = length;
            r.identifierLength = static_cast<std::uint8_t>(r.bytes[32]);
            if (length < 33u + r.identifierLength)
                throw ToolError("ISO 9660 directory record is shorter than its identifier");
            if (++count > 100000) throw ToolError("ISO 9660 directory exceeds the 100,000 record limit");
            if (count % 1024 == 0) throwIfCancelled("reading ISO 9660 directory");
            r.identifier = r.bytes + 33;
            const std::size_t suStart = 33u + r.identifierLength + (r.identifierLength % 2 == 0 ? 1u : 0u);
            r.systemUse = r.bytes + std::min<std::size_t>(suStart, length);
            r.systemUseLength = suStart < length ? length - suStart : 0;
            visit(r);
            pos += length;
        }
    }
}

}  // namespace tvn
