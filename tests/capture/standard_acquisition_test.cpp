#include "capture/standard_acquisition.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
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

std::vector<std::uint64_t> chunkRawSizes(const CaptureJournal& journal) {
    std::vector<std::uint64_t> sizes;
    for (const ChunkRecord& chunk : journal.chunks) sizes.push_back(chunk.raw_covered / kMiB);
    return sizes;
}

std::vector<std::uint64_t> frameRawSizes(const CaptureOutcome& outcome, const std::string& chunk) {
    std::vector<std::uint64_t> sizes;
    for (const WrittenFrame& frame : outcome.frames.at(chunk)) sizes.push_back(frame.rawSize);
    return sizes;
}

// Chunk and frame boundaries for spans that divide the 16 MiB block, that do not,
// one frame per chunk, a frame that fills exactly at the source end, and a source
// that ends exactly on a chunk boundary.
TEST(StandardAcquisition, ChunkAndFrameBoundaries) {
    const struct {
        const char* what;
        std::uint64_t source, chunk, span;
        std::vector<std::uint64_t> chunkMiB;
        std::vector<std::uint64_t> lastChunkFrames;
    } cases[] = {
        {"span 0", 40 * kMiB, 32 * kMiB, 0, {32, 8}, {8 * kMiB}},
        {"span 5 MiB", 40 * kMiB, 32 * kMiB, 5 * kMiB, {32, 8}, {5 * kMiB, 3 * kMiB}},
        {"frame full at the end", 40 * kMiB, 32 * kMiB, 8 * kMiB, {32, 8}, {8 * kMiB}},
        {"end on a chunk boundary",
         32 * kMiB,
         16 * kMiB,
         4 * kMiB,
         {16, 16},
         {4 * kMiB, 4 * kMiB, 4 * kMiB, 4 * kMiB}},
        {"odd-sized source", 40 * kMiB + 1000, 32 * kMiB, 5 * kMiB, {32, 8}, {5 * kMiB, 3 * kMiB + 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FakeBlockSource source(c.source, 512);
        CaptureSettings settings;
        settings.chunkSize = c.chunk;
        settings.frameSpan = c.span;
        const CaptureOutcome outcome = runCapture(dir.path(), source, settings);
        ASSERT_EQ(outcome.failure, FailureKind::none) << outcome.error;
        EXPECT_EQ(chunkRawSizes(outcome.journal), c.chunkMiB);
        EXPECT_EQ(frameRawSizes(outcome, outcome.journal.chunks.back().filename), c.lastChunkFrames);
        expectEverySeekTableMatches(dir.path(), outcome);
        EXPECT_TRUE(decodeChunksWithZstd(dir.path(), outcome.journal.chunks) == imageWithZeros(source, {}));
    }
}

// The unreadable-block rule: a block is unreadable when every byte came back
// zero-filled. A band of two whole blocks stops a limit of 2 before anything of the
// second block is committed, while limits 0 and 3 read through it.
TEST(StandardAcquisition, UnreadableBlocksInARowStopAtTheLimit) {
    const std::vector<FakeBlockSource::Region> band = {{16 * kMiB, 32 * kMiB, Fault::unreadable}};
    const struct {
        int limit;
        bool stops;
    } cases[] = {{0, false}, {1, true}, {2, true}, {3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        TempDir dir;
        FakeBlockSource source(64 * kMiB, 512, band);
        CaptureSettings settings;
        settings.maxFailures = c.limit;
        const CaptureOutcome outcome = runCapture(dir.path(), source, settings);
        if (!c.stops) {
            ASSERT_EQ(outcome.failure, FailureKind::none) << outcome.error;
            EXPECT_EQ(mergedRegions(journalBadRegions(outcome.journal)),
                      (std::vector<BadRegion>{{16 * kMiB, 32 * kMiB}}));
            continue;
        }
        ASSERT_EQ(outcome.failure, FailureKind::unresponsive);
        const std::string size = c.limit == 1 ? "16.00 MiB" : "32.00 MiB";
        EXPECT_EQ(
            outcome.error,
            std::to_string(c.limit) + " read blocks in a row (" + size +
                ", starting at offset 16777216) returned nothing readable. That usually means the USB "
                "bridge or the drive has stopped responding, not that this stretch of the disk is bad. The "
                "capture is checkpointed; reconnect or power-cycle the drive and resume.");
        const CaptureJournal journal = readCaptureJournal(dir.path());
        // Every block before the stopping one is committed; that one is neither
        // hashed nor compressed.
        EXPECT_EQ(journal.raw_committed, static_cast<std::uint64_t>(c.limit) * 16 * kMiB);
        EXPECT_EQ(outcome.rawOffset, journal.raw_committed);
    }
}

// A readable block between unreadable ones starts the count and the offset anew.
TEST(StandardAcquisition, AReadableBlockRestartsTheRun) {
    TempDir dir;
    FakeBlockSource source(
        80 * kMiB, 512,
        {{16 * kMiB, 16 * kMiB, Fault::unreadable}, {48 * kMiB, 32 * kMiB, Fault::unreadable}});
    CaptureSettings settings;
    settings.maxFailures = 2;
    const CaptureOutcome outcome = runCapture(dir.path(), source, settings);
    ASSERT_EQ(outcome.failure, FailureKind::unresponsive);
    EXPECT_NE(outcome.error.find("2 read blocks in a row (32.00 MiB, starting at offset 50331648)"),
              std::string::npos)
        << outcome.error;
    EXPECT_EQ(readCaptureJournal(dir.path()).raw_committed, 64 * kMiB);
}

// Source read errors are journaled at the checkpoint after they appear, once,
// with one attempt; a source whose drive record listed its unreadable regions
// before reading journals none at checkpoints.
TEST(StandardAcquisition, SourceReadErrorsAtCheckpoints) {
    const std::vector<FakeBlockSource::Region> bad = {{1 * kMiB, 1024, Fault::unreadable},
                                                      {20 * kMiB, 512, Fault::unreadable}};
    {
        TempDir dir;
        FakeBlockSource source(32 * kMiB, 512, bad);
        const CaptureOutcome outcome = runCapture(dir.path(), source, {});
        ASSERT_EQ(outcome.failure, FailureKind::none) << outcome.error;
        const std::vector<CaptureReadError> expected = {
            {1 * kMiB, 1024, 1, "unresolved after immediate sector retry"},
            {20 * kMiB, 512, 1, "unresolved after immediate sector retry"}};
        EXPECT_EQ(outcome.journal.read_errors, expected);
    }
    {
        TempDir dir;
        FakeBlockSource source(32 * kMiB, 512, bad);
        CaptureSettings settings;
        settings.knownBadRegions = {{1 * kMiB, 1024}, {20 * kMiB, 512}};
        const CaptureOutcome outcome = runCapture(dir.path(), source, settings);
        ASSERT_EQ(outcome.failure, FailureKind::none) << outcome.error;
        EXPECT_TRUE(outcome.journal.read_errors.empty());
    }
}

// A second run continues after the first run's chunks: numbering, offsets and
// the replayed hash of the whole image line up.
TEST(StandardAcquisition, ContinuesAfterCommittedChunks) {
    TempDir dir;
    FakeBlockSource source(40 * kMiB, 512, {{20 * kMiB, 16 * kMiB, Fault::vanishing}});
    const CaptureOutcome first = runCapture(dir.path(), source, {});
    ASSERT_EQ(first.failure, FailureKind::disconnected);

    CaptureJournal journal = readCaptureJournal(dir.path());
    reconcileCaptureArtifacts(dir.path(), journal, true);
    FakeBlockSource healthy(40 * kMiB, 512);
    const CaptureOutcome second = runCapture(dir.path(), healthy, {});
    ASSERT_EQ(second.failure, FailureKind::none) << second.error;
    EXPECT_EQ(chunkRawSizes(second.journal), (std::vector<std::uint64_t>{16, 16, 8}));
    EXPECT_EQ(second.journal.chunks[1].filename, "image.img.zst.part0002");
    EXPECT_EQ(second.frames.count("image.img.zst.part0001"), 0u);
    EXPECT_TRUE(decodeChunksWithZstd(dir.path(), second.journal.chunks) == imageWithZeros(healthy, {}));
}

// Porcelain lines of a child run, one per element.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t eol = text.find('\n', pos);
        lines.push_back(text.substr(pos, eol - pos));
        if (eol == std::string::npos) break;
        pos = eol + 1;
    }
    return lines;
}

std::vector<std::string> captureStateEvents(const std::string& output) {
    std::vector<std::string> events;
    for (const std::string& line : linesOf(output)) {
        if (line.find("\"e\":\"capture-state\"") == std::string::npos) continue;
        const std::size_t state = line.find("\"state\":\"") + 9;
        const std::size_t committed = line.find("\"raw_committed\":") + 16;
        events.push_back(line.substr(state, line.find('"', state) - state) + " " +
                         line.substr(committed, line.find_first_of(",}", committed) - committed));
        EXPECT_EQ(line.find("archive_id"), std::string::npos) << line;
    }
    return events;
}

// Runs a capture in a child with porcelain on and its standard output in a file.
// `prepare` runs in the child first.
std::string runWithPorcelain(const std::filesystem::path& dir, const std::filesystem::path& output,
                             const std::function<CaptureOutcome()>& body,
                             const std::function<void()>& prepare = {}) {
    const int status = runInChild([&] {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 10;
        porcelain::enable();
        if (prepare) prepare();
        const CaptureOutcome outcome = body();
        std::ofstream(dir / "outcome.txt") << static_cast<int>(outcome.failure) << "\n" << outcome.error;
        return 0;
    });
    EXPECT_EQ(status, 0);
    return readFile(output);
}

// One checkpoint event per committed chunk with the running raw total, and one
// read-error event per journaled region with the running count.
TEST(StandardAcquisition, PorcelainCheckpointAndReadErrorEvents) {
    TempDir dir;
    TempDir out;
    const std::string output = runWithPorcelain(dir.path(), out / "stdout", [&] {
        FakeBlockSource source(40 * kMiB, 512,
                               {{1 * kMiB, 512, Fault::unreadable}, {30 * kMiB, 1024, Fault::unreadable}});
        return runCapture(dir.path(), source, {});
    });
    EXPECT_EQ(readFile(dir / "outcome.txt"), "0\n");
    EXPECT_EQ(
        captureStateEvents(output),
        (std::vector<std::string>{"checkpoint 16777216", "checkpoint 33554432", "checkpoint 41943040"}));
    EXPECT_NE(output.find("{\"e\":\"read-error\",\"offset\":1048576,\"length\":512,\"count\":1}"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("{\"e\":\"read-error\",\"offset\":31457280,\"length\":1024,\"count\":2}"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Average read speed "), std::string::npos);
    EXPECT_NE(output.find("\"phase\":\"imaging\",\"pct\":100.0,\"done\":41943040,\"total\":41943040"),
              std::string::npos);
}

// A pause with a chunk half written commits it short, records the pause, and on
// resume reading goes on in a new chunk right after it.
TEST(StandardAcquisition, PauseCommitsAShortChunkAndResumes) {
    TempDir dir;
    TempDir control;
    TempDir out;
    const std::string output = runWithPorcelain(
        dir.path(), out / "stdout",
        [&] {
            FakeBlockSource source(48 * kMiB, 512);
            CaptureSettings settings;
            settings.chunkSize = 32 * kMiB;
            return runCapture(dir.path(), source, settings);
        },
        [&] {
            // Both markers at once: the pause is taken at the first block's end and
            // the resume is already waiting.
            writeFile(control / "pause", "");
            writeFile(control / "resume", "");
            setControlDirectory(control.path());
        });
    EXPECT_EQ(readFile(dir / "outcome.txt"), "0\n");
    EXPECT_EQ(captureStateEvents(output),
              (std::vector<std::string>{"checkpoint 16777216", "paused 16777216", "running 16777216",
                                        "checkpoint 50331648"}));
    const CaptureJournal journal = readCaptureJournal(dir.path());
    EXPECT_EQ(chunkRawSizes(journal), (std::vector<std::uint64_t>{16, 32}));
    EXPECT_EQ(journal.state_detail, "committed image.img.zst.part0002");
    const std::string status = readFile(dir / "ARCHIVE_STATUS.txt");
    EXPECT_EQ(status.substr(0, status.find('\n')), "state=in_progress");
    EXPECT_NE(status.find("detail=capture resumed"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(control / "pause"));
    EXPECT_FALSE(std::filesystem::exists(control / "resume"));
}

// A cancel between blocks keeps the chunks committed before it and leaves nothing
// else that reconciling would not remove.
TEST(StandardAcquisition, CancelLeavesOnlyCommittedChunks) {
    for (const RescueMode mode : {RescueMode::none, RescueMode::gentle}) {
        SCOPED_TRACE(rescueModeName(mode));
        TempDir dir;
        const int status = runInChild([&] {
            installCancelHandler();
            FakeBlockSource source(40 * kMiB, 512);
            CaptureSettings settings;
            settings.mode = mode;
            settings.beforeReading = [](ChunkSink& sink) {
                ChunkCommittedHook checkpoint = sink.onCommitted;
                sink.onCommitted = [checkpoint](const ChunkRecord& record) {
                    checkpoint(record);
                    std::raise(SIGINT);
                };
            };
            const CaptureOutcome outcome = runCapture(dir.path(), source, settings);
            std::ofstream(dir / "outcome.txt") << static_cast<int>(outcome.failure) << "\n" << outcome.error;
            return 0;
        });
        ASSERT_EQ(status, 0);
        const std::string context = mode == RescueMode::none ? "imaging" : "rescue imaging";
        EXPECT_EQ(readFile(dir / "outcome.txt"), "1\ncancelled by user during " + context);
        std::filesystem::remove(dir / "outcome.txt");

        CaptureJournal journal = readCaptureJournal(dir.path());
        ASSERT_EQ(journal.chunks.size(), 1u);
        EXPECT_TRUE(journal.transaction.active);
        const CaptureReconcileResult reconciled = reconcileCaptureArtifacts(dir.path(), journal, true);
        EXPECT_TRUE(reconciled.transactionRolledBack);
        EXPECT_TRUE(reconciled.removedArtifacts.empty());
        std::vector<std::string> left = directoryNames(dir.path());
        // The rescue spool of the range being read waits for resume to remove it.
        std::erase(left, std::string(kRescueSpoolFilename));
        EXPECT_EQ(left, (std::vector<std::string>{"capture-state.toml", "image.img.zst.part0001"}));
    }
}

}  // namespace
}  // namespace tvn::test
