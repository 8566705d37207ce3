/*
 * Builds, stores, reads back and checks a text index that locates the zstd frames inside an
 * archive's chunk files, so that a raw image offset can be turned into a compressed byte range.
 * Building goes through the manifest's chunks in order and keeps a running raw offset; a chunk's
 * frames come from the sizes recorded at capture if these fit the manifest exactly, otherwise from
 * a walk over the frame and block headers that decompresses nothing. Writing and reading share one
 * line form, a name and four decimal numbers, and one definition of white space. The check
 * compares the stored list with a rebuilt one entry by entry, and the lookup needs a list sorted
 * by raw offset.
 */
#include "archive/frame_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

// The frame header parser sits in the library's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "archive/archive_confinement.h"
#include "archive/archive_file_limits.h"
#include "archive/manifest.h"
#include "archive/seek_table.h"
#include "archive/zstd_bytes.h"
#include "util/archive_file.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/line_reader.h"
#include "util/number_text.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

using zstdfmt::isSkippableFrameMagic;
using zstdfmt::loadLe24;
using zstdfmt::loadLe32;

// Must be at least as large as the biggest request made to ChunkReader::fill, which is
// ZSTD_FRAMEHEADERSIZE_MAX; with less room, fill would come back short in the middle of a file.
constexpr std::size_t kScanBufferBytes = 4 * 1024 * 1024;
// A line names a chunk (a plain path, at most 32,767 bytes) and four numbers.
constexpr std::size_t kMaxFrameIndexLineBytes = 32767 + 4 * 21 + 1;
// Sizes fixed by the zstd format: the header before every block, the optional checksum after the
// last block, and the magic number plus length field that open a skippable frame.
constexpr std::size_t kBlockHeaderBytes = 3;
constexpr std::size_t kChecksumBytes = 4;
constexpr std::size_t kSkippableHeaderBytes = 8;

// Every line here must begin with '#', because readFrameIndex takes any other non-empty line for a
// frame record. The text also has to fit in the header allowance of frameIndexSizeBound.
constexpr const char* kIndexHeader[] = {
    "#",
    "# This file is an accelerator and nothing depends on it. Every",
    "# line below is derived from the chunk files themselves and can",
    "# be recomputed from them. If it is missing, damaged, or",
    "# disagrees with the chunks, ignore it and decompress from the",
    "# start of the chunk instead. No recovery procedure needs it.",
    "#",
    "# Each chunk is a sequence of independently decodable zstd",
    "# frames. To read raw image offset N, find the line whose",
    "# raw_offset..raw_offset+raw_length covers N, then decompress",
    "# compressed_length bytes starting at compressed_offset in that",
    "# chunk file. That frame decodes on its own:",
    "#   tail -c +<compressed_offset+1> chunk | head -c <compressed_length> | zstd -d",
    "#",
    "# chunk_file raw_offset raw_length compressed_offset compressed_length",
};

// Uses the error_code form so that a failure becomes a ToolError naming the chunk instead of a
// filesystem_error.
std::uint64_t fileSizeOf(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) throw ToolError("cannot size chunk " + pathToUtf8(path) + ": " + ec.message());
    return size;
}

// ceil(covered / span) without overflow; span is not 0.
std::uint64_t framesImplied(std::uint64_t covered, std::uint64_t span) {
    // Adding the remainder test avoids the usual covered + span - 1, which could wrap near the top
    // of the range. For example, 10 bytes at span 4 give 2 + 1 = 3 frames, and 8 bytes give
    // exactly 2.
    return covered / span + (covered % span != 0 ? 1 : 0);
}

// Returns a raw descriptor that the caller must close; ChunkReader does so in its destructor.
int openChunkForScan(const std::filesystem::path& path) {
    try {
        // A bare file name has no parent path, so the current directory stands in as the folder to
        // open it from.
        return openArchiveFile(path.has_parent_path() ? path.parent_path() : ".", path.filename()).release();
    } catch (const ToolError& error) {
        throw ToolError(std::string("cannot open chunk for frame scan: ") + error.what());
    }
}

