/*
 * Opens fixed and dynamic VHD images and serves reads of the logical disk inside them. Validation
 * happens during construction: open() chooses a footer and takes size and type from it, and for a
 * dynamic disk openDynamic() then loads the block table and checks where each block lies.
 * logicalRead() depends on those checks and does not repeat them. A fixed disk maps logical
 * offsets straight to file offsets, while a dynamic one goes through the block table and a bitmap
 * per block. The last bitmap used is kept in the object, so reading changes its state.
 */
#include <algorithm>
#include <cstring>

#include "sources/container.h"
#include "util/log.h"

namespace tvn::container {
namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint32_t kUnallocated = 0xFFFFFFFF;
constexpr std::uint64_t kMaxLogicalSize = std::uint64_t{1} << 41;  // 2 TiB
constexpr std::uint32_t kMaxTableEntries = 4194304;                // a 16 MiB table

// Ones' complement of the byte sum with the four checksum bytes left out.
bool checksumMatches(const std::vector<std::uint8_t>& bytes, std::size_t checksumAt) {
    // Skipping the stored checksum has the same effect as counting it as zero. A byte sum of
    // 0x1000 must be stored as 0xFFFFEFFF.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i < checksumAt || i >= checksumAt + 4) sum += bytes[i];
    }
    return ~sum == loadBe32(bytes.data() + checksumAt);
}

bool allOnes(const std::uint8_t* p) { return loadBe64(p) == ~std::uint64_t{0}; }

class Vhd final : public Container {
public:
    explicit Vhd(const std::filesystem::path& path) : Container(path) { open(); }

    const char* format() const override { return fixed_ ? "vhd-fixed" : "vhd-dynamic"; }

    // The dynamic branch relies on offset + length lying within size_, because the block number
    // indexes blockTable_ directly.
    void logicalRead(std::uint64_t offset, std::uint8_t* out, std::uint64_t length) override {
        if (fixed_) {
            // Past the data the file holds (a copy cut short), the disk is unreadable.
            const std::uint64_t held = offset < dataBytes_ ? std::min(length, dataBytes_ - offset) : 0;
            if (held > 0) file_->readInto(offset, out, held);
            // A short file does not fail the read. With 1024 bytes held, reading 1024 bytes at
            // offset 512 returns 512 real bytes, then 512 zeros recorded as a bad region starting
            // at 1024.
            if (held < length) {
                std::memset(out + held, 0, length - held);
                appendBadRegion(unreadable_, offset + held, length - held);
            }
            return;
        }
        while (length > 0) {
            // Neighbouring blocks can lie anywhere in the file, so each turn stops at a block
            // boundary. With 2 MiB blocks, offset 3 MiB is block 1, 1 MiB in, and the piece is at
            // most 1 MiB.
            const std::uint64_t block = offset / blockSize_;
            const std::uint64_t within = offset % blockSize_;
            const std::uint64_t piece = std::min<std::uint64_t>(blockSize_ - within, length);
            const std::uint32_t entry = blockTable_[block];
            if (entry == kUnallocated) {
                std::memset(out, 0, piece);
            } else {
                const std::uint64_t start = std::uint64_t{entry} * kSector;
                if (cachedBitmapBlock_ != static_cast<std::int64_t>(block)) {
                    cachedBitmap_ = file_->get(start, bitmapSize_);
                    // Set only after the bitmap has been read, so a read that throws leaves the
                    // old number paired with the old bitmap.
                    cachedBitmapBlock_ = static_cast<std::int64_t>(block);
                }
                file_->readInto(start + bitmapSize_ + within, out, piece);
                // A clear bit means the sector holds no data, whatever bytes the file has there.
                for (std::uint64_t at = 0; at < piece; at += kSector) {
                    const std::uint64_t sector = (within + at) / kSector;
                    // Bits run from the most significant down: sector 10 of a block is byte 1,
                    // mask 0x20.
                    if ((cachedBitmap_[sector / 8] & (0x80 >> (sector % 8))) == 0) {
                        std::memset(out + at, 0, std::min<std::uint64_t>(kSector, piece - at));
                    }
                }
            }
            out += piece;
            offset += piece;
            length -= piece;
        }
    }

private:
    // A sound footer: signature and checksum.
    static bool footerSound(const std::vector<std::uint8_t>& footer) {
        // The size test comes first because the signature and checksum tests read at fixed
        // positions; an empty footer therefore counts as unsound.
        return footer.size() == 512 && std::memcmp(footer.data(), "conectix", 8) == 0 &&
               checksumMatches(footer, 64);
    }

