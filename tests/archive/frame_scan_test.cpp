// Finding the frames of chunk files and building the archive's frame list.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/chunk_fixture.h"
#include "archive/frame_index.h"
#include "archive/manifest.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

constexpr std::uint64_t kScanMiB = 1 << 20;
const ZstdEncoder::Options kFast{.level = 1, .workers = 1};

// Scans under the fixed name c.zst with a raw start of 0, whatever the path is. Messages about the
// content therefore end in c.zst, while the one about a file that cannot be sized shows the real
// path.
std::string scanError(const std::filesystem::path& path, std::uint64_t covered, std::uint64_t span) {
    try {
        scanChunkFrames(path, "c.zst", 0, covered, span);
    } catch (const ToolError& e) {
        return e.what();
    }
    return "(accepted)";
}

// A chunk of `frames` frames of 1000 text bytes each, with its seek table.
test::WrittenChunkFile smallChunk(const std::filesystem::path& path, int frames) {
    return test::writeChunkFile(path, test::makeData(test::DataKind::text, 1000 * frames), 1000, kFast);
}

TEST(FrameScan, AssignsRawRangesByTheLayoutRule) {
    test::TempDir dir;
    smallChunk(dir / "four.zst", 4);
    smallChunk(dir / "one.zst", 1);
    // The files hold just 1000 raw bytes per frame, yet the cases claim up to 1 GiB. Raw lengths
    // thus come from the coverage and the span, not from decoded data. Each frame gets a full span
    // and the last gets the rest: 900 MiB is 3 x 256 + 132. A span of 0 means that one frame
    // covers the whole chunk.
    const struct {
        const char* chunk;
        std::uint64_t covered, span;
        std::vector<std::uint64_t> lengths;
    } cases[] = {
        {"four.zst",
         1024 * kScanMiB,
         256 * kScanMiB,
         {256 * kScanMiB, 256 * kScanMiB, 256 * kScanMiB, 256 * kScanMiB}},
        {"four.zst",
         900 * kScanMiB,
         256 * kScanMiB,
         {256 * kScanMiB, 256 * kScanMiB, 256 * kScanMiB, 132 * kScanMiB}},
        {"one.zst", 5 * kScanMiB + 3, 0, {5 * kScanMiB + 3}},
        {"one.zst", 7, 7, {7}},
    };
    for (const auto& c : cases) {
        // Not 0, so that an offset counted from the start of the chunk instead of the image would
        // be noticed.
        const std::uint64_t rawStart = 4096;
        const auto frames = scanChunkFrames(dir / c.chunk, c.chunk, rawStart, c.covered, c.span);
        ASSERT_EQ(frames.size(), c.lengths.size()) << c.chunk << " " << c.covered;
        std::uint64_t raw = rawStart;
        for (std::size_t k = 0; k < frames.size(); ++k) {
            EXPECT_EQ(frames[k].chunk_file, c.chunk);
            EXPECT_EQ(frames[k].raw_offset, raw) << k;
            EXPECT_EQ(frames[k].raw_length, c.lengths[k]) << k;
            raw += c.lengths[k];
        }
    }
}

TEST(FrameScan, RefusesCoverageThatDisagreesWithTheFrames) {
    test::TempDir dir;
    smallChunk(dir / "two.zst", 2);
    // 3000 raw bytes at a span of 1000 need three frames, but the file has two. In the next check
    // a span of 0 implies a single frame.
    EXPECT_EQ(scanError(dir / "two.zst", 3000, 1000),
              "chunk holds 2 zstd frames but its recorded coverage and frame span imply 3: c.zst");
    EXPECT_EQ(scanError(dir / "two.zst", 1000, 0),
              "chunk holds 2 zstd frames but its recorded coverage and frame span imply 1: c.zst");
    // Zero coverage is refused with either span, before a frame count comes into it.
    EXPECT_EQ(scanError(dir / "two.zst", 0, 0), "cannot index a chunk that covers no raw bytes: c.zst");
    EXPECT_EQ(scanError(dir / "two.zst", 0, 1000), "cannot index a chunk that covers no raw bytes: c.zst");
}