// Reads a chunk file front to back through one fixed buffer. The position moves
// only forward; bytes skipped beyond the buffer are never read.
class ChunkReader {
public:
    // Members are initialised in declaration order, so the buffer is allocated before the
    // descriptor is opened. An allocation failure therefore leaves no open descriptor behind,
    // which matters because the destructor does not run when a constructor throws.
    ChunkReader(const std::filesystem::path& path, std::uint64_t fileSize)
        : path_(path), fileSize_(fileSize), buffer_(kScanBufferBytes), fd_(openChunkForScan(path)) {}
    ~ChunkReader() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    std::uint64_t offset() const { return bufferOffset_ + begin_; }
    std::uint64_t remaining() const { return fileSize_ - offset(); }
    // Points at the byte at offset(). A later fill may move the buffered bytes and a skip changes
    // the position, so fetch the pointer again after either.
    const std::byte* data() const { return buffer_.data() + begin_; }

    // Makes at least `want` bytes available, fewer only at the end of the file;
    // returns how many are available.
    std::size_t fill(std::size_t want) {
        // Once the whole file has been read, the answer can be smaller than `want`, so callers
        // have to compare it with what they need.
        if (end_ - begin_ >= want || nextRead_ >= fileSize_) return end_ - begin_;
        throwIfCancelled("frame scan");
        // Unconsumed bytes move to the front so that a header split across two reads becomes
        // contiguous. With 4 bytes left at the end of the 4,194,304-byte buffer, they move to
        // index 0 and up to 4,194,300 new bytes are read in behind them.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        bufferOffset_ += begin_;
        begin_ = 0;
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - end_, fileSize_ - nextRead_));
        const ReadOutcome read = readFullyAt(fd_, buffer_.data() + end_, wanted, nextRead_);
        const std::size_t got = static_cast<std::size_t>(read.bytes);
        const int error = read.error;
        // `wanted` never reaches past the size taken before the scan, so a short count means a
        // read error or a file that has since become shorter. Both stop the scan.
        if (got < wanted) {
            std::string message = "short read at offset " + std::to_string(nextRead_) + " in " +
                                  pathToUtf8(path_) + " (wanted " + std::to_string(wanted) + ", got " +
                                  std::to_string(got) + ")";
            if (error != 0) message += ": " + describeSystemError(static_cast<unsigned>(error));
            throw ToolError(message);
        }
        end_ += got;
        nextRead_ += got;
        return end_ - begin_;
    }

    // Moves forward; the caller made sure the target lies within the file.
    void skip(std::uint64_t count) {
        if (count <= end_ - begin_) {
            begin_ += static_cast<std::size_t>(count);
            return;
        }
        // The target lies beyond the buffered bytes, so the buffer is dropped and the next read
        // starts at the target. The sum has to be taken first, because offset() depends on the two
        // fields reset below. From offset 50 with 10 bytes buffered, skip(1000) sets both file
        // offsets to 1050.
        nextRead_ = offset() + count;
        bufferOffset_ = nextRead_;
        begin_ = end_ = 0;
    }

private:
    std::filesystem::path path_;
    std::uint64_t fileSize_;
    std::vector<std::byte> buffer_;
    int fd_;
    std::size_t begin_ = 0;           // first unconsumed byte in the buffer
    std::size_t end_ = 0;             // end of the valid bytes in the buffer
    std::uint64_t bufferOffset_ = 0;  // file offset of buffer_[0]
    // Equals bufferOffset_ + end_ between calls; fill and skip both keep it so.
    std::uint64_t nextRead_ = 0;      // file offset of the next read
};

// Skippable frames hold no raw image bytes, so scanChunkFrames steps over them and counts only
// data frames.
enum class FrameKind { data, skippable };

