/*
 * Checks how trouble while reading is counted and journaled, and what the journal on disk holds at
 * each checkpoint. The first two tests feed the failure monitor and the read error list directly.
 * The third runs a whole capture over a fake source with a bad stretch, and the last calls the
 * checkpoint hooks by hand: a chunk is opened, rescue statistics are left for it, then it is
 * committed.
 */
#include "capture/capture_checkpoints.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_fixture.h"

namespace tvn::test {
namespace {

using Fault = FakeBlockSource::Fault;

// A limit of 0 switches the stop off, as a hundred failures in a row show. With a limit of 3, two
// failures are forgotten at the readable block, and the third failure after it throws from within
// its own call.
TEST(ReadFailureMonitor, StopsAtTheLimitAndRestartsOnAReadableBlock) {
    ReadFailureMonitor never{0};
    for (int i = 0; i < 100; ++i) EXPECT_NO_THROW(never.noteBlock(false, i * kMiB, kMiB));

    ReadFailureMonitor monitor{3};
    monitor.noteBlock(false, 0, kMiB);
    monitor.noteBlock(false, kMiB, kMiB);
    monitor.noteBlock(true, 2 * kMiB, kMiB);
    // The three failing blocks of 1000 bytes start at 3 * 1048576 = 3145728 and add up to 3000
    // bytes, the 2.93 KiB in the message; the two 1 MiB failures before the readable block are not
    // in it.
    monitor.noteBlock(false, 3 * kMiB, 1000);
    monitor.noteBlock(false, 4 * kMiB, 1000);
    try {
        monitor.noteBlock(false, 5 * kMiB, 1000);
        FAIL() << "no stop";
    } catch (const SourceUnresponsiveError& e) {
        EXPECT_STREQ(
            e.what(),
            "3 read blocks in a row (2.93 KiB, starting at offset 3145728) returned nothing readable. That "
            "usually means the USB bridge or the drive has stopped responding, not that this stretch of "
            "the disk is bad. The capture is checkpointed; reconnect or power-cycle the drive and resume.");
    }
}

TEST(AppendReadError, SkipsARegionAlreadyJournaled) {
    CaptureJournal journal;
    // Only the same offset and length together count as a duplicate, and the first attempt count
    // and text stay. The longer region at 4096 is a new entry, so journaled regions may overlap.
    appendReadError(journal, {4096, 512}, 1, "first");
    appendReadError(journal, {4096, 512}, 5, "again");
    appendReadError(journal, {4096, 1024}, 2, "longer");
    const std::vector<CaptureReadError> expected = {{4096, 512, 1, "first"}, {4096, 1024, 2, "longer"}};
    EXPECT_EQ(journal.read_errors, expected);
    EXPECT_EQ(journalBadRegions(journal), (std::vector<BadRegion>{{4096, 512}, {4096, 1024}}));
}

// A bad stretch that runs on past a chunk boundary is journaled with the first
// chunk up to where it had been read, and its remainder with the next chunk.
TEST(CaptureCheckpoints, JournalsTheGrowthOfARegionAcrossChunks) {
    TempDir dir;
    // Of the 12288 bad bytes, 4096 lie before the 16 MiB chunk boundary and 8192 after it, which
    // gives the two entries expected.
    FakeBlockSource source(40 * kMiB, 512, {{16 * kMiB - 4096, 12288, Fault::unreadable}});
    const CaptureOutcome outcome = runCapture(dir.path(), source, {});
    ASSERT_EQ(outcome.failure, FailureKind::none) << outcome.error;
    const std::vector<CaptureReadError> expected = {
        {16 * kMiB - 4096, 4096, 1, "unresolved after immediate sector retry"},
        {16 * kMiB, 8192, 1, "unresolved after immediate sector retry"}};
    EXPECT_EQ(readCaptureJournal(dir.path()).read_errors, expected);
}

// The hooks' journal: the open transaction before the file exists, then the
// committed chunk with the transaction cleared; rescue statistics go to the
// checkpoint of their chunk and nowhere else.
TEST(CaptureCheckpoints, TransactionAndRescueStatisticsAtTheCheckpoint) {
    TempDir dir;
    FakeBlockSource source(8 * kMiB, 512);
    CaptureSettings settings;
    settings.chunkSize = 4 * kMiB;
    CaptureJournal journal = makeJournal(source, settings);
    // No source is handed over, as in a rescue run, so the read errors expected below come from
    // the pending statistics.
    CaptureCheckpoints checkpoints(dir.path(), journal, nullptr);

    checkpoints.chunkOpened(0, "image.img.zst.part0001.partial", "image.img.zst.part0001", 4 * kMiB);
    CaptureJournal onDisk = readCaptureJournal(dir.path());
    EXPECT_TRUE(onDisk.transaction.active);
    EXPECT_EQ(onDisk.transaction.sequence, 1u);
    EXPECT_EQ(onDisk.transaction.intended_raw_bytes, 4 * kMiB);
    EXPECT_EQ(onDisk.transaction.partial_filename, "image.img.zst.part0001.partial");
    EXPECT_EQ(onDisk.state_detail, "capturing image.img.zst.part0001");

    // Five passes, 3000 bytes recovered, 1024 lost and 7 timeouts. The bytes first unreadable are
    // derived: 3000 + 1024 = 4024. Each region is journaled with the pass count as its attempts.
    checkpoints.pendingRescue() = RescueStats{5, 3000, 1024, 7, {{kMiB, 512}, {2 * kMiB, 512}}};
    ChunkRecord record{"image.img.zst.part0001", 1234, 4 * kMiB, std::string(64, 'a')};
    checkpoints.chunkCommitted(record);
    // The commit empties the slot; otherwise the next chunk would journal the same statistics
    // again.
    EXPECT_FALSE(checkpoints.pendingRescue().has_value());
    onDisk = readCaptureJournal(dir.path());
    EXPECT_FALSE(onDisk.transaction.active);
    EXPECT_EQ(onDisk.raw_committed, 4 * kMiB);
    EXPECT_EQ(onDisk.state_detail, "committed image.img.zst.part0001");
    EXPECT_EQ(onDisk.rescue.completed_passes, 5u);
    EXPECT_EQ(onDisk.rescue.bytes_initially_unreadable, 4024u);
    EXPECT_EQ(onDisk.rescue.bytes_recovered, 3000u);
    EXPECT_EQ(onDisk.rescue.bytes_unrecoverable, 1024u);
    EXPECT_EQ(onDisk.rescue.timeouts, 7u);
    const std::vector<CaptureReadError> expected = {{kMiB, 512, 5, "unresolved after multipass rescue"},
                                                    {2 * kMiB, 512, 5, "unresolved after multipass rescue"}};
    EXPECT_EQ(onDisk.read_errors, expected);

    // The next chunk's checkpoint adds nothing the first one journaled.
    checkpoints.chunkOpened(4 * kMiB, "image.img.zst.part0002.partial", "image.img.zst.part0002", 4 * kMiB);
    checkpoints.chunkCommitted({"image.img.zst.part0002", 1234, 4 * kMiB, std::string(64, 'b')});
    onDisk = readCaptureJournal(dir.path());
    EXPECT_EQ(onDisk.rescue.completed_passes, 5u);
    EXPECT_EQ(onDisk.read_errors.size(), 2u);
    EXPECT_EQ(onDisk.raw_committed, 8 * kMiB);
}

}  // namespace
}  // namespace tvn::test