// Damage that the frame walk must notice, each also refused by the zstd tool.
TEST(FrameScan, ReportsDamagedChunksAtTheFrameWhereTheyBreak) {
    ASSERT_TRUE(test::haveTool("zstd"));
    test::TempDir dir;
    const auto written = smallChunk(dir / "good.zst", 3);
    const std::string good = test::readFile(dir / "good.zst");
    // Frames lie back to back from offset 0, so each start is the sum of the compressed sizes
    // before it.
    const std::uint64_t second = written.frames[0].compressedSize;
    const std::uint64_t third = second + written.frames[1].compressedSize;

    const auto flipped = [&](std::uint64_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0xFF);
        return bytes;
    };
    // The first block header comes after four magic bytes, the descriptor and the window byte,
    // hence offset 6. Bits 1 and 2 of its first byte hold the block type, and 0x06 sets both,
    // which is the reserved type.
    std::string reservedBlock = good;
    reservedBlock[second + 6] = static_cast<char>(reservedBlock[second + 6] | 0x06);  // block type 3
    // Keeps only the seek table at the end of the file: 8 bytes for each of the three frames and
    // 17 fixed bytes, 41 in all. It is a skippable frame and well formed, so the complaint is that
    // no data frame exists.
    const std::string skippableOnly = good.substr(good.size() - (8 * 3 + 17));

    // The offset in a message is the start of the broken frame, not of the damaged byte: a cut at
    // third + 10 is reported at third, a flip at second + 4 at second.
    const struct {
        const char* what;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"truncated in the last frame", good.substr(0, third + 10),
         "chunk contains a malformed or truncated zstd frame at offset " + std::to_string(third) + ": c.zst"},
        {"frame header descriptor flipped", flipped(second + 4),
         "chunk contains a malformed or truncated zstd frame at offset " + std::to_string(second) +
             ": c.zst"},
        {"frame magic flipped", flipped(third),
         "chunk contains a malformed or truncated zstd frame at offset " + std::to_string(third) + ": c.zst"},
        {"reserved block type", reservedBlock,
         "chunk contains a malformed or truncated zstd frame at offset " + std::to_string(second) +
             ": c.zst"},
        {"garbage", std::string(100, 'x'),
         "chunk contains a malformed or truncated zstd frame at offset 0: c.zst"},
        {"only the seek table", skippableOnly, "chunk contains no zstd frames: c.zst"},
        {"empty", "", "chunk is empty: c.zst"},
    };
    for (const auto& c : cases) {
        const auto path = dir / "bad.zst";
        test::writeFile(path, c.bytes);
        EXPECT_EQ(scanError(path, 3000, 1000), c.error) << c.what;
        // The tool's refusal is not required for these two: a lone skippable frame is valid zstd
        // data, and an empty file has no frame to damage.
        if (!c.bytes.empty() && c.bytes != skippableOnly) {
            EXPECT_NE(test::runCommand({"zstd", "-q", "-t", path.string()}).status, 0) << c.what;
        }
    }
    const std::string missing = scanError(dir / "missing.zst", 3000, 1000);
    EXPECT_EQ(missing.rfind("cannot size chunk " + (dir / "missing.zst").string() + ": ", 0), 0u) << missing;
}

