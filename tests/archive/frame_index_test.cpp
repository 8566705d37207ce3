// image.index: writing, reading, lookup and the check against the chunks.
#include "archive/frame_index.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/chunk_fixture.h"
#include "archive/manifest.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

// The raw range of the second frame starts where the first ends, at 268435456, but its compressed
// offset is 0 again because it opens a new chunk file.
const std::vector<FrameRecord> kTwoFrames = {{"image.img.zst.000", 0, 268435456, 0, 1234567},
                                             {"image.img.zst.001", 268435456, 42, 0, 99}};

// Turns the outcome into text, so a wrongly accepted index shows up as "(accepted)" in the
// comparison. Only ToolError is caught; another exception type fails the test by itself.
std::string readError(const std::filesystem::path& dir) {
    try {
        readFrameIndex(dir);
    } catch (const ToolError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(FrameIndexFile, WritesTheFixedHeaderAndOneLinePerFrame) {
    test::TempDir dir;
    writeFrameIndex(dir.path(), kTwoFrames);
    const std::string text = test::readFile(dir / "image.index");
    // Pins the header byte for byte. The command in it uses compressed_offset+1 because tail -c +
    // counts from 1: a frame at offset 0 is read with +1.
    const std::string expected =
        "# Tolvane sub-frame index, schema tolvane-frame-index-v1\n"
        "#\n"
        "# This file is an accelerator and nothing depends on it. Every\n"
        "# line below is derived from the chunk files themselves and can\n"
        "# be recomputed from them. If it is missing, damaged, or\n"
        "# disagrees with the chunks, ignore it and decompress from the\n"
        "# start of the chunk instead. No recovery procedure needs it.\n"
        "#\n"
        "# Each chunk is a sequence of independently decodable zstd\n"
        "# frames. To read raw image offset N, find the line whose\n"
        "# raw_offset..raw_offset+raw_length covers N, then decompress\n"
        "# compressed_length bytes starting at compressed_offset in that\n"
        "# chunk file. That frame decodes on its own:\n"
        "#   tail -c +<compressed_offset+1> chunk | head -c <compressed_length> | zstd -d\n"
        "#\n"
        "# chunk_file raw_offset raw_length compressed_offset compressed_length\n"
        "image.img.zst.000 0 268435456 0 1234567\n"
        "image.img.zst.001 268435456 42 0 99\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(readFrameIndex(dir.path()), kTwoFrames);

    // Rewriting replaces the whole file; no temporary file is left beside it.
    writeFrameIndex(dir.path(), {kTwoFrames[1]});
    EXPECT_EQ(readFrameIndex(dir.path()), std::vector<FrameRecord>{kTwoFrames[1]});
    // Counts the folder's entries; a leftover temporary file would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(FrameIndexFile, RefusesToWriteWhatCouldNotBeReadBack) {
    test::TempDir dir;
    writeFrameIndex(dir.path(), kTwoFrames);
    // Fields are separated by blanks or tabs and records by line feeds, so the first three names
    // would split a record wrongly, and an empty one would leave only four fields. The bad name is
    // in the second record, after one that is fine.
    for (const char* name : {"two words", "tab\tname", "line\nbreak", ""}) {
        std::vector<FrameRecord> frames = kTwoFrames;
        frames[1].chunk_file = name;
        EXPECT_THROW(writeFrameIndex(dir.path(), frames), ToolError) << name;
    }
    EXPECT_EQ(readFrameIndex(dir.path()), kTwoFrames) << "a refused write must leave the old index whole";
    const auto missingDir = dir / "no-such-folder";
    try {
        writeFrameIndex(missingDir, kTwoFrames);
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const ToolError& e) {
        // rfind with position 0 tests for a prefix. The text after the last colon is the system's
        // reason and is left open.
        EXPECT_EQ(
            std::string(e.what()).rfind("cannot write " + (missingDir / "image.index").string() + ": ", 0),
            0u)
            << e.what();
    }
}

TEST(FrameIndexFile, ReadsLinesLenientlyButRefusesMalformedOnes) {
    test::TempDir dir;
    const std::string header = "# Tolvane sub-frame index, schema tolvane-frame-index-v1\n#\n";
    const std::string path = (dir / "image.index").string();
    // Carriage returns, blank lines, tabs, repeated blanks and anything after the fifth field are
    // tolerated. Numbers must be plain decimal digits that fit 64 bits: 18446744073709551616 is
    // one more than the largest. A "#" marks a comment only in the first column, so the indented
    // one is read as a record with too few fields.
    const struct {
        const char* what;
        std::string body;
        std::string error;  // empty: accepted
    } cases[] = {
        {"carriage returns and blank lines", "a 0 10 0 5\r\n\r\n\nb 10 3 0 4\n", ""},
        {"extra fields and tabs", "a\t0 10  0 5 extra\nb 10 3 0 4 six seven\n", ""},
        {"no final line feed", "a 0 10 0 5\nb 10 3 0 4", ""},
        {"four fields", "a 0 10 0 5\nb 10 3 0\n", "malformed frame index at line 4: " + path},
        {"negative number", "a 0 10 0 -5\n", "malformed frame index at line 3: " + path},
        {"signed number", "a 0 +10 0 5\n", "malformed frame index at line 3: " + path},
        {"number too large", "a 0 18446744073709551616 0 5\n", "malformed frame index at line 3: " + path},
        {"hexadecimal", "a 0 0x10 0 5\n", "malformed frame index at line 3: " + path},
        {"indented comment", "  # note\n", "malformed frame index at line 3: " + path},
    };
    // The accepted bodies differ only in layout, so one list serves them all.
    const std::vector<FrameRecord> expected = {{"a", 0, 10, 0, 5}, {"b", 10, 3, 0, 4}};
    for (const auto& c : cases) {
        test::writeFile(dir / "image.index", header + c.body);
        if (c.error.empty()) {
            EXPECT_EQ(readFrameIndex(dir.path()), expected) << c.what;
        } else {
            EXPECT_EQ(readError(dir.path()), c.error) << c.what;
        }
    }
    std::filesystem::remove(dir / "image.index");
    // A missing index reads as an empty list and not as an error, which fits a file that is
    // optional.
    EXPECT_TRUE(readFrameIndex(dir.path()).empty());
}

TEST(FrameLookup, FindsTheFrameHoldingAnOffset) {
    // The ranges are 100 to 149, 150 to 199 and 300 to 309, with a hole from 200 to 299. The end
    // is exclusive: 150 belongs to the second frame, and 200 and 310 to none. The largest 64-bit
    // offset is also tried and must find nothing.
    const std::vector<FrameRecord> frames = {
        {"a", 100, 50, 0, 1}, {"a", 150, 50, 1, 1}, {"b", 300, 10, 0, 1}};
    const struct {
        std::uint64_t offset;
        std::optional<std::uint64_t> frameStart;
    } cases[] = {{0, std::nullopt}, {99, std::nullopt}, {100, 100},          {149, 100},
                 {150, 150},        {199, 150},         {200, std::nullopt}, {299, std::nullopt},
                 {300, 300},        {309, 300},         {310, std::nullopt}, {~0ull, std::nullopt}};
    for (const auto& c : cases) {
        const auto found = frameForRawOffset(frames, c.offset);
        ASSERT_EQ(found.has_value(), c.frameStart.has_value()) << c.offset;
        if (found) {
            EXPECT_EQ(found->raw_offset, *c.frameStart) << c.offset;
        }
    }
    EXPECT_FALSE(frameForRawOffset({}, 0).has_value());
    // The lookup relies on ascending raw offsets. In the wrong order it gives no answer, even
    // though 120 and 160 both lie inside a listed frame.
    const std::vector<FrameRecord> unordered = {{"a", 150, 50, 1, 1}, {"a", 100, 50, 0, 1}};
    EXPECT_FALSE(frameForRawOffset(unordered, 120).has_value());
    EXPECT_FALSE(frameForRawOffset(unordered, 160).has_value());
    // An empty frame with the same start must not hide the one that holds data: 120 lies in 100 to
    // 149 and has to be found.
    const std::vector<FrameRecord> equalStarts = {{"a", 100, 0, 0, 0}, {"a", 100, 50, 0, 1}};
    ASSERT_TRUE(frameForRawOffset(equalStarts, 120).has_value());
}

TEST(FrameIndexCheck, ComparesTheStoredIndexWithTheChunks) {
    test::TempDir dir;
    // Wraps a fixed list in the callable that checkFrameIndex uses to rebuild the index. The list
    // is captured by value, so the callable does not depend on the caller's variable.
    const auto rebuildAs = [](std::vector<FrameRecord> frames) { return [frames] { return frames; }; };
    int rebuilds = 0;
    // Counts its calls, which shows whether the check asked for a rebuild at all.
    const auto counted = [&] {
        ++rebuilds;
        return kTwoFrames;
    };

    FrameIndexCheck check = checkFrameIndex(dir.path(), counted);
    EXPECT_FALSE(check.present);
    EXPECT_FALSE(check.matches);
    EXPECT_EQ(check.detail, "no frame index present (optional)");
    EXPECT_EQ(rebuilds, 0) << "nothing to compare, so the chunks are not scanned";

    writeFrameIndex(dir.path(), kTwoFrames);
    check = checkFrameIndex(dir.path(), counted);
    EXPECT_TRUE(check.present && check.matches);
    EXPECT_EQ(check.frameCount, 2u);
    // The larger of the two raw lengths, 268435456 and 42.
    EXPECT_EQ(check.largestRawLength, 268435456u);
    EXPECT_EQ(check.detail, "frame index matches the chunks");

    std::vector<FrameRecord> changed = kTwoFrames;
    // A difference of one in a single field, 98 against 99, is enough for a mismatch.
    changed[1].compressed_length = 98;
    check = checkFrameIndex(dir.path(), rebuildAs(changed));
    EXPECT_TRUE(check.present);
    EXPECT_FALSE(check.matches);
    // The frame count is filled in only for an index that matches, so callers must not read it as
    // the number of stored lines.
    EXPECT_EQ(check.frameCount, 0u);
    // Entries are numbered from 1 in the message: frames[1] is entry 2.
    EXPECT_EQ(check.detail, "frame index entry 2 disagrees with the chunk it describes");

    // Differing counts get a message of their own, without naming an entry.
    check = checkFrameIndex(dir.path(), rebuildAs({kTwoFrames[0]}));
    EXPECT_EQ(check.detail, "frame index lists 2 frames but the chunks contain 1");

    // A ToolError from the rebuild becomes the detail text of a failed check, but a CancelledError
    // passes through to the caller. Turning it into a result would make a cancelled check look
    // like a bad index.
    check = checkFrameIndex(dir.path(), []() -> std::vector<FrameRecord> { throw ToolError("chunk gone"); });
    EXPECT_TRUE(check.present);
    EXPECT_EQ(check.detail, "cannot rebuild index from chunks: chunk gone");
    EXPECT_THROW(
        checkFrameIndex(dir.path(), []() -> std::vector<FrameRecord> { throw CancelledError("cancelled"); }),
        CancelledError);

    // Has four fields where five are needed. A damaged index is reported as present but not
    // matching, and the read error does not escape from the check.
    test::writeFile(dir / "image.index", "x 1 2 3\n");
    check = checkFrameIndex(dir.path(), counted);
    EXPECT_TRUE(check.present);
    EXPECT_FALSE(check.matches);
    EXPECT_EQ(check.detail, "malformed frame index at line 1: " + (dir / "image.index").string());
}

// The promise of the file's own header: each line's bytes, cut from the chunk and
// given to the zstd tool alone, decode to the raw bytes at its raw offset.
TEST(FrameIndexFile, EveryLineLeadsTheZstdToolToItsRawBytes) {
    ASSERT_TRUE(test::haveTool("zstd"));
    test::TempDir dir;
    ArchiveManifest manifest;
    // With a span of 300 KiB the first chunk of 1000 KiB splits into 300, 300, 300 and 100 KiB,
    // and the second of 700 KiB and one byte into 300, 300 and 100 KiB plus one byte. That gives
    // the 4 + 3 frames expected below.
    manifest.frame_span_bytes = 300 * 1024;
    WrittenFrameMap recorded;
    std::string raw;
    const std::size_t sizes[] = {1000 * 1024, 700 * 1024 + 1};
    for (int c = 0; c < 2; ++c) {
        const std::string name = "image.img.zst.00" + std::to_string(c);
        const std::string data =
            test::makeData(c == 0 ? test::DataKind::text : test::DataKind::random, sizes[c], c);
        const auto written = test::writeChunkFile(dir / name, data, manifest.frame_span_bytes,
                                                  {.level = 3, .workers = 2}, 256 * 1024);
        // The order of the chunks matters: a chunk's raw start is the sum of the raw sizes before
        // it, just as raw grows here.
        manifest.chunks.push_back({name, written.fileSize, data.size(), ""});
        for (const SeekTableEntry& e : written.frames)
            recorded[name].push_back({e.compressedSize, e.decompressedSize});
        raw += data;
    }
    writeFrameIndex(dir.path(), buildFrameIndex(dir.path(), manifest, recorded, {}));
    const std::vector<FrameRecord> frames = readFrameIndex(dir.path());
    ASSERT_EQ(frames.size(), 4u + 3u);
    // Without the recorded frames the index is built by scanning the chunk files, and both ways
    // must agree.
    EXPECT_EQ(frames, buildFrameIndex(dir.path(), manifest)) << "recorded and scanned frames differ";
    for (const FrameRecord& frame : frames) {
        const std::string chunk = test::readFile(dir / frame.chunk_file);
        // Cuts out exactly one frame, so the tool sees neither its neighbours nor the seek table.
        test::writeFile(dir / "one-frame", chunk.substr(frame.compressed_offset, frame.compressed_length));
        const auto decoded = test::runCommand({"zstd", "-q", "-dc", (dir / "one-frame").string()});
        EXPECT_EQ(decoded.status, 0) << frame.chunk_file << " @" << frame.compressed_offset << ": "
                                     << decoded.err;
        // EXPECT_TRUE on the comparison keeps the raw bytes out of the failure output, where
        // EXPECT_EQ would print them.
        EXPECT_TRUE(decoded.out == raw.substr(frame.raw_offset, frame.raw_length))
            << frame.chunk_file << " @" << frame.compressed_offset << " does not decode to its raw bytes";
        // The last raw byte of the frame; one further would already belong to the next frame or to
        // none.
        const auto found = frameForRawOffset(frames, frame.raw_offset + frame.raw_length - 1);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, frame);
    }
}

}  // namespace
}  // namespace tvn
