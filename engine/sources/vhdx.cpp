/*
 * Presents a VHDX disk image as a flat run of logical bytes. Construction does the parsing in a
 * fixed order: file identifier, current header, region table, metadata, then block table, because
 * each step yields an offset or size that a later one needs. One list of file extents travels
 * through these steps, so that a block can be checked against the log, the regions and other
 * blocks. What remains for reading is blockSize_ and blockTable_, which logicalRead uses to turn a
 * logical offset into a file offset. Input that breaks a rule is refused through require with a
 * message for the user.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "sources/container.h"
#include "util/crc32c.h"
#include "util/number_text.h"

namespace tvn::container {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kKiB64 = 64 * 1024;
constexpr std::uint64_t kMaxDiskSize = std::uint64_t{1} << 46;  // 64 TiB
constexpr std::uint64_t kMaxBatEntries = 8388608;               // a 64 MiB table

// GUIDs as their 16 stored bytes written in order.
constexpr std::string_view kBatRegion = "6677c22d23f600429d64115e9bfd4a08";
constexpr std::string_view kMetadataRegion = "06a27c8b90479a4bb8fe575f050f886e";
constexpr std::string_view kFileParameters = "3767a1ca36fa434db3b633f0aa44e76b";
constexpr std::string_view kVirtualDiskSize = "2442a52f1bcd7648b2115dbed83bf4b8";
constexpr std::string_view kLogicalSectorSize = "1dbf41816fa90947ba47f233a8faab5f";
constexpr std::string_view kPhysicalSectorSize = "c748a3cd5d4471449cc9e9885251c556";
constexpr std::string_view kVirtualDiskId = "ab12cabee6b2234593efc309e000c746";

// Compares 16 stored bytes with 32 lower-case hex digits, high half of each byte first: byte 0x2d
// matches "2d". The second call passes the whole byte and relies on hexDigit to use its low four
// bits.
bool guid(const std::uint8_t* bytes, std::string_view hex) {
    for (int i = 0; i < 16; ++i) {
        if (hex[2 * i] != hexDigit(bytes[i] >> 4) || hex[2 * i + 1] != hexDigit(bytes[i])) return false;
    }
    return true;
}

// The structure's signature and its CRC-32C computed with the checksum field as zero.
bool crcValid(std::vector<std::uint8_t> bytes, std::string_view signature) {
    if (std::memcmp(bytes.data(), signature.data(), signature.size()) != 0) return false;
    const std::uint32_t stored = loadLe32(bytes.data() + 4);
    // The parameter is a by-value copy, so blanking bytes 4 to 7 leaves the caller's buffer intact
    // for the fields read from it later.
    std::memset(bytes.data() + 4, 0, 4);
    // The sum covers the whole buffer, so the caller must pass exactly the structure's size: 4096
    // bytes for a header, 64 KiB for a region table.
    return tvn::crc32c(bytes.data(), bytes.size()) == stored;
}

class Vhdx final : public Container {
public:
    // open() uses file_ at once, so the base constructor has to run first and set it.
    explicit Vhdx(const std::filesystem::path& path) : Container(path) { open(); }

    const char* format() const override { return "vhdx"; }

    // Cuts the request at block boundaries, since neighbouring logical blocks may lie anywhere in
    // the file. With 1 MiB blocks, 1024 bytes from offset 2 MiB - 512 become 512 bytes of block 1
    // and 512 of block 2. The caller must keep offset + length within size_, because the block
    // number indexes the table directly.
    void logicalRead(std::uint64_t offset, std::uint8_t* out, std::uint64_t length) override {
        while (length > 0) {
            const std::uint64_t block = offset / blockSize_;
            const std::uint64_t within = offset % blockSize_;
            const std::uint64_t piece = std::min<std::uint64_t>(blockSize_ - within, length);
            const std::uint64_t entry = blockTable_[block];
            // Zero can stand for "nothing stored" because readBlockTable refuses file offset 0 for
            // a stored block.
            if (entry == 0) {
                std::memset(out, 0, piece);
            } else {
                file_->readInto(entry + within, out, piece);
            }
            out += piece;
            offset += piece;
            length -= piece;
        }
    }

private:
    void open() {
        // The fixed structures read below end at 320 KiB (the second region table, 256 + 64), so
        // this one check covers those reads.
        require(file_->length() >= kMiB, "truncated VHDX header region");
        // 520 bytes are the 8-byte signature and 512 bytes of UTF-16 creator text.
        const std::vector<std::uint8_t> identifier = file_->get(0, 520);
        require(std::memcmp(identifier.data(), "vhdxfile", 8) == 0, "VHDX identifier missing");
        metadata_.creator = decodeUtf16Le(identifier.data() + 8, 512, false);
        while (!metadata_.creator.empty() && metadata_.creator.back() == ' ') metadata_.creator.pop_back();

        const std::vector<std::uint8_t> header = currentHeader();
        require(loadLe16(header.data() + 66) == 1, "unsupported VHDX version");
        // A nonzero log id means the log may hold writes not yet applied to the file. They are not
        // replayed here, so the tables and blocks could be out of date.
        require(std::all_of(header.begin() + 48, header.begin() + 64, [](std::uint8_t b) { return b == 0; }),
                "VHDX has an active log; close or repair it with its originating tool before import");
        // Each extent runs from its start to just past its last byte. The first one reserves the
        // initial MiB, so no log, region or block may claim the headers.
        std::vector<Extent> fileExtents{{0, kMiB}};
        const std::uint32_t logLength = loadLe32(header.data() + 68);
        const std::uint64_t logOffset = loadLe64(header.data() + 72);
        // A log of length zero takes up no space, so its offset is neither checked nor recorded.
        if (logLength != 0) {
            require(logOffset >= kMiB && logOffset % kMiB == 0 && logLength % kMiB == 0 &&
                        file_->holds(logOffset, logLength),
                    "invalid VHDX log range");
            fileExtents.push_back({logOffset, logOffset + logLength});
        }

        const std::vector<std::uint8_t> regions = currentRegionTable();
        const std::uint32_t regionCount = loadLe32(regions.data() + 8);
        // 2047 entries end at 16 + 2047 * 32 = 65520, inside the 64 KiB table; one more would end
        // at 65552, past it.
        require(regionCount < 2048, "VHDX region count exceeds limit");
        std::vector<std::string> seen;
        std::uint64_t batOffset = 0, batLength = 0, metadataOffset = 0;
        bool haveBat = false, haveMetadata = false;
        for (std::uint32_t i = 0; i < regionCount; ++i) {
            const std::uint8_t* entry = regions.data() + 16 + 32 * std::size_t{i};
            // The id is kept as 16 raw bytes with an explicit length, so zero bytes inside it take
            // part in the comparison.
            const std::string id(reinterpret_cast<const char*>(entry), 16);
            require(std::find(seen.begin(), seen.end(), id) == seen.end(), "duplicate VHDX region");
            seen.push_back(id);
            const std::uint64_t offset = loadLe64(entry + 16);
            const std::uint32_t length = loadLe32(entry + 24);
            const std::uint32_t required = loadLe32(entry + 28);
            require(offset >= kMiB && offset % kMiB == 0 && length != 0 && length % kMiB == 0 &&
                        file_->holds(offset, length) && required <= 1,
                    "invalid VHDX region range");
            // Recorded before the region is identified, so an optional region that is otherwise
            // ignored still keeps its range from being used by a block.
            fileExtents.push_back({offset, offset + length});
            if (guid(entry, kBatRegion)) {
                haveBat = true;
                batOffset = offset;
                batLength = length;
            } else if (guid(entry, kMetadataRegion)) {
                haveMetadata = true;
                metadataOffset = offset;
            } else {
                require(required == 0, "unknown required VHDX region");
            }
        }
        require(haveBat && haveMetadata, "missing VHDX BAT or metadata region");
        // Finds the metadata region's length again by its start. The first match is enough, as two
        // extents with one start overlap and are refused just below.
        const std::uint64_t metadataLength = [&] {
            for (const Extent& e : fileExtents) {
                if (e.start == metadataOffset) return e.end - e.start;
            }
            return std::uint64_t{0};
        }();
        // Checked before the metadata is read; readBlockTable repeats the check once the blocks
        // have joined the list.
        requireNoOverlap(fileExtents, "VHDX metadata or payload ranges overlap");

        readMetadata(metadataOffset, metadataLength);
        readBlockTable(batOffset, batLength, fileExtents);
    }

    // Picks between the two header copies, at 64 KiB and 128 KiB. A single valid copy is used as
    // it is; of two, the higher sequence number wins, so 7 and 8 give the second. Equal numbers
    // are refused, since nothing then tells which is newer.
    std::vector<std::uint8_t> currentHeader() {
        std::vector<std::uint8_t> first = file_->get(64 * 1024, 4096);
        std::vector<std::uint8_t> second = file_->get(128 * 1024, 4096);
        const bool firstValid = crcValid(first, "head");
        const bool secondValid = crcValid(second, "head");
        require(firstValid || secondValid, "both VHDX headers are corrupt");
        if (firstValid && secondValid) {
            const std::uint64_t a = loadLe64(first.data() + 8);
            const std::uint64_t b = loadLe64(second.data() + 8);
            require(a != b, "VHDX headers have no current sequence");
            return a > b ? first : second;
        }
        return firstValid ? first : second;
    }

    // Region tables are not ranked by a sequence number as the headers are, so two valid copies
    // must agree on their count and entries before the first is used.
    std::vector<std::uint8_t> currentRegionTable() {
        std::vector<std::uint8_t> first = file_->get(192 * 1024, kKiB64);
        std::vector<std::uint8_t> second = file_->get(256 * 1024, kKiB64);
        const bool firstValid = crcValid(first, "regi");
        const bool secondValid = crcValid(second, "regi");
        require(firstValid || secondValid, "both VHDX region tables are corrupt");
        if (firstValid && secondValid) {
            const std::uint32_t count = loadLe32(first.data() + 8);
            // The count is bounded before memcmp runs, which keeps the compared bytes inside both
            // 64 KiB buffers.
            require(count == loadLe32(second.data() + 8) && count <= 2047 &&
                        std::memcmp(first.data() + 16, second.data() + 16, 32 * std::size_t{count}) == 0,
                    "VHDX region tables disagree");
            return first;
        }
        return firstValid ? first : second;
    }

    // Reads the item table in the region's first 64 KiB and fills size_, sectorSize_, blockSize_
    // and metadata_. It must succeed before readBlockTable, whose divisions rest on the limits
    // checked at the end.
    void readMetadata(std::uint64_t regionOffset, std::uint64_t regionLength) {
        const std::vector<std::uint8_t> table = file_->get(regionOffset, kKiB64);
        require(std::memcmp(table.data(), "metadata", 8) == 0, "VHDX metadata signature missing");
        const std::uint16_t count = loadLe16(table.data() + 10);
        // Entries start at byte 32, so 2047 of them end exactly at 65536, the table's size.
        require(count < 2048, "VHDX metadata count exceeds limit");
        // These extents count from the region's start, not the file's, so they form a separate
        // list; the first one reserves the table itself.
        std::vector<Extent> items{{0, kKiB64}};
        std::vector<std::pair<std::string, bool>> seen;
        std::uint32_t userItems = 0;
        bool haveParameters = false, haveSize = false, haveLogical = false, havePhysical = false,
             haveId = false;
        for (std::uint16_t i = 0; i < count; ++i) {
            const std::uint8_t* entry = table.data() + 32 + 32 * std::size_t{i};
            const std::uint32_t offset = loadLe32(entry + 16);
            const std::uint32_t length = loadLe32(entry + 20);
            const std::uint32_t flags = loadLe32(entry + 24);
            require((flags & ~std::uint32_t{7}) == 0, "unsupported VHDX metadata flags");
            const bool user = (flags & 1) != 0;
            const bool required = (flags & 4) != 0;
            // The user flag is part of the key: one id may appear once as a user item and once as
            // a system item.
            const std::pair<std::string, bool> key{std::string(reinterpret_cast<const char*>(entry), 16),
                                                   user};
            require(std::find(seen.begin(), seen.end(), key) == seen.end(), "duplicate VHDX metadata item");
            seen.push_back(key);
            if (user) require(++userItems <= 1024, "too many VHDX user metadata items");
            // An empty item must have offset 0; another must start after the table and end within
            // the region. Offset 65536 with length 8 passes, offset 0 with length 8 does not. The
            // sum is taken in 64 bits so that it cannot wrap.
            const bool placed = length == 0 ? offset == 0
                                            : offset >= kKiB64 && length <= kMiB &&
                                                  std::uint64_t{offset} + length <= regionLength;
            require(length <= kMiB && placed, "VHDX metadata item outside region");
            if (length != 0) items.push_back({offset, std::uint64_t{offset} + length});
            if (user) {
                require(!required, "unknown required VHDX metadata or parent locator");
                continue;
            }
            // Demands the exact size before reading, so the fixed-width loads below stay inside
            // the returned bytes.
            const auto item = [&](std::uint32_t size) {
                require(length == size, "invalid VHDX metadata item size");
                return file_->get(regionOffset + offset, size);
            };
            if (guid(entry, kFileParameters)) {
                const auto bytes = item(8);
                blockSize_ = loadLe32(bytes.data());
                // Bit 0 may be set. Bit 1, which marks a disk with a parent, makes the value at
                // least 2 and is refused.
                require(loadLe32(bytes.data() + 4) <= 1,
                        "VHDX parent/differencing disks must be flattened first");
                haveParameters = true;
            } else if (guid(entry, kVirtualDiskSize)) {
                size_ = loadLe64(item(8).data());
                haveSize = true;
            } else if (guid(entry, kLogicalSectorSize)) {
                sectorSize_ = loadLe32(item(4).data());
                haveLogical = true;
            } else if (guid(entry, kPhysicalSectorSize)) {
                metadata_.physicalSectorSize = loadLe32(item(4).data());
                require(metadata_.physicalSectorSize == 512 || metadata_.physicalSectorSize == 4096,
                        "invalid VHDX physical sector size");
                havePhysical = true;
            } else if (guid(entry, kVirtualDiskId)) {
                metadata_.diskUuid = formatUuid(item(16).data(), true);
                haveId = true;
            } else {
                require(!required, "unknown required VHDX metadata or parent locator");
            }
        }
        requireNoOverlap(items, "VHDX metadata or payload ranges overlap");
        require(haveParameters && haveSize && haveLogical && havePhysical && haveId,
                "missing required VHDX metadata");
        // The last test holds for powers of two only. Together with the sector sizes allowed
        // below, it makes the chunk ratio a whole number, at least 2^32 / 2^28 = 16.
        require(blockSize_ >= kMiB && blockSize_ <= 256 * kMiB && (blockSize_ & (blockSize_ - 1)) == 0,
                "unsupported VHDX block size");
        // A size of zero must not pass: readBlockTable subtracts one from the block count, which
        // would wrap.
        require((sectorSize_ == 512 || sectorSize_ == 4096) && size_ != 0 && size_ <= kMaxDiskSize &&
                    size_ % sectorSize_ == 0,
                "invalid VHDX virtual disk geometry");
    }

    void readBlockTable(std::uint64_t batOffset, std::uint64_t batLength, std::vector<Extent>& fileExtents) {
        const std::uint64_t dataBlocks = (size_ + blockSize_ - 1) / blockSize_;
        const std::uint64_t chunkRatio = (std::uint64_t{1} << 23) * sectorSize_ / blockSize_;
        // A bitmap entry follows each full group of chunkRatio blocks if more data comes after it.
        // With 32 MiB blocks and 512-byte sectors the ratio is 128, so 128 blocks need 128
        // entries, 129 need 130 and 300 need 302.
        const std::uint64_t total = dataBlocks + (dataBlocks - 1) / chunkRatio;
        require(total <= kMaxBatEntries && batLength >= total * 8,
                "VHDX BAT exceeds 64 MiB budget or omits logical blocks");
        const std::vector<std::uint8_t> bat = file_->get(batOffset, total * 8);
        blockTable_.reserve(static_cast<std::size_t>(dataBlocks));
        // Counting from 1 puts the bitmap entries at multiples of ratio + 1: 129, 258 and so on
        // for a ratio of 128.
        for (std::uint64_t number = 1; number <= total; ++number) {
            const std::uint64_t entry = loadLe64(bat.data() + 8 * (number - 1));
            require((entry & 0xFFFF8) == 0, "reserved VHDX BAT bits set");
            const unsigned state = static_cast<unsigned>(entry & 7);
            // Bits 0 to 2 are the state and bits 20 and up the file offset in MiB, so 0x300006 is
            // state 6 at 3 MiB.
            const std::uint64_t fileOffset = (entry >> 20) * kMiB;
            if (number % (chunkRatio + 1) == 0) {  // every (ratio + 1)th entry is a sector bitmap
                require(state == 0 || state == 6, "invalid VHDX sector bitmap state");
                if (state == 6) {
                    require(fileOffset != 0 && file_->holds(fileOffset, kMiB), "VHDX payload outside file");
                    fileExtents.push_back({fileOffset, fileOffset + kMiB});
                }
                // Bitmap entries get no slot in blockTable_, which keeps its index equal to the
                // logical block number.
                continue;
            }
            // States 0 to 3 pass and read as zeros; 6 is a fully stored block.
            require(state != 4 && state != 5 && state != 7, "unsupported VHDX payload state");
            if (state == 6) {
                require(fileOffset != 0 && file_->holds(fileOffset, blockSize_), "VHDX payload outside file");
                fileExtents.push_back({fileOffset, fileOffset + blockSize_});
                blockTable_.push_back(fileOffset);
            } else {
                blockTable_.push_back(0);
            }
        }
        require(blockTable_.size() == dataBlocks, "VHDX BAT layout mismatch");
        // Now covers the blocks too, so two entries that point to the same part of the file are
        // refused.
        requireNoOverlap(fileExtents, "VHDX metadata or payload ranges overlap");
    }

    std::uint32_t blockSize_ = 0;
    // File offset of each logical block, indexed by block number; 0 reads as zeros.
    std::vector<std::uint64_t> blockTable_;
};

}  // namespace

std::unique_ptr<Container> openVhdx(const std::filesystem::path& path) {
    return std::make_unique<Vhdx>(path);
}

}  // namespace tvn::container
