#include "capture/capture_recovery.h"

#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/digest.h"
#include "capture_fixture.h"
#include "par2/par2_engine.h"
#include "util/log.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn::test {
namespace {

// Captures a 24 MiB source (chunks of 16 and 8 MiB of incompressible bytes)
// with the recovery set-up in place and 5 % redundancy, then finishes the
// pipeline and runs finalisation's set building; the facade's settings are
// restored afterwards.
class CaptureRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override { Par2::setCreateThreads(3); }
    void TearDown() override {
        Par2::setCreateThreads(0);
        Par2::setPipelineMemoryBytes(detail::defaultPipelineMemoryBytes(physicalMemoryBytes()));
    }

    // `betweenFinishAndFinalisation` runs after the pipeline finished.
    void run(bool skipPar2, const std::function<void()>& betweenFinishAndFinalisation = {},
             std::uint64_t sourceBytes = 24 * kMiB) {
        TempDir logDir;
        openLogFile(logDir.path());
        FakeBlockSource source(sourceBytes, 512);
        CaptureSettings settings;
        {
            CaptureJournal journal = makeJournal(source, settings);
            journal.options.skip_par2 = skipPar2;
            journal.options.par2_redundancy_percent = 5;
            writeCaptureJournalAtomic(dir_.path(), journal);
        }
        std::unique_ptr<CaptureRecovery> recovery;
        settings.beforeReading = [&](ChunkSink& sink) {
            recovery = std::make_unique<CaptureRecovery>(dir_.path(), readCaptureJournal(dir_.path()), sink);
            running_ = recovery->isRunning();
        };
        outcome_ = runCapture(dir_.path(), source, settings);
        ASSERT_EQ(outcome_.failure, FailureKind::none) << outcome_.error;
        built_ = recovery->finish(hashed_);
        for (const ChunkRecord& chunk : outcome_.journal.chunks)
            if (std::filesystem::is_regular_file(indexOf(chunk.filename)))
                setsAfterImaging_.insert(chunk.filename);
        if (betweenFinishAndFinalisation) betweenFinishAndFinalisation();
        generateRecoveryRecords(dir_.path(), outcome_.journal, built_, &hashed_);
        closeLogFile();
        log_ = readFile(logDir / "archive.log");
    }

    std::filesystem::path indexOf(const std::string& chunk) const { return dir_ / (chunk + ".par2"); }

    // Every chunk has a set beside it that the par2 tool verifies.
    void expectEveryChunkVerifies() const {
        for (const ChunkRecord& chunk : outcome_.journal.chunks) {
            const CommandResult verified =
                runCommand({"par2", "verify", "-q", indexOf(chunk.filename).string()});
            EXPECT_EQ(verified.status, 0) << chunk.filename << "\n" << verified.out << verified.err;
        }
    }

    bool logHas(const std::string& part) const { return log_.find(part) != std::string::npos; }
    // The PAR2 line of finalisation says of the sets already written what the
    // pipeline's summary line said of them.
    void expectBothLinesAgree(std::size_t built, std::size_t chunks) const {
        std::smatch during;
        const bool some = std::regex_search(
            log_, during, std::regex(R"(Recovery data built during imaging for ([0-9]+) chunk)"));
        const std::size_t before = some ? std::stoul(during[1]) : 0;
        const std::string head = "PAR2: " + std::to_string(built) + " of " + std::to_string(chunks) +
                                 " chunk set(s) already written";
        const std::string line = before == built ? head + " during imaging"
                                 : before == 0
                                     ? head + " after imaging ended"
                                     : head + ", " + std::to_string(before) + " during imaging and " +
                                           std::to_string(built - before) + " after imaging ended";
        EXPECT_TRUE(logHas(line + "\n")) << line << "\n" << log_;
    }
    bool logMatches(const std::string& pattern) const { return std::regex_search(log_, std::regex(pattern)); }

