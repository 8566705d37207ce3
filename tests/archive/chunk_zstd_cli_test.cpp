// Chunk files written by the encoder with their seek table, checked with the
// standard zstd tool and the reference library.
#include <zstd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/chunk_fixture.h"
#include "archive/frame_index.h"
#include "archive/seek_table.h"
#include "archive/zstd_encoder.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

constexpr std::size_t kMiB = 1 << 20;

// Decodes exactly one frame; throws when it is not a complete, valid frame.
std::string decodeFrame(const char* data, std::size_t size) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::string out;
    // The output size zstd recommends for streaming; a larger frame simply takes more rounds of
    // the loop.
    std::vector<char> buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{data, size, 0};
    // Starts nonzero only to enter the loop. ZSTD_decompressStream returns 0 once a frame is fully
    // decoded and flushed, and a positive hint while more is to come.
    std::size_t rc = 1;
    while (rc != 0 && !ZSTD_isError(rc)) {
        ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
        rc = ZSTD_decompressStream(dctx, &o, &in);
        if (!ZSTD_isError(rc)) out.append(buffer.data(), o.pos);
        // All input is consumed and nothing came out, yet the frame is not finished: it is
        // truncated, and further calls could not make progress.
        if (!ZSTD_isError(rc) && rc != 0 && in.pos == in.size && o.pos == 0) break;
    }
    ZSTD_freeDCtx(dctx);
    // A decoding error also leaves rc nonzero, so it ends here as well. The second condition
    // rejects bytes that follow the frame, which would mean the recorded length is too long.
    if (rc != 0 || in.pos != in.size) throw std::runtime_error("not one complete frame");
    return out;
}

// The data frames of a chunk as the reference library measures them.
std::vector<std::uint64_t> libraryFrameSizes(const std::string& chunk) {
    std::vector<std::uint64_t> sizes;
    std::size_t offset = 0;
    while (offset < chunk.size()) {
        // Also measures skippable frames, so the loop can step over the seek table like over any
        // other frame.
        const std::size_t size = ZSTD_findFrameCompressedSize(chunk.data() + offset, chunk.size() - offset);
        if (ZSTD_isError(size)) throw std::runtime_error("library finds no frame");
        const auto magic = static_cast<unsigned char>(chunk[offset]);
        // Skippable frames start with the little-endian magic numbers 0x184D2A50 to 0x184D2A5F, so
        // the first byte varies and the next three are fixed. They are left out of the result, but
        // the offset still moves past them.
        if (!(magic >= 0x50 && magic <= 0x5F && chunk.compare(offset + 1, 3, "\x2A\x4D\x18") == 0))
            sizes.push_back(size);
        offset += size;
    }
    return sizes;
}

TEST(ChunkFile, DecodesWithTheZstdToolAndItsSeekTableAndScanDescribeEveryFrame) {
    ASSERT_TRUE(test::haveTool("zstd"));
    test::TempDir dir;
    // Not a multiple of either span, so the last frame is short: spans of 1 MiB give seven full
    // frames and one of 123 bytes, spans of 3 MiB give two full frames and one of 1 MiB + 123
    // bytes.
    const std::size_t rawSize = 7 * kMiB + 123;
    for (const test::DataKind kind : {test::DataKind::text, test::DataKind::random, test::DataKind::zeros}) {
        const std::string data = test::makeData(kind, rawSize, 5);
        for (const std::uint64_t span : {std::uint64_t{kMiB}, std::uint64_t{3 * kMiB}, std::uint64_t{0}}) {
            const std::string where =
                std::string(test::dataKindName(kind)) + ", span " + std::to_string(span);
            const auto path = dir / "chunk.zst";
            const test::WrittenChunkFile written =
                test::writeChunkFile(path, data, span, ZstdEncoder::Options{});
            // Rounds up: for 1 MiB, (7340155 + 1048575) / 1048576 gives 8. A span of 0 means one
            // frame and must not reach the division.
            const std::size_t frames = span == 0 ? 1 : (rawSize + span - 1) / span;
            ASSERT_EQ(written.frames.size(), frames) << where;

            const auto tested = test::runCommand({"zstd", "-q", "-t", path.string()});
            EXPECT_EQ(tested.status, 0) << where << ": " << tested.err;
            const auto decoded = test::runCommand({"zstd", "-q", "-dc", path.string()});
            EXPECT_EQ(decoded.status, 0) << where << ": " << decoded.err;
            // EXPECT_TRUE on the comparison, since EXPECT_EQ would print several megabytes of data
            // on a mismatch.
            EXPECT_TRUE(decoded.out == data) << where << ": zstd -dc does not reproduce the input";
            const auto listed = test::runCommand({"zstd", "-lv", path.string()});
            EXPECT_NE(listed.out.find("# Zstandard Frames: " + std::to_string(frames) + "\n"),
                      std::string::npos)
                << where << ":\n"
                << listed.out;
            // The one skippable frame is the seek table.
            EXPECT_NE(listed.out.find("# Skippable Frames: 1\n"), std::string::npos) << where << ":\n"
                                                                                     << listed.out;

            const std::string chunk = test::readFile(path);
            ASSERT_EQ(chunk.size(), written.fileSize) << where;
            const std::optional<std::vector<SeekTableEntry>> table = readSeekTable(path);
            ASSERT_TRUE(table.has_value()) << where;
            const std::vector<std::uint64_t> librarySizes = libraryFrameSizes(chunk);
            // An ASSERT, as are the other size checks, because the loop below indexes all three
            // lists with the same k.
            ASSERT_EQ(table->size(), librarySizes.size()) << where;
            const std::vector<FrameRecord> scanned = scanChunkFrames(path, "chunk.zst", 0, rawSize, span);
            ASSERT_EQ(scanned.size(), librarySizes.size()) << where;
            // Running sums of the frames seen so far. They give the start that the scan must
            // report for each frame, and the place to cut it out of the chunk and the raw data.
            std::uint64_t compressedOffset = 0;
            std::uint64_t rawOffset = 0;
            for (std::size_t k = 0; k < table->size(); ++k) {
                const SeekTableEntry& entry = (*table)[k];
                EXPECT_EQ(entry.compressedSize, librarySizes[k]) << where << ", frame " << k;
                EXPECT_EQ(scanned[k], (FrameRecord{"chunk.zst", rawOffset, entry.decompressedSize,
                                                   compressedOffset, entry.compressedSize}))
                    << where << ", frame " << k;
                // Only the last frame may be shorter than the span.
                const std::uint64_t rawLength =
                    span == 0 ? rawSize : std::min<std::uint64_t>(span, rawSize - rawOffset);
                EXPECT_EQ(entry.decompressedSize, rawLength) << where << ", frame " << k;
                // Each frame is decoded from its own bytes alone, which is what reading from the
                // middle of a chunk relies on.
                EXPECT_TRUE(decodeFrame(chunk.data() + compressedOffset, entry.compressedSize) ==
                            data.substr(rawOffset, rawLength))
                    << where << ", frame " << k << " does not decode alone to its raw bytes";
                compressedOffset += entry.compressedSize;
                rawOffset += rawLength;
            }
            EXPECT_EQ(rawOffset, rawSize) << where;
            // Frames, 8 bytes for each table entry and the table's fixed part must add up to the
            // whole file, so no byte is unaccounted for.
            EXPECT_EQ(compressedOffset + 8 * table->size() + kSeekTableFixedBytes, chunk.size()) << where;
        }
    }
}

