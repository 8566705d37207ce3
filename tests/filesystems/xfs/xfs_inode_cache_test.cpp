// A directory with more entries than the inode cache holds: the cache empties
// itself in the middle of the listing, and the listing goes on with the
// directory's own inode still held (also run under the sanitizers).
#include <gtest/gtest.h>

#include "filesystems/xfs/xfs_fixture.h"
#include "filesystems/xfs/xfs_internal.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

TEST(XfsInodeCache, ListingOutlivesTheCacheEmptyingItself) {
    // 2,048-byte inodes: the cache empties at 64 MiB, i.e. after 32,768 inodes.
    constexpr int kEntries = 33'000;
    test::TempDir temp;
    const fs::path empty = temp / "empty";
    test::writeFile(empty, "");
    std::string proto = "tolvane\n0 0\nd--755 0 0\nbig d--755 0 0\n";
    for (int i = 0; i < kEntries; ++i)
        proto += "f" + std::to_string(i) + " ---644 0 0 " + empty.string() + "\n";
    proto += "$\n$\n";
    test::writeFile(temp / "proto", proto);
    const fs::path image = temp / "cache.img";
    test::mustRun({"truncate", "-s", "160M", image.string()});
    test::mustRunSmallMkfs({"mkfs.xfs", "-q", "-f", "-i", "size=2048,maxpct=90", "-p",
                            (temp / "proto").string(), image.string()});

    test::FileImageSource source(image.string());
    xfs::Filesystem reader(source, test::wholeImage(image));
    const ImageFile big = reader.find("big");
    const auto entries = reader.list(big);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kEntries));
    for (const ImageFile& e : entries)
        ASSERT_TRUE(e.unsupportedReason.empty()) << e.path << ": " << e.unsupportedReason;
    EXPECT_LT(reader.cachedInodeCount(), static_cast<std::size_t>(kEntries));
    EXPECT_EQ(reader.find("big/f32999").size, 0u);
    EXPECT_EQ(reader.layout(entries.back()).state, FileState::intact);
}

}  // namespace
}  // namespace tvn