    // The set files reported as hashed while written are exactly every set file
    // there is, each with the SHA-256 of its bytes on disk.
    void expectEverySetFileHashedAsWritten() const {
        std::set<std::string> setFiles;
        for (const std::string& name : directoryNames(dir_.path()))
            if (name.ends_with(".par2")) setFiles.insert(name);
        std::set<std::string> reported;
        for (const auto& [name, sha256] : hashed_) {
            reported.insert(name);
            EXPECT_EQ(sha256, hashFileSha256(dir_ / name)) << name;
        }
        EXPECT_EQ(reported, setFiles);
    }

    TempDir dir_;
    CaptureOutcome outcome_;
    bool running_ = false;
    BuiltRecoverySets built_;
    std::set<std::string> setsAfterImaging_;
    ArchiveSha256Map hashed_;
    std::string log_;
};

const std::set<std::string> kBothChunks = {"image.img.zst.part0001", "image.img.zst.part0002"};

TEST_F(CaptureRecoveryTest, BuildsEveryChunkInThePipelineFromItsBytes) {
    Par2::setPipelineMemoryBytes(1ull << 30);
    run(false);
    EXPECT_TRUE(running_);
    EXPECT_EQ(built_.chunks, kBothChunks);
    EXPECT_EQ(setsAfterImaging_, kBothChunks);
    EXPECT_TRUE(
        logHas("Recovery data: built from each chunk as it is committed, 3 threads, memory budget 1.00 GiB"));
    // The last chunk is committed after its compression ended, so its set is never built during imaging.
    EXPECT_TRUE(
        logMatches(R"(Recovery data built (during imaging for 1 chunk\(s\) and after imaging for 1|)"
                   R"(after imaging for 2) chunk\(s\), the last [0-9]+\.[0-9] s after imaging ended; )"
                   R"(imaging waited [0-9]+\.[0-9] s for memory; peak held )"))
        << log_;
    expectBothLinesAgree(2, 2);
    expectEveryChunkVerifies();
    expectEverySetFileHashedAsWritten();
}

// A capture of one chunk ends imaging before that chunk's set can start: none
// of it was built during imaging.
TEST_F(CaptureRecoveryTest, TheSetOfTheLastChunkIsBuiltAfterImaging) {
    Par2::setPipelineMemoryBytes(1ull << 30);
    run(false, {}, 8 * kMiB);
    EXPECT_TRUE(running_);
    EXPECT_EQ(built_.chunks, std::set<std::string>{"image.img.zst.part0001"});
    EXPECT_FALSE(logHas("during imaging")) << log_;
    EXPECT_TRUE(logHas("Recovery data built after imaging for 1 chunk(s), the last ")) << log_;
    EXPECT_TRUE(logHas("PAR2: 1 of 1 chunk set(s) already written after imaging ended\n")) << log_;
    expectEveryChunkVerifies();
}

TEST(CaptureRecoverySummaryLine, SaysWhenTheSetsWereDone) {
    const struct {
        std::uint64_t built, before;
        const char* line;
    } cases[] = {
        {2, 2,
         "Recovery data built during imaging for 2 chunk(s); imaging waited 1.5 s for memory; peak held "},
        {3, 1,
         "Recovery data built during imaging for 1 chunk(s) and after imaging for 2 chunk(s), the last 4.2 s "
         "after "
         "imaging ended; imaging waited 1.5 s for memory; peak held "},
        {0, 0, "Recovery data built for no chunk; imaging waited 1.5 s for memory; peak held "},
    };
    for (const auto& c : cases) {
        RecoveryPipeline::Summary summary;
        summary.setsBuilt = c.built;
        summary.setsBuiltBeforeInputEnded = c.before;
        summary.lastSetSecondsAfterInputEnded = c.built > c.before ? 4.2 : 0;
        summary.waitSeconds = 1.5;
        summary.peakBytes = 1 << 20;
        EXPECT_EQ(recoveryPipelineSummaryLine(summary), c.line + humanSize(1 << 20));
    }
}

