#include "image/archive_image_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "archive/chunk_fixture.h"
#include "archive/digest.h"
#include "image/image_archive_fixture.h"
#include "support/test_support.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/thread_start.h"

namespace tvn {
namespace {

using test::TempDir;

std::string asString(const std::vector<std::byte>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Text-like data compresses, random data does not; both kinds in one image make
// frames of very different compressed sizes.
std::string mixedImage(std::size_t size) {
    std::string raw = test::makeData(test::DataKind::text, size / 2, 3);
    raw += test::makeData(test::DataKind::random, size - raw.size(), 4);
    return raw;
}

constexpr std::uint64_t kPage = 48 * 1024;  // does not divide the 256 KiB frames

TEST(ArchiveImageSource, RandomReadsEqualTheChunksDecodedByZstd) {
    TempDir dir;
    const std::string raw = mixedImage(3 * 1024 * 1024 + 4096);
    const ArchiveManifest manifest = test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = 1 << 20});
    std::string decoded;
    for (const ChunkRecord& chunk : manifest.chunks) {
        const test::CommandResult zstd =
            test::runCommand({"zstd", "-dc", (dir.path() / chunk.filename).string()});
        ASSERT_EQ(zstd.status, 0) << zstd.err;
        decoded += zstd.out;
    }
    ASSERT_EQ(decoded, raw);

    ArchiveImageSource source(dir.path(), {.pageBytes = kPage, .cacheBytes = 3 * kPage});
    ASSERT_EQ(source.size(), decoded.size());
    std::mt19937_64 rng(11);
    const std::uint64_t boundaries[] = {kPage, 256 * 1024, 1 << 20, 2 << 20, 3 << 20, decoded.size()};
    for (int i = 0; i < 400; ++i) {
        std::uint64_t offset;
        std::uint64_t length = 1 + rng() % 9000;
        if (i % 2 == 0) {
            const std::uint64_t edge = boundaries[rng() % std::size(boundaries)];
            offset = edge > length / 2 ? edge - length / 2 : 0;
        } else {
            offset = rng() % decoded.size();
        }
        length = std::min<std::uint64_t>(length, decoded.size() - offset);
        ASSERT_EQ(asString(source.read(offset, length, false)), decoded.substr(offset, length))
            << "offset " << offset << " length " << length;
    }
    // One read spanning every chunk boundary at once (within the read limit).
    EXPECT_EQ(asString(source.read(0, decoded.size(), false)), decoded);
}

// Decoders share the budget with pages, but two pages always stay.
TEST(ArchiveImageSource, KeepsTheMostRecentPagesWithinItsBudget) {
    TempDir dir;
    const std::string raw = mixedImage(1 << 20);
    test::makeImageArchive(dir.path(), raw, {.frameSpan = 128 * 1024});
    ArchiveImageSource source(dir.path(), {.pageBytes = 128 * 1024, .cacheBytes = 1});
    EXPECT_EQ(source.cacheBytes(), 256u * 1024);  // never less than two pages
    const std::uint64_t a = 10, b = 300 * 1024, c = 700 * 1024;
    source.read(a, 10, false);
    source.read(b, 10, false);
    source.read(a, 10, false);
    EXPECT_EQ(source.pagesDecoded(), 2u);
    source.read(c, 10, false);
    EXPECT_EQ(source.pagesDecoded(), 3u);
    source.read(a, 10, false);  // A was used more recently than B, so it stayed
    EXPECT_EQ(source.pagesDecoded(), 3u);
    source.read(b, 10, false);
    EXPECT_EQ(source.pagesDecoded(), 4u);
}

TEST(ArchiveImageSource, AReadAcrossAFrameEndLoadsBothPages) {
    TempDir dir;
    const std::string raw = mixedImage(1 << 20);
    test::makeImageArchive(dir.path(), raw);
    ArchiveImageSource source(dir.path());
    const std::uint64_t frameEnd = 256 * 1024;
    EXPECT_EQ(asString(source.read(frameEnd - 1, 2, false)), raw.substr(frameEnd - 1, 2));
    EXPECT_EQ(source.pagesDecoded(), 2u);
}

TEST(ArchiveImageSource, DecodesForwardFromWhereTheFrameDecoderStands) {
    TempDir dir;
    const std::string raw = mixedImage(2 << 20);
    test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = 2 << 20, .frameSpan = 2 << 20});
    const std::uint64_t page = 64 * 1024;
    ArchiveImageSource source(dir.path(), {.pageBytes = page, .cacheBytes = 2 * page});
    EXPECT_EQ(asString(source.read(3 * page + 5, 100, false)), raw.substr(3 * page + 5, 100));
    EXPECT_EQ(source.bytesDecoded(), 4 * page);
    // Ten pages further on: the decoder carries on, it does not restart the frame.
    EXPECT_EQ(asString(source.read(13 * page, 100, false)), raw.substr(13 * page, 100));
    EXPECT_EQ(source.bytesDecoded(), 14 * page);
    // Behind the decoder, with the page evicted: decoded again from the start.
    EXPECT_EQ(asString(source.read(page, 100, false)), raw.substr(page, 100));
    EXPECT_EQ(source.bytesDecoded(), 16 * page);
    EXPECT_EQ(source.pagesDecoded(), 3u);
    // To the frame's end, which checks that the frame ends exactly there.
    EXPECT_EQ(asString(source.read(raw.size() - 10, 10, false)), raw.substr(raw.size() - 10));
}