    // The footer copy at offset 0 of a dynamic VHD, when it is sound; empty otherwise.
    std::vector<std::uint8_t> leadingDynamicFooter() const {
        if (file_->length() < 512) return {};
        std::vector<std::uint8_t> copy = file_->get(0, 512);
        // Type 3 is required because offset 0 of a fixed disk holds disk data, not a footer copy.
        if (!footerSound(copy) || loadBe32(copy.data() + 60) != 3) return {};
        return copy;
    }

    void open() {
        sectorSize_ = kSector;
        std::vector<std::uint8_t> footer;
        if (file_->length() >= 512) footer = file_->get(file_->length() - 512, 512);
        if (!footerSound(footer)) {
            // A dynamic VHD carries a copy of its footer at offset 0: read through it
            // when the trailing one is damaged, zeroed or cut off.
            std::vector<std::uint8_t> leading = leadingDynamicFooter();
            if (!leading.empty()) {
                logWarn(
                    "VHD trailing footer is damaged or missing; reading the dynamic disk through the "
                    "footer copy at offset 0");
                trailingFooterUsable_ = false;
                footer = std::move(leading);
            }
        }
        // These checks repeat footerSound() so that, when no leading copy can stand in, the error
        // names the cause: file too short, wrong signature or bad checksum.
        require(!footer.empty(), "VHD footer missing");
        require(std::memcmp(footer.data(), "conectix", 8) == 0, "VHD footer signature missing");
        require(checksumMatches(footer, 64), "VHD metadata checksum mismatch");
        require(loadBe32(footer.data() + 12) == 0x00010000, "unsupported VHD version");
        require(loadBe32(footer.data() + 8) < 4, "unsupported VHD feature flags");
        // The limits ensure at least one data block later on and keep the rounding up in
        // openDynamic() from overflowing.
        size_ = loadBe64(footer.data() + 48);
        require(size_ % kSector == 0 && size_ >= kSector && size_ <= kMaxLogicalSize,
                "invalid VHD logical size");

        for (int i = 28; i < 32; ++i) {
            const char c = static_cast<char>(footer[i]);
            if (c >= 0x20 && c <= 0x7E) metadata_.creator += c;
        }
        while (!metadata_.creator.empty() && metadata_.creator.back() == ' ') metadata_.creator.pop_back();
        metadata_.diskUuid = formatUuid(footer.data() + 68, false);

        const std::uint32_t diskType = loadBe32(footer.data() + 60);
        if (diskType == 2) {
            // A fixed disk has no dynamic header, so that offset is all ones. The file may be
            // shorter than the data plus footer, but not longer.
            require(allOnes(footer.data() + 16) && file_->length() <= size_ + 512,
                    "invalid fixed VHD layout");
            fixed_ = true;
            // This cannot wrap: the leading copy is accepted only for type 3, so a fixed footer
            // came from the end of a file of at least 512 bytes.
            dataBytes_ = file_->length() - 512;
            if (dataBytes_ < size_)
                logWarn("fixed VHD holds " + std::to_string(dataBytes_) + " of the " + std::to_string(size_) +
                        " bytes its footer declares; the missing tail is read as unreadable sectors");
            return;
        }
        require(diskType == 3,
                "only fixed and dynamic VHD supported; parent/differencing disks must be flattened first");
        if (trailingFooterUsable_)
            require(file_->get(0, 512) == footer, "VHD leading and trailing footers disagree");
        openDynamic(footer);
    }

