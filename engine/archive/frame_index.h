#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvn {

struct ArchiveManifest;

// Where every Zstandard frame of an archive lies, in its chunk file and in the raw
// image. A chunk covering R raw bytes from raw offset S with frame span F (F = R
// when the span is 0) holds ceil(R / F) data frames back to back; frame k covers
// raw bytes [S + kF, S + min((k + 1)F, R)). Skippable frames (the seek table)
// cover nothing and are passed over.

// The archive's optional frame index file in the archive directory.
inline constexpr std::string_view kFrameIndexFilename = "image.index";
inline constexpr std::string_view kFrameIndexSchema = "tolvane-frame-index-v1";
// At most 16 Mi frames (a 16 TiB image in 1 MiB frames) of one line each: a
// chunk's file name (at most 255 bytes) and four numbers, plus the header.
inline constexpr std::uint64_t kMaxFrameIndexFrames = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMaxFrameIndexBytes = 4096 + kMaxFrameIndexFrames * (255 + 4 * 21 + 1);

// One frame, named like the columns of image.index.
struct FrameRecord {
    std::string chunk_file;        // the chunk's filename exactly as in the manifest
    std::uint64_t raw_offset = 0;  // absolute offset of the frame's first raw byte
    std::uint64_t raw_length = 0;
    std::uint64_t compressed_offset = 0;  // offset of the frame's first byte in the chunk file
    std::uint64_t compressed_length = 0;

    bool operator==(const FrameRecord&) const = default;
};

// One frame as the capture's chunk sink recorded it while writing.
struct WrittenFrame {
    std::uint64_t compressedSize = 0;
    std::uint64_t rawSize = 0;
};

// Recorded frames by chunk file name, each list in frame order.
using WrittenFrameMap = std::map<std::string, std::vector<WrittenFrame>>;

struct FrameIndexCheck {
    bool present = false;  // an index with entries exists, or it could not be read
    bool matches = false;
    std::uint64_t frameCount = 0;        // when it matches
    std::uint64_t largestRawLength = 0;  // when it matches
    std::string detail;                  // one sentence for reports
};

// Finds the frames of one chunk file from its frame and block headers, without
// decompressing: one sequential pass in 4 MiB reads, memory bounded whatever the
// frame sizes. Raw ranges follow the layout rule from rawStart. The progress
// function (may be empty) gets the chunk offset reached after each frame.
// Throws ToolError for an empty, unreadable, malformed or truncated chunk and when
// the frame count disagrees with the coverage and span; CancelledError on cancel.
std::vector<FrameRecord> scanChunkFrames(const std::filesystem::path& chunkPath, const std::string& chunkName,
                                         std::uint64_t rawStart, std::uint64_t rawCovered,
                                         std::uint64_t frameSpan,
                                         const std::function<void(std::uint64_t)>& progress = {});

// The frame list of the whole archive, chunks in manifest order. Recorded frames
// are used for a chunk when they agree with its manifest record and file size;
// otherwise the chunk is scanned. Progress reports (done, total) in compressed
// bytes. Throws ToolError for a chunk name that is not a plain relative path, an
// unsizable or bad chunk; CancelledError on cancel.
std::vector<FrameRecord> buildFrameIndex(const std::filesystem::path& archiveDir,
                                         const ArchiveManifest& manifest);
std::vector<FrameRecord> buildFrameIndex(
    const std::filesystem::path& archiveDir, const ArchiveManifest& manifest,
    const std::function<void(std::uint64_t done, std::uint64_t total)>& progress);
std::vector<FrameRecord> buildFrameIndex(
    const std::filesystem::path& archiveDir, const ArchiveManifest& manifest, const WrittenFrameMap& recorded,
    const std::function<void(std::uint64_t done, std::uint64_t total)>& progress);

// Writes image.index: the fixed comment header, then one line per frame. The file
// is replaced whole and synced before this returns, so a reader never sees a part.
// Throws ToolError "cannot write <path>: <reason>"; an old index then stays whole.
void writeFrameIndex(const std::filesystem::path& archiveDir, const std::vector<FrameRecord>& frames);

// The frames stored in image.index in file order; empty when there is no file.
// Throws ToolError "cannot read <path>" and "malformed frame index at line N: <path>".
std::vector<FrameRecord> readFrameIndex(const std::filesystem::path& archiveDir);

// The most bytes image.index can hold for this manifest: the header and one
// line per frame that the chunks' coverage and the frame span imply (the
// chunk's name, four numbers of at most 20 digits, separators, a line end);
// never more than kMaxFrameIndexBytes.
std::uint64_t frameIndexSizeBound(const ArchiveManifest& manifest);

// The frame whose [raw_offset, raw_offset + raw_length) holds the offset; none
// when no frame does or the list is not in ascending raw order.
std::optional<FrameRecord> frameForRawOffset(const std::vector<FrameRecord>& frames, std::uint64_t rawOffset);

// Compares the stored index with a freshly built list (asked for only when the
// index lists frames). Never throws except CancelledError from the rebuild.
FrameIndexCheck checkFrameIndex(const std::filesystem::path& archiveDir,
                                const std::function<std::vector<FrameRecord>()>& rebuild);

}  // namespace tvn
