// Every acquisition mode against the fault maps of a misbehaving source: what
// gets committed, which read errors and rescue passes are journaled, and whether
// the chunks, seek tables and rescue map hold up with the standard tools.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_fixture.h"

namespace tvn::test {
namespace {

using Fault = FakeBlockSource::Fault;
using Region = FakeBlockSource::Region;

constexpr std::uint64_t kSourceBytes = 40 * kMiB;  // chunks of 16, 16 and 8 MiB
constexpr std::uint32_t kSector = 512;
constexpr std::uint64_t kChunk = 16 * kMiB;

const RescueMode kModes[] = {RescueMode::none, RescueMode::gentle, RescueMode::thorough};

std::uint32_t sectorPassesOf(RescueMode mode) { return mode == RescueMode::thorough ? 3 : 1; }

std::vector<BadRegion> regionsOf(const std::vector<Region>& faults, Fault kind) {
    std::vector<BadRegion> regions;
    for (const Region& r : faults)
        if (r.fault == kind) regions.push_back({r.offset, r.length});
    return regions;
}

// The chunk index holding an offset.
std::uint64_t chunkOf(std::uint64_t offset) { return offset / kChunk; }

struct Expectation {
    std::vector<BadRegion> unreadable;  // zeros in the image and bad in the rescue map
    std::vector<bool> chunkAffected;    // per chunk: a rescue needs more than the block pass
    std::uint64_t rescueTimeouts = 0;
};

// Checks a run that read the whole source: chunk sizes, journal, image, tables, map.
void expectCompleteCapture(const std::filesystem::path& dir, const FakeBlockSource& source,
                           const CaptureOutcome& outcome, RescueMode mode, const Expectation& expected) {
    ASSERT_EQ(outcome.failure, FailureKind::none) << outcome.error;
    const CaptureJournal& journal = outcome.journal;
    ASSERT_EQ(journal.chunks.size(), 3u);
    const std::uint64_t rawSizes[] = {16 * kMiB, 16 * kMiB, 8 * kMiB};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(journal.chunks[i].filename, "image.img.zst.part000" + std::to_string(i + 1));
        EXPECT_EQ(journal.chunks[i].raw_covered, rawSizes[i]);
    }
    EXPECT_EQ(journal.raw_committed, kSourceBytes);
    EXPECT_EQ(outcome.rawOffset, kSourceBytes);
    EXPECT_FALSE(journal.transaction.active);

    // The journal on disk is the one in memory.
    const CaptureJournal onDisk = readCaptureJournal(dir);
    EXPECT_EQ(onDisk.chunks.size(), journal.chunks.size());
    EXPECT_EQ(onDisk.read_errors, journal.read_errors);
    EXPECT_EQ(onDisk.rescue, journal.rescue);

    // Read errors: exactly the unreadable bytes, with the mode's attempts and reason.
    std::vector<BadRegion> journaled = journalBadRegions(journal);
    EXPECT_EQ(mergedRegions(journaled), mergedRegions(expected.unreadable));
    for (const CaptureReadError& e : journal.read_errors) {
        if (mode == RescueMode::none) {
            EXPECT_EQ(e.attempts, 1u);
            EXPECT_EQ(e.last_error, "unresolved after immediate sector retry");
        } else {
            EXPECT_EQ(e.attempts, mode == RescueMode::gentle ? 3u : 5u);
            EXPECT_EQ(e.last_error, "unresolved after multipass rescue");
        }
    }

    // Rescue passes and byte counts.
    const CaptureRescueStatistics& r = journal.rescue;
    if (mode == RescueMode::none) {
        EXPECT_EQ(r.completed_passes, 0u);
        EXPECT_EQ(r.bytes_initially_unreadable, 0u);
        EXPECT_TRUE(r.last_pass.empty());
    } else {
        std::uint32_t passes = 0;
        std::uint64_t initiallyUnreadable = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            passes += expected.chunkAffected[i] ? 2 + sectorPassesOf(mode) : 1;
            if (expected.chunkAffected[i]) initiallyUnreadable += rawSizes[i];
        }
        std::uint64_t unreadableBytes = 0;
        for (const BadRegion& b : mergedRegions(expected.unreadable)) unreadableBytes += b.length;
        EXPECT_EQ(r.completed_passes, passes);
        EXPECT_EQ(r.bytes_initially_unreadable, initiallyUnreadable);
        EXPECT_EQ(r.bytes_unrecoverable, unreadableBytes);
        EXPECT_EQ(r.bytes_recovered, initiallyUnreadable - unreadableBytes);
        EXPECT_EQ(r.timeouts, expected.rescueTimeouts);
        EXPECT_EQ(r.last_pass, "sector-retry");
        EXPECT_EQ(r.detail, "bounded fast/trim/alternating sector passes");
    }

    // The image, through the zstd tool and through the run's own hash.
    const std::string image = imageWithZeros(source, expected.unreadable);
    EXPECT_TRUE(decodeChunksWithZstd(dir, journal.chunks) == image);
    EXPECT_EQ(outcome.rawSha256, Sha256::hashHex(image.data(), image.size()));
    expectEverySeekTableMatches(dir, outcome);

    // The rescue map, checked and listed by ddrescuelog.
    EXPECT_EQ(rescueMapBadSectors(dir, journal, kSector), sectorsOf(expected.unreadable, kSector));
    EXPECT_FALSE(std::filesystem::exists(dir / std::string(kRescueSpoolFilename)));
    for (const std::string& name : directoryNames(dir))
        EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
}

