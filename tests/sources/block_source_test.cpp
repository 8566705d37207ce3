/*
 * Checks block sources, which serve a disk image both as a sequential stream with a position and
 * by positioned reads. The contract tests loop over flavours(), building the file source and the
 * fake with equal size and sector, and compare what they return with patternBytes(). The tests
 * after those use one class at a time: injected faults on the fake, a truncated or absent file on
 * the file source. Across them one split holds: a failing read() throws and leaves the position
 * where it was, while readAt() describes the failure in its RawReadResult. The last two tests
 * cover the helpers for aligned memory and for the bad region list.
 */
#include "sources/block_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sources/fake_block_source.h"
#include "sources/file_block_source.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::FakeBlockSource;

// Every implementation must keep the same contract; each case runs against the
// raw image file source and the test double over the same bytes.
struct Flavour {
    // Streamed into the expectations, so a failure inside the shared loop tells which
    // implementation broke the contract.
    std::string name;
    // The caller owns the directory and declares it before the source, so the source is destroyed
    // first and never outlives the directory holding its image.
    std::function<std::unique_ptr<BlockSource>(test::TempDir&, std::uint64_t size, std::uint32_t sector)>
        make;
};

// Builds the expected content from the fake's own patternByte(), so one string serves as the
// file's bytes and as the reference for both flavours.
std::string patternBytes(std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(FakeBlockSource::patternByte(i));
    return bytes;
}

std::vector<Flavour> flavours() {
    return {
        {"file",
         [](test::TempDir& dir, std::uint64_t size, std::uint32_t sector) -> std::unique_ptr<BlockSource> {
             const auto path = dir / "image.raw";
             // The image has to exist before the source is built, because the FileBlockSource
             // constructor throws when it cannot open the path.
             test::writeFile(path, patternBytes(size));
             return std::make_unique<FileBlockSource>(path, sector, size);
         }},
        {"fake",
         [](test::TempDir&, std::uint64_t size, std::uint32_t sector) -> std::unique_ptr<BlockSource> {
             return std::make_unique<FakeBlockSource>(size, sector);
         }},
    };
}

TEST(BlockSourceContract, ReadsFrontToBackAndStopsAtTheEnd) {
    for (const Flavour& f : flavours()) {
        test::TempDir dir;
        // 1000 bytes: the last read is not a whole number of sectors, which only
        // a final read may be.
        auto source = f.make(dir, 1000, 512);
        EXPECT_EQ(source->size(), 1000u) << f.name;
        EXPECT_EQ(source->position(), 0u) << f.name;
        // The 16 MiB request is far larger than the source, so the single read is clipped to 1000
        // bytes: one full sector and 488 bytes of a second.
        AlignedBuffer buffer(16u << 20, 4096);
        EXPECT_EQ(source->read(buffer.data(), buffer.size()), 1000u) << f.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 1000), patternBytes(1000))
            << f.name;
        EXPECT_EQ(source->position(), 1000u) << f.name;
        // Reading at the end is not an error; a return of 0 is how a sequential reader learns it
        // is done.
        EXPECT_EQ(source->read(buffer.data(), buffer.size()), 0u) << f.name;
        EXPECT_TRUE(source->badRegions().empty()) << f.name;
        EXPECT_EQ(source->badBytes(), 0u) << f.name;
    }
}

