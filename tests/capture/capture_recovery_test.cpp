#include "capture/capture_recovery.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_fixture.h"
#include "par2/create.h"
#include "util/log.h"

namespace tvn::test {
namespace {

constexpr std::uint64_t kSliceBytes = 65536;

par2::CreateOptions createOptions(int redundancy) {
    par2::CreateOptions options;
    options.sliceSize = kSliceBytes;
    options.redundancyPercent = redundancy;
    options.threads = 2;
    return options;
}

// A recovery engine for tests over the PAR2 codec: the pipeline builds each
// submitted chunk's set at once on the submitting thread.
class CodecPipeline final : public CaptureRecoveryPipeline {
public:
    CodecPipeline(std::filesystem::path dir, int redundancy, std::uint64_t limit,
                  std::set<std::string> failing, std::vector<std::string>& submitted,
                  std::vector<bool>& submittedMatchFile)
        : submitted(submitted),
          submittedMatchFile(submittedMatchFile),
          dir_(std::move(dir)),
          redundancy_(redundancy),
          limit_(limit),
          failing_(std::move(failing)) {}

    std::uint64_t chunkLimit() const override { return limit_; }
    void submit(const ChunkRecord& record, std::vector<std::uint8_t>&& bytes) override {
        submitted.push_back(record.filename);
        submittedMatchFile.push_back(std::string(bytes.begin(), bytes.end()) ==
                                     readFile(dir_ / record.filename));
        if (failing_.contains(record.filename)) {
            failures_.push_back(record.filename + ": disk full");
            return;
        }
        par2::createFromBytes(bytes, record.filename, dir_ / (record.filename + ".par2"),
                              createOptions(redundancy_), {});
        built_.insert(record.filename);
    }
    std::set<std::string> finish(RecoveryPipelineSummary& summary) override {
        summary.setsBuilt = built_.size();
        summary.failures = failures_;
        summary.peakBytes = 3 * kMiB;
        summary.waitSeconds = 0.25;
        return built_;
    }

    std::vector<std::string>& submitted;
    std::vector<bool>& submittedMatchFile;

private:
    std::filesystem::path dir_;
    int redundancy_;
    std::uint64_t limit_;
    std::set<std::string> failing_;
    std::set<std::string> built_;
    std::vector<std::string> failures_;
};

class CodecEngine final : public CaptureRecoveryEngine {
public:
    std::uint32_t createThreads() const override { return 3; }
    std::uint64_t pipelineMemoryBytes() const override { return budget; }
    std::unique_ptr<CaptureRecoveryPipeline> startPipeline(const std::filesystem::path& dir, int redundancy,
                                                           std::uint64_t memoryBudget) override {
        started.push_back(std::to_string(redundancy) + " " + std::to_string(memoryBudget));
        return std::make_unique<CodecPipeline>(dir, redundancy, limit, failing, submitted,
                                               submittedMatchFile);
    }
    void createSet(const std::filesystem::path& dir, const std::filesystem::path& chunkFile, int redundancy,
                   const std::function<void(double)>& progress) override {
        createdAtFinalisation.push_back(chunkFile.filename().string());
        par2::create(chunkFile, dir / (chunkFile.filename().string() + ".par2"), createOptions(redundancy),
                     [&](double fraction) {
                         if (progress) progress(fraction * 100);
                     });
    }

