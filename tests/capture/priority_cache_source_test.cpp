// The priority cache: pieces copied with their SHA-256, reopened and checked,
// served in place of the source during the sweep, and removed at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/digest.h"
#include "capture/priority_cache_source.h"
#include "capture/priority_cache_store.h"
#include "sources/fake_block_source.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/thread_start.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using Fault = test::FakeBlockSource::Fault;
constexpr std::uint64_t kMiB = 1ull << 20;
// A cache is bound to this identity: reopening it under another, even one with a single character
// added, is refused.
const std::string kCacheId = "0f8e2c1a-5b7d-4e6f-9a0b-1c2d3e4f5a6b";

AllocationPlan planOf(std::vector<BadRegion> ranges) {
    AllocationPlan plan;
    // The total must equal the sum of the lengths, or the cache refuses the plan. It is summed
    // before the move, which leaves the argument's ranges unusable.
    for (const BadRegion& r : ranges) plan.totalBytes += r.length;
    plan.ranges = std::move(ranges);
    return plan;
}

// The first line is the header and each further one records a piece, so a size of 1 means that
// nothing is recorded.
std::vector<std::string> indexLines(const fs::path& cache) {
    std::vector<std::string> lines;
    std::istringstream in(test::readFile(cache / "index.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Computes the bytes from their offsets instead of reading them, so read counters stay untouched
// and faults do not show in the expected data.
std::string bytesAt(test::FakeBlockSource& source, std::uint64_t offset, std::uint64_t length) {
    std::string out(length, '\0');
    for (std::uint64_t i = 0; i < length; ++i)
        out[i] = static_cast<char>(test::FakeBlockSource::patternByte(offset + i));
    (void)source;
    return out;
}

TEST(PriorityCache, CutsRangesIntoPiecesAndReopensThem) {
    test::TempDir dir;
    test::FakeBlockSource source(64 * kMiB, 512);
    // Pieces hold at most 16 MiB, so the first range becomes 16, 16 and 8 MiB, and the second a
    // piece of 4096 bytes. That makes four files, and five index lines with the header.
    const AllocationPlan plan = planOf({{0, 40 * kMiB}, {48 * kMiB, 4096}});
    {
        PriorityCacheSource cache(source, dir / "cache", kCacheId, plan);
        std::vector<std::uint64_t> progress;
        cache.acquire(
            [&](std::uint64_t done, std::uint64_t total) {
                EXPECT_EQ(total, plan.totalBytes);
                progress.push_back(done);
            },
            {}, 8, "image-file");
        // Progress is reported once per piece and counts the bytes done so far across ranges, not
        // offsets on the source.
        EXPECT_EQ(progress, (std::vector<std::uint64_t>{16 * kMiB, 32 * kMiB, 40 * kMiB, 40 * kMiB + 4096}));
        EXPECT_EQ(cache.cachedBytes(), plan.totalBytes);
    }
    EXPECT_EQ(fs::file_size(dir / "cache/range-33554432.raw"), 8 * kMiB);
    EXPECT_EQ(test::readFile(dir / "cache/range-50331648.raw"), bytesAt(source, 48 * kMiB, 4096));
    const auto lines = indexLines(dir / "cache");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("tolvane-priority-cache-v1 ", 0), 0u);
    // The compared prefix is 19 characters of offset, length and state plus the 64 hex digits of
    // the hash. The acquisition time that follows varies and is left out.
    EXPECT_EQ(lines[4].substr(0, 83),
              "50331648 4096 good " + Sha256::hashHex(bytesAt(source, 48 * kMiB, 4096).data(), 4096));
    EXPECT_EQ(lines[4].substr(lines[4].size() - 11), " image-file");

    // Reopened with the same plan: everything recorded, nothing read again.
    test::FakeBlockSource again(64 * kMiB, 512);
    // Opening checks the stored files against the index. The new source's counters, still 0 after
    // acquire, show that neither the check nor the acquisition went back to it.
    PriorityCacheSource reopened(again, dir / "cache", kCacheId, plan);
    EXPECT_EQ(reopened.cachedBytes(), plan.totalBytes);
    reopened.acquire({}, {}, 8, "image-file");
    EXPECT_EQ(again.readCalls + again.readAtCalls, 0u);

    // Another plan, archive or geometry is another cache.
    EXPECT_EQ(test::errorOf([&] {
                  PriorityCacheSource(source, dir / "cache", kCacheId, planOf({{0, 40 * kMiB}}));
              }),
              "priority cache belongs to another source or allocation plan");
    EXPECT_EQ(test::errorOf([&] { PriorityCacheSource(source, dir / "cache", kCacheId + "0", plan); }),
              "priority cache belongs to another source or allocation plan");
    // The plan would fit in the larger source too, so the refusal comes from the source size bound
    // into the cache.
    test::FakeBlockSource bigger(128 * kMiB, 512);
    EXPECT_EQ(test::errorOf([&] { PriorityCacheSource(bigger, dir / "cache", kCacheId, plan); }),
              "priority cache belongs to another source or allocation plan");
}

TEST(PriorityCache, ATornLastRecordIsDroppedAndThePieceReadAgain) {
    test::TempDir dir;
    test::FakeBlockSource source(8 * kMiB, 512);
    const AllocationPlan plan = planOf({{kMiB, kMiB}});
    PriorityCacheSource(source, dir / "c", kCacheId, plan).acquire({}, {}, 8, "strict");
    const std::string index = test::readFile(dir / "c/index.txt");
    // Cuts the newline and the last four letters of "strict". The record still has its six fields
    // but no line end, as after a write that was interrupted.
    test::writeFile(dir / "c/index.txt", index.substr(0, index.size() - 5));
    PriorityCacheSource reopened(source, dir / "c", kCacheId, plan);
    EXPECT_EQ(reopened.cachedBytes(), 0u);
    // Opening already trims the torn record from the index, before anything is acquired, so the
    // next record starts on a line of its own.
    EXPECT_EQ(indexLines(dir / "c").size(), 1u);
    reopened.acquire({}, {}, 8, "strict");
    // Only the size is compared, because the new record carries its own acquisition time.
    EXPECT_EQ(test::readFile(dir / "c/index.txt").size(), index.size());
}

// A range file without its index line (the run stopped before the piece was
// committed) is written afresh; when it is a hard link into another folder, the
// file it shares its bytes with is left as it was.
TEST(PriorityCache, AnUnrecordedRangeFileIsReplacedNotWrittenThrough) {
    test::TempDir dir;
    test::FakeBlockSource source(8 * kMiB, 512);
    const AllocationPlan plan = planOf({{kMiB, kMiB}, {4 * kMiB, kMiB}});
    { PriorityCacheSource(source, dir / "c", kCacheId, plan); }
    // 1048576 and 4194304 are the offsets of the two planned ranges, so both files stand exactly
    // where the pieces will go.
    test::writeFile(dir / "c/range-1048576.raw", "half a piece");
    test::writeFile(dir / "elsewhere", "not the cache's");
    fs::create_hard_link(dir / "elsewhere", dir / "c/range-4194304.raw");

    PriorityCacheSource cache(source, dir / "c", kCacheId, plan);
    // Files without a record count for nothing, whatever they contain.
    EXPECT_EQ(cache.cachedBytes(), 0u);
    cache.acquire({}, {}, 8, "strict");
    EXPECT_TRUE(test::readFile(dir / "c/range-1048576.raw") == bytesAt(source, kMiB, kMiB));
    EXPECT_TRUE(test::readFile(dir / "c/range-4194304.raw") == bytesAt(source, 4 * kMiB, kMiB));
    // The piece must arrive as a new file under that name. Truncating and rewriting the old one
    // would change this file as well, since both names share the same data.
    EXPECT_EQ(test::readFile(dir / "elsewhere"), "not the cache's");
    // A further open checks both files against their records and counts them.
    EXPECT_EQ(PriorityCacheSource(source, dir / "c", kCacheId, plan).cachedBytes(), 2 * kMiB);
}

TEST(PriorityCache, RefusesCachesThatFailTheirChecks) {
    const AllocationPlan plan = planOf({{0, 2 * kMiB}});
    // Each entry damages a finished cache that holds one piece of 2 MiB and names the error the
    // next open must give. The first keeps the length, so only the hash can tell; the next two
    // change or remove the file itself.
    const struct {
        std::function<void(const fs::path&)> damage;
        std::string message;
    } cases[] = {
        {[](const fs::path& c) { test::writeFile(c / "range-0.raw", std::string(2 * kMiB, 'x')); },
         "priority cache checksum mismatch"},
        {[](const fs::path& c) { fs::resize_file(c / "range-0.raw", kMiB); },
         "priority cache file is missing or changed"},
        {[](const fs::path& c) { fs::remove(c / "range-0.raw"); },
         "priority cache file is missing or changed"},
        {[](const fs::path& c) {
             // The link leads to the intact bytes, so it is refused for being a link and not for
             // its content.
             fs::rename(c / "range-0.raw", c / "elsewhere.raw");
             fs::create_symlink(c / "elsewhere.raw", c / "range-0.raw");
         },
         "priority cache file is missing or changed"},
        {[](const fs::path& c) { fs::remove(c / "index.txt"); }, "priority cache has data but no index"},
        {[](const fs::path& c) {
             // Repeats everything after the header, so the piece at offset 0 is recorded twice.
             const std::string index = test::readFile(c / "index.txt");
             test::writeFile(c / "index.txt", index + index.substr(index.find('\n') + 1));
         },
         "priority cache ranges do not match plan"},
        {[](const fs::path& c) {
             // Three fields, where a record has six: offset, length, state, hash, time and source.
             test::writeFile(c / "index.txt", test::readFile(c / "index.txt") + "0 1 good\n");
         },
         "invalid priority cache record"},
        {[](const fs::path& c) {
             // The number of fields is right, but the offset is not a number.
             test::writeFile(c / "index.txt", test::readFile(c / "index.txt") + "x 1 good - t s\n");
         },
         "invalid priority cache number"},
        {[](const fs::path& c) {
             // The line is refused for its length before its fields are looked at.
             test::writeFile(c / "index.txt", test::readFile(c / "index.txt") + std::string(351, '1') + "\n");
         },
         "oversized priority cache record"},
        {[](const fs::path& c) {
             // Keeps the header and replaces the record. A failed piece has no data to hash, so
             // its hash field must be "-"; "x" is refused.
             const std::string index = test::readFile(c / "index.txt");
             test::writeFile(c / "index.txt",
                             index.substr(0, index.find('\n') + 1) + "0 2097152 failed x t s\n");
         },
         "invalid failed priority record"},
        {[](const fs::path& c) {
             // The state must be "good" or "failed". Offset and length agree with the plan here,
             // so the unknown state alone causes the refusal.
             const std::string index = test::readFile(c / "index.txt");
             test::writeFile(c / "index.txt",
                             index.substr(0, index.find('\n') + 1) + "0 2097152 lost - t s\n");
         },
         "priority cache ranges do not match plan"},
        {[](const fs::path& c) {
             // As with the pieces, an index reached through a link is refused although its content
             // is intact.
             fs::rename(c / "index.txt", c / "real-index.txt");
             fs::create_symlink(c / "real-index.txt", c / "index.txt");
         },
         "invalid priority cache index"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::FakeBlockSource source(4 * kMiB, 512);
        // Each case starts from a complete cache of its own. The temporary object is gone before
        // the damage is done, so the check happens in a fresh open.
        PriorityCacheSource(source, dir / "c", kCacheId, plan).acquire({}, {}, 8, "strict");
        c.damage(dir / "c");
        EXPECT_EQ(test::errorOf([&] { PriorityCacheSource(source, dir / "c", kCacheId, plan); }), c.message);
    }
    // From here on it is the arguments that are wrong, not the content of a cache.
    test::TempDir dir;
    test::FakeBlockSource source(4 * kMiB, 512);
    test::writeFile(dir / "file", "");
    EXPECT_EQ(test::errorOf([&] { PriorityCacheSource(source, dir / "file", kCacheId, plan); }),
              "invalid priority cache directory");
    // The slash is not accepted in an identity.
    EXPECT_EQ(test::errorOf([&] { PriorityCacheSource(source, dir / "c", "not/an id", plan); }),
              "invalid priority cache identity");
    EXPECT_EQ(test::errorOf([&] {
                  // The range starts on a sector boundary, but 100 bytes are not a whole number of
                  // 512-byte sectors.
                  PriorityCacheSource(source, dir / "c", kCacheId, planOf({{512, 100}}));
              }),
              "invalid priority plan");
    EXPECT_EQ(test::errorOf([&] {
                  // The range runs to 8 MiB on a source of 4 MiB.
                  PriorityCacheSource(source, dir / "c", kCacheId, planOf({{0, 8 * kMiB}}));
              }),
              "invalid priority plan");
    AllocationPlan wrongTotal = plan;
    // One extra sector keeps the total a multiple of 512, so only the comparison with the sum of
    // the ranges can catch it.
    wrongTotal.totalBytes += 512;
    EXPECT_EQ(test::errorOf([&] { PriorityCacheSource(source, dir / "c", kCacheId, wrongTotal); }),
              "priority plan byte count mismatch");
    EXPECT_EQ(test::errorOf([&] {
                  // Fields in the index are separated by spaces, so a label with a space would
                  // break its record into too many.
                  PriorityCacheSource(source, dir / "c", kCacheId, plan).acquire({}, {}, 8, "bad label");
              }),
              "invalid allocation source provenance");
}

TEST(PriorityCache, FailedPiecesInARowStopAtTheLimit) {
    // Eight 1 MiB ranges one sector apart, each its own piece.
    std::vector<BadRegion> ranges;
    // Nine ranges start at every second MiB, from 0 to 16 MiB. The holes between them keep
    // neighbours from becoming one piece.
    for (std::uint64_t i = 0; i < 9; ++i) ranges.push_back({i * 2 * kMiB, kMiB});
    // Eight failures in a row reach a limit of 8. With seven, the eighth piece is good and ends
    // the run. A limit of 0 turns the stop off, so all nine may fail.
    const struct {
        std::uint32_t limit;
        std::uint64_t unreadablePieces;  // from the first
        bool stops;
    } cases[] = {{8, 8, true}, {8, 7, false}, {0, 9, false}};
    for (const auto& c : cases) {
        test::TempDir dir;
        // The fault runs from 0 to the end of the last piece meant to fail: for 8 pieces that is
        // 15 MiB, where the piece starting at 14 MiB ends.
        test::FakeBlockSource source(32 * kMiB, 512,
                                     {{0, c.unreadablePieces * 2 * kMiB - kMiB, Fault::unreadable}});
        PriorityCacheSource cache(source, dir / "c", kCacheId, planOf(ranges));
        const std::string error = test::errorOf([&] { cache.acquire({}, {}, c.limit, "strict"); });
        if (c.stops) {
            EXPECT_NE(error.find("8 read blocks in a row"), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "(no error)");
            // A failed piece counts with its full length.
            EXPECT_EQ(cache.failedBytes(), c.unreadablePieces * kMiB);
        }
    }
    test::TempDir dir;
    // The source vanishes at the second piece. That ends the acquisition with its own exception
    // type at once, far below the limit of 8, instead of counting as a failed piece.
    test::FakeBlockSource gone(32 * kMiB, 512, {{2 * kMiB, 512, Fault::vanishing}});
    PriorityCacheSource cache(gone, dir / "c", kCacheId, planOf(ranges));
    EXPECT_THROW(cache.acquire({}, {}, 8, "strict"), DeviceDisconnectedError);
}

// The sweep takes good pieces from their files and the rest, failed pieces
// included, from the source, whose bad regions then cover only its own bytes.
TEST(PriorityCache, ReadsMixCachedPiecesWithTheSource) {
    test::TempDir dir;
    // One bad sector lies outside the plan and the other at the start of the second piece. That
    // single sector makes the whole 1 MiB piece a failed one.
    test::FakeBlockSource source(8 * kMiB, 512,
                                 {{4 * kMiB, 512, Fault::unreadable}, {6 * kMiB, 512, Fault::unreadable}});
    PriorityCacheSource cache(source, dir / "c", kCacheId, planOf({{kMiB, kMiB}, {6 * kMiB, kMiB}}));
    cache.acquire({}, {}, 8, "strict");
    EXPECT_EQ(cache.cachedBytes(), kMiB);
    EXPECT_EQ(cache.failedBytes(), kMiB);
    // What the cache holds now differs from the source, so each byte shows its origin.
    test::writeFile(dir / "c/range-1048576.raw", std::string(kMiB, 'C'));

    std::string expected = bytesAt(source, 0, 8 * kMiB);
    expected.replace(kMiB, kMiB, std::string(kMiB, 'C'));
    // Unreadable sectors come back as zeros, while the rest of the failed piece is read from the
    // source as usual.
    expected.replace(4 * kMiB, 512, std::string(512, '\0'));
    expected.replace(6 * kMiB, 512, std::string(512, '\0'));
    std::string got(8 * kMiB, '\0');
    // The first read covers 0.5 to 3.5 MiB and so enters and leaves the cached piece within one
    // call. The second goes back to the start, and the third asks for 16 MiB but gets the 4.5 MiB
    // that are left.
    cache.seekTo(kMiB / 2);
    EXPECT_EQ(cache.read(got.data() + kMiB / 2, 3 * kMiB), 3 * kMiB);
    cache.seekTo(0);
    EXPECT_EQ(cache.read(got.data(), kMiB / 2), kMiB / 2);
    cache.seekTo(kMiB / 2 + 3 * kMiB);
    EXPECT_EQ(cache.read(got.data() + kMiB / 2 + 3 * kMiB, 16 * kMiB), 8 * kMiB - kMiB / 2 - 3 * kMiB);
    EXPECT_EQ(cache.read(got.data(), 512), 0u);
    EXPECT_TRUE(got == expected);
    // The region at 6 MiB is the one bad sector found by the sweep, not the 1 MiB that failed
    // during acquisition.
    EXPECT_EQ(cache.badRegions(), (std::vector<BadRegion>{{4 * kMiB, 512}, {6 * kMiB, 512}}));

    std::string window(2 * kMiB, '\0');
    // The window from 0.5 to 2.5 MiB takes its middle from the file and both ends from the source,
    // yet is answered as one read.
    const RawReadResult ok = cache.readAt(kMiB / 2, window.data(), 2 * kMiB, 1000);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.bytes, 2 * kMiB);
    EXPECT_TRUE(window == expected.substr(kMiB / 2, 2 * kMiB));
    // The second of the two sectors is bad. Unlike read, which fills in zeros and goes on, readAt
    // reports the failure to its caller.
    const RawReadResult bad = cache.readAt(4 * kMiB - 512, window.data(), 1024, 1000);
    EXPECT_FALSE(bad.ok);
    // At the end: zero bytes, as every block source answers there.
    const RawReadResult atEnd = cache.readAt(8 * kMiB, window.data(), 512, 1000);
    EXPECT_TRUE(atEnd.ok);
    EXPECT_EQ(atEnd.bytes, 0u);
    EXPECT_EQ(test::errorOf([&] { cache.readAt(8 * kMiB + 512, window.data(), 512, 1000); }),
              "invalid priority source read");
    // Offset 100 is not on a sector boundary.
    EXPECT_EQ(test::errorOf([&] { cache.readAt(100, window.data(), 512, 1000); }),
              "invalid priority source read");
    EXPECT_EQ(test::errorOf([&] { cache.readAt(0, window.data(), 64 * kMiB + 1, 1000); }),
              "invalid priority source read");
    // The end itself is a valid position; one sector beyond it is not.
    cache.seekTo(8 * kMiB);
    EXPECT_EQ(test::errorOf([&] { cache.seekTo(8 * kMiB + 512); }), "invalid priority source seek");
    EXPECT_EQ(test::errorOf([&] { cache.seekTo(100); }), "invalid priority source seek");

    // The 512 bytes asked for below are still in the file, but it no longer has the length of its
    // piece, and that alone must stop the read.
    fs::resize_file(dir / "c/range-1048576.raw", 512);
    cache.seekTo(kMiB);
    EXPECT_EQ(test::errorOf([&] { cache.read(got.data(), 512); }),
              "priority cache changed during acquisition");
}

// Pieces are written and read back around the page cache where the disk takes
// their length and place, and through it where it does not (odd lengths and
// offsets of a source with one-byte sectors): either way the right bytes land.
TEST(PriorityCache, PiecesOfAnyLengthAndPlaceAreStoredAndServed) {
    test::TempDir dir;
    test::FakeBlockSource source(18 * kMiB, 1);
    // Each range fits in one piece, so there is one file per range, named after its offset: one of
    // full size, one of an odd length at an even place, and one of 3 bytes at an odd offset.
    const AllocationPlan plan = planOf({{0, 16 * kMiB}, {16 * kMiB + 4096, 1000}, {17 * kMiB + 1, 3}});
    {
        PriorityCacheSource cache(source, dir / "c", kCacheId, plan);
        cache.acquire({}, {}, 8, "strict");
        EXPECT_EQ(cache.cachedBytes(), plan.totalBytes);
    }
    for (const BadRegion& r : plan.ranges)
        EXPECT_TRUE(test::readFile(dir / ("c/range-" + std::to_string(r.offset) + ".raw")) ==
                    bytesAt(source, r.offset, r.length))
            << r.offset;
    PriorityCacheSource cache(source, dir / "c", kCacheId, plan);  // every piece checked against its SHA-256
    EXPECT_EQ(cache.cachedBytes(), plan.totalBytes);

    // Marked copies show which bytes the sweep takes from the files.
    std::string expected = bytesAt(source, 0, 18 * kMiB);
    // The files are overwritten after the cache was opened, because opening compares them with
    // their hashes. The lengths stay the same, since a changed length is refused when the piece is
    // read.
    const char marks[] = {'A', 'B', 'C'};
    for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
        const BadRegion& r = plan.ranges[i];
        test::writeFile(dir / ("c/range-" + std::to_string(r.offset) + ".raw"),
                        std::string(r.length, marks[i]));
        expected.replace(r.offset, r.length, std::string(r.length, marks[i]));
    }
    // The buffer is aligned to 4096 bytes because reads that bypass the page cache need aligned
    // memory as well as suitable lengths and offsets.
    const AlignedBuffer buffer(18 * kMiB, 4096);
    EXPECT_EQ(cache.read(buffer.data(), 18 * kMiB), 18 * kMiB);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buffer.data()), 18 * kMiB) == expected);
    // The window starts where the first piece ends and holds the two short ones, with source bytes
    // before, between and after them.
    const RawReadResult window = cache.readAt(16 * kMiB, buffer.data(), 2 * kMiB, 1000);
    ASSERT_TRUE(window.ok);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buffer.data()), 2 * kMiB) ==
                expected.substr(16 * kMiB));
}

