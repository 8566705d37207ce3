// exFAT volumes made by mkfs.exfat and filled by the exfat-fuse driver through a
// loop device, read back by the reader and compared with fls and sha256sum.
// Needs root, a loop device and /dev/fuse; skipped with the reason otherwise.
#include <gtest/gtest.h>

#include "filesystems/drivers.h"
#include "filesystems/fat/exfat_reader.h"
#include "filesystems/fat/fat_fixture.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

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

TEST(ExfatFuse, VolumesWrittenByTheFuseDriverListLikeFlsAndReadBack) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "loop devices and FUSE mounts need root";
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    std::string unavailable;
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
    if (fs::exists(folder / "unavailable")) GTEST_SKIP() << test::readFile(folder / "unavailable");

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

}  // namespace
}  // namespace tvn