// Pages a decoder passes over on its way to the wanted one are kept while that
// evicts nothing, so a walk that comes back to them decodes nothing; without
// room they are passed over, and the pages read stay.
TEST(ArchiveImageSource, PagesPassedOverAreKeptWhileThatEvictsNothing) {
    TempDir dir;
    const std::string raw = mixedImage(1 << 20);
    test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = 1 << 20, .frameSpan = 1 << 20});
    const std::uint64_t page = 64 * 1024;
    const struct {
        std::uint64_t budget;
        std::uint64_t decodedAfterGoingBack;
    } cases[] = {{64 << 20, 6 * page}, {3 * page, 9 * page}};
    for (const auto& c : cases) {
        ArchiveImageSource source(dir.path(), {.pageBytes = page, .cacheBytes = c.budget});
        source.read(5 * page, 10, false);
        EXPECT_EQ(source.bytesDecoded(), 6 * page);
        EXPECT_EQ(asString(source.read(2 * page, 10, false)), raw.substr(2 * page, 10));
        EXPECT_EQ(source.bytesDecoded(), c.decodedAfterGoingBack) << c.budget;
        EXPECT_EQ(asString(source.read(5 * page, 10, false)), raw.substr(5 * page, 10));
        EXPECT_EQ(source.bytesDecoded(), c.decodedAfterGoingBack) << c.budget;
        if (c.budget == 3 * page) continue;  // a decoder alone exceeds it
        for (std::uint64_t p = 0; p < 5; ++p)
            EXPECT_EQ(asString(source.read(p * page, 10, false)), raw.substr(p * page, 10));
        EXPECT_EQ(source.bytesDecoded(), c.decodedAfterGoingBack);
        EXPECT_LE(source.peakMemoryBytes(), source.cacheBytes());
    }
}