TEST(BlockSourceContract, RefusesMisuseOfPositionsAndLengths) {
    for (const Flavour& f : flavours()) {
        test::TempDir dir;
        auto source = f.make(dir, 8192, 512);
        std::vector<std::uint8_t> buffer(8192);
        // The end itself is a valid position, although nothing can be read there.
        EXPECT_NO_THROW(source->seekTo(8192)) << f.name;
        EXPECT_EQ(source->read(buffer.data(), 512), 0u) << f.name;
        // Each refused seek breaks one rule: 8704 is sector-aligned but past the end, while 1 is
        // in range but unaligned. Neither may move the position, which is checked below.
        EXPECT_THROW(source->seekTo(8192 + 512), ToolError) << f.name;
        EXPECT_THROW(source->seekTo(1), ToolError) << f.name;
        EXPECT_EQ(source->position(), 8192u) << f.name;
        // Needed before the next check: at the end any read returns 0, so the bad length would not
        // be refused.
        source->seekTo(0);
        // 700 bytes from 0 neither ends at the end nor covers whole sectors.
        EXPECT_THROW(source->read(buffer.data(), 700), ToolError) << f.name;
        EXPECT_EQ(source->position(), 0u) << f.name;
        // A request longer than what is left is clipped to the end.
        source->seekTo(7680);
        // The same 700 bytes refused at offset 0 are accepted here, since only 8192 - 7680 = 512
        // remain and the clipped length is a whole sector.
        EXPECT_EQ(source->read(buffer.data(), 700), 512u) << f.name;
        EXPECT_THROW(source->readAt(8192 + 512, buffer.data(), 512, 0), ToolError) << f.name;
        EXPECT_THROW(source->readAt(100, buffer.data(), 512, 0), ToolError) << f.name;
    }
}

TEST(BlockSourceContract, PositionedReadsLeaveThePositionAndClipAtTheEnd) {
    for (const Flavour& f : flavours()) {
        test::TempDir dir;
        auto source = f.make(dir, 4096, 512);
        std::vector<std::uint8_t> buffer(8192, 0xAA);
        source->seekTo(1024);
        // Columns are the offset and length asked for and the bytes expected. An empty read and a
        // read at the end both succeed with 0 bytes; at 3584 only 4096 - 3584 = 512 of the 4096
        // requested are left.
        const struct {
            std::uint64_t offset, length, bytes;
        } cases[] = {{0, 0, 0}, {4096, 512, 0}, {0, 512, 512}, {3584, 4096, 512}, {512, 2048, 2048}};
        for (const auto& c : cases) {
            const RawReadResult r = source->readAt(c.offset, buffer.data(), c.length, 5000);
            EXPECT_TRUE(r.ok) << f.name << " @" << c.offset;
            EXPECT_FALSE(r.timedOut || r.gone) << f.name << " @" << c.offset;
            EXPECT_EQ(r.bytes, c.bytes) << f.name << " @" << c.offset;
            EXPECT_EQ(r.error, 0) << f.name;
            // For the case at offset 4096 this is still valid: substr accepts a start equal to the
            // string's length and yields an empty string.
            const std::string want = patternBytes(4096).substr(c.offset, c.bytes);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), c.bytes), want) << f.name;
        }
        EXPECT_EQ(source->position(), 1024u) << f.name;
    }
}

TEST(BlockSourceContract, FourKibSectorsAlignEverything) {
    for (const Flavour& f : flavours()) {
        test::TempDir dir;
        auto source = f.make(dir, 16384, 4096);
        std::vector<std::uint8_t> buffer(16384);
        EXPECT_EQ(source->sectorSize(), 4096u) << f.name;
        // 512 would be aligned for the smaller sectors used above; the rule follows the source's
        // own sector size, not a fixed 512.
        EXPECT_THROW(source->seekTo(512), ToolError) << f.name;
        EXPECT_THROW(source->readAt(512, buffer.data(), 4096, 0), ToolError) << f.name;
        EXPECT_THROW(source->read(buffer.data(), 512), ToolError) << f.name;
        EXPECT_EQ(source->read(buffer.data(), 8192), 8192u) << f.name;
    }
}

