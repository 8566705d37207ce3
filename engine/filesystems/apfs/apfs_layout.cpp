/*
 * Turns an APFS file into a layout of readable, zero, unavailable and missing byte ranges. A
 * request runs from layout through unmarkedLayout to placedLayout, which picks plain extent
 * mapping, an embedded fork or a compressed payload. mapStream builds the ranges and checks blocks
 * against the allocation bitmaps; the compressed paths reuse it to locate their own payload and
 * then pull bytes through streamBytes. Small payloads are decoded at once into resident bytes,
 * while a fork kept in a stream gets a decoder that inflates chunks when they are read.
 */
#include <algorithm>
#include <cstring>
#include <set>

#include "filesystems/apfs/apfs_internal.h"
#include "filesystems/common/arithmetic.h"
#include "filesystems/common/layout_builder.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/zlib_inflate.h"

namespace tvn {

namespace {

constexpr std::uint32_t kRecordFileExtent = 8;
// The low 56 bits of the first value word hold the extent length in bytes; the two flags below sit
// directly above them in the same word.
constexpr std::uint64_t kExtentLengthMask = (std::uint64_t{1} << 56) - 1;
constexpr std::uint64_t kExtentEncrypted = std::uint64_t{1} << 56;
constexpr std::uint64_t kExtentPreallocated = std::uint64_t{1} << 57;
constexpr std::uint64_t kMaxExtentRecords = 1'000'000;
// Counts blocks backed by storage across one whole stream. Holes cost nothing, so a sparse file
// may be far larger than this limit suggests.
constexpr std::uint64_t kMaxStreamBlocks = 2'000'000;
constexpr std::uint64_t kChunkBytes = 65'536;
constexpr std::uint64_t kInlineLimit = 16ull * 1024 * 1024;
constexpr std::uint64_t kPiece = 1024 * 1024;
// At 65,536 bytes per chunk this admits files of up to 64 GiB.
constexpr std::uint64_t kMaxChunks = 1'048'576;
// Table entries take 8 bytes, so one batch reads 1 MiB.
constexpr std::uint64_t kTableBatch = 131'072;
constexpr std::uint64_t kRootId = ~std::uint64_t{0};
constexpr const char* kResourceFork = "com.apple.ResourceFork";
constexpr const char* kPayloadUnavailable =
    "APFS compressed payload overlaps unreadable or unallocated blocks";
constexpr const char* kForkTooSmall = "APFS compressed file size exceeds what its resource fork could hold";

std::vector<std::byte> asBytes(std::vector<std::uint8_t> v) {
    std::vector<std::byte> out(v.size());
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) std::memcpy(out.data(), v.data(), v.size());
    return out;
}

const std::uint8_t* asU8(const std::byte* p) { return reinterpret_cast<const std::uint8_t*>(p); }

}  // namespace

// The base class is initialised before bytes_, so the size is taken while the parameter still
// holds its contents and the move comes after.
apfs::ResidentSource::ResidentSource(std::vector<std::byte> bytes)
    : ImageSource(bytes.size(), {}), bytes_(std::move(bytes)) {}

// Does no bounds check of its own: offset and length must already lie within bytes_.
void apfs::ResidentSource::readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) {
    if (length) std::memcpy(buffer, bytes_.data() + offset, length);
}

// Copies a range of a stream by walking its extents, which must be sorted by file offset. Reading
// 200 bytes at 4,000 across a data extent that ends at 4,096 takes 96 bytes from it and 104 from
// the next. A range not fully covered throws instead of returning short data.
std::vector<std::byte> apfs::streamBytes(ImageSource& source, const std::vector<FileExtent>& extents,
                                         std::uint64_t offset, std::uint64_t length) {
    // The vector starts out zeroed, which is why zero extents below are passed over without
    // writing.
    std::vector<std::byte> out(length);
    if (length == 0) return out;
    // Keeps offset + length from wrapping, which would make end smaller than the start.
    if (offset > ~std::uint64_t{0} - length) throw ToolError("APFS stream is shorter than its extents claim");
    const std::uint64_t end = offset + length;
    std::uint64_t position = offset;
    for (const FileExtent& e : extents) {
        if (e.fileOffset + e.length <= position) continue;
        // A hole in the extent list ends the walk here, and the check after the loop then reports
        // it.
        if (e.fileOffset > position) break;
        const std::uint64_t take = std::min(end, e.fileOffset + e.length) - position;
        if (e.unavailable) throw ToolError("APFS stream references unallocated blocks");
        if (!e.zero) {
            for (std::uint64_t done = 0; done < take;) {
                // A single read may not exceed kMaxRead, so long extents are fetched in pieces.
                const std::uint64_t piece = std::min(take - done, ImageSource::kMaxRead);
                const auto bytes =
                    source.read(e.imageOffset + (position - e.fileOffset) + done, piece, false);
                std::memcpy(out.data() + (position - offset) + done, bytes.data(), piece);
                done += piece;
            }
        }
        position += take;
        if (position == end) break;
    }
    if (position < end) throw ToolError("APFS stream is shorter than its extents claim");
    return out;
}