// Walks one frame from its headers; returns its kind, or none when the bytes at
// the reader's position are not a complete frame. Leaves the reader after it.
std::optional<FrameKind> walkFrame(ChunkReader& reader) {
    // Asks for the largest possible frame header. A small last frame may leave fewer bytes than
    // that, which is no error in itself, so each use below checks `available`.
    const std::size_t available = reader.fill(ZSTD_FRAMEHEADERSIZE_MAX);
    if (available >= 4 && isSkippableFrameMagic(loadLe32(reader.data()))) {
        if (available < kSkippableHeaderBytes) return std::nullopt;
        // The length field leaves out the 8 header bytes: a stored length of 100 makes a frame of
        // 108 bytes.
        const std::uint64_t frameBytes = kSkippableHeaderBytes + loadLe32(reader.data() + 4);
        if (frameBytes > reader.remaining()) return std::nullopt;
        reader.skip(frameBytes);
        return FrameKind::skippable;
    }
    ZSTD_frameHeader header{};
    const std::size_t rc = ZSTD_getFrameHeader(&header, reader.data(), available);
    // ZSTD_getFrameHeader returns 0 only for a fully parsed header. A positive result means it
    // needs more bytes, and as fill has already supplied all it could, that is a truncated frame.
    if (ZSTD_isError(rc) || rc != 0 || header.frameType != ZSTD_frame) return std::nullopt;
    reader.skip(header.headerSize);
    // A data frame does not state its compressed length, so the end is found by hopping from block
    // to block until one has the last-block bit set.
    for (;;) {
        if (reader.fill(kBlockHeaderBytes) < kBlockHeaderBytes) return std::nullopt;
        // Bit 0 marks the last block, bits 1 and 2 give the type and the upper 21 bits the size. A
        // value of 0x000325 (805) means last block, type 2, size 100, so 103 bytes are skipped.
        const std::uint32_t blockHeader = loadLe24(reader.data());
        const bool isLast = blockHeader & 1;
        const std::uint32_t type = (blockHeader >> 1) & 3;
        const std::uint32_t size = blockHeader >> 3;
        // Type 3 is reserved; no block may exceed the frame's block maximum.
        if (type == 3 || size > header.blockSizeMax) return std::nullopt;
        // For an RLE block the size field is the decoded length, so using it as the stored length
        // would lose the position of the next block.
        const std::uint64_t contentBytes = type == 1 ? 1 : size;  // an RLE block stores one byte
        // Checked before skip, which does no bounds check of its own.
        if (kBlockHeaderBytes + contentBytes > reader.remaining()) return std::nullopt;
        reader.skip(kBlockHeaderBytes + contentBytes);
        if (isLast) break;
    }
    // The checksum is stepped over, not compared; it still counts towards the frame's compressed
    // length.
    if (header.checksumFlag) {
        if (reader.remaining() < kChecksumBytes) return std::nullopt;
        reader.skip(kChecksumBytes);
    }
    return FrameKind::data;
}

// Leaves `value` untouched when the text is not a decimal number that parseDecimal accepts.
bool readDecimal(std::string_view text, std::uint64_t& value) {
    const std::optional<std::uint64_t> v = parseDecimal(text);
    if (v) value = *v;
    return v.has_value();
}

// Line feed is missing here because the reader splits lines on it; writeFrameIndex tests for it
// separately.
bool isFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Splits off the next white-space separated field; empty at the end of the line.
std::string_view nextField(std::string_view& line) {
    std::size_t start = 0;
    while (start < line.size() && isFieldSpace(line[start])) ++start;
    std::size_t stop = start;
    while (stop < line.size() && !isFieldSpace(line[stop])) ++stop;
    const std::string_view field = line.substr(start, stop - start);
    // The separator stays at the front of the rest and is skipped by the next call: "a 10" yields
    // "a" and leaves " 10".
    line.remove_prefix(stop);
    return field;
}

