#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "filesystems/btrfs/btrfs_fixture.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// More entries than one operation may hand out ids for: the whole volume still
// lists to the end, and a file found again keeps its id.
TEST(BtrfsReader, AVolumeOfTwoHundredAndFiveThousandFilesListsToTheEnd) {
    test::TempDir dir;
    const fs::path src = dir / "src";
    for (int d = 0; d < 205; ++d) {
        const fs::path sub = src / ("d" + std::to_string(d));
        fs::create_directories(sub);
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::open((sub / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    const fs::path img = dir / "many.img";
    test::mustRun({"truncate", "-s", "1G", img.string()});
    test::mustRun({"mkfs.btrfs", "-q", "-f", "-m", "single", "--rootdir", src.string(), img.string()});
    fs::remove_all(src);
    test::FileImageSource source(img.string());
    BtrfsReader reader(source, test::wholeImage(img));
    std::map<std::string, ImageFile> all;
    test::walkTree(reader, reader.find(""), all);
    std::size_t files = 0;
    for (const auto& [path, f] : all) {
        EXPECT_TRUE(f.unsupportedReason.empty()) << path << ": " << f.unsupportedReason;
        files += f.directory ? 0 : 1;
    }
    EXPECT_EQ(files, 205'000u);
    EXPECT_EQ(reader.find("d204/999").id, all.at("d204/999").id);
    EXPECT_EQ(reader.find("d0/0").id, all.at("d0/0").id);
}

}  // namespace
}  // namespace tvn
