/*
 * Runs the engine's extract command as a separate process and checks the image it writes, its exit
 * status, its stderr text and, where --porcelain is given, its result event. Archives come either
 * from the engine's own archive command or from makeFixtureArchive, whose raw image is kept for
 * comparison. porcelainResult flattens the result event into one tab-separated line, so a single
 * string comparison covers nine fields. Temporary folders keep the tests apart, and several tests
 * also look for unfinished files left beside the output.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/frame_index.h"
#include "capture_cli_fixture.h"
#include "support/test_support.h"
#include "verify/archive_fixture.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::engine;
using test::readFile;
using test::runCommand;
using test::TempDir;

// Feeds the porcelain output to jq on stdin and returns the result event's fields in the order
// listed, ending in a newline. A null field becomes an empty column, so a run without a gap list
// ends in a tab and the newline. Without a result event jq prints nothing and still exits 0, so
// the caller's comparison is what fails.
std::string porcelainResult(const std::string& out) {
    const CommandResult jq = runCommand(
        {"jq", "-r",
         "select(.e == \"result\") | [.cmd, .output, .size_bytes, .salvage, .chunks_damaged, .frames_lost, "
         ".bytes_lost, .image_hash_matches, .gaps_file] | @tsv"},
        out);
    EXPECT_EQ(jq.status, 0) << jq.err << out;
    return jq.out;
}

// An archive made by the engine itself from a small image file.
TEST(ExtractCommand, RebuildsAnImportedImageAsZstdAndSha256sumSeeIt) {
    TempDir dir;
    const std::string image = test::diskLikeBytes(3 << 20);
    test::writeFile(dir / "disk.raw", image);
    const CommandResult made =
        engine({"archive", "--from-image", (dir / "disk.raw").string(), "--out", (dir / "out").string(),
                "--zstd-level", "1", "--chunk-size-gib", "1", "--frame-span-mib", "1", "--skip-par2"});
    ASSERT_EQ(made.status, 0) << made.err;
    fs::path archive;
    // The loop keeps the last entry it meets, which names the archive only because the folder was
    // new and one archive was made in it.
    for (const auto& entry : fs::directory_iterator(dir / "out")) archive = entry.path();
    const ArchiveManifest manifest = readManifest(archive);

    // Chunk names are joined in manifest order, since zstd must receive the compressed stream in
    // its original sequence. The word after the script becomes $0, which makes the archive folder
    // $1.
    std::string script = "cd \"$1\" && cat";
    for (const ChunkRecord& chunk : manifest.chunks) script += " " + chunk.filename;
    const CommandResult tools = runCommand({"sh", "-c", script + " | zstd -dc", "sh", archive.string()});
    ASSERT_EQ(tools.status, 0) << tools.err;

    const fs::path output = dir / "back.img";
    const CommandResult run = engine({"--porcelain", "extract", archive.string(), output.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data. The
    // output is checked against both the zstd tool's decoding and the source image.
    EXPECT_TRUE(readFile(output) == tools.out);
    EXPECT_TRUE(readFile(output) == image);
    // sha256sum prints the 64 hex digits first and the file name after them.
    EXPECT_EQ(runCommand({"sha256sum", output.string()}).out.substr(0, 64), manifest.raw_image_sha256);
    EXPECT_EQ(porcelainResult(run.out), "extract\t" + output.string() + "\t" + std::to_string(image.size()) +
                                            "\tfalse\t0\t0\t0\ttrue\t\n");
    EXPECT_NE(run.err.find("Extracted raw image: " + output.string()), std::string::npos) << run.err;
}

// Gives each test a fresh fixture archive and an output path beside it. dir must stay declared
// before archive and output, because members are initialised in declaration order and both paths
// are built from it.
class ExtractSalvage : public ::testing::Test {
protected:
    void SetUp() override { fixture = test::makeFixtureArchive(archive); }
    TempDir dir;
    fs::path archive = dir / "archive";
    fs::path output = dir / "disk.img";
    test::FixtureArchive fixture;
};

TEST_F(ExtractSalvage, AnIntactArchiveDecodesEveryFrame) {
    // The repeated flag is deliberate input: giving --salvage twice must be accepted like giving
    // it once.
    const CommandResult run =
        engine({"--porcelain", "extract", archive.string(), output.string(), "--salvage", "--salvage"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(porcelainResult(run.out),
              "extract\t" + output.string() + "\t" + std::to_string(fixture.rawImage.size()) +
                  "\ttrue\t0\t0\t0\ttrue\t" + output.string() + ".salvage-gaps.txt\n");
    EXPECT_NE(run.err.find("Salvage: every frame decoded; the image matches the manifest"),
              std::string::npos);
}

TEST_F(ExtractSalvage, ALostFrameIsZerosAndEndsWithStatusTwo) {
    FrameRecord lost;
    // Later matches overwrite earlier ones, so the last in index order remains. The strict
    // comparison leaves out a frame that starts exactly where the first chunk's data ends.
    for (const FrameRecord& frame : readFrameIndex(archive))
        if (frame.chunk_file == fixture.chunkName(1) &&
            frame.raw_offset > fixture.manifest.chunks[0].raw_covered)
            lost = frame;  // the chunk's last frame
    // A quarter of the way in puts the damage past the start of the frame: with a compressed
    // length of 4000 it begins 1000 bytes after the frame's offset.
    test::scramble(archive / lost.chunk_file, lost.compressed_offset + lost.compressed_length / 4, 8);

    const CommandResult plain = engine({"extract", archive.string(), output.string()});
    EXPECT_EQ(plain.status, 2);
    EXPECT_NE(plain.err.find("ZSTD_decompressStream: "), std::string::npos) << plain.err;

    const CommandResult run =
        engine({"--porcelain", "extract", archive.string(), output.string(), "--salvage"});
    EXPECT_EQ(run.status, 2) << run.err;
    // One chunk damaged, one frame lost, and bytes_lost counts the frame's uncompressed length,
    // not its size in the chunk.
    EXPECT_EQ(porcelainResult(run.out), "extract\t" + output.string() + "\t" +
                                            std::to_string(fixture.rawImage.size()) + "\ttrue\t1\t1\t" +
                                            std::to_string(lost.raw_length) + "\tfalse\t" + output.string() +
                                            ".salvage-gaps.txt\n");
    std::string expected = fixture.rawImage;
    // The replacement has the same length as the lost data, so the bytes after it must still be
    // found at their original offsets.
    expected.replace(lost.raw_offset, lost.raw_length, lost.raw_length, '\0');
    EXPECT_TRUE(readFile(output) == expected);
    EXPECT_NE(run.err.find("Salvage: 1 frame(s), "), std::string::npos) << run.err;
}

// Every output name the folder holds works, with --salvage too; where the gap
// list's name would pass the folder's limit it is the output's name cut short,
// given in gaps_file.
TEST_F(ExtractSalvage, EveryOutputNameTheFolderHoldsWorks) {
    // The gap suffix has 17 characters and .tolvane-partial has 16, against a name limit of 255.
    // Thus 223 + 17 = 240 fits, though 16 more would make 256; 240 + 16 = 256 is already one too
    // long for the output's own unfinished name, and 240 + 17 = 257 for its gap list.
    const struct {
        std::size_t length;
        bool salvage;
    } cases[] = {{240, false}, {255, false}, {223, true}, {240, true}, {255, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.salvage ? " with --salvage" : ""));
        const fs::path out = dir / std::string(c.length, 'L');
        std::vector<std::string> words{"--porcelain", "extract", archive.string(), out.string()};
        if (c.salvage) words.push_back("--salvage");
        const CommandResult run = engine(words);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(readFile(out) == fixture.rawImage);
        const std::string result = porcelainResult(run.out);
        // Takes the last column without its newline: the 2 subtracted stands for the tab and the
        // newline. For "a\tb\n" the size is 4 and the tab is at 1, which leaves a length of 1; an
        // empty column gives 0.
        const std::string gapsFile =
            result.substr(result.rfind('\t') + 1, result.size() - result.rfind('\t') - 2);
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path() == archive) continue;
            ++files;
            EXPECT_TRUE(entry.path() == out || entry.path() == fs::path(gapsFile)) << entry.path();
        }
        EXPECT_EQ(files, c.salvage ? 2u : 1u);  // nothing unfinished left beside them
        if (c.salvage) {
            const std::string name = fs::path(gapsFile).filename().string();
            EXPECT_EQ(fs::path(gapsFile).parent_path(), dir.path());
            EXPECT_LE(name.size(), 255u);
            EXPECT_EQ(name.substr(name.size() - 17), ".salvage-gaps.txt");
            // At most 255 - 17 = 238 characters of the output's name can remain. Checking 200 of
            // them ties the list to its output without fixing the exact cut.
            EXPECT_EQ(name.substr(0, 200), out.filename().string().substr(0, 200));
            EXPECT_NE(readFile(gapsFile).find("# no gaps: every frame decoded"), std::string::npos);
        } else {
            EXPECT_EQ(gapsFile, "");
        }
        // The next case counts the files in the same folder, so both must go first.
        fs::remove(out);
        if (!gapsFile.empty()) fs::remove(gapsFile);
    }
}

// A run killed while it writes leaves no file under the output's name, only its
// unfinished file, which the next run (without --replace) takes over.
TEST(ExtractCommand, AKilledRunLeavesOnlyAnUnfinishedFileTheNextRunReplaces) {
    TempDir dir;
    const fs::path archive = dir / "archive";
    test::FixtureArchiveOptions options;
    // Eight chunks of 4 MiB make a 32 MiB image, and random data hardly compresses, so the first
    // write comes long before the output is complete.
    options.chunks.assign(8, test::DataKind::random);
    options.chunkRawBytes = 4 << 20;
    options.recoveryData = false;
    const test::FixtureArchive fixture = test::makeFixtureArchive(archive, options);
    const fs::path output = dir / "disk.img";
    const fs::path partial = dir / "disk.img.tolvane-partial";

    // Killed at its first write; a run the kill reached only after it had
    // renamed its file into place, or at its end (late, on a busy machine), is
    // tried again from nothing.
    const bool killedWhileWriting = test::untilConclusive(20, [&] {
        fs::remove(output);
        fs::remove(partial);
        // The watch must exist before the child starts, or the first write could pass unseen.
        test::FolderWriteWatch watch(dir.path());
        test::ChildProcess run({test::cliPath(), "extract", archive.string(), output.string()});
        // Death by signal is expected as 128 plus the signal number, 137 for SIGKILL, so a run
        // that ended by itself does not count.
        return watch.killAtFirstWrite(run, partial.filename().string()) && run.wait() == 128 + SIGKILL &&
               !fs::exists(output);
    });
    ASSERT_TRUE(killedWhileWriting) << "every run was killed only once its output was in place";
    EXPECT_TRUE(fs::exists(partial));

    const CommandResult again = engine({"extract", archive.string(), output.string()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(readFile(output) == fixture.rawImage);
    EXPECT_FALSE(fs::exists(partial));
}

// A write the system refuses names its reason (a file size limit stands in for a full disk).
TEST(ExtractCommand, AFailedWriteSaysWhy) {
    TempDir dir;
    const fs::path archive = dir / "archive";
    test::makeFixtureArchive(archive, {.recoveryData = false});
    const fs::path output = dir / "disk.img";
    // Going over the file size limit normally kills the process with SIGXFSZ. Ignoring the signal
    // makes the write fail with EFBIG instead, and an ignored signal stays ignored across exec.
    const CommandResult run = runCommand({"sh", "-c", "ulimit -f 256; trap '' XFSZ; exec \"$@\"", "sh",
                                          test::cliPath(), "extract", archive.string(), output.string()});
    EXPECT_EQ(run.status, 2);
    // The message must name the output the user asked for, not the unfinished file.
    EXPECT_NE(run.err.find("write failed on " + output.string() + " (errno " + std::to_string(EFBIG) + ": "),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(dir / "disk.img.tolvane-partial"));
}

// The paths need not exist, since the expected complaints concern the words themselves. The second
// case puts the unknown word after a valid option, so accepting --salvage must not end the
// checking.
TEST(ExtractCommand, RejectsMissingAndUnknownWords) {
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"extract", "/a"}, "extract requires <archive-dir> and <output.img>"},
        {{"extract", "/a", "/b", "--salvage", "--force"}, "unknown argument: --force"},
    };
    for (const auto& c : cases) {
        const CommandResult run = engine(c.words);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace tvn