// The frames the capture recorded for one chunk as frame records, or none when
// they do not describe the chunk exactly (then the chunk is scanned instead).
std::optional<std::vector<FrameRecord>> recordedFrames(const std::filesystem::path& chunkPath,
                                                       const ChunkRecord& chunk, std::uint64_t rawStart,
                                                       std::uint64_t frameSpan,
                                                       const std::vector<WrittenFrame>& written) {
    // A frame span of 0 in the manifest means one frame covers the whole chunk. If the chunk
    // covers nothing either, the span is still 0 and must not reach the division in framesImplied.
    const std::uint64_t span = frameSpan != 0 ? frameSpan : chunk.raw_covered;
    if (span == 0) return std::nullopt;
    const std::uint64_t count = framesImplied(chunk.raw_covered, span);
    if (count == 0 || count != written.size()) return std::nullopt;
    std::vector<FrameRecord> frames;
    frames.reserve(written.size());
    std::uint64_t compressedOffset = 0;
    std::uint64_t rawOffset = rawStart;
    for (std::size_t k = 0; k < written.size(); ++k) {
        const WrittenFrame& frame = written[k];
        // Every frame but the last must hold a full span, and the last holds the rest: 10 raw
        // bytes at span 4 require sizes 4, 4 and 10 - 2 * 4 = 2.
        const std::uint64_t expectedRaw = k + 1 < written.size() ? span : chunk.raw_covered - k * span;
        // compressedOffset never exceeds compressed_size, because each frame is checked against
        // the space left before it is added. The subtraction therefore cannot wrap.
        if (frame.compressedSize == 0 || frame.rawSize != expectedRaw ||
            frame.compressedSize > chunk.compressed_size - compressedOffset)
            return std::nullopt;
        frames.push_back({chunk.filename, rawOffset, frame.rawSize, compressedOffset, frame.compressedSize});
        compressedOffset += frame.compressedSize;
        rawOffset += frame.rawSize;
    }
    // What follows the last frame may be nothing or a seek table of exactly the size this number
    // of frames needs, 8 bytes each plus the fixed part. Any other remainder means the records do
    // not account for the whole chunk.
    const std::uint64_t tail = chunk.compressed_size - compressedOffset;
    if (tail != 0 && tail != 8 * static_cast<std::uint64_t>(written.size()) + kSeekTableFixedBytes)
        return std::nullopt;
    // The checks so far compared records only with the manifest; this one ties them to the file on
    // disk. A different size leads to a scan, while a file that cannot be sized throws.
    if (fileSizeOf(chunkPath) != chunk.compressed_size) return std::nullopt;
    return frames;
}

void appendNumber(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

}  // namespace

std::vector<FrameRecord> scanChunkFrames(const std::filesystem::path& chunkPath, const std::string& chunkName,
                                         std::uint64_t rawStart, std::uint64_t rawCovered,
                                         std::uint64_t frameSpan,
                                         const std::function<void(std::uint64_t)>& progress) {
    const std::uint64_t fileSize = fileSizeOf(chunkPath);
    if (fileSize == 0) throw ToolError("chunk is empty: " + chunkName);
    ChunkReader reader(chunkPath, fileSize);

    std::vector<FrameRecord> frames;
    // A successful walk consumes at least a header, so each round moves forward and the loop ends
    // exactly at the end of the file.
    while (reader.offset() < fileSize) {
        // Kept because a failed walk may already have moved the reader past the frame's start, and
        // the error should name where the frame begins.
        const std::uint64_t start = reader.offset();
        const std::optional<FrameKind> kind = walkFrame(reader);
        if (!kind)
            throw ToolError("chunk contains a malformed or truncated zstd frame at offset " +
                            std::to_string(start) + ": " + chunkName);
        if (*kind == FrameKind::data) {
            FrameRecord& frame = frames.emplace_back();
            frame.chunk_file = chunkName;
            frame.compressed_offset = start;
            frame.compressed_length = reader.offset() - start;
        }
        if (progress) progress(reader.offset());
    }

    if (frames.empty()) throw ToolError("chunk contains no zstd frames: " + chunkName);
    // Raw positions are derived from the span rather than read from the frames, so the number of
    // data frames found must equal the number the span implies. Otherwise every later raw offset
    // would be wrong.
    const std::uint64_t span = frameSpan != 0 ? frameSpan : rawCovered;
    if (span == 0 || framesImplied(rawCovered, span) == 0)
        throw ToolError("cannot index a chunk that covers no raw bytes: " + chunkName);
    const std::uint64_t expected = framesImplied(rawCovered, span);
    if (frames.size() != expected)
        throw ToolError("chunk holds " + std::to_string(frames.size()) +
                        " zstd frames but its recorded coverage and frame span imply " +
                        std::to_string(expected) + ": " + chunkName);
    // With rawStart 100, rawCovered 10 and span 4, the three frames get offset and length 100/4,
    // 104/4 and 108/2.
    for (std::size_t k = 0; k < frames.size(); ++k) {
        frames[k].raw_offset = rawStart + k * span;
        frames[k].raw_length = k + 1 < frames.size() ? span : rawCovered - k * span;
    }
    return frames;
}