// The source is held by reference and must outlive the decoder. Chunk offsets in the table count
// from tableBase, not from the start of the fork.
apfs::ZlibChunkDecoder::ZlibChunkDecoder(ImageSource& source, std::vector<FileExtent> forkExtents,
                                         std::vector<Chunk> table, std::uint64_t tableBase,
                                         std::uint64_t fileSize)
    : source_(source),
      extents_(std::move(forkExtents)),
      table_(std::move(table)),
      tableBase_(tableBase),
      fileSize_(fileSize) {}

// Returns a decoded chunk from a two-entry cache that drops the oldest insertion; a hit does not
// renew an entry. The reference lasts until its entry is dropped, so read copies from it before
// asking for another chunk.
const std::vector<std::byte>& apfs::ZlibChunkDecoder::chunk(std::uint64_t index) {
    for (const auto& [cached, bytes] : cache_)
        if (cached == index) return bytes;
    if (index >= table_.size()) throw ToolError("APFS compressed chunk index outside its table");
    const Chunk& c = table_[index];
    const auto stored = apfs::streamBytes(source_, extents_, tableBase_ + c.offset, c.storedSize);
    if (stored.empty()) throw ToolError("APFS compressed chunk is empty");
    // The last chunk is usually shorter: a 150,000-byte file has chunks of 65,536, 65,536 and
    // 18,928 bytes. The subtraction cannot wrap because forkCompressed ties the table length to
    // the file size.
    const std::uint64_t expected = std::min(kChunkBytes, fileSize_ - kChunkBytes * index);
    std::vector<std::byte> decoded;
    // A zlib stream begins with a byte whose low four bits name the method, 8 for deflate. The
    // value 15 therefore marks a chunk stored raw behind one marker byte, so a full raw chunk
    // takes 65,537 bytes.
    if ((static_cast<std::uint8_t>(stored[0]) & 0x0F) == 0x0F) {
        if (stored.size() != expected + 1)
            throw ToolError("APFS stored compressed chunk has the wrong length");
        decoded.assign(stored.begin() + 1, stored.end());
    } else {
        decoded = asBytes(inflateZlib(asU8(stored.data()), stored.size(), expected));
    }
    ++chunksDecoded_;
    if (cache_.size() >= 2) cache_.pop_front();
    cache_.emplace_back(index, std::move(decoded));
    return cache_.back().second;
}

// Joins pieces of successive chunks. For 1,000 bytes at offset 65,000 it takes 536 from chunk 0
// and 464 from chunk 1.
std::vector<std::byte> apfs::ZlibChunkDecoder::read(std::uint64_t offset, std::uint64_t length) {
    if (!rangeInside(offset, length, fileSize_)) throw ToolError("APFS compressed read outside its file");
    std::vector<std::byte> out;
    out.reserve(length);
    std::uint64_t position = offset;
    while (out.size() < length) {
        throwIfCancelled("decoding APFS compressed file");
        const auto& bytes = chunk(position / kChunkBytes);
        const std::uint64_t within = position % kChunkBytes;
        // If a chunk decoded short, position stays inside it and the next pass arrives here, so
        // the loop ends with an error instead of spinning or shifting later data.
        if (within >= bytes.size()) throw ToolError("APFS compressed chunk is shorter than its position");
        const std::uint64_t take = std::min<std::uint64_t>(bytes.size() - within, length - out.size());
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(within),
                   bytes.begin() + static_cast<std::ptrdiff_t>(within + take));
        position += take;
    }
    return out;
}

// Describes a file whose contents cannot be had at all: one unavailable extent and one gap, both
// spanning the full size. An empty file loses nothing, so it keeps the default state and carries
// just the detail text.
FileLayout apfs::Filesystem::unavailableWhole(std::uint64_t size, const std::string& detail) {
    FileLayout out;
    out.detail = detail;
    if (size == 0) return out;
    FileExtent e;
    e.length = size;
    e.unavailable = true;
    out.extents.push_back(e);
    out.gaps.push_back({0, size});
    out.state = FileState::missing;
    return out;
}