// Reads that step back and forth between two frames, by page, hint and plan:
// the decoder standing in each frame goes on from where it stands, so each frame
// is decoded once, as far as its furthest page, within the budget.
TEST(ArchiveImageSource, ReadsGoingBackAndForthDecodeEachFrameOnce) {
    TempDir dir;
    const std::uint64_t frame = 1 << 20;
    const std::uint64_t page = 64 * 1024;
    const std::string raw = mixedImage(2 * frame);
    test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = 2 * frame, .frameSpan = frame});
    enum Kind { read, hint, plan };
    struct Step {
        Kind kind;
        std::uint64_t frame;
        std::uint64_t page;
    };
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"reads", {{read, 0, 3}, {read, 1, 2}, {read, 0, 6}, {read, 1, 9}, {read, 0, 12}, {read, 1, 15}}},
        {"a hint in the other frame",
         {{read, 0, 10}, {hint, 1, 4}, {read, 0, 12}, {read, 1, 4}, {read, 1, 7}}},
        {"hints in both frames", {{hint, 0, 2}, {hint, 1, 3}, {hint, 0, 8}, {read, 1, 11}, {read, 0, 9}}},
        {"a plan after reads", {{read, 0, 3}, {read, 1, 5}, {plan, 0, 8}, {read, 1, 6}, {plan, 1, 12}}},
    };
    for (const auto& c : cases) {
        ArchiveImageSource source(dir.path(), {.pageBytes = page, .cacheBytes = 16 << 20});
        std::uint64_t furthest[2] = {0, 0};
        for (const Step& step : c.steps) {
            const std::uint64_t at = step.frame * frame + step.page * page + 1000;
            if (step.kind == hint) source.willRead({{at, 100}});
            // A plan's range ends on a page's end, as far as a page read decodes.
            const std::uint64_t length = step.kind == plan ? 3 * page - 1000 : 100;
            if (step.kind == plan) source.planReads({{at, length}}, 1);
            ASSERT_EQ(asString(source.read(at, length, false)), raw.substr(at, length)) << c.what;
            if (step.kind == plan) source.planReads({}, 0);
            furthest[step.frame] = std::max(furthest[step.frame], step.page + (step.kind == plan ? 3 : 1));
        }
        EXPECT_EQ(source.bytesDecoded(), (furthest[0] + furthest[1]) * page) << c.what;
        EXPECT_LE(source.peakMemoryBytes(), source.cacheBytes()) << c.what;
        // What was read stays readable, wherever the decoders stand.
        for (const Step& step : c.steps) {
            const std::uint64_t at = step.frame * frame + step.page * page;
            EXPECT_EQ(asString(source.read(at, 10, false)), raw.substr(at, 10)) << c.what;
        }
    }
}

// Planned reads: each frame decoded once on the workers, the bytes served in
// order without the page cache; anything else still read correctly.
TEST(ArchiveImageSource, PlannedReadsAreServedFromFramesDecodedAhead) {
    TempDir dir;
    const std::string raw = mixedImage(3 << 20);
    test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = 1 << 20, .frameSpan = 128 * 1024});
    for (const unsigned threads : {1u, 3u}) {
        ArchiveImageSource source(dir.path(),
                                  {.pageBytes = 64 * 1024, .cacheBytes = 64 << 20, .parallelFrameBytes = 1});
        std::vector<BadRegion> ranges;
        for (std::uint64_t at = 1000; at + 70'000 < raw.size(); at += 150'000) ranges.push_back({at, 70'000});
        source.planReads(ranges, threads);
        for (const BadRegion& r : ranges) {
            // In pieces, one crossing into the next frame where a range does.
            for (std::uint64_t done = 0; done < r.length; done += 30'000) {
                const std::uint64_t piece = std::min<std::uint64_t>(30'000, r.length - done);
                ASSERT_EQ(asString(source.read(r.offset + done, piece, false)),
                          raw.substr(r.offset + done, piece))
                    << threads << " " << r.offset;
            }
        }
        EXPECT_EQ(source.pagesDecoded(), 0u) << threads;
        // Behind the plan, and beside it: through the page cache.
        EXPECT_EQ(asString(source.read(ranges[0].offset, 100, false)), raw.substr(ranges[0].offset, 100));
        EXPECT_EQ(asString(source.read(140'000, 100, false)), raw.substr(140'000, 100));
        EXPECT_EQ(source.pagesDecoded(), 2u) << threads;
        EXPECT_LE(source.peakMemoryBytes(), source.cacheBytes());
    }
}

// Workers that fail to start leave the plan to those that did, or, with none,
// the reads to the page cache: the same bytes, and the process goes on.
TEST(ArchiveImageSource, PlannedReadsSurviveWorkersThatFailToStart) {
    TempDir dir;
    const std::string raw = mixedImage(3 << 20);
    test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = 1 << 20, .frameSpan = 128 * 1024});
    for (const std::uint32_t started : {0u, 1u, 2u}) {
        const int status = test::runInChild([&] {
            ArchiveImageSource source(
                dir.path(), {.pageBytes = 64 * 1024, .cacheBytes = 64 << 20, .parallelFrameBytes = 1});
            std::vector<BadRegion> ranges;
            for (std::uint64_t at = 1000; at + 70'000 < raw.size(); at += 150'000)
                ranges.push_back({at, 70'000});
            failThreadStartsAfter(started);
            source.planReads(ranges, 3);
            for (const BadRegion& r : ranges)
                if (asString(source.read(r.offset, r.length, false)) != raw.substr(r.offset, r.length))
                    return 1;
            source.planReads({}, 0);
            clearThreadStartFailures();
            return 0;
        });
        EXPECT_EQ(status, 0) << started << " workers started";
    }
}

// Hinted ranges, in any order and overlapping: their frames are decoded once
// each, ahead, and every later read of them is served from the pages kept.
TEST(ArchiveImageSource, HintedRangesAreDecodedAheadOnceEach) {
    TempDir dir;
    const std::string raw = mixedImage(3 << 20);
    test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = 1 << 20, .frameSpan = 256 * 1024});
    const std::uint64_t page = 64 * 1024;
    ArchiveImageSource source(dir.path(), {.pageBytes = page, .cacheBytes = 16 << 20});
    const std::vector<BadRegion> ranges = {
        {(5 << 19) + 100, 5000},   // the first page of a frame
        {10, 100},                 // the first page of the image
        {700 * 1024, 200 * 1024},  // across a frame end
        {750 * 1024, 10},          // inside the one before
        {(2 << 20) - 10, 20},      // across a chunk end
        {raw.size() - 1, 1},       // the image's last byte
        {raw.size() + 5, 10},      // outside: ignored
        {300 * 1024, 0},           // empty: ignored
    };
    source.willRead(ranges);
    // Frames touched: 0, 2, 3, 7, 8, 10, 11; each decoded as far as its last
    // hinted page.
    EXPECT_EQ(source.bytesDecoded(), page + 4 * page + 3 * page + 4 * page + page + page + 4 * page);
    const std::uint64_t decoded = source.bytesDecoded();
    const std::uint64_t pages = source.pagesDecoded();
    source.willRead(ranges);
    EXPECT_EQ(source.bytesDecoded(), decoded);
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
        if (r->offset >= raw.size() || r->length == 0) continue;
        EXPECT_EQ(asString(source.read(r->offset, r->length, false)), raw.substr(r->offset, r->length))
            << r->offset;
    }
    EXPECT_EQ(source.bytesDecoded(), decoded);
    EXPECT_EQ(source.pagesDecoded(), pages);
    EXPECT_LE(source.peakMemoryBytes(), source.cacheBytes());
}