std::vector<FrameRecord> buildFrameIndex(const std::filesystem::path& archiveDir,
                                         const ArchiveManifest& manifest) {
    return buildFrameIndex(archiveDir, manifest, WrittenFrameMap{}, {});
}

std::vector<FrameRecord> buildFrameIndex(
    const std::filesystem::path& archiveDir, const ArchiveManifest& manifest,
    const std::function<void(std::uint64_t done, std::uint64_t total)>& progress) {
    return buildFrameIndex(archiveDir, manifest, WrittenFrameMap{}, progress);
}

// The other two overloads end up here with an empty map, which makes every chunk go through the
// scan.
std::vector<FrameRecord> buildFrameIndex(
    const std::filesystem::path& archiveDir, const ArchiveManifest& manifest, const WrittenFrameMap& recorded,
    const std::function<void(std::uint64_t done, std::uint64_t total)>& progress) {
    std::uint64_t total = 0;
    for (const ChunkRecord& chunk : manifest.chunks) total += chunk.compressed_size;
    std::uint64_t done = 0;
    // Raw position of the current chunk: the sum of raw_covered over the chunks before it. This
    // makes the order of manifest.chunks significant.
    std::uint64_t rawStart = 0;
    std::vector<FrameRecord> frames;
    for (const ChunkRecord& chunk : manifest.chunks) {
        throwIfCancelled("frame index");
        const std::filesystem::path chunkPath = archiveDir / utf8ToPath(chunk.filename);
        if (!isPlainArchivePath(chunk.filename))
            throw ToolError("chunk file name is not a plain path inside the archive: " + chunk.filename);
        // Runs before the chunk is sized or opened, as does the plain-path test above, so a
        // rejected name is never read.
        requireNoLinkInsideArchive(archiveDir, chunk.filename, "chunk");

        std::optional<std::vector<FrameRecord>> chunkFrames;
        if (const auto it = recorded.find(chunk.filename); it != recorded.end())
            chunkFrames = recordedFrames(chunkPath, chunk, rawStart, manifest.frame_span_bytes, it->second);
        if (!chunkFrames) {
            std::function<void(std::uint64_t)> scanProgress;
            if (progress)
                scanProgress = [&](std::uint64_t scanned) {
                    // Capped at the recorded size, because a file longer than the manifest says
                    // would otherwise push the count past this chunk's share and make it fall back
                    // afterwards.
                    progress(done + std::min(chunk.compressed_size, scanned), total);
                };
            chunkFrames = scanChunkFrames(chunkPath, chunk.filename, rawStart, chunk.raw_covered,
                                          manifest.frame_span_bytes, scanProgress);
        }
        frames.insert(frames.end(), std::make_move_iterator(chunkFrames->begin()),
                      std::make_move_iterator(chunkFrames->end()));
        done += chunk.compressed_size;
        // Reported for each chunk, including those taken from the records, which have no scan to
        // report progress.
        if (progress) progress(done, total);
        rawStart += chunk.raw_covered;
    }
    return frames;
}