// Walks the stream's extent records in logical order and feeds the builder so that the ranges join
// up from 0 to size. Malformed records throw, while free blocks and an early end are recorded in
// the layout. The sparse flag affects the tail alone; holes between records become zeros either
// way.
FileLayout apfs::Filesystem::mapStream(const Volume& volume, std::uint64_t streamId, std::uint64_t size,
                                       bool sparse) {
    if (size == 0) return {};
    LayoutBuilder builder(source_, volume_.offset + volume_.length);
    std::string detail;
    std::uint64_t mappedEnd = 0;
    std::uint64_t records = 0;
    std::uint64_t blocks = 0;
    bool mapTried = false;
    std::set<std::uint64_t> unreadableChunks;
    std::uint64_t lastChunk = ~std::uint64_t{0};
    ChunkInfo lastInfo;
    Bytes lastBitmap;

    // Tells whether the allocation map marks a block as free. When the map cannot be consulted the
    // answer is false, so the block is still offered as data. The last chunk's bitmap is kept
    // because neighbouring blocks usually share it.
    const auto isFree = [&](std::uint64_t block) {
        if (!mapTried) {
            // Set before the attempt, so a failed load is not repeated for later blocks.
            mapTried = true;
            try {
                loadSpaceman();
            } catch (const CancelledError&) {
                // Cancellation has its own handler ahead of ToolError so that it stops the work
                // instead of passing for an unreadable map.
                throw;
            } catch (const ToolError&) {
                // An unavailable map leaves every block counted as allocated.
            }
        }
        // Also guards the division below against a zero chunk size.
        if (!smAvailable_ || blocksPerChunk_ == 0) return false;
        const std::uint64_t chunkIndex = block / blocksPerChunk_;
        if (unreadableChunks.count(chunkIndex)) return false;
        try {
            if (chunkIndex != lastChunk) {
                lastInfo = chunkInfo(chunkIndex);
                lastBitmap = lastInfo.bitmapBlock ? rawBlock(lastInfo.bitmapBlock) : nullptr;
                lastChunk = chunkIndex;
            }
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            // chunkInfo may already have replaced lastInfo when rawBlock throws. Forgetting the
            // cached index stops a later block from pairing the new info with the old bitmap.
            lastChunk = ~std::uint64_t{0};
            // Remembered so that the remaining blocks of this chunk do not retry the failing read.
            unreadableChunks.insert(chunkIndex);
            if (detail.empty())
                detail = std::string(
                             "APFS allocation map is unreadable for part of this file, so those blocks were "
                             "not checked: ") +
                         e.what();
            return false;
        }
        // A chunk without a bitmap block counts as wholly free.
        if (!lastBitmap) return true;
        const std::uint64_t bit = block - lastInfo.firstBlock;
        // A set bit means allocated, lowest bit first. The block 10 past firstBlock is byte 1,
        // mask 0x04.
        return (static_cast<std::uint8_t>((*lastBitmap)[bit / 8]) & (1u << (bit % 8))) == 0;
    };
    bool freeBlocks = false;
    fsRange(volume, streamId, kRecordFileExtent, [&](const Entry& e) {
        if (e.key.size() < 16 || e.value.size() < 24) throw ToolError("invalid APFS file extent record");
        if (++records > kMaxExtentRecords) throw ToolError("APFS file exceeds the extent limit");
        const std::uint64_t logical = loadLe64(e.key.data() + 8);
        const std::uint64_t lengthAndFlags = loadLe64(e.value.data());
        const std::uint64_t length = lengthAndFlags & kExtentLengthMask;
        const std::uint64_t physical = loadLe64(e.value.data() + 8);
        if (length == 0 || length % blockSize_ != 0 || logical % blockSize_ != 0)
            throw ToolError("APFS file extent is not block aligned");
        if (lengthAndFlags & kExtentEncrypted)
            throw ToolError("APFS encrypted file extent in an unencrypted volume");
        // mappedEnd is where the previous record stopped, so this also rejects records that arrive
        // out of order.
        if (logical < mappedEnd) throw ToolError("overlapping APFS file extents");
        // Leaves the callback for this record alone. It comes before the preallocation test, so
        // space reserved past the end of the file is accepted.
        if (logical >= size) return;
        if (lengthAndFlags & kExtentPreallocated)
            throw ToolError("APFS preallocated extent inside the file size");
        // A jump in logical offset is a hole and reads as zeros.
        builder.addZero(logical - mappedEnd);
        // Trims the final extent to the file size. With 4,096-byte blocks, a 12,288-byte extent in
        // a 10,000-byte file yields pieces of 4,096, 4,096 and 1,808.
        const std::uint64_t part = std::min(length, size - logical);
        if (physical == 0) {
            builder.addZero(part);
        } else {
            // The bounds check covers the full extent, including blocks past the file size that
            // are not mapped.
            const std::uint64_t runBlocks = length / blockSize_;
            if (physical >= blockCount_ || !rangeInside(physical, runBlocks, blockCount_))
                throw ToolError("APFS file extent lies outside its container");
            for (std::uint64_t at = 0; at < part; at += blockSize_) {
                if (++blocks > kMaxStreamBlocks) throw ToolError("APFS payload block limit exceeded");
                if (blocks % 4096 == 0) throwIfCancelled("mapping APFS file");
                const std::uint64_t block = physical + at / blockSize_;
                const std::uint64_t imageOffset = volume_.offset + std::uint64_t{blockSize_} * block;
                const std::uint64_t pieceLength = std::min<std::uint64_t>(blockSize_, part - at);
                if (isFree(block)) {
                    freeBlocks = true;
                    builder.addUnavailable(pieceLength, imageOffset);
                } else {
                    builder.addData(imageOffset, pieceLength);
                }
            }
        }
        mappedEnd = logical + part;
    });

    // An earlier note about an unreadable map takes precedence over this one, whereas the
    // early-end message below replaces either.
    if (freeBlocks && detail.empty()) detail = "APFS data references unallocated blocks";
    if (mappedEnd < size) {
        // A sparse file may leave its tail unrecorded, so the rest is zeros; otherwise the tail is
        // reported as missing.
        if (sparse) {
            builder.addZero(size - mappedEnd);
        } else {
            detail = "APFS file extents end before its recorded size";
            builder.addMissing(size - mappedEnd);
        }
    }
    if (!detail.empty()) builder.setDetail(detail);
    FileLayout out = builder.finish(size, "APFS file data lies beyond the end of the image");
    if (out.extents.empty() && out.residentData.empty()) out.state = FileState::metadataOnly;
    return out;
}