// The frames of one hint decode side by side on as many workers as the budget
// holds decoder windows for, each frame once; the bytes shown on the way are
// the image's, each once.
TEST(ArchiveImageSource, HintedFramesDecodeSideBySideWithinTheBudget) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two cores";
    TempDir dir;
    const std::string raw = mixedImage(4 << 20);
    test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = 4 << 20, .frameSpan = 1 << 20});
    const std::uint64_t page = 64 * 1024;
    // The last page of each frame: every frame is decoded to its end.
    std::vector<BadRegion> ranges;
    for (std::uint64_t frame = 0; frame < 4; ++frame) ranges.push_back({(frame + 1) * (1 << 20) - 100, 50});
    struct Case {
        const char* name;
        std::uint64_t budget;
        bool sideBySide;  // else one worker at a time: two windows would not fit
    };
    for (const Case& c : {Case{"room for two windows beside the pages", 8 << 20, true},
                          Case{"room for one window", 5 << 20, false}}) {
        SCOPED_TRACE(c.name);
        ArchiveImageSource source(dir.path(), {.pageBytes = page, .cacheBytes = c.budget});
        std::mutex mutex;
        std::condition_variable met;
        std::set<std::thread::id> threads;
        std::map<std::uint64_t, std::string> shown;
        unsigned active = 0, mostActive = 0;
        bool overlapped = true;
        source.willRead(ranges, [&](std::uint64_t offset, std::span<const std::byte> bytes) {
            std::unique_lock lock(mutex);
            const bool first = threads.insert(std::this_thread::get_id()).second;
            mostActive = std::max(mostActive, ++active);
            met.notify_all();
            // Each worker waits at its first bytes until another has begun: only
            // workers that run at once get past it. The limit only ends a failure.
            if (c.sideBySide && first &&
                !met.wait_for(lock, std::chrono::minutes(2), [&] { return threads.size() >= 2; }))
                overlapped = false;
            shown.emplace(offset, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            --active;
        });
        EXPECT_TRUE(overlapped);
        EXPECT_EQ(mostActive >= 2, c.sideBySide) << mostActive;
        EXPECT_EQ(source.bytesDecoded(), raw.size());  // each frame once
        EXPECT_LE(source.peakMemoryBytes(), source.cacheBytes());
        std::uint64_t at = 0;
        for (const auto& [offset, bytes] : shown) {
            ASSERT_EQ(offset, at);
            ASSERT_EQ(bytes, raw.substr(offset, bytes.size())) << offset;
            at += bytes.size();
        }
        EXPECT_EQ(at, raw.size());
        for (const BadRegion& r : ranges)
            EXPECT_EQ(asString(source.read(r.offset, r.length, false)), raw.substr(r.offset, r.length));
        EXPECT_EQ(source.bytesDecoded(), raw.size());
    }
}

