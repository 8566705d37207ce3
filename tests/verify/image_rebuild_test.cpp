/*
 * Checks how decompressArchive turns an archive's compressed chunks back into the disk image.
 * Without a report it runs in normal mode, where a damaged chunk is an error; given a
 * SalvageReport it writes zeros for what does not decode and lists those gaps. The tests build a
 * fixture archive, harm it at a known place and compare the output with the fixture's raw image,
 * zeroed over the same stretch. Frame positions are looked up before the damage, because they are
 * what the result is measured against.
 */
#include "verify/image_rebuild.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/frame_index.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "verify/archive_fixture.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

// What zstd itself makes of the chunks, concatenated in manifest order.
std::string zstdDecoded(const fs::path& archive, const ArchiveManifest& manifest) {
    // The pipe binds tighter than &&, so a failed cd skips the decoding and shows in the status.
    // The chunk names go in unquoted, which relies on the fixture's names being plain.
    std::string script = "cd \"$1\" && cat";
    for (const ChunkRecord& chunk : manifest.chunks) script += " " + chunk.filename;
    // The second "sh" fills $0 and the archive path becomes $1, so the shell does not parse the
    // path as script.
    const test::CommandResult result =
        runCommand({"sh", "-c", script + " | zstd -dc", "sh", archive.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// A test calls make() first: until then fixture is empty, and chunkName, frame and damageFrame
// depend on it.
class ImageRebuild : public ::testing::Test {
protected:
    void make(const test::FixtureArchiveOptions& options = {}) {
        fixture = test::makeFixtureArchive(archive, options);
    }
    // The frame of a chunk as the capture indexed it.
    FrameRecord frame(std::size_t chunk, std::size_t k) const {
        std::vector<FrameRecord> frames;
        for (const FrameRecord& record : buildFrameIndex(archive, fixture.manifest))
            if (record.chunk_file == fixture.chunkName(chunk)) frames.push_back(record);
        // k counts from 0 within the one chunk, not across the archive; at() throws if the chunk
        // has fewer frames.
        return frames.at(k);
    }
    // Damages bytes inside a frame's compressed data, away from its frame and block headers.
    FrameRecord damageFrame(std::size_t chunk, std::size_t k) {
        // The record is read before the bytes change and returned, so the caller knows which raw
        // range is lost. For a compressed length of 4000 the damage covers bytes 1000 to 1015 of
        // the frame.
        const FrameRecord record = frame(chunk, k);
        test::scramble(archive / record.chunk_file, record.compressed_offset + record.compressed_length / 4,
                       16);
        return record;
    }

    // dir has to stay declared before archive and output, whose initialisers use it.
    TempDir dir;
    fs::path archive = dir / "archive";
    fs::path output = dir / "out" / "disk.img";
    test::FixtureArchive fixture;
};

TEST_F(ImageRebuild, EqualsZstdAndTheManifestHash) {
    make();
    fs::create_directories(output.parent_path());
    // If the old file were only written over from its start, its tail of x bytes would remain and
    // both comparisons below would fail.
    writeFile(output, std::string(5 << 20, 'x'));  // a longer old file, replaced as asked
    EXPECT_EQ(decompressArchive(archive, output, nullptr, ExistingOutput::replace), output);
    const std::string image = readFile(output);
    EXPECT_EQ(image, zstdDecoded(archive, fixture.manifest));
    const test::CommandResult sum = runCommand({"sha256sum", output.string()});
    EXPECT_EQ(sum.out.substr(0, 64), fixture.manifest.raw_image_sha256);
    EXPECT_FALSE(fs::exists(salvageGapsPath(output)));
}

TEST_F(ImageRebuild, NormalModeFailsOnADamagedChunk) {
    make();
    fs::create_directories(output.parent_path());
    damageFrame(1, 1);
    const std::string error =
        test::errorOf([&] { decompressArchive(archive, output, nullptr, ExistingOutput::refuse); });
    // rfind from position 0 can match only at the start, so this is a prefix test that leaves
    // zstd's own wording after it open.
    EXPECT_EQ(error.rfind("ZSTD_decompressStream: ", 0), 0u) << error;
    EXPECT_FALSE(fs::exists(output));  // nothing of the failed run is left
}

TEST_F(ImageRebuild, SalvageOfAnIntactArchiveEqualsNormalMode) {
    make();
    fs::create_directories(output.parent_path());
    SalvageReport report;
    report.framesLost = 9;  // reset by the call
    decompressArchive(archive, output, &report, ExistingOutput::refuse);
    EXPECT_EQ(readFile(output), fixture.rawImage);
    EXPECT_EQ(report.chunksDamaged, 0u);
    EXPECT_EQ(report.framesLost, 0u);
    EXPECT_TRUE(report.imageHashMatches);
    EXPECT_EQ(report.gapsFile, fs::path(output.string() + ".salvage-gaps.txt"));
    // The list is written even when nothing was lost, and then says so.
    EXPECT_EQ(readFile(report.gapsFile),
              "# Tolvane salvage: stretches of the image that could not be decoded\n"
              "# and are zeros in the output. Columns: raw_offset raw_length chunk frame reason\n"
              "# no gaps: every frame decoded\n");
}

// However the frames of the damaged chunk are found (a good index, none, a stale
// one from another layout, one that does not parse, and headers alone when the
// seek table is gone too), exactly the damaged frame is zeros and every other
// byte is at its offset.
struct FrameSource {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get both
    // folders as arguments.
    void (*prepare)(const fs::path& archive, const fs::path& scratch);
};

const FrameSource kFrameSources[] = {
    {"index", [](const fs::path&, const fs::path&) {}},
    {"no_index", [](const fs::path& archive, const fs::path&) { fs::remove(archive / "image.index"); }},
    {"malformed_index",
     [](const fs::path& archive, const fs::path&) { writeFile(archive / "image.index", "not an index\n"); }},
    {"stale_index",
     [](const fs::path& archive, const fs::path& scratch) {
         // The same image cut into frames of half the span: self-consistent, wrong here.
         test::FixtureArchiveOptions other;
         // Frame 1 of a chunk now starts 131072 bytes into it, which is not where this archive's
         // frame 1 lies; believing this index would zero the wrong stretch.
         other.frameSpan = 128 * 1024;
         other.recoveryData = false;
         test::makeFixtureArchive(scratch, other);
         // make() has already written an index here, and copy_file throws on an existing file
         // without this option.
         fs::copy_file(scratch / "image.index", archive / "image.index",
                       fs::copy_options::overwrite_existing);
     }},
    {"headers_only",
     [](const fs::path& archive, const fs::path&) {
         fs::remove(archive / "image.index");
         // This has to be the same chunk that the test damages with damageFrame(1, 1), or the seek
         // table of the damaged one would still be there to use.
         const fs::path chunk = archive / test::fixtureChunkName(1);
         test::flipByte(chunk, fs::file_size(chunk) - 1);  // the seek table's magic
     }},
};

// ImageRebuild already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class SalvageFrameSource : public ImageRebuild, public ::testing::WithParamInterface<FrameSource> {};

TEST_P(SalvageFrameSource, ZeroesExactlyTheDamagedFrame) {
    make();
    fs::create_directories(output.parent_path());
    // Comes before prepare, which may remove or replace the index.
    const FrameRecord lost = damageFrame(1, 1);
    GetParam().prepare(archive, dir / "scratch");

    SalvageReport report;
    decompressArchive(archive, output, &report, ExistingOutput::refuse);
    std::string expected = fixture.rawImage;
    // As many zeros go in as bytes come out, so all later offsets stay put.
    expected.replace(lost.raw_offset, lost.raw_length, lost.raw_length, '\0');
    const std::string image = readFile(output);
    ASSERT_EQ(image.size(), expected.size());
    EXPECT_TRUE(image == expected) << "bytes outside the lost frame moved or changed";

    EXPECT_EQ(report.chunksDamaged, 1u);
    // Counts the damaged chunk only: chunk 0 alone has at least three frames, since another test
    // uses its frame 2, so a count over the whole archive would be higher.
    EXPECT_EQ(report.framesDecoded, 2u);
    EXPECT_EQ(report.framesLost, 1u);
    EXPECT_EQ(report.bytesLost, lost.raw_length);
    EXPECT_FALSE(report.imageHashMatches);
    ASSERT_EQ(report.gaps.size(), 1u);
    EXPECT_EQ(report.gaps[0].chunk, fixture.chunkName(1));
    EXPECT_EQ(report.gaps[0].frame, 1u);
    EXPECT_EQ(report.gaps[0].rawOffset, lost.raw_offset);
    EXPECT_EQ(report.gaps[0].rawLength, lost.raw_length);
    EXPECT_EQ(report.gaps[0].reason.rfind("frame does not decode: ", 0), 0u) << report.gaps[0].reason;

    const std::string list = readFile(report.gapsFile);
    const std::string row = std::to_string(lost.raw_offset) + " " + std::to_string(lost.raw_length) + " " +
                            fixture.chunkName(1) + " 1 " + report.gaps[0].reason + "\n";
    // The inner find gives the end of the first header line and the outer one the end of the
    // second. What follows must be this single row and nothing more.
    EXPECT_EQ(list.substr(list.find('\n', list.find('\n') + 1) + 1), row);
}

INSTANTIATE_TEST_SUITE_P(Sources, SalvageFrameSource, ::testing::ValuesIn(kFrameSources),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(ImageRebuild, OneFramePerChunkLosesTheWholeChunkAsFrameZero) {
    test::FixtureArchiveOptions options;
    options.frameSpan = 0;
    options.recoveryData = false;
    make(options);
    fs::create_directories(output.parent_path());
    const FrameRecord lost = damageFrame(2, 0);
    SalvageReport report;
    decompressArchive(archive, output, &report, ExistingOutput::refuse);
    std::string expected = fixture.rawImage;
    expected.replace(lost.raw_offset, lost.raw_length, lost.raw_length, '\0');
    EXPECT_TRUE(readFile(output) == expected);
    EXPECT_EQ(report.framesLost, 1u);
    ASSERT_EQ(report.gaps.size(), 1u);
    EXPECT_EQ(report.gaps[0].frame, 0u);
    EXPECT_EQ(report.gaps[0].rawLength, fixture.manifest.chunks[2].raw_covered);
}

TEST_F(ImageRebuild, ABrokenStreamIsKeptUpToTheBreakAndZeroedToTheChunkEnd) {
    make();
    fs::create_directories(output.parent_path());
    // Looked up while the index and the seek table are still whole.
    const FrameRecord broken = frame(0, 2);
    fs::remove(archive / "image.index");
    const fs::path chunk = archive / fixture.chunkName(0);
    test::flipByte(chunk, fs::file_size(chunk) - 1);
    // The frame's magic number: neither the seek table nor a header walk finds it.
    test::scramble(chunk, broken.compressed_offset, 4);

    SalvageReport report;
    decompressArchive(archive, output, &report, ExistingOutput::refuse);
    const std::string image = readFile(output);
    // Chunk 0 starts at raw offset 0, so the length it covers is also its end offset in the image.
    // For another chunk its start would have to be added.
    const std::uint64_t chunkEnd = fixture.manifest.chunks[0].raw_covered;
    EXPECT_TRUE(image.substr(0, broken.raw_offset) == fixture.rawImage.substr(0, broken.raw_offset));
    EXPECT_EQ(image.substr(broken.raw_offset, chunkEnd - broken.raw_offset),
              std::string(chunkEnd - broken.raw_offset, '\0'));
    EXPECT_TRUE(image.substr(chunkEnd) == fixture.rawImage.substr(chunkEnd));
    ASSERT_EQ(report.gaps.size(), 1u);
    EXPECT_EQ(report.gaps[0].rawOffset, broken.raw_offset);
    EXPECT_EQ(report.gaps[0].frame, 2u);
    EXPECT_NE(
        report.gaps[0].reason.find("; stream breaks after " + std::to_string(broken.raw_offset) + " bytes: "),
        std::string::npos)
        << report.gaps[0].reason;
}

TEST_F(ImageRebuild, RefusesToWriteOverAChunk) {
    make();
    const fs::path chunk = archive / fixture.chunkName(0);
    const std::string before = readFile(chunk);
    const std::string error =
        test::errorOf([&] { decompressArchive(archive, chunk, nullptr, ExistingOutput::refuse); });
    EXPECT_EQ(error, "the output would overwrite the archive's own file " + chunk.string());
    EXPECT_TRUE(readFile(chunk) == before);
}

// A chunk planted as a link is refused before anything is read, whoever runs.
TEST_F(ImageRebuild, AChunkPlantedAsALinkIsNotFollowed) {
    make();
    fs::create_directories(output.parent_path());
    const fs::path chunk = archive / fixture.chunkName(0);
    // The link leads to the genuine bytes, so following it would give a correct image; only the
    // check for links can make this fail.
    fs::rename(chunk, dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", chunk);
    const std::string error =
        test::errorOf([&] { decompressArchive(archive, output, nullptr, ExistingOutput::refuse); });
    EXPECT_EQ(error.rfind("refusing to use chunk " + chunk.string() + ": it is a symbolic link", 0), 0u)
        << error;
    EXPECT_FALSE(fs::exists(output));
}

// Extract reads the manifest as verify and info do: a chunk record without its
// hash is refused before anything is written, salvage or not.
TEST_F(ImageRebuild, AChunkWithoutRecordedHashIsNeverSalvaged) {
    make();
    fs::create_directories(output.parent_path());
    // A copy is changed, because damageFrame below still reads fixture.manifest.
    ArchiveManifest manifest = fixture.manifest;
    manifest.chunks[1].sha256.clear();
    writeManifest(archive, manifest);
    damageFrame(1, 1);
    SalvageReport report;
    const std::string error =
        test::errorOf([&] { decompressArchive(archive, output, &report, ExistingOutput::refuse); });
    // The message counts chunks from 1, so index 1 is chunk 2.
    EXPECT_EQ(error, "chunk 2 SHA-256 must be exactly 64 hexadecimal characters");
}

}  // namespace
}  // namespace tvn
