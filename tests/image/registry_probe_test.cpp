// Every probe over volumes made by each filesystem's own tools (or the tests'
// builders): exactly one driver answers, so the registry's order never decides
// between two readers of one volume.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "filesystems/drivers.h"
#include "filesystems/file_image_source.h"
#include "filesystems/hfs/hfs_fixture.h"
#include "filesystems/xfs/xfs_fixture.h"
#include "image/registry.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::mustRun;

fs::path sparseFile(const fs::path& dir, const std::string& name, const std::string& size) {
    const fs::path image = dir / name;
    mustRun({"truncate", "-s", size, image.string()});
    return image;
}

void writeBytes(const fs::path& path, const std::vector<std::byte>& bytes) {
    test::writeFile(path, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One small volume per filesystem family and variant, named after it.
fs::path probeImages() {
    return test::sharedFixture("probe-images-v1", [](const fs::path& dir) {
        const fs::path src = dir / "src";
        fs::create_directories(src / "folder");
        test::writeFile(src / "folder" / "file.txt", "probe fixture\n");
        const auto image = [&](const std::string& name, const std::string& size) {
            return sparseFile(dir, name, size).string();
        };
        mustRun({"mkfs.fat", "-F", "12", image("fat12.img", "1440K")});
        mustRun({"mkfs.fat", "-F", "16", image("fat16.img", "16M")});
        mustRun({"mkfs.fat", "-F", "32", image("fat32.img", "40M")});
        mustRun({"mkfs.exfat", image("exfat.img", "8M")});
        mustRun({"mkntfs", "-q", "-F", "-Q", image("ntfs.img", "8M")});
        writeBytes(dir / "hfsplus.img", test::plusVolume(false));
        writeBytes(dir / "hfsx.img", test::plusVolume(true));
        fs::copy_file(test::classicFixture() / "classic.img", dir / "hfs.img");
        mustRun({"mkapfs", "-L", "Probe", image("apfs.img", "128M")});
        for (const char* ext : {"ext2", "ext3", "ext4"})
            mustRun({std::string("mkfs.") + ext, "-q", "-F", "-d", src.string(),
                     image(std::string(ext) + ".img", "8M")});
        mustRun(test::mkfsBtrfs({"-q", "-f", "--rootdir", src.string(), image("btrfs.img", "128M")}));
        test::mustRunSmallMkfs({"mkfs.xfs", "-q", "-f", image("xfs.img", "32M")});
        mustRun({"mkudffs", "-m", "hd", "-r", "2.01", image("udf.img", "8M")});
        mustRun({"mkudffs", "-m", "cdrw", "-r", "1.50", image("udf-cdrw.img", "8M")});
        mustRun({"xorriso", "-as", "mkisofs", "-quiet", "-o", (dir / "iso9660.iso").string(), src.string()});
        mustRun({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", (dir / "iso9660-rj.iso").string(),
                 src.string()});
    });
}

TEST(DriverRegistry, ExactlyOneProbeAnswersForEveryFilesystem) {
    const fs::path dir = probeImages();
    const struct {
        const char* file;
        const FilesystemDriver& driver;
        const char* name;
    } cases[] = {
        {"fat12.img", fatDriver(), "FAT"},
        {"fat16.img", fatDriver(), "FAT"},
        {"fat32.img", fatDriver(), "FAT"},
        {"exfat.img", exfatDriver(), "exFAT"},
        {"ntfs.img", ntfsDriver(), "NTFS"},
        {"hfsplus.img", hfsDriver(), "HFS+"},
        {"hfsx.img", hfsDriver(), "HFSX"},
        {"hfs.img", hfsDriver(), "HFS"},
        {"apfs.img", apfsDriver(), "APFS"},
        {"ext2.img", extDriver(), "ext2/3/4"},
        {"ext3.img", extDriver(), "ext2/3/4"},
        {"ext4.img", extDriver(), "ext2/3/4"},
        {"btrfs.img", btrfsDriver(), "Btrfs"},
        {"xfs.img", xfsDriver(), "XFS"},
        {"udf.img", udfDriver(), "UDF"},
        {"udf-cdrw.img", udfDriver(), "UDF"},
        {"iso9660.iso", iso9660Driver(), "ISO 9660"},
        {"iso9660-rj.iso", iso9660Driver(), "ISO 9660"},
    };
    for (const auto& c : cases) {
        test::FileImageSource source((dir / c.file).string());
        std::vector<std::string> answers;
        for (const FilesystemDriver* driver : filesystemDrivers()) {
            std::string name;
            try {
                name = driver->probe(source, 0, source.size());
            } catch (const ToolError&) {
                continue;  // unreadable to this driver: no answer
            }
            if (name.empty()) continue;
            answers.push_back(name);
            EXPECT_EQ(driver, &c.driver) << c.file << " answered by " << name;
        }
        EXPECT_EQ(answers, std::vector<std::string>{c.name}) << c.file;

        ImageVolume volume;
        volume.length = source.size();
        probeVolume(source, volume);
        EXPECT_EQ(volume.driver, &c.driver) << c.file;
        EXPECT_EQ(volume.filesystem, c.name) << c.file;
        EXPECT_TRUE(filesystemReadable(volume)) << c.file;
        EXPECT_NE(openFilesystem(source, volume), nullptr) << c.file;
    }
}

}  // namespace
}  // namespace tvn