// Pages for hints take at most a quarter of the budget, the first in image order;
// the rest are read as usual.
TEST(ArchiveImageSource, HintsBeyondTheBudgetAreLeftToTheReads) {
    TempDir dir;
    const std::string raw = mixedImage(3 << 20);
    test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = 1 << 20, .frameSpan = 256 * 1024});
    const std::uint64_t page = 64 * 1024;
    ArchiveImageSource source(dir.path(), {.pageBytes = page, .cacheBytes = 8 << 20});
    std::vector<BadRegion> ranges;
    for (std::uint64_t i = 40; i-- > 0;) ranges.push_back({i * page + i * 7 % 1000, 100});
    source.willRead(ranges);
    EXPECT_EQ(source.pagesDecoded(), 32u);
    EXPECT_EQ(source.bytesDecoded(), 32 * page);
    EXPECT_LE(source.peakMemoryBytes(), source.cacheBytes());
    for (const BadRegion& r : ranges)
        EXPECT_EQ(asString(source.read(r.offset, r.length, false)), raw.substr(r.offset, r.length))
            << r.offset;
    EXPECT_LE(source.peakMemoryBytes(), source.cacheBytes());
}

TEST(ArchiveImageSource, ReadsChunksWithoutAUsableFrameListFromTheirStart) {
    const std::string raw = mixedImage(768 * 1024);
    for (const bool unscannable : {false, true}) {
        TempDir dir;
        test::ImageArchiveOptions options{.chunkRawBytes = 768 * 1024,
                                          .frameSpan = unscannable ? 128 * 1024u : 0u};
        ArchiveManifest manifest = test::makeImageArchive(dir.path(), raw, options);
        // A recorded span that disagrees with the frames makes the scan fail.
        if (unscannable) manifest.frame_span_bytes = 100 * 1024;
        ArchiveImageSource source(dir.path(), manifest, {.pageBytes = kPage});
        for (const std::uint64_t offset : {700 * 1024ull, 10ull, 400 * 1024ull})
            EXPECT_EQ(asString(source.read(offset, 5000, false)), raw.substr(offset, 5000)) << unscannable;
        EXPECT_EQ(asString(source.read(raw.size() - 3, 3, false)), raw.substr(raw.size() - 3));
    }
}