// Every entry a line of the volume names is marked there: none of them is
// called intact, however its own records read.
FileLayout apfs::Filesystem::layout(const ImageFile& file) {
    return issues_.applyMarks(file.path, unmarkedLayout(file));
}

// With fellBack_ set, a returned file layout is marked whatever its state, but a folder only if it
// was intact, so a folder's more specific finding is kept.
FileLayout apfs::Filesystem::unmarkedLayout(const ImageFile& file) {
    FileLayout out = file.directory ? issues_.folderLayout(file.path) : placedLayout(file);
    // Every object, a folder's records too, came through a superblock whose
    // checkpoint did not validate, and no allocation map is at hand to check
    // the blocks it places.
    if (fellBack_ && (!file.directory || out.state == FileState::intact))
        markUnverified(out, std::string("read through ") + kFellBackThrough);
    return out;
}

// Chooses how the contents are found. Entries that cannot be laid out throw with their reason
// before any extent is mapped.
FileLayout apfs::Filesystem::placedLayout(const ImageFile& file) {
    if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason);
    if (file.directory) return {};
    std::uint64_t number = 0;
    const Volume& volume = volumeOf(file.id, number);
    const Inode n = inode(volume, number);
    if (!n.reason.empty()) throw ToolError(n.reason);
    if (!n.regular) throw ToolError("APFS entry is not a regular file");
    if (!file.streamName.empty()) {
        if (file.streamName != kResourceFork) throw ToolError("unknown APFS named stream");
        // namedStreams does not list this fork either, since its bytes are the encoded form of the
        // main contents.
        if (n.compressed) throw ToolError("APFS compressed file's resource fork is its compressed payload");
        Xattr fork;
        if (!findXattr(volume, number, kResourceFork, fork)) throw ToolError("APFS resource fork is missing");
        if (!fork.stream) {
            FileLayout out;
            out.residentData = std::move(fork.embedded);
            return out;
        }
        // Passed as not sparse, so a fork whose extents stop early shows a missing tail instead of
        // zeros.
        return mapStream(volume, fork.streamId, fork.streamSize, false);
    }
    if (!n.compressed) return mapStream(volume, n.dataStreamId, n.size, n.sparse);
    return compressedLayout(volume, n, file.size);
}

