/*
 * Turns the file extent items of a Btrfs file into a list of pieces that say where its bytes lie,
 * and decodes compressed data. The piece builder walks a file's items in key order, checks each
 * against the end of the one before, and fills the gaps. An inline body is decoded during that
 * walk, while a compressed extent on disk is decoded when a Decoder is read; both go through the
 * same decompression routine. A separate, tolerant walk estimates a file's size from the same
 * items and gives no result where the piece builder would throw.
 */
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "filesystems/btrfs/btrfs_internal.h"
#include "util/bytes.h"
#include "util/zlib_inflate.h"

namespace tvn::btrfs {

namespace {

constexpr std::uint8_t kExtentData = 108;
constexpr std::uint64_t kMaxDecoded = 131'072;
constexpr std::uint64_t kMaxStored = 1'048'576;
constexpr std::uint64_t kMaxInline = 65'536;
constexpr std::uint64_t kMaxItemsPerFile = 1'000'000;
constexpr std::uint64_t kMaxItemsPerListing = 2'000'000;
constexpr int kMaxZstdCalls = 100'000;
// The fields up to the type byte at 20 are common to all items; an inline body starts at 21. Other
// types add four 8-byte fields there: 21 + 32 = 53.
constexpr std::size_t kInlineHeader = 21;
constexpr std::size_t kRegularItem = 53;

struct ZstdContext {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ~ZstdContext() { ZSTD_freeDCtx(context); }
};

// Streams one frame into a buffer of the recorded size. Input after the end of the frame is
// ignored, so padding in the stored extent does no harm.
std::vector<std::byte> decodeZstd(const std::byte* data, std::size_t size, std::uint64_t decodedSize) {
    ZstdContext holder;
    if (holder.context == nullptr) throw ToolError("cannot allocate the Btrfs zstd decoder");
    // The kernel writes Btrfs frames with at most a 128 KiB window; a larger one is damage.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(holder.context, ZSTD_d_windowLogMax, 17)))
        throw ToolError("cannot bound the Btrfs zstd decoder");
    std::vector<std::byte> output(decodedSize);
    ZSTD_inBuffer in{data, size, 0};
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    for (int call = 0; call < kMaxZstdCalls; ++call) {
        const std::size_t before = in.pos;
        const std::size_t result = ZSTD_decompressStream(holder.context, &out, &in);
        if (ZSTD_isError(result)) throw ToolError("Btrfs zstd extent is damaged");
        // Zero means the frame is complete and flushed. This has to be tested before the input
        // check below, or a frame that ends exactly at the last input byte would be called
        // truncated.
        if (result == 0) {
            // The decoder may use the unfilled tail of the buffer as scratch space
            // for literals; bytes the frame did not produce must read as zeros.
            std::fill(output.begin() + static_cast<std::ptrdiff_t>(out.pos), output.end(), std::byte{0});
            return output;
        }
        if (in.pos == in.size) throw ToolError("Btrfs zstd extent is truncated");
        // With the output full and no input taken, another call could make no progress.
        if (in.pos == before && out.pos == out.size)
            throw ToolError("Btrfs zstd extent decompresses to more than its recorded size");
    }
    throw ToolError("Btrfs zstd extent did not finish decoding");
}

}  // namespace

std::vector<std::byte> decompress(const std::byte* data, std::size_t size, std::uint64_t decodedSize,
                                  std::uint8_t compression) {
    // Checked before any buffer is allocated, so a damaged length field cannot ask for a huge one.
    // It also means that a compressed extent recorded as empty is refused.
    if (decodedSize == 0 || decodedSize > kMaxDecoded)
        throw ToolError("Btrfs compressed extent exceeds the 128 KiB format limit");
    if (compression == 3) return decodeZstd(data, size, decodedSize);
    if (compression == 1) {
        std::vector<std::uint8_t> inflated;
        try {
            inflated = inflateZlibUpTo(reinterpret_cast<const std::uint8_t*>(data), size, decodedSize);
        } catch (const CancelledError&) {
            // A cancellation must leave with its own type, not be reworded as a zlib fault by the
            // next handler.
            throw;
        } catch (const ToolError& e) {
            throw ToolError(std::string("Btrfs zlib extent: ") + e.what());
        }
        // Starts zero-filled, which pads a short stream. The copy relies on the inflater returning
        // at most decodedSize bytes.
        std::vector<std::byte> output(decodedSize);
        std::memcpy(output.data(), inflated.data(), inflated.size());
        return output;
    }
    throw ToolError("Btrfs extent uses an unsupported compression type");
}

std::vector<std::byte> Decoder::read(std::uint64_t offset, std::uint64_t length) {
    // Compares by subtraction so that no sum can wrap. With length_ 8192 and offset 4096, a length
    // of 4096 passes and 4097 throws.
    if (extentOffset_ > decodedSize_ || length_ > decodedSize_ - extentOffset_ || offset > length_ ||
        length > length_ - offset)
        throw ToolError("Btrfs decoder request lies outside its extent");
    const auto stored = source_.read(imageOffset_, storedSize_, false);
    const auto decoded = decompress(stored.data(), stored.size(), decodedSize_, compression_);
    const auto start = decoded.begin() + static_cast<std::ptrdiff_t>(extentOffset_ + offset);
    return {start, start + static_cast<std::ptrdiff_t>(length)};
}

std::optional<Filesystem::InodeInfo> Filesystem::inodeFromExtents(std::uint64_t treeId,
                                                                  std::uint64_t objectid) {
    std::optional<InodeInfo> info;
    try {
        const TreeRoot root = tree(treeId);
        std::uint64_t items = 0;
        Walk state;
        walk(root.block, root.level, Key{objectid, kExtentData, 0},
             Key{objectid, kExtentData, ~std::uint64_t{0}}, state,
             [&](const Key& key, const std::byte* data, std::uint32_t size) {
                 // Either case ends the walk but keeps the size found so far. Below 21 bytes the
                 // type byte read next might not exist.
                 if (++items > kMaxItemsPerFile || size < kInlineHeader) return false;
                 // An inline body's decoded length, else the item's length in the file.
                 const bool inlined = data[20] == std::byte{0};
                 if (!inlined && size < kRegularItem) return true;
                 const std::uint64_t length = loadLe64(data + (inlined ? 8 : 45));
                 constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // as readInode's
                 // Skips an item whose end would reach 2^63, which also keeps the sum below from
                 // wrapping.
                 if (key.offset >= kLimit || length >= kLimit - key.offset) return true;
                 if (!info) {
                     info.emplace();
                     // The regular-file type bit with no permission bits, as the extent items do
                     // not record any.
                     info->mode = 0x8000;
                 }
                 // Items at 0 and 8192, each 4096 long, give 12288. Regular extents are whole
                 // sectors, so this can exceed the size the lost inode held.
                 info->size = std::max(info->size, key.offset + length);
                 return true;
             });
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        // A failed walk discards even a size already gathered, since later extents may not have
        // been seen.
        return std::nullopt;
    }
    return info;
}

std::vector<Filesystem::ExtentPiece> Filesystem::pieces(std::uint64_t treeId, std::uint64_t objectid,
                                                        const InodeInfo& info,
                                                        std::vector<std::byte>* inlineData, bool* inlineFlag,
                                                        std::uint64_t* budget, std::string* through,
                                                        std::uint64_t* uncounted) {
    const std::uint64_t fileSize = info.size;
    const TreeRoot root = tree(treeId);
    // What the extent items allocate, as the inode counts it: the file bytes of
    // regular and preallocated extents that have disk bytes.
    std::uint64_t counted = 0;
    std::vector<ExtentPiece> result;
    std::uint64_t count = 0;
    // End of the file range accounted for so far. Each item must start at or after it, and a later
    // start leaves a gap.
    std::uint64_t covered = 0;
    bool sawInline = false;
    const auto hole = [&](std::uint64_t from, std::uint64_t length) {
        ExtentPiece p;
        p.fileOffset = from;
        p.length = length;
        result.push_back(p);
    };
    std::vector<std::size_t> implicitHoles;  // ranges no extent item covers
    const auto uncovered = [&](std::uint64_t from, std::uint64_t length) {
        // Records the index the next push will take. Indexes stay valid while the vector grows,
        // where pointers would not.
        implicitHoles.push_back(result.size());
        hole(from, length);
    };
    Walk state;
    walk(root.block, root.level, Key{objectid, kExtentData, 0}, Key{objectid, kExtentData, ~std::uint64_t{0}},
         state, [&](const Key& key, const std::byte* data, std::uint32_t size) {
             if (++count > kMaxItemsPerFile)
                 throw ToolError("Btrfs file extent count exceeds the reader's 1,000,000 limit");
             // The budget belongs to the caller and runs on across files, unlike count, which
             // starts afresh on each call.
             if (budget && ++*budget > kMaxItemsPerListing) throw ListBudgetError();
             if (size < kInlineHeader) throw ToolError("short Btrfs file extent item");
             if (sawInline) throw ToolError("Btrfs inline extent is followed by another extent");
             const std::uint64_t decoded = loadLe64(data + 8);
             const auto compression = static_cast<std::uint8_t>(data[16]);
             if (data[17] != std::byte{0})
                 throw UnsupportedDataError("Btrfs encrypted file data is not supported");
             if (loadLe16(data + 18) != 0)
                 throw UnsupportedDataError("Btrfs file data with an unknown encoding is not supported");
             if (compression == 2) throw UnsupportedDataError("Btrfs LZO-compressed file is not supported");
             if (compression > 3) throw ToolError("Btrfs file data uses an unknown compression type");
             const std::uint64_t fileOffset = key.offset;
             if (fileOffset < covered) throw ToolError("Btrfs file extents overlap");
             const auto type = static_cast<std::uint8_t>(data[20]);
             if (type == 0) {
                 if (fileOffset != 0) throw ToolError("Btrfs inline extent is not at the start of its file");
                 // An uncompressed body must fill its item exactly: a 121-byte item must record
                 // 100. A compressed one is bounded here and decoded below.
                 if (decoded > kMaxInline || (compression == 0 && decoded != size - kInlineHeader))
                     throw ToolError("invalid Btrfs inline extent size");
                 std::vector<std::byte> bytes;
                 if (compression == 0)
                     bytes.assign(data + kInlineHeader, data + size);
                 else
                     bytes = decompress(data + kInlineHeader, size - kInlineHeader, decoded, compression);
                 // The body is decoded even when the caller does not want it, so damage in it
                 // still throws. No piece is added for it; inlineFlag tells the caller.
                 if (inlineData) *inlineData = std::move(bytes);
                 sawInline = true;
                 covered = decoded;
                 return true;
             }
             if (type >= 3) throw ToolError("unknown Btrfs file extent type");
             if (size < kRegularItem) throw ToolError("short Btrfs file extent item");
             const std::uint64_t diskBytenr = loadLe64(data + 21);
             const std::uint64_t diskBytes = loadLe64(data + 29);
             const std::uint64_t offset = loadLe64(data + 37);
             const std::uint64_t number = loadLe64(data + 45);
             // The last test keeps fileOffset + number from wrapping, which the update of covered
             // relies on.
             if (number == 0 || fileOffset % sectorSize_ != 0 || number % sectorSize_ != 0 ||
                 number > ~std::uint64_t{0} - fileOffset)
                 throw ToolError("invalid Btrfs file extent geometry");
             // If covered is 4096 and this item starts at 12288, a gap of 8192 bytes at 4096 goes
             // in first, keeping the pieces in file order.
             if (fileOffset > covered) uncovered(covered, fileOffset - covered);
             // Done before the type is told apart, so preallocated extents count too. The sum
             // stops at the maximum instead of wrapping.
             if (diskBytenr != 0) counted += std::min(number, ~std::uint64_t{0} - counted);
             // Preallocated space reads as zeros although it has disk bytes. As an item vouches
             // for these holes, they stay out of implicitHoles and are never marked lost.
             if (type == 2 || diskBytenr == 0) {
                 hole(fileOffset, number);
             } else {
                 // The overflow tests must come before the sums of offset and number below and
                 // before the chunk lookup.
                 if (diskBytenr % sectorSize_ != 0 || diskBytes % sectorSize_ != 0 || diskBytes == 0 ||
                     diskBytes > ~std::uint64_t{0} - diskBytenr || number > ~std::uint64_t{0} - offset)
                     throw ToolError("invalid Btrfs file extent bounds");
                 ExtentPiece p;
                 p.fileOffset = fileOffset;
                 p.length = number;
                 p.diskBytenr = diskBytenr;
                 p.diskBytes = diskBytes;
                 p.offset = offset;
                 p.decodedBytes = decoded;
                 p.compression = compression;
                 // Called for its check that one data chunk (type bit 0x1) maps the whole stored
                 // range, as well as for the chunk's index.
                 chunk(diskBytenr, diskBytes, 0x1, "file data", &p.chunkIndex);
                 if (compression != 0) {
                     // For compressed data, offset counts decoded bytes, so it is held against the
                     // decoded length; for plain data it counts bytes on disk.
                     if (offset + number > decoded)
                         throw ToolError("Btrfs compressed extent reaches past its decoded bytes");
                     if (diskBytes > kMaxStored || decoded > kMaxDecoded)
                         throw ToolError("Btrfs compressed extent exceeds the 128 KiB format limit");
                     p.kind = ExtentPiece::Kind::compressed;
                 } else {
                     if (offset + number > diskBytes)
                         throw ToolError("Btrfs file extent reaches past its on-disk bytes");
                     p.kind = ExtentPiece::Kind::plain;
                 }
                 result.push_back(p);
             }
             covered = fileOffset + number;
             return true;
         });
    if (through) *through = walkThrough(state);
    // Fills up to the file size. Nothing is trimmed at the other end: a 5000-byte file with
    // 4096-byte sectors can end in a piece that reaches 8192.
    if (!sawInline && covered < fileSize) uncovered(covered, fileSize - covered);
    // An inline body is its file's only extent, counted whole.
    const std::uint64_t missing = !sawInline && counted < info.allocated ? info.allocated - counted : 0;
    if (uncounted) *uncounted = missing;
    // Decided after the walk because a loss can come to light at any leaf. Nothing tells which gap
    // the lost items filled, so all uncovered ranges are marked.
    if (state.incompleteLeaf != 0 || missing != 0)
        for (const std::size_t i : implicitHoles) result[i].kind = ExtentPiece::Kind::lost;
    if (inlineFlag) *inlineFlag = sawInline;
    return result;
}

}  // namespace tvn::btrfs