TEST(FakeBlockSource, MergesBackToBackBadSectorsAndKeepsGapsApart) {
    FakeBlockSource source(64 * 512, 512,
                           {{.offset = 4 * 512, .length = 512},
                            {.offset = 5 * 512, .length = 1024},
                            {.offset = 10 * 512, .length = 512}});
    std::vector<std::uint8_t> buffer(512 * 5);
    // Consecutive reads meet sectors 4 and 5-6 back to back: one region.
    EXPECT_EQ(source.read(buffer.data(), 5 * 512), 5u * 512);
    // This read covers sectors 5 to 9 and still returns its full length, because bad sectors are
    // zero-filled and counted rather than cutting the read short.
    EXPECT_EQ(source.read(buffer.data(), 5 * 512), 5u * 512);
    for (std::size_t i = 0; i < 2 * 512; ++i) ASSERT_EQ(buffer[i], 0) << i;  // sectors 5 and 6 zero-filled
    // The read began at sector 5, so the third sector in the buffer is sector 7, the first healthy
    // one after the bad run.
    EXPECT_EQ(buffer[2 * 512], FakeBlockSource::patternByte(7 * 512));
    EXPECT_EQ(source.read(buffer.data(), 5 * 512), 5u * 512);
    const std::vector<BadRegion> want{{4 * 512, 3 * 512}, {10 * 512, 512}};
    EXPECT_EQ(source.badRegions(), want);
    EXPECT_EQ(source.badBytes(), 4u * 512);
    // A positioned read of a bad sector reports, records nothing and fills nothing.
    std::vector<std::uint8_t> probe(512, 0x55);
    const RawReadResult r = source.readAt(4 * 512, probe.data(), 512, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, EIO);
    EXPECT_EQ(probe[0], 0x55);
    // Sector 4 is not contiguous with the last entry, so recording it again would show up as an
    // extra region.
    EXPECT_EQ(source.badRegions(), want);
}

TEST(FakeBlockSource, SlowRegionsTimeOutOnlyForShorterTimeouts) {
    FakeBlockSource source(
        8192, 512,
        {{.offset = 1024, .length = 512, .fault = FakeBlockSource::Fault::slow, .delayMs = 20000}});
    std::vector<std::uint8_t> buffer(1024);
    // The region needs 20000 ms: a limit of 10000 gives up, while 60000 lets the same read finish.
    EXPECT_TRUE(source.readAt(1024, buffer.data(), 512, 10000).timedOut);
    EXPECT_FALSE(source.readAt(1024, buffer.data(), 512, 10000).ok);
    EXPECT_TRUE(source.readAt(1024, buffer.data(), 512, 60000).ok);
    EXPECT_TRUE(source.readAt(0, buffer.data(), 1024, 10).ok);  // not in the region
    // Exactly one full delay is counted after two timed-out reads and one completed one, so the
    // abandoned attempts add nothing.
    EXPECT_EQ(source.simulatedDelayMs, 20000u);
}

TEST(FakeBlockSource, VanishingSourceThrowsAndStaysGone) {
    FakeBlockSource source(8192, 512,
                           {{.offset = 4096, .length = 512, .fault = FakeBlockSource::Fault::vanishing}});
    std::vector<std::uint8_t> buffer(4096);
    EXPECT_EQ(source.read(buffer.data(), 4096), 4096u);
    EXPECT_THROW(source.read(buffer.data(), 4096), DeviceDisconnectedError);
    EXPECT_EQ(source.position(), 4096u);
    // Offset 0 was readable before the fault. Once the source has vanished, even healthy ranges
    // report gone.
    const RawReadResult r = source.readAt(0, buffer.data(), 512, 0);
    EXPECT_TRUE(r.gone);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.bytes, 0u);
}

TEST(FakeBlockSource, UnresponsiveAndHealingRegions) {
    FakeBlockSource stuck(8192, 512,
                          {{.offset = 0, .length = 512, .fault = FakeBlockSource::Fault::unresponsive}});
    std::vector<std::uint8_t> buffer(512);
    EXPECT_THROW(stuck.read(buffer.data(), 512), SourceUnresponsiveError);
    // The same stall that makes read() throw comes back here as a flag in the result.
    EXPECT_TRUE(stuck.readAt(0, buffer.data(), 512, 1000).timedOut);

    // With a count of 2, the first two attempts fail and the third returns the real data.
    FakeBlockSource healing(8192, 512, {{.offset = 512, .length = 512, .attemptsBeforeReadable = 2}});
    EXPECT_FALSE(healing.readAt(512, buffer.data(), 512, 0).ok);
    EXPECT_FALSE(healing.readAt(512, buffer.data(), 512, 0).ok);
    EXPECT_TRUE(healing.readAt(512, buffer.data(), 512, 0).ok);
    EXPECT_EQ(buffer[0], FakeBlockSource::patternByte(512));
}