TEST(ArchiveImageSource, RefusesInconsistentLayouts) {
    TempDir dir;
    const std::string raw = mixedImage(512 * 1024);
    const ArchiveManifest good = test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = 256 * 1024});
    const struct {
        const char* what;
        void (*change)(ArchiveManifest&);
        const char* error;
    } cases[] = {
        {"short coverage", [](ArchiveManifest& m) { m.raw_image_size += 1; },
         "chunk coverage differs from image size"},
        {"over coverage", [](ArchiveManifest& m) { m.raw_image_size -= 1; },
         "unsafe or inconsistent archive chunk layout"},
        {"trailing dot", [](ArchiveManifest& m) { m.chunks[0].filename = "chunk."; },
         "unsafe or inconsistent archive chunk layout"},
        {"colon", [](ArchiveManifest& m) { m.chunks[0].filename = "c:hunk"; },
         "unsafe or inconsistent archive chunk layout"},
        {"slash", [](ArchiveManifest& m) { m.chunks[0].filename = "../x"; },
         "unsafe or inconsistent archive chunk layout"},
        {"repeated", [](ArchiveManifest& m) { m.chunks[1].filename = m.chunks[0].filename; },
         "unsafe or inconsistent archive chunk layout"},
        {"empty chunk", [](ArchiveManifest& m) { m.chunks[1].raw_covered = 0; },
         "unsafe or inconsistent archive chunk layout"},
        {"no chunks", [](ArchiveManifest& m) { m.chunks.clear(); }, "unsupported or empty archive layout"},
        {"other codec", [](ArchiveManifest& m) { m.compression = "xz"; },
         "unsupported or empty archive layout"},
        {"gap beyond",
         [](ArchiveManifest& m) {
             m.read_errors = {{m.raw_image_size, 1}};
         },
         "capture gap outside the image"},
    };
    for (const auto& c : cases) {
        ArchiveManifest manifest = good;
        c.change(manifest);
        EXPECT_EQ(test::errorOf([&] { ArchiveImageSource source(dir.path(), manifest); }), c.error) << c.what;
    }
}

TEST(ArchiveImageSource, TrustsOnlyAManifestListedInTheInventory) {
    TempDir dir;
    test::makeImageArchive(dir.path(), mixedImage(64 * 1024));
    EXPECT_EQ(test::errorOf([&] { ArchiveImageSource source(dir.path()); }), "(no error)");
    std::string text = test::readFile(dir.path() / "manifest.toml");
    test::writeFile(dir.path() / "manifest.toml", text + "# changed\n");
    EXPECT_EQ(test::errorOf([&] {
                  ArchiveImageSource source(dir.path());
              }).rfind("cannot trust archive layout: ", 0),
              0u);
    std::filesystem::remove(dir.path() / "manifest.toml");
    test::writeFile(dir.path() / "real.toml", text);
    std::filesystem::create_symlink("real.toml", dir.path() / "manifest.toml");
    EXPECT_EQ(test::errorOf([&] { ArchiveImageSource source(dir.path()); }),
              (dir.path() / "manifest.toml").string() + " is not a regular file");
}

