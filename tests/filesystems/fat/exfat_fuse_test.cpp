// exFAT volumes made by mkfs.exfat and filled by the exfat-fuse driver through a
// loop device, read back by the reader and compared with fls and sha256sum.
// Needs root, a loop device and /dev/fuse; skipped with the reason otherwise.
#include <gtest/gtest.h>

#include "filesystems/drivers.h"
#include "filesystems/fat/exfat_reader.h"
#include "filesystems/fat/fat_fixture.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// Mounts an image with exfat-fuse through a loop device for as long as it lives.
class FuseMount {
public:
    FuseMount(const fs::path& image, const fs::path& mountPoint) : mountPoint_(mountPoint) {
        const auto loop = test::runCommand({"losetup", "-f", "--show", image.string()});
        if (loop.status != 0) throw std::runtime_error("no loop device: " + loop.err);
        loop_ = loop.out.substr(0, loop.out.find('\n'));
        const auto mounted = test::runCommand({"mount.exfat-fuse", loop_, mountPoint.string()});
        if (mounted.status != 0) {
            test::runCommand({"losetup", "-d", loop_});
            throw std::runtime_error("exfat-fuse cannot mount: " + mounted.err);
        }
    }
    ~FuseMount() {
        test::runCommand({"umount", mountPoint_.string()});
        test::runCommand({"losetup", "-d", loop_});
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

private:
    fs::path mountPoint_;
    std::string loop_;
};

// The folder of the volumes written through exfat-fuse, built once per run;
// empty with the reason in `why` where they cannot be made here.
fs::path fuseVolumes(std::string& why) {
    if (!tvn::test::runsAsRoot()) {
        why = "loop devices and FUSE mounts need root";
        return {};
    }
    if (!fs::exists("/dev/fuse")) {
        why = "/dev/fuse is missing";
        return {};
    }
    const fs::path folder = test::sharedFixture("exfat-fuse-v1", [&](const fs::path& dir) {
        for (const char* cluster : {"4096", "65536"}) {
            const fs::path image = dir / (std::string("exfat-") + cluster + ".img");
            test::writeFile(image, "");
            fs::resize_file(image, 48ull << 20);
            test::fat::runToolOrThrow({"mkfs.exfat", "-c", cluster, image.string()});
            const fs::path source = dir / (std::string("src-") + cluster);
            test::writeFatSourceTree(source, static_cast<std::uint32_t>(std::stoul(cluster)));
            const fs::path mountPoint = dir / "mnt";
            fs::create_directories(mountPoint);
            try {
                FuseMount mount(image, mountPoint);
                test::fat::runToolOrThrow(
                    {"cp", "-r", "--no-preserve=all", (source.string() + "/."), mountPoint.string()});
                test::fat::runToolOrThrow({"sync"});
            } catch (const std::runtime_error& e) {
                test::writeFile(dir / "unavailable", e.what());
                return;
            }
            fs::remove(mountPoint);
        }
    });
    if (fs::exists(folder / "unavailable")) {
        why = test::readFile(folder / "unavailable");
        return {};
    }
    return folder;
}

TEST(ExfatFuse, VolumesWrittenByTheFuseDriverListLikeFlsAndReadBack) {
    std::string why;
    const fs::path folder = fuseVolumes(why);
    if (folder.empty()) GTEST_SKIP() << why;

    for (const char* cluster : {"4096", "65536"}) {
        SCOPED_TRACE(cluster);
        const fs::path image = folder / (std::string("exfat-") + cluster + ".img");
        const auto fsck = test::runCommand({"fsck.exfat", "-n", image.string()});
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
        test::FileImageSource source(image);
        ASSERT_EQ(exfatDriver().probe(source, 0, source.size()), "exFAT");
        ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
        const auto entries = test::walkAll(reader);
        EXPECT_EQ(test::readerListing(entries), test::flsListing(image));
        const auto sums = test::sha256sumTree(folder / (std::string("src-") + cluster));
        std::size_t files = 0;
        for (const ImageFile& e : entries) {
            if (e.directory) continue;
            ++files;
            const FileLayout layout = reader.layout(e);
            EXPECT_EQ(layout.state, FileState::intact) << e.path;
            ASSERT_TRUE(sums.contains(e.path)) << e.path;
            EXPECT_EQ(test::fat::sha256Hex(test::fat::readThroughLayout(source, layout, e.size)),
                      sums.at(e.path))
                << e.path;
        }
        EXPECT_EQ(files, sums.size());
    }
}

// A volume written by the driver as a user writes it: every other file of
// a folder deleted, larger files written into the holes (fragmented, with
// FAT chains), deleted ones written again. No chain shares a cluster, no
// cluster is lost, every entry is intact and reads as written.
TEST(ExfatFuse, FragmentedDeletedAndRecreatedFilesAreAllIntact) {
    std::string why;
    const fs::path folder = fuseVolumes(why);
    if (folder.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    const fs::path image = dir / "v.img";
    test::fat::runToolOrThrow(
        {"cp", "--sparse=always", (folder / "exfat-4096.img").string(), image.string()});
    const fs::path written = dir / "written";
    fs::create_directories(written);
    {
        const fs::path mountPoint = dir / "mnt";
        fs::create_directories(mountPoint);
        FuseMount mount(image, mountPoint);
        for (int i = 0; i < 300; i += 2)
            fs::remove(mountPoint / "many" / ("file-" + std::to_string(i) + ".txt"));
        for (int i = 0; i < 6; ++i)
            test::writeFile(mountPoint / "many" / ("grown-" + std::to_string(i) + ".bin"),
                            test::fat::patternBytes(9 * 4096 + 5, static_cast<std::uint32_t>(50 + i)));
        for (int i = 0; i < 300; i += 6)
            test::writeFile(mountPoint / "many" / ("file-" + std::to_string(i) + ".txt"), "again");
        test::fat::runToolOrThrow(
            {"cp", "-r", "--no-preserve=all", (mountPoint.string() + "/."), written.string()});
        test::fat::runToolOrThrow({"sync"});
    }
    const auto fsck = test::runCommand({"fsck.exfat", "-n", image.string()});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    test::FileImageSource source(image);
    ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
    const auto sums = test::sha256sumTree(written);
    std::size_t files = 0;
    for (const ImageFile& e : test::walkAll(reader)) {
        const FileLayout layout = reader.layout(e);
        EXPECT_EQ(layout.state, FileState::intact) << e.path << ": " << layout.detail;
        if (e.directory) continue;
        ++files;
        ASSERT_TRUE(sums.contains(e.path)) << e.path;
        EXPECT_EQ(test::fat::sha256Hex(test::fat::readThroughLayout(source, layout, e.size)), sums.at(e.path))
            << e.path;
    }
    EXPECT_EQ(files, sums.size());
    EXPECT_EQ(reader.volumeIssues(), std::vector<std::string>{});
}

// One sector of a folder's entries filled with 0xFF (a sector the drive
// returned as ones): the files whose entry sets lay there are lost, and a
// line names their folder, which is partial; every file still listed reads
// whole and intact.
TEST(ExfatFuse, ASectorOfOnesInAFolderLosesItsFilesWithALine) {
    std::string why;
    const fs::path folder = fuseVolumes(why);
    if (folder.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    const fs::path image = dir / "v.img";
    test::fat::runToolOrThrow(
        {"cp", "--sparse=always", (folder / "exfat-4096.img").string(), image.string()});
    const auto boot = test::readBytesAt(image, 0, 512);
    const std::uint64_t sector = 1ull << boot[108];
    const std::uint64_t clusterBytes = sector << boot[109];
    const std::uint64_t heap = loadLe32(&boot[88]) * sector;
    std::uint64_t many = 0;
    {
        test::FileImageSource source(image);
        ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
        many = reader.find("many").id;
    }
    // The fourth sector of the folder's first cluster, where file-16's set
    // (three entries a file) begins: no set straddles its start.
    test::patchFile(image, heap + (many - 2) * clusterBytes + 3 * sector,
                    std::vector<std::uint8_t>(sector, 0xFF));

    const auto sums = test::sha256sumTree(folder / "src-4096");
    test::FileImageSource source(image);
    ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
    std::size_t files = 0;
    for (const ImageFile& e : test::walkAll(reader)) {
        const FileLayout layout = reader.layout(e);
        EXPECT_EQ(layout.state, e.path == "many" ? FileState::partial : FileState::intact) << e.path;
        if (e.directory) continue;
        ++files;
        ASSERT_TRUE(sums.contains(e.path)) << e.path;
        EXPECT_EQ(test::fat::sha256Hex(test::fat::readThroughLayout(source, layout, e.size)), sums.at(e.path))
            << e.path;
    }
    // Its 512 bytes held 16 entries: at least four files' sets.
    EXPECT_LE(files + 4, sums.size());
    auto issues = reader.volumeIssues();
    // The lost files' clusters stay in use, owned by no listed entry.
    EXPECT_NE(test::takeLostClustersLine(issues), "");
    ASSERT_FALSE(issues.empty());
    for (const std::string& line : issues)
        EXPECT_TRUE(line.starts_with("damaged exFAT directory entry in many (")) << line;
}

}  // namespace
}  // namespace tvn
