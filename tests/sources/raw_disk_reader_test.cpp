/*
 * Drives RawDiskReader through device faults that real hardware cannot produce on demand. A
 * ScriptedDisk stands in for both the device and the clock, so time-outs of minutes pass in fake
 * time, and its regions say which sectors fail and how. RawDiskHarness wires that disk into the
 * reader's hooks and collects warnings and cancel checks. The tests then compare the returned
 * bytes, the reader's position, its list of bad regions and the exact message texts. The position
 * matters throughout: it moves past data that was delivered, zeroed sectors included, and stays
 * put when a read throws.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "scripted_disk.h"
#include "sources/raw_disk_reader.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::ScriptedDisk;
using Fault = ScriptedDisk::Fault;
using namespace std::chrono_literals;

constexpr std::uint32_t kSector = 512;
// One block is 8192 bytes, so sectors 0 to 15 lie in the first block, 16 to 31 in the second and
// 32 to 47 in the third; the regions in the tests are given in such sector numbers.
constexpr std::uint64_t kBlock = 16 * kSector;

// A reader over a scripted disk, with the warnings it logs and a cancel switch.
struct RawDiskHarness {
    // The defaults give a block read 60 s and a single-sector read 10 s of fake time. The reader
    // is told the same size and sector size as the disk, so the constructor's geometry check
    // passes.
    explicit RawDiskHarness(std::uint64_t size, std::vector<ScriptedDisk::Region> regions = {},
                            std::uint32_t blockTimeoutMs = 60000, std::uint32_t sectorTimeoutMs = 10000)
        : disk(std::make_shared<ScriptedDisk>(size, kSector, std::move(regions))) {
        RawReaderHooks hooks;
        hooks.io = disk;
        // The clock is handed over as a plain pointer, so the disk has to outlive the reader.
        hooks.clock = disk.get();
        // The hooks capture this, so the harness must stay at one address; its declared destructor
        // and unique_ptr member rule out both moving and copying.
        hooks.warn = [this](std::string_view message) {
            warnings.emplace_back(message);
            // The warning is stored before onWarn runs, and onWarn runs inside the reader's own
            // call, so a test can change the disk while a read is still waiting.
            if (onWarn) onWarn(warnings.back());
        };
        hooks.checkCancel = [this](std::string_view context) {
            ++cancelChecks;
            // With cancelAfterChecks at 0 the first check throws, at 2 the third one does, and a
            // negative value never cancels.
            if (cancelAfterChecks >= 0 && cancelChecks > cancelAfterChecks)
                throw CancelledError("cancelled by user during " + std::string(context));
        };
        reader = std::make_unique<RawDiskReader>("/dev/scripted", kSector, size, blockTimeoutMs,
                                                 sectorTimeoutMs, std::move(hooks));
    }
    ~RawDiskHarness() {
        // The reader goes first, while the members its hooks refer to still exist. Left to member
        // order, warnings and onWarn would be destroyed before it, as they are declared after it.
        reader.reset();
        disk->releaseAll();  // lets abandoned reads end
    }

    std::vector<std::uint8_t> readBlock() {
        // The 0xEE filling shows that a zero found later was written by the read and was not there
        // from the start.
        std::vector<std::uint8_t> buffer(kBlock, 0xEE);
        const auto got = reader->read(buffer.data(), buffer.size());
        // Cut to the count returned, so a short read shows up as a smaller vector and the end of
        // the device as an empty one.
        buffer.resize(got);
        return buffer;
    }
    std::uint64_t fakeSecondsElapsed() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(disk->now() - disk->start()).count());
    }
    std::size_t warningsStartingWith(const std::string& prefix) const {
        return static_cast<std::size_t>(std::count_if(
            warnings.begin(), warnings.end(), [&](const std::string& w) { return w.rfind(prefix, 0) == 0; }));
    }

    std::shared_ptr<ScriptedDisk> disk;
    std::unique_ptr<RawDiskReader> reader;
    std::vector<std::string> warnings;
    std::function<void(const std::string&)> onWarn;
    int cancelChecks = 0;
    int cancelAfterChecks = -1;
};

// offset is the device position of data[0], while from and to are indexes into data. to is clamped
// to the size, so empty data matches trivially and callers that need a full block check its size
// as well.
bool matchesPattern(const std::vector<std::uint8_t>& data, std::uint64_t offset, std::uint64_t from = 0,
                    std::uint64_t to = UINT64_MAX) {
    for (std::uint64_t i = from; i < std::min<std::uint64_t>(to, data.size()); ++i)
        if (data[i] != ScriptedDisk::patternByte(offset + i)) return false;
    return true;
}

// Unlike matchesPattern, this does not clamp: to must not exceed data.size(), or the iterators run
// past the end.
bool allZero(const std::vector<std::uint8_t>& data, std::uint64_t from, std::uint64_t to) {
    return std::all_of(data.begin() + static_cast<std::ptrdiff_t>(from),
                       data.begin() + static_cast<std::ptrdiff_t>(to), [](std::uint8_t b) { return b == 0; });
}

TEST(RawDiskReader, HealthyDeviceReadsToTheEndAndRefusesMisuse) {
    RawDiskHarness h(4 * kBlock);
    for (int i = 0; i < 4; ++i) {
        const auto block = h.readBlock();
        ASSERT_EQ(block.size(), kBlock);
        EXPECT_TRUE(matchesPattern(block, i * kBlock));
    }
    EXPECT_EQ(h.readBlock().size(), 0u);
    EXPECT_TRUE(h.reader->badRegions().empty());
    EXPECT_EQ(h.disk->duplicates(), 1) << "one worker serves every healthy read";

    std::vector<std::uint8_t> buffer(kSector);
    // An offset exactly at the end is valid and yields 0 bytes; one sector further, 32768 + 512 =
    // 33280, is refused below.
    const auto atEnd = h.reader->readAt(4 * kBlock, buffer.data(), kSector, 1000);
    EXPECT_TRUE(atEnd.ok);
    EXPECT_EQ(atEnd.bytes, 0u);
    const auto one = h.reader->readAt(kSector, buffer.data(), kSector, 1000);
    EXPECT_TRUE(one.ok);
    EXPECT_TRUE(matchesPattern(buffer, kSector));
    EXPECT_EQ(h.reader->position(), 4 * kBlock) << "readAt does not move the position";

    const struct {
        std::function<void()> call;
        std::string message;
    } misuse[] = {
        {[&] { h.reader->readAt(4 * kBlock + kSector, buffer.data(), kSector, 1000); },
         "RawDiskReader::readAt: offset past end of device"},
        {[&] { h.reader->readAt(1, buffer.data(), kSector, 1000); },
         "RawDiskReader::readAt: offset is not sector-aligned"},
        {[&] { h.reader->readAt(0, buffer.data(), 100, 1000); },
         "RawDiskReader::readAt: non-final read must be sector-aligned"},
        {[&] { h.reader->seekTo(1); }, "RawDiskReader::seekTo: offset 1 is not sector-aligned"},
        {[&] { h.reader->seekTo(4 * kBlock + kSector); },
         "RawDiskReader::seekTo: offset 33280 past end of device"},
        {[&] {
             // The reads above left the position at the end of the device. Going back to 0 makes
             // the 100-byte request a non-final one, which is the case under test.
             h.reader->seekTo(0);
             h.reader->read(buffer.data(), 100);
         },
         "RawDiskReader::read: non-final read must be sector-aligned"},
    };
    for (const auto& m : misuse) {
        try {
            m.call();
            ADD_FAILURE() << "no error for: " << m.message;
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), m.message);
        }
    }
    EXPECT_NO_THROW(h.reader->seekTo(4 * kBlock));
}

TEST(RawDiskReader, OneUnreadableSectorIsZeroedAndTheRestRecovered) {
    RawDiskHarness h(2 * kBlock, {{3, 1, Fault::eio}});
    const auto block = h.readBlock();
    ASSERT_EQ(block.size(), kBlock);
    // Sector 3 covers bytes 1536 to 2047: the data before and after it must be real, and just
    // those 512 bytes zero.
    EXPECT_TRUE(matchesPattern(block, 0, 0, 3 * kSector));
    EXPECT_TRUE(allZero(block, 3 * kSector, 4 * kSector));
    EXPECT_TRUE(matchesPattern(block, 0, 4 * kSector));
    EXPECT_EQ(h.reader->badRegions(), (std::vector<BadRegion>{{3 * kSector, kSector}}));
    EXPECT_EQ(h.reader->badBytes(), kSector);
    // Comparing the whole vector also proves the order of the warnings and that no others were
    // logged.
    EXPECT_EQ(h.warnings,
              (std::vector<std::string>{
                  "read error at offset 0 (0 B), errno 5: Input/output error — recovering sector-by-sector",
                  "1 bad sector(s) zeroed in this block"}));
    EXPECT_EQ(h.reader->position(), kBlock);
}

TEST(RawDiskReader, BadSectorsThatTouchAcrossBlocksMergeIntoOneRegion) {
    // Sector 15 ends the first block and sector 16 starts the second, so the two failures are
    // found by separate reads yet must give one region of 1024 bytes at offset 7680. Sector 40, in
    // the third block, touches neither and stays on its own.
    RawDiskHarness h(3 * kBlock, {{15, 2, Fault::eio}, {40, 1, Fault::eio}});
    for (int i = 0; i < 3; ++i) h.readBlock();
    EXPECT_EQ(h.reader->badRegions(),
              (std::vector<BadRegion>{{15 * kSector, 2 * kSector}, {40 * kSector, kSector}}));
    EXPECT_EQ(h.reader->badBytes(), 3 * kSector);
}

TEST(RawDiskReader, ShortBlockIsReturnedAsItIsWhileTheDeviceIsPresent) {
    RawDiskHarness h(2 * kBlock, {{5, 1, Fault::shortRead}});
    const auto block = h.readBlock();
    EXPECT_EQ(block.size(), 5 * kSector);
    // The position moves by the 2560 bytes delivered, not by the 8192 requested, so the next read
    // would start at sector 5.
    EXPECT_EQ(h.reader->position(), 5 * kSector);
    EXPECT_TRUE(h.reader->badRegions().empty());
}

TEST(RawDiskReader, DeviceVanishingDuringRecoveryNamesTheFailingSector) {
    // Sector 2 makes the block read fail and starts the recovery; the disk then disappears at
    // sector 5, so the message must name 5 * 512 = 2560 and not the start of the block.
    RawDiskHarness h(2 * kBlock, {{2, 1, Fault::eio}, {5, 1, Fault::vanish}});
    try {
        h.readBlock();
        FAIL() << "no error";
    } catch (const DeviceDisconnectedError& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "the source drive stopped answering at offset 2560 (2.50 KiB): errno 5: Input/output error — it "
            "was unplugged or its bridge reset. The capture is checkpointed; reconnect the drive and "
            "resume.");
    }
    EXPECT_EQ(h.reader->position(), 0u);
}

TEST(RawDiskReader, GoneErrorsEndTheReadAsDisconnected) {
    for (const Fault fault : {Fault::noMedium, Fault::vanish}) {
        // The fault sits in sector 17, the second of the second block, so the first read succeeds
        // and the position has a value other than 0 to keep.
        RawDiskHarness h(2 * kBlock, {{kBlock / kSector + 1, 1, fault}});
        h.readBlock();
        EXPECT_THROW(h.readBlock(), DeviceDisconnectedError);
        EXPECT_EQ(h.reader->position(), kBlock);
        EXPECT_TRUE(h.reader->badRegions().empty()) << "a vanished disk is not a run of bad sectors";
        std::vector<std::uint8_t> buffer(kSector);
        // Where read() throws for a lost device, readAt() reports it in the result through gone.
        const auto result = h.reader->readAt(kBlock + kSector, buffer.data(), kSector, 1000);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.gone);
    }
}

TEST(RawDiskReader, TimedOutBlockIsAbandonedAndRecoveredOnANewWorkerOnceItReturns) {
    // The final 1 limits the fault to one read: the block read gets stuck, and the sector reads
    // that follow it find healthy data, so nothing is zeroed.
    RawDiskHarness h(2 * kBlock, {{0, 1, Fault::stuckUntilReleased, 0ms, 1}});
    h.onWarn = [&](const std::string& w) {
        // Lets the stuck read return at the first waiting warning; without this the reader would
        // give up as in the next test.
        if (w.rfind("waiting for ", 0) == 0) h.disk->releaseAll();
    };
    const auto block = h.readBlock();
    ASSERT_EQ(block.size(), kBlock);
    EXPECT_TRUE(matchesPattern(block, 0));
    EXPECT_TRUE(h.reader->badRegions().empty());
    ASSERT_EQ(h.warnings.size(), 2u);
    EXPECT_EQ(
        h.warnings[0],
        "read timeout at offset 0 (0 B) after 60s — recovering sector-by-sector once the stuck read returns "
        "(Linux cannot cancel it)");
    EXPECT_EQ(
        h.warnings[1],
        "waiting for /dev/scripted to return a read of 8192 bytes at offset 0 issued 30 s ago; no further "
        "reads are issued until it does");
    EXPECT_EQ(h.disk->duplicates(), 2) << "the request after a time-out runs on a new worker";
    // 60 s until the block time-out plus 30 s until the first waiting warning, which frees the
    // read.
    EXPECT_EQ(h.fakeSecondsElapsed(), 90u);
}

TEST(RawDiskReader, StuckReadThatNeverReturnsEndsTheReadAfterFiveMinutes) {
    RawDiskHarness h(2 * kBlock, {{0, 1, Fault::stuckUntilReleased}});
    try {
        h.readBlock();
        FAIL() << "no error";
    } catch (const SourceUnresponsiveError& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "/dev/scripted stopped answering: a read of 8192 bytes at offset 0 issued 300 s ago has not "
            "returned and Linux cannot cancel it. The capture is checkpointed; reconnect or power-cycle the "
            "drive and resume.");
    }
    EXPECT_EQ(h.warningsStartingWith("waiting for /dev/scripted"), 9u) << "one every 30 s, none at 300 s";
    EXPECT_EQ(h.reader->position(), 0u);
}

TEST(RawDiskReader, CancelWhileWaitingForAStuckReadEndsAtOnce) {
    RawDiskHarness h(2 * kBlock, {{0, 1, Fault::stuckUntilReleased}});
    // The very first check cancels. The check comes only after the block has timed out, hence the
    // 60 s expected below.
    h.cancelAfterChecks = 0;
    try {
        h.readBlock();
        FAIL() << "no error";
    } catch (const CancelledError& e) {
        EXPECT_EQ(std::string(e.what()), "cancelled by user during waiting for a stuck read to return");
    }
    EXPECT_EQ(h.fakeSecondsElapsed(), 60u) << "only the block time-out passed";
    std::vector<std::uint8_t> buffer(kSector);
    // The block at this offset is healthy, so the exception can only come from waiting for the
    // earlier read.
    EXPECT_THROW(h.reader->readAt(kBlock, buffer.data(), kSector, 1000), CancelledError)
        << "readAt waits for the stuck read too";
}

TEST(RawDiskReader, ThirtySectorTimeoutsInARowMeanTheDriveStoppedAnswering) {
    const auto slow = [](std::uint64_t first, std::uint64_t count) {
        // 10.5 s exceeds both the 5 s block and the 10 s sector time-out used below, yet the read
        // does return by itself, so the reader can go on to the next sector. The -1 keeps the
        // fault in force for the sector read that repeats a timed-out block read.
        return ScriptedDisk::Region{first, count, Fault::slow, 10500ms, -1};
    };
    {
        // 29 slow sectors, a good one, 29 more: not a stall.
        RawDiskHarness h(8 * kBlock, {slow(0, 29), slow(30, 29)}, 5000, 10000);
        std::vector<std::uint8_t> buffer(4 * kBlock);
        EXPECT_EQ(h.reader->read(buffer.data(), buffer.size()), 4 * kBlock);
        // Sectors 0 to 28 and 30 to 58 are zeroed, 58 in all; the good sector 29 splits them into
        // two runs, each one short of the limit of 30.
        EXPECT_EQ(h.reader->badBytes(), 58u * kSector);
    }
    {
        // An I/O error between time-outs starts the count again.
        RawDiskHarness h(8 * kBlock, {slow(0, 20), {20, 1, Fault::eio}, slow(21, 20)}, 5000, 10000);
        std::vector<std::uint8_t> buffer(4 * kBlock);
        EXPECT_EQ(h.reader->read(buffer.data(), buffer.size()), 4 * kBlock);
    }
    {
        // The slow run covers sectors 3 to 42 and reaches 30 at sector 32. The message gives where
        // the run began, 3 * 512 = 1536, not where the limit was hit.
        RawDiskHarness h(8 * kBlock, {slow(3, 40)}, 5000, 10000);
        std::vector<std::uint8_t> buffer(4 * kBlock);
        try {
            h.reader->read(buffer.data(), buffer.size());
            FAIL() << "no error";
        } catch (const SourceUnresponsiveError& e) {
            EXPECT_EQ(
                std::string(e.what()).rfind("30 sector reads in a row, starting at offset 1536 (1.50 KiB), "
                                            "each ran out the 10 s timeout without the drive answering.",
                                            0),
                0u)
                << e.what();
        }
        EXPECT_EQ(h.reader->position(), 0u);
    }
}

TEST(RawDiskReader, ReadAtReportsWithoutRecoveringOrRecording) {
    RawDiskHarness h(2 * kBlock, {{3, 1, Fault::eio}, {20, 1, Fault::stuckUntilReleased, 0ms, 1}});
    std::vector<std::uint8_t> buffer(kBlock, 0xEE);
    // One bad sector fails the whole 16-sector request: no bytes are reported, no sector-by-sector
    // pass follows and the region list stays empty.
    const auto failed = h.reader->readAt(0, buffer.data(), kBlock, 5000);
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(failed.gone);
    EXPECT_EQ(failed.error, EIO);
    EXPECT_EQ(failed.bytes, 0u);
    // Sector 20 lies in this second block. Its read is still stuck when the test ends and is freed
    // by the harness destructor.
    const auto late = h.reader->readAt(kBlock, buffer.data(), kBlock, 5000);
    EXPECT_TRUE(late.timedOut);
    EXPECT_EQ(late.error, ETIMEDOUT);
    EXPECT_TRUE(h.reader->badRegions().empty());
    EXPECT_EQ(h.reader->position(), 0u);
}

TEST(RawDiskReader, ConstructorChecksGeometryAndRights) {
    // Returns the constructor's error text, or an empty string when the reader was built. setup
    // has to run first, because the geometry and open checks happen during construction.
    const auto build = [](const std::function<void(ScriptedDisk&)>& setup) -> std::string {
        auto disk = std::make_shared<ScriptedDisk>(kBlock, kSector);
        setup(*disk);
        RawReaderHooks hooks;
        hooks.io = disk;
        hooks.clock = disk.get();
        try {
            RawDiskReader reader("/dev/scripted", kSector, kBlock, 60000, 10000, hooks);
        } catch (const ToolError& e) {
            EXPECT_EQ(disk->duplicates(), 0) << "no worker before the first read";
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(
        build([](ScriptedDisk& d) { d.setReportedGeometry(4096, kBlock); }),
        "/dev/scripted reports 4096-byte blocks but the selected drive was enumerated with 512-byte sectors; "
        "the disk number may now belong to a different device -- run list-drives again");
    EXPECT_EQ(build([](ScriptedDisk& d) { d.setReportedGeometry(kSector, 2 * kBlock); }),
              "/dev/scripted is 16384 bytes but the selected drive was enumerated at 8192 bytes; the disk "
              "number may "
              "now belong to a different device -- run list-drives again");
    EXPECT_EQ(
        build([](ScriptedDisk& d) { d.setOpenError(EACCES); }),
        "open /dev/scripted: errno 13: Permission denied (raw disk devices are readable only by root or the "
        "device's owner; run with sudo)");
    EXPECT_EQ(build([](ScriptedDisk& d) { d.setOpenError(ENOENT); }),
              "open /dev/scripted (errno 2: No such file or directory)");
    // With the disk left as it is, construction succeeds, which shows that the errors above come
    // from the changes made in setup.
    EXPECT_EQ(build([](ScriptedDisk&) {}), "");
    EXPECT_THROW(RawDiskReader("/dev/scripted", 0, kBlock, 1, 1), ToolError);
}

}  // namespace
}  // namespace tvn
