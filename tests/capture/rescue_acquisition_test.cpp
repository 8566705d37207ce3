#include "capture/rescue_acquisition.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_fixture.h"
#include "util/cancel.h"
#include "util/porcelain.h"

namespace tvn::test {
namespace {

using Fault = FakeBlockSource::Fault;
using Region = FakeBlockSource::Region;

RescueOptions rescueOptions(RescueMode mode, std::uint64_t blockBytes = 1 * kMiB) {
    RescueOptions options;
    options.mode = mode;
    options.blockBytes = blockBytes;
    options.maxConsecutiveFailures = 8;
    return options;
}

std::string describeRegions(const std::vector<BadRegion>& regions) {
    std::string text;
    for (const BadRegion& r : regions)
        text += std::to_string(r.offset) + "+" + std::to_string(r.length) + " ";
    return text;
}

// The spool holds the range with zeros over the given regions.
void expectSpool(const std::filesystem::path& spool, const FakeBlockSource& source, std::uint64_t offset,
                 std::uint64_t length, const std::vector<BadRegion>& zeros) {
    std::string expected = imageWithZeros(source, zeros).substr(offset, length);
    EXPECT_TRUE(readFile(spool) == expected);
}

TEST(RescueRange, CleanRangeTakesOnePass) {
    TempDir dir;
    FakeBlockSource source(4 * kMiB, 512);
    const RescueStats stats =
        rescueRangeToFile(source, 0, 4 * kMiB, dir / "spool", rescueOptions(RescueMode::thorough));
    EXPECT_EQ(stats.passes, 1u);
    EXPECT_EQ(stats.recoveredBytes, 0u);
    EXPECT_EQ(stats.unrecoverableBytes, 0u);
    EXPECT_TRUE(stats.unresolved.empty());
    EXPECT_EQ(source.readAtCalls, 4u);  // four 1 MiB blocks, nothing read twice
    expectSpool(dir / "spool", source, 0, 4 * kMiB, {});
}

// Passes and outcomes per mode for stretches that heal on the retry pass, heal
// in the forward sector pass, or never heal.
TEST(RescueRange, PassesPerModeAndFault) {
    const struct {
        const char* what;
        RescueMode mode;
        std::vector<Region> faults;
        std::uint32_t passes;
        std::uint64_t recovered;
        std::vector<BadRegion> unresolved;
    } cases[] = {
        // The failed 1 MiB block reads whole in 64 KiB pieces on retry.
        {"heals on retry", RescueMode::gentle, {{kMiB + 4096, 8192, Fault::unreadable, 0, 1}}, 2, kMiB, {}},
        // Three sectors, two adjacent, that never read.
        {"gentle, permanent",
         RescueMode::gentle,
         {{kMiB + 512, 1024, Fault::unreadable}, {3 * kMiB, 512, Fault::unreadable}},
         3,
         2 * kMiB - 1536,
         {{kMiB + 512, 1024}, {3 * kMiB, 512}}},
        {"thorough, permanent",
         RescueMode::thorough,
         {{kMiB + 512, 1024, Fault::unreadable}, {3 * kMiB, 512, Fault::unreadable}},
         5,
         2 * kMiB - 1536,
         {{kMiB + 512, 1024}, {3 * kMiB, 512}}},
        // Two sectors of one region: block (1), retry (2) and reverse pass (3, 4)
        // fail; the forward pass reads both.
        {"thorough, healed forward",
         RescueMode::thorough,
         {{2 * kMiB, 1024, Fault::unreadable, 0, 4}},
         4,
         kMiB,
         {}},
        // The same under gentle stays unresolved after its single sector pass.
        {"gentle, not healed",
         RescueMode::gentle,
         {{2 * kMiB, 1024, Fault::unreadable, 0, 4}},
         3,
         kMiB - 1024,
         {{2 * kMiB, 1024}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FakeBlockSource source(4 * kMiB, 512, c.faults);
        const RescueStats stats =
            rescueRangeToFile(source, 0, 4 * kMiB, dir / "spool", rescueOptions(c.mode));
        EXPECT_EQ(stats.passes, c.passes);
        EXPECT_EQ(stats.recoveredBytes, c.recovered);
        EXPECT_EQ(describeRegions(stats.unresolved), describeRegions(c.unresolved));
        std::uint64_t unresolvedBytes = 0;
        for (const BadRegion& r : c.unresolved) unresolvedBytes += r.length;
        EXPECT_EQ(stats.unrecoverableBytes, unresolvedBytes);
        EXPECT_EQ(stats.timeouts, 0u);
        expectSpool(dir / "spool", source, 0, 4 * kMiB, c.unresolved);
    }
}

// A range that ends at the end of an odd-sized source ends in a short sector,
// which is read, retried and reported at its true length.
TEST(RescueRange, ShortLastSectorAtTheSourceEnd) {
    TempDir dir;
    const std::uint64_t size = 2 * kMiB + 100;
    FakeBlockSource source(size, 512, {{2 * kMiB, 100, Fault::unreadable}});
    const RescueStats stats =
        rescueRangeToFile(source, kMiB, kMiB + 100, dir / "spool", rescueOptions(RescueMode::gentle));
    EXPECT_EQ(describeRegions(stats.unresolved), describeRegions({{2 * kMiB, 100}}));
    EXPECT_EQ(stats.unrecoverableBytes, 100u);
    EXPECT_EQ(std::filesystem::file_size(dir / "spool"), kMiB + 100);
    expectSpool(dir / "spool", source, kMiB, kMiB + 100, {{2 * kMiB, 100}});
}

TEST(RescueRange, CountsTimeoutsOfEveryPass) {
    TempDir dir;
    FakeBlockSource source(2 * kMiB, 512, {{kMiB, 2048, Fault::slow, 120000}});
    const RescueStats stats =
        rescueRangeToFile(source, 0, 2 * kMiB, dir / "spool", rescueOptions(RescueMode::thorough));
    // One block, one 64 KiB piece, then four sectors in each of three passes.
    EXPECT_EQ(stats.timeouts, 1u + 1u + 12u);
    EXPECT_EQ(stats.passes, 5u);
    EXPECT_EQ(describeRegions(stats.unresolved), describeRegions({{kMiB, 2048}}));
}

TEST(RescueRange, VanishedSourceNamesTheFailingRead) {
    for (const RescueMode mode : {RescueMode::gentle, RescueMode::thorough}) {
        TempDir dir;
        FakeBlockSource source(4 * kMiB, 512, {{kMiB + 4096, 512, Fault::vanishing}});
        try {
            rescueRangeToFile(source, 0, 4 * kMiB, dir / "spool", rescueOptions(mode));
            FAIL() << "no error";
        } catch (const DeviceDisconnectedError& e) {
            EXPECT_STREQ(
                e.what(),
                "the source drive stopped answering at offset 1048576 during rescue: it was unplugged or "
                "its bridge reset. The capture is checkpointed; reconnect the drive and resume.");
        }
    }
}

// The first pass stops after the limit of unreadable blocks in a row; the later
// passes never stop, however many pieces and sectors fail in a row.
TEST(RescueRange, OnlyTheBlockPassStopsAtTheFailureLimit) {
    TempDir dir;
    RescueOptions options = rescueOptions(RescueMode::gentle);
    options.maxConsecutiveFailures = 2;
    {
        FakeBlockSource source(4 * kMiB, 512, {{kMiB, 2 * kMiB, Fault::unreadable}});
        try {
            rescueRangeToFile(source, 0, 4 * kMiB, dir / "spool", options);
            FAIL() << "no stop";
        } catch (const SourceUnresponsiveError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(
                          "2 read blocks in a row (2.00 MiB, starting at offset 1048576)", 0),
                      0u)
                << e.what();
        }
    }
    FakeBlockSource source(4 * kMiB, 512, {{kMiB + 256 * 1024, 512 * 1024, Fault::unreadable}});
    const RescueStats stats = rescueRangeToFile(source, 0, 4 * kMiB, dir / "spool", options);
    EXPECT_EQ(stats.unrecoverableBytes, 512 * 1024u);
}

TEST(RescueRange, RefusesBadArguments) {
    TempDir dir;
    FakeBlockSource source(4 * kMiB, 512);
    const struct {
        RescueMode mode;
        std::uint64_t offset, length;
        const char* message;
    } cases[] = {
        {RescueMode::none, 0, kMiB, "rescueRangeToFile requires a rescue mode"},
        {RescueMode::gentle, 0, 0, "invalid rescue source range"},
        {RescueMode::gentle, 3 * kMiB, 2 * kMiB, "invalid rescue source range"},
        {RescueMode::gentle, ~0ull - 511, 1024, "invalid rescue source range"},
        {RescueMode::gentle, 100, kMiB, "rescue range must be sector-aligned"},
        {RescueMode::gentle, 0, kMiB + 1, "rescue range must be sector-aligned"},
    };
    for (const auto& c : cases) {
        try {
            rescueRangeToFile(source, c.offset, c.length, dir / "spool", rescueOptions(c.mode));
            ADD_FAILURE() << c.message;
        } catch (const ToolError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(source.readAtCalls, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "spool"));
}

TEST(RescueRange, NeverWritesThroughAPlantedSpoolLink) {
    TempDir dir;
    TempDir elsewhere;
    writeFile(elsewhere / "victim", "keep me");
    std::filesystem::create_symlink(elsewhere / "victim", dir / std::string(kRescueSpoolFilename));
    FakeBlockSource source(1 * kMiB, 512);
    rescueRangeToFile(source, 0, kMiB, dir / std::string(kRescueSpoolFilename),
                      rescueOptions(RescueMode::gentle));
    EXPECT_EQ(readFile(elsewhere / "victim"), "keep me");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / std::string(kRescueSpoolFilename)).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A pause during a rescue commits nothing: the pause is recorded at the first read
// of the range and the capture then ends with the same chunks as without it.
TEST(RescueAcquisition, PauseCommitsNothingAndResumes) {
    TempDir dir;
    TempDir control;
    const int status = runInChild([&] {
        writeFile(control / "pause", "");
        writeFile(control / "resume", "");
        setControlDirectory(control.path());
        FakeBlockSource source(24 * kMiB, 512, {{kMiB, 512, Fault::unreadable}});
        CaptureSettings settings;
        settings.mode = RescueMode::gentle;
        const CaptureOutcome outcome = runCapture(dir.path(), source, settings);
        std::ofstream(dir / "outcome.txt") << static_cast<int>(outcome.failure) << "\n" << outcome.error;
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readFile(dir / "outcome.txt"), "0\n");
    const CaptureJournal journal = readCaptureJournal(dir.path());
    ASSERT_EQ(journal.chunks.size(), 2u);
    EXPECT_EQ(journal.chunks[0].raw_covered, 16 * kMiB);
    EXPECT_EQ(journal.rescue.completed_passes, 3u + 1u);
    EXPECT_NE(readFile(dir / "ARCHIVE_STATUS.txt").find("detail=capture resumed"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(control / "pause"));
}

// Statistics must reach the checkpoint of their own chunk.
TEST(RescueAcquisition, RefusesStatisticsStillPending) {
    TempDir dir;
    FakeBlockSource source(16 * kMiB, 512);
    CaptureSettings settings;
    settings.mode = RescueMode::gentle;
    std::optional<RescueStats> pending = RescueStats{};
    CaptureJournal journal = makeJournal(source, settings);
    writeCaptureJournalAtomic(dir.path(), journal);
    ChunkSinkSetup setup;
    setup.directory = dir.path();
    setup.chunkSizeBytes = 16 * kMiB;
    setup.baseName = "image.img.zst";
    setup.sourceSizeBytes = 16 * kMiB;
    ChunkSink sink(std::move(setup));
    sink.openNextChunk();
    ZstdEncoder encoder({.level = 1, .workers = 1});
    Sha256 hasher;
    std::uint64_t rawOffset = 0;
    ArchiveOptions options;
    options.rescueMode = RescueMode::gentle;
    options.chunkSizeBytes = 16 * kMiB;
    try {
        runRescueAcquisition(dir.path(), driveFor(source, settings), source, encoder, sink, hasher, journal,
                             rawOffset, options, pending);
        FAIL() << "no error";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "rescue statistics are already pending a chunk commit");
    }
}

}  // namespace
}  // namespace tvn::test