TEST(ArchiveImageSource, NamesAFolderThatIsNoArchive) {
    TempDir dir;
    test::writeFile(dir / "file", "x");
    const std::string base = dir.path().string();
    const struct {
        std::filesystem::path folder;
        std::string error;
    } cases[] = {
        {dir.path(), "not an archive folder: " + base + " holds no manifest.toml"},
        {dir / "file", "not an archive folder: " + base + "/file"},
        {dir / "missing",
         "cannot open archive folder " + base + "/missing (errno 2: No such file or directory)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(test::errorOf([&] { ArchiveImageSource source(c.folder); }), c.error) << c.folder;
    const std::uint64_t big = (16ull << 20) + 1;
    test::writeFile(dir / "manifest.toml", "");
    std::filesystem::resize_file(dir / "manifest.toml", big);
    test::writeFile(dir / "MANIFEST.sha256", "");
    EXPECT_EQ(test::errorOf([&] { ArchiveImageSource source(dir.path()); }),
              "manifest exceeds the reader's 16 MiB limit");
}

// A hint that finds a decoder already standing inside a frame shows the pages
// it passed on the way there, as far as they are cached: the caller sees the
// whole frame, each byte once, as if the frame were decoded from its start.
TEST(ArchiveImageSource, AHintShowsTheCachedPagesBeforeWhereItsDecoderStands) {
    TempDir dir;
    const std::uint64_t frame = 1 << 20;
    const std::uint64_t page = 64 * 1024;
    const std::string raw = mixedImage(frame);
    test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = frame, .frameSpan = frame});
    ArchiveImageSource source(dir.path(), {.pageBytes = page, .cacheBytes = 16 << 20});
    source.read(6 * page + 5, 10, false);  // the pages before it are kept on the way
    std::map<std::uint64_t, std::string> shown;
    std::mutex mutex;
    source.willRead({{frame - 100, 50}}, [&](std::uint64_t offset, std::span<const std::byte> bytes) {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(
            shown.emplace(offset, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
                .second);
    });
    EXPECT_EQ(source.bytesDecoded(), frame);  // the decoder went on from where it stood
    std::uint64_t at = 0;
    for (const auto& [offset, bytes] : shown) {
        ASSERT_EQ(offset, at);
        ASSERT_EQ(bytes, raw.substr(offset, bytes.size())) << offset;
        at += bytes.size();
    }
    EXPECT_EQ(at, frame);
}

TEST(ArchiveImageSource, ADamagedChunkFailsOnEveryRead) {
    TempDir dir;
    const ArchiveManifest manifest =
        test::makeImageArchive(dir.path(), mixedImage(512 * 1024), {.chunkRawBytes = 256 * 1024});
    const std::filesystem::path second = dir.path() / manifest.chunks[1].filename;
    std::string bytes = test::readFile(second);
    bytes[100] = static_cast<char>(~bytes[100]);
    test::writeFile(second, bytes);
    ArchiveImageSource source(dir.path());
    EXPECT_EQ(test::errorOf([&] { source.read(10, 10, false); }), "(no error)");
    const std::string expected = "image chunk is missing or damaged: " + manifest.chunks[1].filename;
    EXPECT_EQ(test::errorOf([&] { source.read(300 * 1024, 10, false); }), expected);
    EXPECT_EQ(test::errorOf([&] { source.read(300 * 1024, 10, false); }), expected);
    // Planned reads of the damaged chunk fail alike; the good chunk still reads.
    source.planReads({{200 * 1024, 10}, {300 * 1024, 10}}, 2);
    EXPECT_EQ(test::errorOf([&] { source.read(200 * 1024, 10, false); }), "(no error)");
    EXPECT_EQ(test::errorOf([&] { source.read(300 * 1024, 10, false); }), expected);
    // Hints of the damaged chunk keep nothing of it.
    ArchiveImageSource hinted(dir.path());
    hinted.willRead({{200 * 1024, 10}, {300 * 1024, 10}});
    EXPECT_EQ(test::errorOf([&] { hinted.read(300 * 1024, 10, false); }), expected);
    EXPECT_EQ(test::errorOf([&] { hinted.read(200 * 1024, 10, false); }), "(no error)");
    std::filesystem::resize_file(second, bytes.size() - 1);
    EXPECT_EQ(test::errorOf([&] { ArchiveImageSource(dir.path()).read(300 * 1024, 10, false); }), expected);
}

// With the chunks hashed beside the reads, a chunk whose file differs from its
// record is served as far as it decodes, and the wait for the hashes reports
// what a source that hashes first reports on the first read of the image: the
// first chunk touched that fails, be its frames broken or only its seek table.
TEST(ArchiveImageSource, HashesBesideTheReadsReportWhatAStrictReadReports) {
    const std::string raw = mixedImage(768 * 1024);
    enum class Damage { frame, seekTable };
    const struct {
        const char* name;
        std::vector<std::pair<std::size_t, Damage>> damages;
    } cases[] = {
        {"intact", {}},
        {"a frame", {{1, Damage::frame}}},
        {"a seek table", {{1, Damage::seekTable}}},
        {"a seek table, then a frame", {{1, Damage::seekTable}, {2, Damage::frame}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const ArchiveManifest manifest =
            test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = 256 * 1024});
        bool decodes = true;
        for (const auto& [chunk, damage] : c.damages) {
            const std::filesystem::path path = dir.path() / manifest.chunks[chunk].filename;
            std::string bytes = test::readFile(path);
            // The seek table's last byte ends its magic: the frames are found by a scan.
            char& changed = damage == Damage::frame ? bytes[100] : bytes.back();
            changed = static_cast<char>(~changed);
            test::writeFile(path, bytes);
            decodes = decodes && damage == Damage::seekTable;
        }
        const std::string strict =
            test::errorOf([&] { ArchiveImageSource(dir.path()).read(0, raw.size(), false); });
        ArchiveImageSource aside(dir.path(), {.checkChunksAside = true});
        if (decodes) {
            EXPECT_EQ(asString(aside.read(0, raw.size(), false)), raw) << c.name;
        } else {
            EXPECT_NE(test::errorOf([&] { aside.read(0, raw.size(), false); }), "(no error)") << c.name;
        }
        EXPECT_EQ(test::errorOf([&] { aside.awaitChunkChecks(); }), strict) << c.name;
        EXPECT_EQ(test::errorOf([&] { aside.awaitChunkChecks(); }), strict) << c.name;
        if (!c.damages.empty()) {
            EXPECT_EQ(strict, "image chunk is missing or damaged: " + manifest.chunks[1].filename);
            // Once a hash failed, nothing more is served, not even of an intact chunk.
            EXPECT_EQ(test::errorOf([&] { aside.read(0, 10, false); }), strict) << c.name;
        }
    }
}

// A cancel request that arrives as a chunk's hash starts stops the hash and
// ends the wait for it with the cancellation, not with a finished check.
TEST(ArchiveImageSource, ACancelStopsTheHashesBesideTheReads) {
    TempDir dir;
    test::makeImageArchive(dir.path(), mixedImage(512 * 1024), {.chunkRawBytes = 256 * 1024});
    const std::string previousStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            installCancelHandler();
            // The manifest is hashed too, as the source opens.
            detail::setHashedFileObserver([](const std::filesystem::path& path) {
                if (path.filename().string().find(".zst.part") != std::string::npos) std::raise(SIGINT);
            });
            std::string error;
            {
                ArchiveImageSource source(dir.path(), {.checkChunksAside = true});
                try {
                    source.read(0, 10, false);
                } catch (const CancelledError&) {
                    // The read may see the cancel too.
                }
                error = test::errorOf([&] { source.awaitChunkChecks(); });
            }
            std::fprintf(stderr, "[%s]\n", error.c_str());
            test::endDeathTestChild(0);
        },
        testing::ExitedWithCode(0), "\\[cancelled by user during checking image chunks\\]");
    GTEST_FLAG_SET(death_test_style, previousStyle);
}

