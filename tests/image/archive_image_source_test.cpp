#include "image/archive_image_source.h"

#include <gtest/gtest.h>

#include <random>

#include "archive/chunk_fixture.h"
#include "image/image_archive_fixture.h"
#include "support/test_support.h"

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

TEST(ArchiveImageSource, PagesPassedOverAreKeptWhileThereIsRoom) {
    TempDir dir;
    const std::string raw = mixedImage(1 << 20);
    test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = 1 << 20, .frameSpan = 1 << 20});
    const std::uint64_t page = 64 * 1024;
    ArchiveImageSource source(dir.path(), {.pageBytes = page, .cacheBytes = 16 * page});
    source.read(5 * page, 10, false);
    const std::uint64_t decoded = source.bytesDecoded();
    for (std::uint64_t p = 0; p < 5; ++p)
        EXPECT_EQ(asString(source.read(p * page, 10, false)), raw.substr(p * page, 10));
    EXPECT_EQ(source.bytesDecoded(), decoded);
}

TEST(ArchiveImageSource, ReadAheadDecodesTheFollowingFramesOnWorkers) {
    TempDir dir;
    const std::string raw = mixedImage(2 << 20);
    test::makeImageArchive(dir.path(), raw, {.chunkRawBytes = 1 << 20, .frameSpan = 128 * 1024});
    ArchiveImageSource source(dir.path(), {.pageBytes = 64 * 1024, .cacheBytes = 64 << 20});
    source.enableReadAhead(2);
    EXPECT_EQ(asString(source.read(10, 10, false)), raw.substr(10, 10));
    EXPECT_EQ(source.pagesDecoded(), 1u);
    // The next two frames were handed to the workers: served from them, not decoded here.
    for (const std::uint64_t offset : {128 * 1024ull + 5, 300 * 1024ull, 200 * 1024ull})
        EXPECT_EQ(asString(source.read(offset, 100, false)), raw.substr(offset, 100)) << offset;
    EXPECT_EQ(source.pagesDecoded(), 1u);
    std::mt19937_64 rng(3);
    for (int i = 0; i < 200; ++i) {
        const std::uint64_t offset = rng() % (raw.size() - 5000);
        ASSERT_EQ(asString(source.read(offset, 5000, false)), raw.substr(offset, 5000)) << offset;
    }
    // A small budget leaves no room to read ahead; reads stay correct.
    ArchiveImageSource tight(dir.path(), {.pageBytes = 64 * 1024, .cacheBytes = 1});
    tight.enableReadAhead(3);
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t offset = rng() % (raw.size() - 5000);
        ASSERT_EQ(asString(tight.read(offset, 5000, false)), raw.substr(offset, 5000)) << offset;
    }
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
              "manifest exceeds the reader's 16 MiB limit");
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
    std::filesystem::resize_file(second, bytes.size() - 1);
    EXPECT_EQ(test::errorOf([&] { source.read(300 * 1024, 10, false); }), expected);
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
        ArchiveImageSource source(dir.path(), changed, {.pageBytes = kPage});
        EXPECT_EQ(asString(source.read(0, 100, false)), raw.substr(0, 100));
        EXPECT_EQ(test::errorOf([&] { source.read(changed.raw_image_size - 5, 5, false); }), c.error)
            << c.delta;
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
