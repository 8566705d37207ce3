#include "archive/archive_file_limits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "archive/digest.h"
#include "archive/frame_index.h"
#include "archive/manifest_file.h"
#include "archive/recovery_archive_fixture.h"
#include "archive/sha256_inventory.h"

namespace tvn {
namespace {

// Recovery volumes and chunks grow with the image and must never be refused
// by size; index files, documents and lists the engine writes itself are bounded.
TEST(ArchiveFileSizeLimit, BoundsOnlyWhatTheEngineKeepsSmall) {
    const struct {
        std::string_view name;
        bool bounded;
    } cases[] = {
        {"ARCHIVE_STATUS.txt", true},
        {"manifest.toml", true},
        {"image.index", true},
        {"image-files.tsv", true},
        {"README.txt", true},
        {"RECOVERY.md", true},
        {"SUMMARY.txt", true},
        {"image.img.zst.part0001.par2", true},
        {"recovery/image.000.zst.par2", true},
        {"image.000.zst.vol.par2", true},
        {"image.img.zst.part0001.vol00+01.par2", false},
        {"recovery/image.000.zst.vol127+128.par2", false},
        {"image.img.zst.part0001", false},
        {"MANIFEST.sha256", false},
        {"archive.log", false},
        {"notes/README.txt", false},
        {".par2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(archiveFileSizeLimit(c.name).has_value(), c.bounded) << c.name;
}

// image.index holds one line per frame the manifest implies: a sparse file of
// 64 MiB beside three one-frame chunks is refused before it is read or hashed,
// by everything that reads or hashes it; an index the chunks give still passes.
TEST(ArchiveFileSizeLimit, AFrameIndexIsBoundedByTheFramesOfItsManifest) {
    test::TempDir dir;
    const auto archive = dir / "archive";
    test::makeArchiveWithoutRecovery(archive, 3);
    const ArchiveManifest manifest = readManifest(archive);
    const std::uint64_t bound = frameIndexSizeBound(manifest);
    EXPECT_LT(bound, std::uint64_t{8192});
    writeFrameIndex(archive, buildFrameIndex(archive, manifest));
    updateArchiveSha256(archive, {"image.index"});
    EXPECT_EQ(readFrameIndex(archive).size(), 3u);
    std::string error;
    EXPECT_TRUE(archiveFileMatchesStoredSha256(archive, "image.index", error)) << error;

    const auto index = archive / "image.index";
    ASSERT_EQ(::truncate(index.c_str(), 64 << 20), 0);
    const std::string larger = index.string() + " is larger than " + std::to_string(bound) + " bytes";
    EXPECT_EQ(test::errorOf([&] { readFrameIndex(archive); }).rfind(larger, 0), 0u);
    EXPECT_EQ(test::errorOf([&] { hashArchiveFileSha256(archive, "image.index"); }).rfind(larger, 0), 0u);
    EXPECT_FALSE(archiveFileMatchesStoredSha256(archive, "image.index", error));
    EXPECT_EQ(error.rfind(larger, 0), 0u) << error;

    // Many frames, long names: never above the fixed bound.
    ArchiveManifest huge = manifest;
    huge.frame_span_bytes = 1;
    for (ChunkRecord& chunk : huge.chunks) chunk.raw_covered = std::uint64_t{1} << 40;
    EXPECT_EQ(frameIndexSizeBound(huge), kMaxFrameIndexBytes);
}

}  // namespace
}  // namespace tvn