// Linux reports ru_maxrss in KiB, hence the factor. The value is the highest level the process has
// reached and does not fall, so the difference of two readings is the growth of the peak between
// them.
std::uint64_t peakResidentBytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// One frame of more than 1 GiB compressed (raw blocks over a sparse file) is
// walked block by block with a bounded buffer and measured like the library does.
TEST(FrameScan, WalksAFrameLargerThanOneGibibyteWithBoundedMemory) {
    test::TempDir dir;
    const auto path = dir / "huge.zst";
    constexpr std::uint64_t kBlock = 128 * 1024;
    constexpr std::uint64_t kBlocks = 8200;  // 1.0008 GiB of block content
    // A 6-byte frame header, then for each block 3 header bytes and 131072 bytes of content: 6 +
    // 8200 x 131075 = 1074815006.
    const std::uint64_t frameBytes = 6 + kBlocks * (3 + kBlock);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Extends the file as a hole. Only the headers are written later, so it takes little disk
        // space, and the block contents read as zeros.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(frameBytes)), 0);
        // Magic, descriptor without content size or checksum, window 128 KiB.
        const unsigned char header[] = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};
        ASSERT_EQ(::pwrite(fd, header, sizeof header, 0), 6);
        for (std::uint64_t b = 0; b < kBlocks; ++b) {
            // A block header is 24 bits, low byte first: bit 0 marks the last block, bits 1 and 2
            // the type, and the size is above them. The type stays 0, a raw block, so the word is
            // 0x100000 for each block but the last, which has 0x100001. Without that last mark the
            // frame would have no end.
            const std::uint32_t word = static_cast<std::uint32_t>(kBlock << 3) | (b + 1 == kBlocks ? 1 : 0);
            const unsigned char blockHeader[] = {static_cast<unsigned char>(word),
                                                 static_cast<unsigned char>(word >> 8),
                                                 static_cast<unsigned char>(word >> 16)};
            ASSERT_EQ(::pwrite(fd, blockHeader, 3, static_cast<off_t>(6 + b * (3 + kBlock))), 3);
        }
        ::close(fd);
    }
    // Has to be read right before the scan, so that earlier memory use of the test process is not
    // charged to it.
    const std::uint64_t before = peakResidentBytes();
    std::uint64_t lastProgress = 0;
    // A span of 0 declares the whole chunk to be one frame, matching the file just built.
    const auto frames = scanChunkFrames(path, "huge.zst", 0, kBlocks * kBlock, 0,
                                        [&](std::uint64_t at) { lastProgress = at; });
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].compressed_offset, 0u);
    EXPECT_EQ(frames[0].compressed_length, frameBytes);
    EXPECT_EQ(frames[0].raw_length, kBlocks * kBlock);
    // Progress is counted in compressed bytes, so the last report equals the file size.
    EXPECT_EQ(lastProgress, frameBytes);
    EXPECT_LT(peakResidentBytes() - before, 64 * kScanMiB) << "the scan held much of the frame in memory";

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Mapped only after the memory comparison, because pages the library touches in the mapping
    // count as resident too. The mapping stays valid once the descriptor is closed.
    void* mapped = ::mmap(nullptr, frameBytes, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(mapped, frameBytes), frameBytes);
    ::munmap(mapped, frameBytes);
}

// An archive of three chunks with their recorded frames.
struct FixtureArchive {
    test::TempDir dir;
    ArchiveManifest manifest;
    WrittenFrameMap recorded;
    std::string raw;

    explicit FixtureArchive(std::uint64_t span) {
        manifest.frame_span_bytes = span;
        // At a span of 1000 these give 5, 3 and 2 frames; the last chunk ends in a short frame of
        // 234 bytes. At a span of 0 each chunk is one frame.
        const std::size_t sizes[] = {5000, 3000, 1234};
        for (int c = 0; c < 3; ++c) {
            const std::string name = "image.img.zst.00" + std::to_string(c);
            const std::string data = test::makeData(test::DataKind::text, sizes[c], 10 + c);
            const auto written = test::writeChunkFile(dir / name, data, span, kFast, 700);
            // Manifest, recorded frames and raw are filled in the same chunk order, so an offset
            // in raw is also the image offset.
            manifest.chunks.push_back({name, written.fileSize, data.size(), ""});
            for (const SeekTableEntry& e : written.frames)
                recorded[name].push_back({e.compressedSize, e.decompressedSize});
            raw += data;
        }
    }
};

TEST(FrameIndexBuild, RecordedAndScannedFramesAgreeAcrossChunks) {
    for (const std::uint64_t span : {std::uint64_t{1000}, std::uint64_t{0}}) {
        FixtureArchive archive(span);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
        // Without recorded frames the chunks themselves are scanned, which makes this result
        // independent of the records used next.
        const auto scanned = buildFrameIndex(
            archive.dir.path(), archive.manifest,
            [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); });
        const auto fromRecords = buildFrameIndex(archive.dir.path(), archive.manifest, archive.recorded, {});
        EXPECT_EQ(scanned, fromRecords) << "span " << span;
        EXPECT_EQ(scanned.size(), span == 0 ? 3u : 5u + 3u + 2u);
        // Each frame must start where the one before ended, also across chunks, so the list covers
        // the image without a hole or an overlap.
        std::uint64_t raw = 0;
        for (const FrameRecord& frame : scanned) {
            EXPECT_EQ(frame.raw_offset, raw);
            raw += frame.raw_length;
        }
        EXPECT_EQ(raw, archive.raw.size());
        // The total for progress is the sum of the compressed sizes of all chunks, not their raw
        // sizes.
        const std::uint64_t total = archive.manifest.chunks[0].compressed_size +
                                    archive.manifest.chunks[1].compressed_size +
                                    archive.manifest.chunks[2].compressed_size;
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), std::make_pair(total, total));
        // Equal neighbours are allowed, but a count that starts again at a new chunk would fail
        // here.
        for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1].first, reports[i].first);
    }
}