TEST(ArchiveImageSource, AFrameThatDecodesToAnotherLengthIsRefused) {
    TempDir dir;
    const std::string raw = mixedImage(200 * 1024);
    ArchiveManifest manifest =
        test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = 256 * 1024, .frameSpan = 0});
    const struct {
        std::int64_t delta;
        const char* error;
    } cases[] = {{+10, "image frame does not match its recorded size"}, {-10, "damaged image frame"}};
    for (const auto& c : cases) {
        ArchiveManifest changed = manifest;
        changed.chunks[0].raw_covered += c.delta;
        changed.raw_image_size += c.delta;
        for (const bool hinted : {false, true}) {
            ArchiveImageSource source(dir.path(), changed, {.pageBytes = kPage});
            // A frame that fails while decoded ahead keeps nothing: reads meet the error.
            if (hinted) source.willRead({{0, changed.raw_image_size}});
            EXPECT_EQ(asString(source.read(0, 100, false)), raw.substr(0, 100));
            EXPECT_EQ(test::errorOf([&] { source.read(changed.raw_image_size - 5, 5, false); }), c.error)
                << c.delta << " " << hinted;
        }
    }
}

TEST(ArchiveImageSource, CaptureGapsRefuseMetadataReadsButServeData) {
    TempDir dir;
    std::string raw = mixedImage(128 * 1024);
    std::fill(raw.begin() + 5000, raw.begin() + 6000, '\0');
    test::makeImageArchive(dir.path(), raw, {.readErrors = {{5500, 100}, {5000, 500}}});
    ArchiveImageSource source(dir.path());
    ASSERT_EQ(source.allGaps().size(), 1u);
    EXPECT_EQ(source.allGaps()[0].offset, 5000u);
    EXPECT_EQ(source.allGaps()[0].length, 600u);
    EXPECT_EQ(test::errorOf([&] { source.read(5599, 10, false); }),
              "filesystem metadata overlaps unreadable source bytes");
    EXPECT_EQ(asString(source.read(5599, 10, true)), raw.substr(5599, 10));
    EXPECT_EQ(asString(source.read(5600, 10, false)), raw.substr(5600, 10));
}

}  // namespace
}  // namespace tvn