    void openDynamic(const std::vector<std::uint8_t>& footer) {
        const std::uint64_t headerOffset = loadBe64(footer.data() + 16);
        require(headerOffset % kSector == 0 && headerOffset >= kSector, "invalid VHD dynamic header offset");
        const std::vector<std::uint8_t> header = file_->get(headerOffset, 1024);
        require(std::memcmp(header.data(), "cxsparse", 8) == 0, "VHD dynamic header signature missing");
        require(checksumMatches(header, 36), "VHD metadata checksum mismatch");
        require(allOnes(header.data() + 8) && loadBe32(header.data() + 24) == 0x00010000,
                "unsupported VHD dynamic header");
        // A nonzero id names a parent disk that would hold part of the data.
        require(std::all_of(header.begin() + 40, header.begin() + 56, [](std::uint8_t b) { return b == 0; }),
                "VHD parent identity not supported");

        blockSize_ = loadBe32(header.data() + 32);
        // A power of two has a single bit set, so ANDing it with itself minus one gives zero. From
        // 512 up, that also makes every block a whole number of sectors.
        require(blockSize_ >= 512 && blockSize_ <= (256u << 20) && (blockSize_ & (blockSize_ - 1)) == 0,
                "unsupported VHD block size");
        // Rounds up so that a partial last block counts: 5 MiB in 2 MiB blocks needs 3.
        const std::uint64_t dataBlocks = (size_ + blockSize_ - 1) / blockSize_;
        const std::uint32_t tableEntries = loadBe32(header.data() + 28);
        // Checked before the table is read, so a corrupt count cannot demand a huge buffer. Spare
        // entries past the last data block are allowed.
        require(tableEntries <= kMaxTableEntries && tableEntries >= dataBlocks,
                "VHD BAT exceeds 16 MiB budget or omits logical blocks");
        const std::uint64_t tableOffset = loadBe64(header.data() + 16);
        require(tableOffset % kSector == 0, "unaligned VHD BAT");
        const std::uint64_t tableBytes = std::uint64_t{tableEntries} * 4;
        const std::vector<std::uint8_t> table = file_->get(tableOffset, tableBytes);

        // One bit per sector, padded to whole sectors: a 2 MiB block has 4096 sectors, hence 512
        // bytes. A 512-byte block needs one byte, padded to 512.
        bitmapSize_ =
            static_cast<std::uint32_t>(((blockSize_ / kSector + 7) / 8 + kSector - 1) / kSector * kSector);
        std::vector<Extent> extents{
            {0, 512},
            {headerOffset, headerOffset + 1024},
            {tableOffset, tableOffset + (tableBytes + kSector - 1) / kSector * kSector}};
        // After opening through the leading copy, the last 512 bytes are not known to be a footer,
        // so they are not reserved.
        if (trailingFooterUsable_) extents.push_back({file_->length() - 512, file_->length()});
        blockTable_.resize(static_cast<std::size_t>(dataBlocks));
        const std::uint64_t span = std::uint64_t{bitmapSize_} + blockSize_;
        for (std::uint32_t i = 0; i < tableEntries; ++i) {
            const std::uint32_t entry = loadBe32(table.data() + 4 * std::size_t{i});
            // Spare entries are not stored, yet their ranges still go through the bounds and
            // overlap checks below.
            if (i < dataBlocks) blockTable_[i] = entry;
            if (entry == kUnallocated) continue;
            const std::uint64_t start = std::uint64_t{entry} * kSector;
            // Covers bitmap and data together, which lets logicalRead() use a stored entry without
            // checking it again.
            require(file_->holds(start, span), "VHD payload exceeds file");
            extents.push_back({start, start + span});
        }
        requireNoOverlap(extents, "VHD metadata or payload ranges overlap");
    }

    bool fixed_ = false;
    std::uint64_t dataBytes_ = 0;       // fixed: bytes of the disk the file holds before its footer
    bool trailingFooterUsable_ = true;  // false: opened through the copy at offset 0
    std::uint32_t blockSize_ = 0;
    std::uint32_t bitmapSize_ = 0;
    // For each logical block, the file sector where its bitmap starts, with the data right after
    // it; unused for a fixed disk.
    std::vector<std::uint32_t> blockTable_;
    // -1 matches no block, so the first read of an allocated block loads its bitmap.
    std::int64_t cachedBitmapBlock_ = -1;
    std::vector<std::uint8_t> cachedBitmap_;
};

}  // namespace

// The constructor runs open(), so a container that is returned has already passed its checks.
std::unique_ptr<Container> openVhd(const std::filesystem::path& path) { return std::make_unique<Vhd>(path); }

}  // namespace tvn::container
