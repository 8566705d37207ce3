#include "sources/read_error_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "mounted_disk_fixture.h"
#include "support/test_support.h"

namespace tvn {
namespace {

bool kernelMounts(const std::string& type) {
    return test::readFile("/proc/filesystems").find("\t" + type + "\n") != std::string::npos;
}

// Writes size random bytes and forces them to the device, so that every extent
// has its place on the disk.
void writeSyncedFile(const std::filesystem::path& path, std::size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    std::mt19937 random(7);
    for (auto& b : bytes) b = static_cast<char>(random());
    test::writeFile(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
}

// The filesystem block size and the physical block of a file's first extent,
// as filefrag reports them.
struct FirstExtent {
    std::uint64_t blockSize = 0;
    std::uint64_t physicalBlock = 0;
};

FirstExtent firstExtentByFilefrag(const std::filesystem::path& file) {
    const auto result = test::runCommand({"filefrag", "-v", file.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    FirstExtent extent;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto blocksOf = line.find("blocks of ");
        if (blocksOf != std::string::npos) extent.blockSize = std::stoull(line.substr(blocksOf + 10));
        unsigned long long logicalStart = 0, logicalEnd = 0, physical = 0;
        if (std::sscanf(line.c_str(), " 0: %llu.. %llu: %llu..", &logicalStart, &logicalEnd, &physical) == 3)
            extent.physicalBlock = physical;
    }
    EXPECT_NE(extent.blockSize, 0u) << result.out;
    EXPECT_NE(extent.physicalBlock, 0u) << result.out;
    return extent;
}

// A block of the ext filesystem that debugfs reports as free, counting down from its end.
std::uint64_t freeBlockByDebugfs(const std::filesystem::path& device, std::uint64_t blockCount) {
    for (std::uint64_t block = blockCount - 1; block + 64 > blockCount; --block) {
        const auto result =
            test::runCommand({"debugfs", "-R", "testb " + std::to_string(block), device.string()});
        if (result.out.find("not in use") != std::string::npos) return block;
    }
    ADD_FAILURE() << "debugfs found no free block near the end of " << device;
    return 0;
}

TEST(ReadErrorFiles, RegionsOverlapOnlyWhenTheyShareAByte) {
    const std::vector<BadRegion> regions{{100, 10}, {200, 1}, {300, 50}};
    const struct {
        std::uint64_t offset;
        std::uint64_t length;
        std::vector<BadRegion> expected;
    } cases[] = {
        {0, 100, {}},                                 // ends where the first region starts
        {110, 90, {}},                                // between the first two
        {0, 101, {{100, 10}}},                        // first byte of a region
        {109, 92, {{100, 10}, {200, 1}}},             // last byte of one, only byte of the next
        {320, 5, {{300, 50}}},                        // inside a region
        {0, 1000, {{100, 10}, {200, 1}, {300, 50}}},  // input order
        {150, 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(findOverlaps(c.offset, c.length, regions), c.expected) << c.offset << "+" << c.length;
}

TEST(ReadErrorFiles, NoRegionsMeansNoWork) {
    sysdisk::Roots roots;
    roots.mountinfo = "/nonexistent/mountinfo";  // never read
    testing::internal::CaptureStderr();
    EXPECT_TRUE(mapBadRegionsToFiles(0, {}, roots).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ReadErrorFilesOnLoopDevice, RegionOnAFileNamesItAndFreeSpaceNamesNothing) {
    test::TempDir dir;
    test::PartitionedLoopDisk disk(dir / "disk.img", test::kTwoPartitionImageBytes, test::kTwoPartitionScript,
                                   2);
    if (!disk.attached()) GTEST_SKIP() << disk.error();
    if (!kernelMounts("ext4")) GTEST_SKIP() << "this kernel cannot mount ext4";
    test::makeExt4(disk.partitionPath(1));
    test::makeExt4(disk.partitionPath(2));
    test::ScopedMount outer(disk.partitionPath(1), dir / "a");
    ASSERT_TRUE(outer.mounted()) << outer.error();
    test::ScopedMount inner(disk.partitionPath(2), dir / "a/inner");
    ASSERT_TRUE(inner.mounted()) << inner.error();

    writeSyncedFile(dir / "a/docs/report.bin", 96 * 1024);
    writeSyncedFile(dir / "a/other.bin", 8 * 1024);
    writeSyncedFile(dir / "a/inner/data.bin", 40 * 1024);
    std::filesystem::create_symlink("docs/report.bin", dir / "a/link-to-report");

    const auto report = firstExtentByFilefrag(dir / "a/docs/report.bin");
    const auto data = firstExtentByFilefrag(dir / "a/inner/data.bin");
    const BadRegion onReport{disk.partitionOffset(1) + report.physicalBlock * report.blockSize + 512, 512};
    const BadRegion onData{disk.partitionOffset(2) + data.physicalBlock * data.blockSize, 4096};
    const std::uint64_t blocks = 8 * 1024 * 1024 / report.blockSize;
    const BadRegion inFreeSpace{
        disk.partitionOffset(1) + freeBlockByDebugfs(disk.partitionPath(1), blocks) * report.blockSize, 512};
    const BadRegion beforeFirstPartition{4096, 512};

    const auto onlyFree = mapBadRegionsToFiles(disk.number(), {inFreeSpace, beforeFirstPartition});
    EXPECT_TRUE(onlyFree.empty());

    const auto affected =
        mapBadRegionsToFiles(disk.number(), {beforeFirstPartition, onReport, inFreeSpace, onData});
    ASSERT_EQ(affected.size(), 2u);
    EXPECT_EQ(affected[0].volume, (dir / "a").string());
    EXPECT_EQ(affected[0].path, "docs/report.bin");
    EXPECT_EQ(affected[0].size, 96u * 1024);
    EXPECT_EQ(affected[0].regions, std::vector<BadRegion>{onReport});
    EXPECT_EQ(affected[1].volume, (dir / "a/inner").string());
    EXPECT_EQ(affected[1].path, "data.bin");
    EXPECT_EQ(affected[1].regions, std::vector<BadRegion>{onData});
}

TEST(ReadErrorFilesOnLoopDevice, UnmountedDiskGivesAWarningAndNothing) {
    test::TempDir dir;
    test::PartitionedLoopDisk disk(dir / "disk.img", test::kTwoPartitionImageBytes, test::kTwoPartitionScript,
                                   2);
    if (!disk.attached()) GTEST_SKIP() << disk.error();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(mapBadRegionsToFiles(disk.number(), {{disk.partitionOffset(1), 512}}).empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no mounted volumes found on " + disk.name() +
                                                          " — cannot map bad regions to files"),
              std::string::npos);
}

TEST(ReadErrorFilesOnLoopDevice, BtrfsIsUnsupportedBecauseItsExtentsAreLogical) {
    // btrfs answers FS_IOC_FIEMAP with addresses in its own logical space, so a
    // btrfs mount is refused by its type. The mount table names a mapped ext4
    // volume btrfs, which shows that its files would otherwise have been found.
    // (mkfs.btrfs itself is not used: it opens every block device of the machine,
    // which disturbs the other loop device tests running beside this one.)
    test::TempDir dir;
    test::PartitionedLoopDisk disk(dir / "disk.img", 12 * 1024 * 1024, "", 0);
    if (!disk.attached()) GTEST_SKIP() << disk.error();
    if (!kernelMounts("ext4")) GTEST_SKIP() << "this kernel cannot mount ext4";
    test::makeExt4(disk.path());
    test::ScopedMount mounted(disk.path(), dir / "b");
    ASSERT_TRUE(mounted.mounted()) << mounted.error();
    writeSyncedFile(dir / "b/file.bin", 64 * 1024);
    const std::vector<BadRegion> everything{{0, 12 * 1024 * 1024}};
    ASSERT_EQ(mapBadRegionsToFiles(disk.number(), everything).size(), 1u);

    std::istringstream lines(test::readFile("/proc/self/mountinfo"));
    std::string table;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(" " + (dir / "b").string() + " ") != std::string::npos)
            line.replace(line.find(" - ext4 "), 8, " - btrfs ");
        table += line + "\n";
    }
    test::writeFile(dir / "mountinfo", table);
    sysdisk::Roots roots;
    roots.mountinfo = dir / "mountinfo";

    testing::internal::CaptureStderr();
    const auto affected = mapBadRegionsToFiles(disk.number(), everything, roots);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(affected.empty());
    EXPECT_NE(
        log.find("  " + (dir / "b").string() +
                 " (btrfs) reports logical, not physical, extents through FS_IOC_FIEMAP, so read errors "
                 "inside it cannot be attributed to files"),
        std::string::npos)
        << log;
}

// A mount point the table lists, whose path leads through a link by the time
// the scan comes, is not scanned: root lists and maps only what it reaches
// through real folders, and says why it skipped the volume.
TEST(ReadErrorFilesOnLoopDevice, AMountPointWhosePathLeadsThroughALinkIsNotScanned) {
    test::TempDir dir;
    test::PartitionedLoopDisk disk(dir / "disk.img", 12 * 1024 * 1024, "", 0);
    if (!disk.attached()) GTEST_SKIP() << disk.error();
    if (!kernelMounts("ext4")) GTEST_SKIP() << "this kernel cannot mount ext4";
    test::makeExt4(disk.path());
    test::ScopedMount mounted(disk.path(), dir / "real" / "b");
    ASSERT_TRUE(mounted.mounted()) << mounted.error();
    writeSyncedFile(dir / "real/b/file.bin", 64 * 1024);
    const std::vector<BadRegion> everything{{0, 12 * 1024 * 1024}};
    ASSERT_EQ(mapBadRegionsToFiles(disk.number(), everything).size(), 1u);

    std::filesystem::create_directory_symlink(dir / "real", dir / "via");
    sysdisk::Roots roots;
    roots.mountinfo = dir / "mountinfo";
    test::writeMountTableShowing(roots.mountinfo, dir / "real" / "b", dir / "via" / "b");
    testing::internal::CaptureStderr();
    const auto affected = mapBadRegionsToFiles(disk.number(), everything, roots);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(affected.empty());
    EXPECT_NE(log.find("cannot stat " + (dir / "via" / "b").string() + ": errno 20: Not a directory"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace tvn