void runCompleteMatrix(const std::vector<Region>& faults, const std::vector<BadRegion>& rescueUnreadable,
                       std::uint64_t gentleTimeouts, std::uint64_t thoroughTimeouts) {
    for (const RescueMode mode : kModes) {
        SCOPED_TRACE(rescueModeName(mode));
        TempDir dir;
        FakeBlockSource source(kSourceBytes, kSector, faults);
        CaptureSettings settings;
        settings.mode = mode;
        settings.chunkSize = kChunk;
        settings.frameSpan = 4 * kMiB;
        const CaptureOutcome outcome = runCapture(dir.path(), source, settings);

        Expectation expected;
        expected.unreadable = regionsOf(faults, Fault::unreadable);
        if (mode != RescueMode::none)
            expected.unreadable.insert(expected.unreadable.end(), rescueUnreadable.begin(),
                                       rescueUnreadable.end());
        expected.chunkAffected.assign(3, false);
        for (const BadRegion& b : expected.unreadable)
            for (std::uint64_t c = chunkOf(b.offset); c <= chunkOf(b.offset + b.length - 1); ++c)
                expected.chunkAffected[c] = true;
        expected.rescueTimeouts = mode == RescueMode::gentle     ? gentleTimeouts
                                  : mode == RescueMode::thorough ? thoroughTimeouts
                                                                 : 0;
        expectCompleteCapture(dir.path(), source, outcome, mode, expected);
    }
}

TEST(CaptureFaultMatrix, HealthySourceInEveryMode) { runCompleteMatrix({}, {}, 0, 0); }

TEST(CaptureFaultMatrix, ScatteredBadSectorsInEveryMode) {
    runCompleteMatrix({{1 * kMiB + 7 * kSector, kSector, Fault::unreadable},
                       {9 * kMiB, 2 * kSector, Fault::unreadable},
                       {20 * kMiB + 100 * kSector, kSector, Fault::unreadable},
                       {39 * kMiB, 3 * kSector, Fault::unreadable}},
                      {}, 0, 0);
}

// The band crosses the boundary between the first two chunks, so each chunk
// journals its own part and the map shows the band whole.
TEST(CaptureFaultMatrix, BadBandAcrossAChunkBoundaryInEveryMode) {
    runCompleteMatrix({{16 * kMiB - 64 * 1024, 200 * 1024, Fault::unreadable}}, {}, 0, 0);
}

// Slow but within every time-out: read in full by every mode.
TEST(CaptureFaultMatrix, SlowRegionWithinTimeoutsInEveryMode) {
    runCompleteMatrix({{20 * kMiB, 1 * kMiB, Fault::slow, 20000}}, {}, 0, 0);
}

// Slower than every rescue time-out: the rescue gives up on those sectors after
// counting each time-out; the standard reader, which waits, reads them.
TEST(CaptureFaultMatrix, RegionSlowerThanEveryTimeoutInEveryMode) {
    const std::uint64_t sectors = 16;
    runCompleteMatrix({{20 * kMiB, sectors * kSector, Fault::slow, 120000}}, {{20 * kMiB, sectors * kSector}},
                      1 + 1 + sectors, 1 + 1 + 3 * sectors);
}

TEST(CaptureFaultMatrix, VanishingSourceInEveryMode) {
    for (const RescueMode mode : kModes) {
        SCOPED_TRACE(rescueModeName(mode));
        TempDir dir;
        FakeBlockSource source(kSourceBytes, kSector, {{20 * kMiB, kSector, Fault::vanishing}});
        CaptureSettings settings;
        settings.mode = mode;
        const CaptureOutcome outcome = runCapture(dir.path(), source, settings);

        ASSERT_EQ(outcome.failure, FailureKind::disconnected) << outcome.error;
        if (mode != RescueMode::none) {
            EXPECT_EQ(
                outcome.error,
                "the source drive stopped answering at offset 16777216 during rescue: it was unplugged or "
                "its bridge reset. The capture is checkpointed; reconnect the drive and resume.");
        }
        // The first chunk is a checkpoint; the second is rolled back by resume.
        CaptureJournal journal = readCaptureJournal(dir.path());
        ASSERT_EQ(journal.chunks.size(), 1u);
        EXPECT_EQ(journal.raw_committed, 16 * kMiB);
        EXPECT_TRUE(journal.transaction.active);
        EXPECT_EQ(journal.transaction.final_filename, "image.img.zst.part0002");
        EXPECT_EQ(journal.transaction.raw_offset, 16 * kMiB);
        EXPECT_TRUE(journal.read_errors.empty());

        std::vector<std::string> expectedNames = {"capture-state.toml", "image.img.zst.part0001"};
        if (mode != RescueMode::none)
            expectedNames.insert(expectedNames.begin(), std::string(kRescueSpoolFilename));
        EXPECT_EQ(directoryNames(dir.path()), expectedNames);

        const CaptureReconcileResult reconciled = reconcileCaptureArtifacts(dir.path(), journal, true);
        EXPECT_TRUE(reconciled.transactionRolledBack);
        EXPECT_EQ(reconciled.checkedChunks, 1u);
        EXPECT_EQ(decodeChunksWithZstd(dir.path(), journal.chunks),
                  imageWithZeros(source, {}).substr(0, 16 * kMiB));
    }
}

}  // namespace
}  // namespace tvn::test