// Builds the whole text in memory and hands it over in a single call. The four numbers must stay
// in the order in which readFrameIndex takes them.
void writeFrameIndex(const std::filesystem::path& archiveDir, const std::vector<FrameRecord>& frames) {
    const std::filesystem::path path = archiveDir / kFrameIndexFilename;
    std::string text = "# Tolvane sub-frame index, schema " + std::string(kFrameIndexSchema) + "\n";
    for (const char* line : kIndexHeader) (text += line) += '\n';
    for (const FrameRecord& frame : frames) {
        // A name with white space would not read back as one field.
        if (frame.chunk_file.empty() || std::any_of(frame.chunk_file.begin(), frame.chunk_file.end(),
                                                    [](char c) { return c == '\n' || isFieldSpace(c); }))
            throw ToolError("cannot write " + pathToUtf8(path) + ": chunk file name '" + frame.chunk_file +
                            "' is empty or contains white space");
        text += frame.chunk_file;
        for (const std::uint64_t value :
             {frame.raw_offset, frame.raw_length, frame.compressed_offset, frame.compressed_length}) {
            text += ' ';
            appendNumber(text, value);
        }
        text += '\n';
    }
    try {
        writeFileAtomically(path, text, kFrameIndexFilename);
    } catch (const ToolError& e) {
        throw ToolError("cannot write " + pathToUtf8(path) + ": " + e.what());
    }
}

// Gives an upper bound for the size of the index without opening a chunk, capped at
// kMaxFrameIndexBytes.
std::uint64_t frameIndexSizeBound(const ArchiveManifest& manifest) {
    constexpr std::uint64_t kHeaderBytes = 4096;
    // Each number takes at most 20 digits and one blank, and the line feed fits in the remaining 2
    // bytes. A chunk with a 20-byte name, 10 raw bytes and span 4 adds 3 * (20 + 86) = 318 bytes.
    constexpr std::uint64_t kNumbersAndEnd = 4 * 21 + 2;
    std::uint64_t frames = 0;
    std::uint64_t bytes = kHeaderBytes;
    for (const ChunkRecord& chunk : manifest.chunks) {
        const std::uint64_t span =
            manifest.frame_span_bytes != 0 ? manifest.frame_span_bytes : chunk.raw_covered;
        // Counts at least one frame per chunk, which also keeps a span of 0 away from the
        // division.
        const std::uint64_t count =
            span == 0 ? 1 : std::max<std::uint64_t>(framesImplied(chunk.raw_covered, span), 1);
        frames += count;
        // Tested before the multiplication below, so that the factor stays within the frame limit.
        if (frames > kMaxFrameIndexFrames) return kMaxFrameIndexBytes;
        bytes += count * (chunk.filename.size() + kNumbersAndEnd);
        if (bytes > kMaxFrameIndexBytes) return kMaxFrameIndexBytes;
    }
    return bytes;
}

