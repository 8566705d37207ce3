// A FAT32 volume with more than 2,000,000 clusters in use lists and lays out to
// the end: the reader's chain-step budget is per operation, not per reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "filesystems/fat/fat_fixture.h"
#include "filesystems/fat/fat_reader.h"
#include "filesystems/fat/fat_volume_builder.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

constexpr test::FatFill kFill{
    .directories = 8, .filesPerDirectory = 27'000, .clustersPerFile = 10, .fileBytes = 5000};

// 1200 MiB in one-sector clusters, sparse: a FAT of about 9.2 MiB, past the
// largest single image read, in use to within a few percent of its end.
fs::path largeImage() {
    const fs::path folder = test::sharedFixture("fat-large-v1", [&](const fs::path& dir) {
        const fs::path image = dir / "large.img";
        test::writeFile(image, "");
        fs::resize_file(image, 1200ull << 20);
        test::fat::runToolOrThrow({"mkfs.fat", "-F", "32", "-S", "512", "-s", "1", image.string()});
        test::fillFat32(image, kFill);
    });
    return folder / "large.img";
}

TEST(FatLargeVolume, MoreThanTwoMillionClustersInUseListToTheEnd) {
    const test::FatFill& fill = kFill;
    const fs::path image = largeImage();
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

// The allocation scan of an allocation-first capture reads a table larger than
// one image read in pieces: it leaves out exactly the free space mdir counts,
// and covers the clusters of the last files, whose entries lie past the first
// 8 MiB of the table.
TEST(FatLargeVolume, AllocationCoversATableLargerThanOneRead) {
    const fs::path image = largeImage();
    const auto listed = test::runCommand({"mdir", "-i", image.string(), "::"}, {}, {"MTOOLS_SKIP_CHECK=1"});
    std::smatch free;
    ASSERT_TRUE(std::regex_search(listed.out, free, std::regex(R"(([0-9 ]+) bytes free)"))) << listed.out;
    std::string digits = free[1];
    std::erase(digits, ' ');
    const std::uint64_t freeBytes = std::stoull(digits);

    test::FileImageSource source(image);
    FatReader reader(source, test::wholeImageVolume(source, "FAT"));
    // One-sector clusters: the data area is every sector past the reserved ones and the tables.
    const auto boot = test::readBytesAt(image, 0, 512);
    const std::uint64_t tableSectors = loadLe32(&boot[36]);
    ASSERT_GT(tableSectors * 512, ImageSource::kMaxRead);
    const std::uint64_t metadata = (loadLe16(&boot[14]) + boot[16] * tableSectors) * 512;
    const std::uint64_t dataBytes = std::uint64_t{loadLe32(&boot[32])} * 512 - metadata;

    const std::vector<BadRegion> ranges = reader.allocatedRanges();
    std::uint64_t covered = 0;
    for (const BadRegion& range : ranges) covered += range.length;
    EXPECT_EQ(dataBytes - (covered - metadata), freeBytes);
    const auto within = [&](std::uint64_t offset, std::uint64_t length) {
        return std::any_of(ranges.begin(), ranges.end(), [&](const BadRegion& r) {
            return offset >= r.offset && offset + length <= r.offset + r.length;
        });
    };
    const std::vector<ImageFile> folders = reader.list(reader.find("/"));
    ASSERT_FALSE(folders.empty());
    const std::vector<ImageFile> last = reader.list(folders.back());
    ASSERT_FALSE(last.empty());
    for (const ImageFile* file : {&last.front(), &last.back()})
        for (const FileExtent& extent : reader.layout(*file).extents)
            EXPECT_TRUE(within(extent.imageOffset, extent.length)) << file->path;
}

}  // namespace
}  // namespace tvn
