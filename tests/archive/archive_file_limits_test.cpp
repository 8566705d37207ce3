#include "archive/archive_file_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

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

}  // namespace
}  // namespace tvn