// Type 3 keeps the payload in the attribute itself and type 4 in the resource fork. The caller's
// size must match the header because both paths use it as the decoded length.
FileLayout apfs::Filesystem::compressedLayout(const Volume& volume, const Inode& n, std::uint64_t size) {
    Xattr attribute;
    std::uint64_t uncompressed = 0;
    const std::uint32_t type = decmpfs(volume, n.number, attribute, uncompressed);
    if (uncompressed != size) throw ToolError("APFS compressed file size disagrees with its decmpfs header");
    if (type == 3) return inlineCompressed(volume, attribute, size);
    if (type == 4) return forkCompressed(volume, n.number, size);
    throw ToolError("APFS compression type is not supported");
}

FileLayout apfs::Filesystem::inlineCompressed(const Volume& volume, const Xattr& attribute,
                                              std::uint64_t size) {
    if (size > kInlineLimit) throw ToolError("APFS inline compressed payload exceeds the 16 MiB limit");
    std::vector<std::byte> payload;
    if (!attribute.stream) {
        payload = attribute.embedded;
    } else {
        // The extra 16 bytes leave room for the header in front of the payload.
        if (attribute.streamSize > kInlineLimit + 16)
            throw ToolError("APFS attribute stream exceeds the reader limit");
        const FileLayout map = mapStream(volume, attribute.streamId, attribute.streamSize, false);
        // Decoding needs the payload unbroken, so one gap makes the whole file unavailable.
        if (!map.gaps.empty()) return unavailableWhole(size, kPayloadUnavailable);
        payload.reserve(attribute.streamSize);
        for (std::uint64_t at = 0; at < attribute.streamSize; at += kPiece) {
            const auto piece =
                apfs::streamBytes(source_, map.extents, at, std::min(kPiece, attribute.streamSize - at));
            payload.insert(payload.end(), piece.begin(), piece.end());
        }
    }
    FileLayout out;
    // Nothing follows the 16-byte header, which is acceptable only for an empty file.
    if (payload.size() <= 16) {
        if (size == 0) return out;
        throw ToolError("APFS compressed payload is missing");
    }
    if ((static_cast<std::uint8_t>(payload[16]) & 0x0F) == 0x0F) {
        // Header and marker byte take 17 bytes, so a raw 5-byte file needs a payload of exactly
        // 22.
        if (payload.size() - 17 != size)
            throw ToolError("APFS stored compressed payload has the wrong length");
        out.residentData.assign(payload.begin() + 17, payload.end());
    } else {
        out.residentData = asBytes(inflateZlib(asU8(payload.data() + 16), payload.size() - 16, size));
    }
    return out;
}