std::vector<FrameRecord> readFrameIndex(const std::filesystem::path& archiveDir) {
    const std::filesystem::path path = archiveDir / kFrameIndexFilename;
    const std::optional<FileDescriptor> fd = tryOpenArchiveFile(archiveDir, kFrameIndexFilename);
    // The index is optional, so when there is no file to open the result is an empty list and not
    // an error.
    if (!fd) return {};
    requireArchiveFileWithinLimit(fd->get(), archiveDir, kFrameIndexFilename, path);
    LineReader reader(fd->get(), pathToUtf8(path), kMaxFrameIndexLineBytes, LineReader::Buffer::own);
    std::vector<FrameRecord> frames;
    for (std::uint64_t lineNumber = 1;; ++lineNumber) {
        bool tooLong = false;
        std::optional<std::string_view> next = reader.next(tooLong);
        if (tooLong)
            throw ToolError("frame index line " + std::to_string(lineNumber) +
                            " is too long: " + pathToUtf8(path));
        if (!next) break;
        std::string_view line = *next;
        // Accepts lines ending in carriage return and line feed; a line holding only the carriage
        // return then counts as blank.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        FrameRecord frame;
        frame.chunk_file = std::string(nextField(line));
        // The && chain evaluates left to right, and each nextField call consumes its field from
        // `line`, so the order of the calls is the column order. A missing field arrives as empty
        // text.
        const bool ok = !frame.chunk_file.empty() && readDecimal(nextField(line), frame.raw_offset) &&
                        readDecimal(nextField(line), frame.raw_length) &&
                        readDecimal(nextField(line), frame.compressed_offset) &&
                        readDecimal(nextField(line), frame.compressed_length);
        if (!ok)
            throw ToolError("malformed frame index at line " + std::to_string(lineNumber) + ": " +
                            pathToUtf8(path));
        // Tested before the push, so a list of exactly kMaxFrameIndexFrames entries is still
        // accepted.
        if (frames.size() >= kMaxFrameIndexFrames)
            throw ToolError("frame index lists more than " + std::to_string(kMaxFrameIndexFrames) +
                            " frames: " + pathToUtf8(path));
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::optional<FrameRecord> frameForRawOffset(const std::vector<FrameRecord>& frames,
                                             std::uint64_t rawOffset) {
    const auto byRawOffset = [](const FrameRecord& a, const FrameRecord& b) {
        return a.raw_offset < b.raw_offset;
    };
    // The binary search is only valid on sorted input, and a list read from disk may be in any
    // order. The test goes through the whole list on each call.
    if (!std::is_sorted(frames.begin(), frames.end(), byRawOffset)) return std::nullopt;
    // Finds the first frame that starts after the offset, so the one before it is the only
    // candidate. With frames 0/4, 4/4 and 8/2, offset 5 stops at the third and selects the second,
    // since 5 - 4 < 4. Offset 10 selects the third but 10 - 8 is not below 2, so nothing is
    // returned.
    const auto after = std::upper_bound(
        frames.begin(), frames.end(), rawOffset,
        [](std::uint64_t offset, const FrameRecord& frame) { return offset < frame.raw_offset; });
    if (after == frames.begin()) return std::nullopt;
    const FrameRecord& frame = *std::prev(after);
    // Comparing the distance instead of raw_offset + raw_length avoids a sum that could wrap on
    // values read from a file.
    if (rawOffset - frame.raw_offset < frame.raw_length) return frame;
    return std::nullopt;
}

// Reports problems with the index through `detail` instead of throwing ToolError. `rebuild` is
// called only after a non-empty list was read, so an archive without an index does not pay for a
// scan.
FrameIndexCheck checkFrameIndex(const std::filesystem::path& archiveDir,
                                const std::function<std::vector<FrameRecord>()>& rebuild) {
    FrameIndexCheck check;
    std::vector<FrameRecord> stored;
    try {
        stored = readFrameIndex(archiveDir);
    } catch (const ToolError& e) {
        // A read that fails still counts as present, to keep a damaged index apart from one that
        // is not there.
        check.present = true;
        check.detail = e.what();
        return check;
    }
    if (stored.empty()) {
        check.detail = "no frame index present (optional)";
        return check;
    }
    check.present = true;
    std::vector<FrameRecord> rebuilt;
    try {
        rebuilt = rebuild();
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        check.detail = std::string("cannot rebuild index from chunks: ") + e.what();
        return check;
    }
    // Must come before std::mismatch, which reads as many elements from `rebuilt` as `stored`
    // holds.
    if (stored.size() != rebuilt.size()) {
        check.detail = "frame index lists " + std::to_string(stored.size()) +
                       " frames but the chunks contain " + std::to_string(rebuilt.size());
        return check;
    }
    const auto mismatch = std::mismatch(stored.begin(), stored.end(), rebuilt.begin());
    if (mismatch.first != stored.end()) {
        // Entries are numbered from 1 and count records, not lines of the file, whose comment
        // lines are left out.
        check.detail = "frame index entry " + std::to_string(mismatch.first - stored.begin() + 1) +
                       " disagrees with the chunk it describes";
        return check;
    }
    check.matches = true;
    check.frameCount = rebuilt.size();
    for (const FrameRecord& frame : rebuilt)
        check.largestRawLength = std::max(check.largestRawLength, frame.raw_length);
    check.detail = "frame index matches the chunks";
    return check;
}

}  // namespace tvn