// A table whose fields disagree with the chunk it ends is refused with its
// reason; one whose entries were altered still parses (the table is a skippable
// frame, so zstd still decodes the chunk) and must be caught by comparing it
// with the scanned frames.
TEST(ChunkFile, SeekTableThatDisagreesWithItsChunkIsCaught) {
    test::TempDir dir;
    const std::string data = test::makeData(test::DataKind::text, 5000, 3);
    // 5000 bytes at a span of 1000 make exactly five frames; the writer starts no new frame once
    // the data is used up, so there is no empty sixth.
    const auto written = test::writeChunkFile(dir / "good.zst", data, 1000, {.level = 1, .workers = 1});
    const std::string good = test::readFile(dir / "good.zst");
    // Start of the skippable frame that holds the table: five entries of 8 bytes plus the fixed
    // part, counted back from the end.
    const std::size_t table = good.size() - (8 * 5 + kSeekTableFixedBytes);
    // The last 9 bytes are the footer, which begins with the frame count as a 4-byte little-endian
    // number.
    const std::size_t footer = good.size() - 9;
    const auto path = (dir / "bad.zst").string();

    // Writes the bytes to the same path each time and returns the refusal, or "(accepted)" when
    // the table parses.
    const auto readError = [&](std::string bytes) {
        test::writeFile(path, bytes);
        try {
            readSeekTable(path);
        } catch (const ToolError& e) {
            return std::string(e.what());
        }
        return std::string("(accepted)");
    };
    std::string fewer = good;
    // With four entries the table seems to start 8 bytes later, at the first entry, where no
    // skippable magic number is found.
    fewer[footer] = 4;  // five frames recorded, four claimed
    EXPECT_EQ(readError(fewer), "seek table is not inside a zstd skippable frame");
    std::string frameSize = good;
    // The low byte of the skippable frame's size field, after its 4-byte magic number. Adding 8
    // claims room for one more entry than the footer counts.
    frameSize[table + 4] = static_cast<char>(frameSize[table + 4] + 8);
    EXPECT_EQ(readError(frameSize), "seek table's frame size disagrees with its footer");
    std::string tooMany = good;
    // The highest byte of the count, so it adds 1 << 24 to the five. That many entries would need
    // about 134 MB, far more than this file has.
    tooMany[footer + 3] = 1;  // 16777221 frames
    EXPECT_EQ(readError(tooMany), "seek table claims more frames than the file holds: " + path);

    std::string altered = good;
    altered[table + 8] = static_cast<char>(altered[table + 8] + 1);  // first frame's compressed size
    test::writeFile(path, altered);
    const auto entries = readSeekTable(path);
    ASSERT_TRUE(entries.has_value());
    const auto frames = scanChunkFrames(path, "bad.zst", 0, data.size(), 1000);
    ASSERT_EQ(frames.size(), entries->size());
    // Only the altered entry disagrees. The second still matches, and the scan agrees with what
    // the writer recorded, so the fault is in the table and not in the frames.
    EXPECT_NE((*entries)[0].compressedSize, frames[0].compressed_length);
    EXPECT_EQ((*entries)[1].compressedSize, frames[1].compressed_length);
    EXPECT_EQ(written.frames[0].compressedSize, frames[0].compressed_length);
}

}  // namespace
}  // namespace tvn