TEST(CaptureRecoveryAlreadyWrittenLine, SaysWhenTheSetsWereDone) {
    const struct {
        std::size_t built, during;
        const char* line;
    } cases[] = {
        {3, 3, "PAR2: 3 of 4 chunk set(s) already written during imaging"},
        {1, 0, "PAR2: 1 of 1 chunk set(s) already written after imaging ended"},
        {3, 1, "PAR2: 3 of 4 chunk set(s) already written, 1 during imaging and 2 after imaging ended"},
    };
    for (const auto& c : cases) {
        BuiltRecoverySets built;
        for (std::size_t k = 0; k < c.built; ++k) built.chunks.insert("chunk" + std::to_string(k));
        built.duringImaging = c.during;
        EXPECT_EQ(recoverySetsAlreadyWrittenLine(built, c.built == 1 ? 1 : 4), c.line);
    }
}

// A chunk larger than the pipeline's limit is not kept but still built during
// imaging, from its file within the budget (here a column at a time); one whose
// background set could not be written is left to finalisation.
TEST_F(CaptureRecoveryTest, BuildsLargeChunksFromTheirFilesAndLeavesFailedOnesToFinalisation) {
    // A limit of about 12 MiB at 5 %: the 16 MiB chunk does not fit, the 8 MiB one does.
    Par2::setPipelineMemoryBytes(64 * kMiB + 13 * kMiB);
    const std::filesystem::path blocker = indexOf("image.img.zst.part0002");
    std::filesystem::create_directory(blocker);
    run(false, [&] { std::filesystem::remove(blocker); });
    EXPECT_TRUE(running_);
    EXPECT_EQ(built_.chunks, std::set<std::string>{"image.img.zst.part0001"});
    EXPECT_EQ(setsAfterImaging_, std::set<std::string>{"image.img.zst.part0001"});
    EXPECT_TRUE(logHas("Recovery data could not be built during imaging (image.img.zst.part0002: "));
    EXPECT_TRUE(logHas("); it will be built at finalization"));
    EXPECT_TRUE(logMatches(R"(Recovery data built (during|after) imaging for 1 chunk\(s\)[,;])")) << log_;
    expectBothLinesAgree(1, 2);
    expectEveryChunkVerifies();
}

TEST_F(CaptureRecoveryTest, BudgetZeroBuildsEverythingAtFinalisation) {
    Par2::setPipelineMemoryBytes(0);
    run(false);
    EXPECT_FALSE(running_);
    EXPECT_TRUE(built_.chunks.empty());
    EXPECT_TRUE(setsAfterImaging_.empty());
    EXPECT_TRUE(logHas("Recovery data: built at finalization, 3 threads"));
    expectEveryChunkVerifies();
}

// A budget that fits no chunk drops the pipeline without a word.
TEST_F(CaptureRecoveryTest, PipelineWithoutRoomIsDropped) {
    Par2::setPipelineMemoryBytes(64 * kMiB);
    run(false);
    EXPECT_FALSE(running_);
    EXPECT_TRUE(setsAfterImaging_.empty());
    EXPECT_FALSE(logHas("Recovery data: built"));
    expectEveryChunkVerifies();
    expectEverySetFileHashedAsWritten();
}

TEST_F(CaptureRecoveryTest, DeferredRecoveryDataBuildsNothing) {
    Par2::setPipelineMemoryBytes(1ull << 30);
    run(true);
    EXPECT_FALSE(running_);
    EXPECT_FALSE(logHas("Recovery data: built"));
    EXPECT_TRUE(logHas(
        "Recovery data deferred (--recovery-data later): the backup is complete without it; build it with "
        "tolvane-cli build-recovery"));
    for (const std::string& name : directoryNames(dir_.path()))
        EXPECT_EQ(name.find(".par2"), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