TEST(FileBlockSource, TruncatedImageThrowsNamingWhereTheReadBegan) {
    test::TempDir dir;
    const auto path = dir / "image.raw";
    test::writeFile(path, patternBytes(8192));
    FileBlockSource source(path, 512, 8192);
    std::vector<std::uint8_t> buffer(4096);
    EXPECT_EQ(source.read(buffer.data(), 4096), 4096u);
    // The cut falls inside the next read, which spans 4096 to 8191, so 1904 of its bytes still
    // exist. They are not delivered: the error names 4096, where the read began, and the position
    // stays there so a resume repeats the whole block.
    std::filesystem::resize_file(path, 6000);
    try {
        source.read(buffer.data(), 4096);
        FAIL() << "read past the truncation succeeded";
    } catch (const DeviceDisconnectedError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the image file could not be read at offset 4096: it ended early or the read failed. "
                  "The capture is checkpointed; restore the file and resume.");
    }
    EXPECT_EQ(source.position(), 4096u);
    const RawReadResult r = source.readAt(4096, buffer.data(), 4096, 0);
    EXPECT_TRUE(r.gone);
    EXPECT_EQ(r.bytes, 0u);
    // A file that ends early counts as a lost source, not as damaged sectors, so no bad region is
    // recorded.
    EXPECT_TRUE(source.badRegions().empty());
}

TEST(FileBlockSource, RefusesAFileThatCannotBeOpened) {
    test::TempDir dir;
    try {
        FileBlockSource source(dir / "absent.raw", 512, 512);
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open image file: " + (dir / "absent.raw").string());
    }
}

TEST(AlignedAlloc, RaisesSmallAlignmentsAndRefusesImpossibleOnes) {
    for (const std::uint64_t alignment : {1u, 4u, 8u, 4096u}) {
        AlignedBuffer block(100, alignment);
        const auto address = reinterpret_cast<std::uintptr_t>(block.data());
        // Alignments 1 and 4 are held to 8, the minimum the allocator raises them to; for 1, a
        // plain remainder check would pass at any address.
        EXPECT_EQ(address % std::max<std::uint64_t>(alignment, 8), 0u) << alignment;
    }
    EXPECT_THROW(alignedAlloc(100, 24), ToolError);  // not a power of two
    // The alignment is valid here, so it is the size of 2^62 bytes that is refused, and it
    // surfaces as a ToolError.
    EXPECT_THROW(alignedAlloc(std::uint64_t{1} << 62, 4096), ToolError);
    // The buffer alignment has a floor of 4096 and grows with the sector size beyond that.
    EXPECT_EQ(sourceBufferAlignment(512), 4096u);
    EXPECT_EQ(sourceBufferAlignment(8192), 8192u);
}

TEST(AppendBadRegion, ExtendsOnlyWhenContiguous) {
    std::vector<BadRegion> regions;
    // An empty region leaves the list untouched.
    appendBadRegion(regions, 0, 0);
    EXPECT_TRUE(regions.empty());
    appendBadRegion(regions, 512, 512);
    // The previous entry ends at 512 + 512 = 1024, exactly where this one starts, so it grows to
    // {512, 1024}. The next starts at 4096, past the new end of 1536, and gets its own entry.
    appendBadRegion(regions, 1024, 512);
    appendBadRegion(regions, 4096, 512);
    appendBadRegion(regions, 0, 512);  // before the last one: appended, not merged
    // Entries stay in order of arrival. {0, 512} touches the first entry, but only the last one is
    // a candidate for extension.
    const std::vector<BadRegion> want{{512, 1024}, {4096, 512}, {0, 512}};
    EXPECT_EQ(regions, want);
}

}  // namespace
}  // namespace tvn
