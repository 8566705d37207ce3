// A FAT32 volume with more than 2,000,000 clusters in use lists and lays out to
// the end: the reader's chain-step budget is per operation, not per reader.
#include <gtest/gtest.h>

#include "filesystems/fat/fat_fixture.h"
#include "filesystems/fat/fat_reader.h"
#include "filesystems/fat/fat_volume_builder.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

TEST(FatLargeVolume, MoreThanTwoMillionClustersInUseListToTheEnd) {
    const test::FatFill fill{
        .directories = 8, .filesPerDirectory = 27'000, .clustersPerFile = 10, .fileBytes = 5000};
    const fs::path folder = test::sharedFixture("fat-large-v1", [&](const fs::path& dir) {
        const fs::path image = dir / "large.img";
        test::writeFile(image, "");
        fs::resize_file(image, 1200ull << 20);
        test::fat::runToolOrThrow({"mkfs.fat", "-F", "32", "-S", "512", "-s", "1", image.string()});
        test::fillFat32(image, fill);
    });
    const fs::path image = folder / "large.img";
    // The builder's volume is a valid one for the standard checker and for fls.
    const auto fsck = test::runCommand({"fsck.fat", "-n", image.string()});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    const std::size_t expected = fill.directories * (fill.filesPerDirectory + 1ull);
    EXPECT_EQ(test::flsListing(image).size(), expected);

    test::FileImageSource source(image);
    FatReader reader(source, test::wholeImageVolume(source, "FAT"));
    std::size_t entries = 0, intact = 0, clusters = 0;
    for (const ImageFile& directory : reader.list(reader.find("/"))) {
        ++entries;
        for (const ImageFile& file : reader.list(directory)) {
            ++entries;
            const FileLayout layout = reader.layout(file);
            intact += layout.state == FileState::intact;
            clusters += (file.size + 511) / 512;  // one-sector clusters, each one chain step
        }
    }
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(intact, fill.directories * std::size_t{fill.filesPerDirectory});
    EXPECT_GT(clusters, 2'000'000u);
}

}  // namespace
}  // namespace tvn