    std::uint64_t budget = 1ull << 30;
    std::uint64_t limit = 64 * kMiB;
    std::set<std::string> failing;
    std::vector<std::string> started;
    std::vector<std::string> createdAtFinalisation;
    std::vector<std::string> submitted;  // by the pipelines, in order
    std::vector<bool> submittedMatchFile;
};

struct RecoveryRun {
    CaptureOutcome outcome;
    std::set<std::string> built;
    std::string log;
};

// Images a 24 MiB source (chunks of 16 and 8 MiB) with the recovery set-up in
// place, then finishes the pipeline and runs finalisation's set building; the
// log lines of all of it are returned.
RecoveryRun runWithRecovery(const std::filesystem::path& dir, CodecEngine& engine, bool skipPar2) {
    TempDir logDir;
    openLogFile(logDir.path());
    RecoveryRun run;
    FakeBlockSource source(24 * kMiB, 512);
    CaptureSettings settings;
    std::unique_ptr<CaptureRecovery> recovery;
    {
        CaptureJournal journal = makeJournal(source, settings);
        journal.options.skip_par2 = skipPar2;
        journal.options.par2_redundancy_percent = 5;
        writeCaptureJournalAtomic(dir, journal);
    }
    settings.beforeReading = [&](ChunkSink& sink) {
        recovery = std::make_unique<CaptureRecovery>(engine, dir, readCaptureJournal(dir), sink);
    };
    run.outcome = runCapture(dir, source, settings);
    EXPECT_EQ(run.outcome.failure, FailureKind::none) << run.outcome.error;
    run.built = recovery->finish();
    generateRecoveryRecords(engine, dir, run.outcome.journal, run.built);
    closeLogFile();
    run.log = readFile(logDir / "archive.log");
    return run;
}

// Every chunk has a set beside it that the par2 tool verifies.
void expectEveryChunkVerifies(const std::filesystem::path& dir, const CaptureJournal& journal) {
    for (const ChunkRecord& chunk : journal.chunks) {
        const CommandResult verified =
            runCommand({"par2", "verify", "-q", (dir / (chunk.filename + ".par2")).string()});
        EXPECT_EQ(verified.status, 0) << chunk.filename << "\n" << verified.out << verified.err;
    }
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(CaptureRecovery, BuildsEveryChunkDuringImagingFromItsBytes) {
    TempDir dir;
    CodecEngine engine;
    const RecoveryRun run = runWithRecovery(dir.path(), engine, false);
    EXPECT_EQ(engine.started, std::vector<std::string>{"5 1073741824"});
    EXPECT_EQ(engine.submitted,
              (std::vector<std::string>{"image.img.zst.part0001", "image.img.zst.part0002"}));
    EXPECT_EQ(engine.submittedMatchFile, (std::vector<bool>{true, true}));
    EXPECT_EQ(run.built, (std::set<std::string>{"image.img.zst.part0001", "image.img.zst.part0002"}));
    EXPECT_TRUE(engine.createdAtFinalisation.empty());
    EXPECT_TRUE(contains(run.log,
                         "Recovery data: built from each chunk as it is committed, 3 threads, memory budget "
                         "1.00 GiB"));
    EXPECT_TRUE(contains(run.log,
                         "Recovery data built during imaging for 2 chunk(s); imaging waited 0.2 s for "
                         "memory, the last set took 0.0 s after imaging; peak held 3.00 MiB"));
    EXPECT_TRUE(contains(run.log, "PAR2: 2 of 2 chunk set(s) already written during imaging"));
    expectEveryChunkVerifies(dir.path(), run.outcome.journal);
}

// A chunk larger than the pipeline's limit, and one whose background set failed,
// are built at finalisation.
TEST(CaptureRecovery, LeavesLargeAndFailedChunksToFinalisation) {
    TempDir dir;
    CodecEngine engine;
    engine.limit = 12 * kMiB;  // the 16 MiB chunk of random bytes does not fit
    engine.failing = {"image.img.zst.part0002"};
    const RecoveryRun run = runWithRecovery(dir.path(), engine, false);
    EXPECT_EQ(engine.submitted, std::vector<std::string>{"image.img.zst.part0002"});
    EXPECT_TRUE(run.built.empty());
    EXPECT_EQ(engine.createdAtFinalisation,
              (std::vector<std::string>{"image.img.zst.part0001", "image.img.zst.part0002"}));
    EXPECT_TRUE(contains(run.log,
                         "Recovery data could not be built during imaging (image.img.zst.part0002: disk "
                         "full); it will be built at finalization"));
    EXPECT_FALSE(contains(run.log, "already written during imaging"));
    expectEveryChunkVerifies(dir.path(), run.outcome.journal);
}

TEST(CaptureRecovery, BudgetZeroBuildsEverythingAtFinalisation) {
    TempDir dir;
    CodecEngine engine;
    engine.budget = 0;
    const RecoveryRun run = runWithRecovery(dir.path(), engine, false);
    EXPECT_TRUE(engine.started.empty());
    EXPECT_TRUE(run.built.empty());
    EXPECT_TRUE(contains(run.log, "Recovery data: built at finalization, 3 threads"));
    EXPECT_EQ(engine.createdAtFinalisation.size(), 2u);
    expectEveryChunkVerifies(dir.path(), run.outcome.journal);
}

// A pipeline that fits no chunk is dropped without a word.
TEST(CaptureRecovery, PipelineWithoutRoomIsDropped) {
    TempDir dir;
    CodecEngine engine;
    engine.limit = 0;
    const RecoveryRun run = runWithRecovery(dir.path(), engine, false);
    EXPECT_EQ(engine.started.size(), 1u);
    EXPECT_TRUE(engine.submitted.empty());
    EXPECT_FALSE(contains(run.log, "Recovery data: built"));
    EXPECT_EQ(engine.createdAtFinalisation.size(), 2u);
}

TEST(CaptureRecovery, DeferredRecoveryDataBuildsNothing) {
    TempDir dir;
    CodecEngine engine;
    const RecoveryRun run = runWithRecovery(dir.path(), engine, true);
    EXPECT_TRUE(engine.started.empty());
    EXPECT_TRUE(engine.createdAtFinalisation.empty());
    EXPECT_FALSE(contains(run.log, "Recovery data: built"));
    EXPECT_TRUE(contains(run.log,
                         "Recovery data deferred (--recovery-data later): the backup is complete without "
                         "it; build it with tolvane-cli build-recovery"));
    for (const std::string& name : directoryNames(dir.path()))
        EXPECT_EQ(name.find(".par2"), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