// Validates the fork's header and chunk table before decoding anything. An embedded fork is
// decoded here in full; one held in a stream is left to a decoder attached to the layout.
FileLayout apfs::Filesystem::forkCompressed(const Volume& volume, std::uint64_t inodeNumber,
                                            std::uint64_t size) {
    if (size == 0) return {};
    Xattr fork;
    if (!findXattr(volume, inodeNumber, kResourceFork, fork))
        throw ToolError("APFS compressed file lacks its resource fork");
    std::unique_ptr<apfs::ResidentSource> resident;
    ImageSource* forkSource = &source_;
    std::vector<FileExtent> forkExtents;
    std::uint64_t forkSize = 0;
    if (!fork.stream) {
        if (size > kInlineLimit) throw ToolError("APFS inline compressed payload exceeds the 16 MiB limit");
        forkSize = fork.embedded.size();
        // Deflate expands by at most about 1032 to 1, so a 1,032,000-byte file needs at least
        // 1,000 bytes of fork. Testing this first avoids work on impossible sizes.
        if (forkSize < size / 1032) throw ToolError(kForkTooSmall);
        // Lives only until this function returns, so the decoder that refers to it must finish
        // before then.
        resident = std::make_unique<apfs::ResidentSource>(std::move(fork.embedded));
        forkSource = resident.get();
        FileExtent whole;
        whole.length = forkSize;
        if (forkSize) forkExtents.push_back(whole);
    } else {
        forkSize = fork.streamSize;
        if (forkSize < size / 1032) throw ToolError(kForkTooSmall);
        FileLayout map = mapStream(volume, fork.streamId, forkSize, false);
        if (!map.gaps.empty()) return unavailableWhole(size, kPayloadUnavailable);
        forkExtents = std::move(map.extents);
    }
    if (forkSize < 20) throw ToolError("APFS compressed resource fork is too short");
    const auto header = apfs::streamBytes(*forkSource, forkExtents, 0, 16);
    // The fork header is big-endian, while the chunk table it leads to is little-endian.
    const std::uint64_t dataOffset = loadBe32(header.data());
    const std::uint64_t dataLength = loadBe32(header.data() + 8);
    // The offset is tested first so that forkSize - dataOffset cannot wrap. The minimum of 8
    // covers the two words ahead of the table and keeps dataLength - 4 valid later.
    if (dataOffset > forkSize || dataLength < 8 || dataLength > forkSize - dataOffset)
        throw ToolError("APFS compressed resource fork header is invalid");
    if (!rangeInside(dataOffset + 4, 4, forkSize))
        throw ToolError("APFS resource fork read outside the fork");
    const std::uint64_t chunkCount =
        loadLe32(apfs::streamBytes(*forkSource, forkExtents, dataOffset + 4, 4).data());
    // A 150,000-byte file must have exactly 3 chunks and a dataLength of at least 32: 8 bytes for
    // each entry plus the two leading words.
    if (chunkCount > kMaxChunks || chunkCount != divideRoundingUp(size, kChunkBytes) ||
        dataLength < 8 * chunkCount + 8)
        throw ToolError("APFS compressed chunk table does not match the file size");
    std::vector<apfs::ZlibChunkDecoder::Chunk> table;
    table.reserve(chunkCount);
    for (std::uint64_t first = 0; first < chunkCount; first += kTableBatch) {
        throwIfCancelled("reading APFS compressed chunk table");
        const std::uint64_t count = std::min(kTableBatch, chunkCount - first);
        const std::uint64_t at = dataOffset + 8 + 8 * first;
        if (!rangeInside(at, 8 * count, forkSize))
            throw ToolError("APFS resource fork read outside the fork");
        const auto bytes = apfs::streamBytes(*forkSource, forkExtents, at, 8 * count);
        for (std::uint64_t i = 0; i < count; ++i) {
            apfs::ZlibChunkDecoder::Chunk c{loadLe32(bytes.data() + 8 * i),
                                            loadLe32(bytes.data() + 8 * i + 4)};
            // Offsets count from dataOffset + 4, hence the limit of dataLength - 4. Widening the
            // offset to 64 bits keeps the sum from wrapping.
            if (c.storedSize < 1 || c.storedSize > 1'048'576 ||
                std::uint64_t{c.offset} + c.storedSize > dataLength - 4)
                throw ToolError("APFS compressed chunk lies outside its resource fork");
            table.push_back(c);
        }
    }
    FileLayout out;
    if (resident) {
        apfs::ZlibChunkDecoder decoder(*resident, std::move(forkExtents), std::move(table), dataOffset + 4,
                                       size);
        out.residentData = decoder.read(0, size);
        return out;
    }
    FileExtent whole;
    // A nominal position, since the decoded bytes do not exist in the image as such. It must be
    // read before forkExtents is moved into the decoder.
    whole.imageOffset = forkExtents.empty() ? 0 : forkExtents.front().imageOffset;
    whole.length = size;
    // The decoder keeps a reference to source_, so the layout can be read only while that source
    // exists.
    whole.decoder = std::make_shared<apfs::ZlibChunkDecoder>(source_, std::move(forkExtents),
                                                             std::move(table), dataOffset + 4, size);
    out.extents.push_back(std::move(whole));
    return out;
}

// Lists the resource fork as an extra entry for a regular, uncompressed file. Streams are turned
// away themselves, so the listing cannot nest.
std::vector<ImageFile> apfs::Filesystem::namedStreams(const ImageFile& file) {
    if (file.directory || !file.unsupportedReason.empty() || !file.streamName.empty() || file.id == kRootId)
        return {};
    std::uint64_t number = 0;
    const Volume& volume = volumeOf(file.id, number);
    const Inode n = inode(volume, number);
    if (!n.regular || n.compressed) return {};
    Xattr fork;
    if (!findXattr(volume, number, kResourceFork, fork)) return {};
    // Copying the parent entry carries over its id, which placedLayout needs to find the same
    // inode again.
    ImageFile stream = file;
    stream.streamName = kResourceFork;
    stream.size = fork.stream ? fork.streamSize : fork.embedded.size();
    stream.namedStreamCount = 0;
    return {stream};
}

}  // namespace tvn