// Recorded frames are trusted only when they describe the chunk exactly. The
// chunk here is garbage of the recorded size, so trusting them succeeds and
// falling back to a scan fails: the outcome shows which path was taken.
TEST(FrameIndexBuild, UsesRecordedFramesOnlyWhenTheyDescribeTheChunk) {
    // The manifest below gives 250 raw bytes at a span of 100, so the records must read 100, 100,
    // 50. Most of the refused lists still add up to 250 raw and 100 compressed bytes, so comparing
    // sums alone would let them through: 100 + 90 + 60 is 250, but the middle frame is not a full
    // span.
    const struct {
        const char* what;
        std::vector<WrittenFrame> frames;
        // The size the manifest states; the next field is the size the file really has. Both must
        // agree. Bytes after the frames are accepted only in the size of a seek table: 3 x 8 + 17
        // = 41, which makes 141.
        std::uint64_t compressedSize;
        std::uint64_t fileSize;
        bool trusted;
    } cases[] = {
        {"frames fill the chunk", {{40, 100}, {40, 100}, {20, 50}}, 100, 100, true},
        {"frames then a seek table", {{40, 100}, {40, 100}, {20, 50}}, 100 + 3 * 8 + 17, 141, true},
        {"a tail that is no seek table", {{40, 100}, {40, 100}, {20, 50}}, 101, 101, false},
        {"frame count disagrees", {{40, 100}, {60, 150}}, 100, 100, false},
        {"an empty frame", {{40, 100}, {0, 100}, {60, 50}}, 100, 100, false},
        {"a middle frame off the span", {{40, 100}, {40, 90}, {20, 60}}, 100, 100, false},
        {"last frame's raw size wrong", {{40, 100}, {40, 100}, {20, 49}}, 100, 100, false},
        {"frames past the chunk", {{40, 100}, {40, 100}, {30, 50}}, 100, 100, false},
        {"file shorter than recorded", {{40, 100}, {40, 100}, {20, 50}}, 100, 99, false},
        {"file longer than recorded", {{40, 100}, {40, 100}, {20, 50}}, 100, 101, false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::writeFile(dir / "c.zst", std::string(c.fileSize, 'x'));
        ArchiveManifest manifest;
        manifest.frame_span_bytes = 100;
        manifest.chunks.push_back({"c.zst", c.compressedSize, 250, ""});
        const WrittenFrameMap recorded{{"c.zst", c.frames}};
        if (c.trusted) {
            const auto frames = buildFrameIndex(dir.path(), manifest, recorded, {});
            ASSERT_EQ(frames.size(), 3u) << c.what;
            // The third frame starts at raw 200, after two spans of 100, and at compressed 80,
            // after 40 + 40.
            EXPECT_EQ(frames[2], (FrameRecord{"c.zst", 200, 50, 80, 20})) << c.what;
        } else {
            // The fallback scan meets a file full of "x", which is not a zstd frame, and throws.
            EXPECT_THROW(buildFrameIndex(dir.path(), manifest, recorded, {}), ToolError) << c.what;
        }
    }
}

TEST(FrameIndexBuild, RefusesChunkNamesOutsideTheArchive) {
    FixtureArchive archive(1000);
    // A step to the parent, an absolute path, a path that goes into a folder and then climbs out
    // above the start, and an empty name.
    for (const char* name : {"../image.img.zst.000", "/etc/passwd", "a/../../b", ""}) {
        ArchiveManifest manifest = archive.manifest;
        // The bad name is in the second entry, so a good first entry must not be enough for the
        // manifest to pass.
        manifest.chunks[1].filename = name;
        try {
            buildFrameIndex(archive.dir.path(), manifest);
            ADD_FAILURE() << "accepted " << name;
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "chunk file name is not a plain path inside the archive: " + std::string(name));
        }
    }
}

}  // namespace
}  // namespace tvn