// The sweep takes the cached pieces from memory that was filled from their files
// ahead of the reading. A sweep over more pieces than are held ahead, in reads of
// every size, gets each byte from the right file at the right place; a jump back
// reads the files again; a file that lost its piece fails when its piece is
// reached, never earlier.
TEST(PriorityCache, TheSweepReadsAheadWithoutMixingUpPieces) {
    test::TempDir dir;
    constexpr std::uint64_t kSize = 96 * kMiB;
    test::FakeBlockSource source(kSize, 512);
    // Adjacent pieces (a 40 MiB range), lone short ones, and gaps read from the source.
    const AllocationPlan plan = planOf({{512, 512},
                                        {kMiB, 40 * kMiB},
                                        {41 * kMiB + 4096, 3 * kMiB + 512},
                                        {50 * kMiB, 512},
                                        {50 * kMiB + 1024, 20 * kMiB},
                                        {80 * kMiB, 16 * kMiB}});
    PriorityCacheSource cache(source, dir / "c", kCacheId, plan);
    cache.acquire({}, {}, 8, "strict");
    ASSERT_EQ(cache.cachedBytes(), plan.totalBytes);
    // The ranges give 1, 3, 1, 1, 2 and 1 pieces, nine in all. Fewer might fit in what is held
    // ahead, and the sweep would then prove little.
    ASSERT_GT(cache.records().size(), 8u);

    // Every piece's file gets its own bytes, which differ from sector to sector.
    const auto marked = [](std::uint64_t length, unsigned seed) {
        std::string bytes(length, '\0');
        // The seed tells pieces apart and i / 512 tells sectors apart, so data from a wrong file
        // or a wrong place in the right file shows up as a difference.
        for (std::uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(seed * 31 + i / 512 + i % 7);
        return bytes;
    };
    std::string expected = bytesAt(source, 0, kSize);
    unsigned seed = 1;
    // Written after opening, so the recorded hashes no longer fit. The sweep checks lengths, not
    // hashes, and serves the new bytes.
    for (const auto& [offset, record] : cache.records()) {
        const std::string bytes = marked(record.length, seed++);
        test::writeFile(dir / ("c/range-" + std::to_string(offset) + ".raw"), bytes);
        expected.replace(offset, record.length, bytes);
    }
    const AlignedBuffer buffer(kSize, 4096);
    // Reads from one offset to the end in requests of the given size. The buffer is as large as
    // the source, so each byte lands at its own offset, and a read that returns 0 early leaves a
    // difference to be found.
    const auto sweep = [&](std::uint64_t from, std::uint64_t step) {
        cache.seekTo(from);
        for (std::uint64_t at = from; at < kSize;) {
            const std::uint64_t got = cache.read(buffer.data() + at, step);
            if (got == 0) break;
            at += got;
        }
        return std::string(reinterpret_cast<const char*>(buffer.data()) + from, kSize - from);
    };
    // The sizes are a single sector, one that drifts across piece borders, the full piece size,
    // and one that spans several pieces.
    for (const std::uint64_t step : {std::uint64_t{512}, 3 * kMiB + 512, 16 * kMiB, 40 * kMiB}) {
        EXPECT_TRUE(sweep(0, step) == expected) << step;
        // 45 MiB lies in a gap between pieces, so this sweep starts on the source and meets its
        // first file at 50 MiB.
        EXPECT_TRUE(sweep(45 * kMiB, step) == expected.substr(45 * kMiB)) << step;
    }

    // Read a stretch, change files already read ahead, jump back: the new bytes come.
    cache.seekTo(0);
    // Stopping at 20 MiB leaves later pieces possibly in memory already. The seek back to 0 has to
    // discard them, or the sweep below would return the old bytes.
    ASSERT_EQ(cache.read(buffer.data(), 20 * kMiB), 20 * kMiB);
    for (const auto& [offset, record] : cache.records()) {
        const std::string bytes = marked(record.length, seed++);
        test::writeFile(dir / ("c/range-" + std::to_string(offset) + ".raw"), bytes);
        expected.replace(offset, record.length, bytes);
    }
    EXPECT_TRUE(sweep(0, 16 * kMiB) == expected);

    // A piece whose file was cut short: everything before it is served, then the error.
    fs::resize_file(dir / ("c/range-" + std::to_string(50 * kMiB + 1024) + ".raw"), 4096);
    cache.seekTo(0);
    // Reading ahead may already have met the short file at this point, but the error has to wait
    // until its bytes are asked for.
    ASSERT_EQ(cache.read(buffer.data(), 50 * kMiB), 50 * kMiB);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buffer.data()), 50 * kMiB) ==
                expected.substr(0, 50 * kMiB));
    // These two sectors are the lone cached piece at 50 MiB and the source sector behind it. The
    // next read starts exactly at the shortened piece and fails, although the file still holds
    // 4096 bytes.
    ASSERT_EQ(cache.read(buffer.data(), 1024), 1024u);
    EXPECT_EQ(test::errorOf([&] { cache.read(buffer.data(), 512); }),
              "priority cache changed during acquisition");
}

TEST(PriorityCache, ReceiptAndRemoval) {
    test::TempDir dir;
    test::FakeBlockSource source(8 * kMiB, 512, {{6 * kMiB, 512, Fault::unreadable}});
    const AllocationPlan plan = planOf({{kMiB, kMiB}, {6 * kMiB, kMiB}});
    PriorityCacheSource cache(source, dir / "c", kCacheId, plan);
    // The second piece contains the bad sector, so the receipt gets one good and one failed entry.
    cache.acquire({}, {}, 8, "image-file");
    cache.saveReceipt(dir / "allocation-acquisitions.txt");
    std::istringstream receipt(test::readFile(dir / "allocation-acquisitions.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(receipt, line);) lines.push_back(line);
    // Four leading lines come before the two pieces, whose entries have the same fields as the
    // index. 1048576 is 1 MiB and 6291456 is 6 MiB.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "tolvane-allocation-acquisitions-v1");
    EXPECT_EQ(lines[1], "# offset length state sha256 acquired_utc source");
    EXPECT_EQ(lines[4].rfind("1048576 1048576 good ", 0), 0u);
    EXPECT_EQ(lines[5].rfind("6291456 1048576 failed - ", 0), 0u);
    EXPECT_EQ(lines[5].substr(lines[5].size() - 11), " image-file");

    // Whatever stands under a piece's name goes without being opened: a FIFO would block a reader.
    fs::remove(dir / "c/range-1048576.raw");
    ASSERT_EQ(::mkfifo((dir / "c/range-1048576.raw").c_str(), 0600), 0);
    test::writeFile(dir / "c/range-1048576.raw.tolvane-tmp.1.0", "left by a crash");
    // The leftover temporary file belongs to no piece of the plan, so it is kept and reported. By
    // then the pieces and the index are already gone, as the next two checks show.
    EXPECT_EQ(test::errorOf([&] { removePriorityCacheFiles(dir / "c", plan); }),
              "priority cache contains unexpected files");
    EXPECT_FALSE(fs::exists(dir / "c/range-1048576.raw"));
    EXPECT_FALSE(fs::exists(dir / "c/index.txt"));
    fs::remove(dir / "c/range-1048576.raw.tolvane-tmp.1.0");
    // With the stray file out of the way, a second call finishes the job and removes the folder,
    // so removal can be repeated after an error.
    removePriorityCacheFiles(dir / "c", plan);
    EXPECT_FALSE(fs::exists(dir / "c"));
    removePriorityCacheFiles(dir / "c", plan);  // nothing there is fine
    // A missing folder counts as already removed, but a regular file under that name is an error.
    test::writeFile(dir / "c", "");
    EXPECT_EQ(test::errorOf([&] { removePriorityCacheFiles(dir / "c", plan); }),
              "invalid completed priority cache directory");
}

// Pieces are recorded in order: a piece that cannot be written leaves the pieces
// before it recorded and none after it, and the next acquisition copies the rest.
TEST(PriorityCache, AFailedWriteKeepsThePiecesBeforeItAndNoneAfter) {
    test::TempDir dir;
    test::FakeBlockSource source(16 * kMiB, 512);
    std::vector<BadRegion> ranges;
    for (std::uint64_t i = 0; i < 8; ++i) ranges.push_back({i * 2 * kMiB, kMiB});
    const AllocationPlan plan = planOf(ranges);
    { PriorityCacheSource(source, dir / "c", kCacheId, plan); }
    // 8388608 is 4 times 2 MiB, the offset of the fifth piece. A file cannot be renamed over a
    // directory, so putting this piece in place fails while the ones before it succeed.
    fs::create_directories(dir / "c/range-8388608.raw/in-the-way");  // the fifth piece's name

    PriorityCacheSource cache(source, dir / "c", kCacheId, plan);
    const std::string error = test::errorOf([&] { cache.acquire({}, {}, 8, "strict"); });
    EXPECT_NE(error.find("replacing priority cache data"), std::string::npos) << error;
    const std::vector<std::string> lines = indexLines(dir / "c");
    // The header and four records. Pieces six to eight could have been written, but recording them
    // would leave a hole in the order.
    ASSERT_EQ(lines.size(), 5u);
    for (std::uint64_t i = 0; i < 4; ++i)
        EXPECT_EQ(lines[1 + i].rfind(std::to_string(i * 2 * kMiB) + " 1048576 good ", 0), 0u) << lines[1 + i];

    fs::remove_all(dir / "c/range-8388608.raw");
    PriorityCacheSource again(source, dir / "c", kCacheId, plan);
    // The four recorded pieces pass their checks and are kept; the acquisition that follows adds
    // the other four.
    EXPECT_EQ(again.cachedBytes(), 4 * kMiB);
    again.acquire({}, {}, 8, "strict");
    EXPECT_EQ(again.cachedBytes(), 8 * kMiB);
    for (std::uint64_t i = 0; i < 8; ++i)
        EXPECT_TRUE(test::readFile(dir / "c" / ("range-" + std::to_string(i * 2 * kMiB) + ".raw")) ==
                    bytesAt(source, i * 2 * kMiB, kMiB));
}

// The capture frees the removed cache's blocks when it chooses: until then the
// files are held open under no name.
TEST(PriorityCache, RemovedFilesKeepTheirBlocksUntilLetGo) {
    test::TempDir dir;
    test::FakeBlockSource source(48 * kMiB, 512);
    // 20 MiB become pieces of 16 and 4 MiB, which with the last range makes the three files
    // counted below.
    const AllocationPlan plan = planOf({{0, 20 * kMiB}, {32 * kMiB, kMiB}});
    {
        PriorityCacheSource cache(source, dir / "c", kCacheId, plan);
        cache.acquire({}, {}, 8, "strict");
    }
    // Counts this process's open descriptors that lead to piece files. Linux keeps showing the old
    // path of a removed file, with a suffix, so comparing the beginning still finds it.
    // Descriptors whose link cannot be read are skipped.
    const auto heldNames = [&] {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string target = fs::read_symlink(entry.path(), ec).string();
            if (!ec && target.rfind((dir / "c/range-").string(), 0) == 0) ++n;
        }
        return n;
    };
    RemovedFiles held;
    // The folder and its names disappear at once, but the open descriptors in held keep the data
    // on the disk.
    removePriorityCacheFiles(dir / "c", plan, &held);
    EXPECT_FALSE(fs::exists(dir / "c"));
    EXPECT_EQ(heldNames(), 3u);
    // Returns before the files are closed, so the loop below waits until no descriptor is left.
    held.closeInBackground();
    while (heldNames() != 0) std::this_thread::yield();  // the background close ends
}

TEST(PriorityCache, AnEmptyPlanReadsOnlyTheSource) {
    test::TempDir dir;
    test::FakeBlockSource source(kMiB, 512);
    // A plan without ranges is valid and still creates a cache, whose index holds just the header.
    PriorityCacheSource cache(source, dir / "c", kCacheId, AllocationPlan{});
    cache.acquire({}, {}, 8, "strict");
    EXPECT_EQ(indexLines(dir / "c").size(), 1u);
    std::string got(kMiB, '\0');
    EXPECT_EQ(cache.read(got.data(), kMiB), kMiB);
    EXPECT_TRUE(got == bytesAt(source, 0, kMiB));
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace {

// A store whose writer or committer cannot be started fails with a clear error,
// its other thread stopped, rather than ending the process.
TEST(PriorityCacheStore, AThreadThatFailsToStartIsAnError) {
    // With 0 the first thread already fails to start. With 1 the first is running when the second
    // fails, and it has to be stopped and joined before the constructor can throw.
    for (const std::uint32_t started : {0u, 1u}) {
        test::TempDir dir;
        // Destroying a std::thread that is still joinable ends the process. In a child, that shows
        // up as a status other than 0 instead of ending the whole test run.
        const int status = test::runInChild([&] {
            failThreadStartsAfter(started);
            const std::string error =
                test::errorOf([&] { priority_cache::PieceStore store(dir.path(), dir / "index", 512); });
            clearThreadStartFailures();
            // Only the beginning is compared, because the reason after the colon depends on the
            // system.
            return error.starts_with("cannot start the priority cache's threads: ") ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << started << " threads started";
    }
}

}  // namespace
}  // namespace tvn
