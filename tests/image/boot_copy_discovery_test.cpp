// What volume discovery makes of a whole image whose NTFS boot sector or XFS
// superblock failed: the copy the format keeps recognises it, or, where none
// can be read, the lost volume's line says what failed; and a copy left by an
// earlier volume never claims the drive another format replaced it with.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "filesystems/drivers.h"
#include "filesystems/file_image_source.h"
#include "filesystems/xfs/xfs_fixture.h"
#include "image/registry.h"
#include "image/volumes.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::mustRun;

// An NTFS volume made by mkntfs holding two files, built once per build tree.
fs::path ntfsVolume() {
    return test::sharedFixture("boot-copy-ntfs-v1", [](const fs::path& dir) {
        const fs::path img = dir / "ntfs.img";
        test::writeFile(dir / "a.txt", "first file\n");
        test::writeFile(dir / "b.bin", std::string(70000, 'b'));
        mustRun({"truncate", "-s", "16M", img.string()});
        mustRun({"mkntfs", "-F", "-f", "-q", img.string()});
        mustRun({"ntfscp", "-q", img.string(), (dir / "a.txt").string(), "a.txt"});
        mustRun({"ntfscp", "-q", img.string(), (dir / "b.bin").string(), "b.bin"});
    });
}

fs::path copyOf(const fs::path& from, const test::TempDir& dir, const std::string& name) {
    const fs::path to = dir / name;
    mustRun({"cp", "--sparse=always", from.string(), to.string()});
    return to;
}

void overwrite(const fs::path& img, std::uint64_t offset, const std::string& bytes) {
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole image's volumes, as the catalogue discovers them.
VolumeDiscovery discover(const fs::path& img) {
    test::FileImageSource source(img.string());
    return discoverImageVolumes(source, 512);
}

// Each image used to be "no readable partitions found" (an NTFS boot sector
// keeps 0x55 0xAA, so it passed for a partition table) or "unsupported
// filesystem": now it is one volume of its format, read through its copy.
TEST(BootCopyDiscovery, AWholeImageIsRecognisedByTheCopyItsFormatKeeps) {
    test::TempDir dir;
    const test::XfsDbEdit xfsWithoutMagic(test::xfsFourGroupImages().images.at("v5"),
                                          {"sb 0", "write -d magicnum 0"});
    const struct {
        const char* name;
        fs::path image;
        const char* filesystem;
        std::string line;  // the opened volume's first line
    } cases[] = {
        {"NTFS identifier MTFS",
         [&] {
             const fs::path img = copyOf(ntfsVolume() / "ntfs.img", dir, "mtfs.img");
             overwrite(img, 3, "M");
             return img;
         }(),
         "NTFS",
         "NTFS boot sector fails its checks (its OEM identifier is not \"NTFS    \"); the volume is read "
         "through "
         "its backup boot sector at byte 16776704 of the volume, and no file on it is called intact"},
        {"NTFS identifier 0xFF",
         [&] {
             const fs::path img = copyOf(ntfsVolume() / "ntfs.img", dir, "ff.img");
             overwrite(img, 3, std::string(8, '\xFF'));
             return img;
         }(),
         "NTFS",
         "NTFS boot sector fails its checks (its OEM identifier is not \"NTFS    \"); the volume is read "
         "through "
         "its backup boot sector at byte 16776704 of the volume, and no file on it is called intact"},
        {"XFS magic zeroed", xfsWithoutMagic.path, "XFS",
         "XFS superblock lacks its magic number; the volume is read through the secondary superblock of "
         "allocation group 1 (the secondary superblocks of allocation groups 2 and 3 agree), and no file on "
         "it "
         "is called intact"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VolumeDiscovery found = discover(c.image);
        ASSERT_EQ(found.volumes.size(), 1u);
        EXPECT_EQ(found.volumes[0].filesystem, c.filesystem);
        EXPECT_TRUE(found.issues.empty());
        test::FileImageSource source(c.image.string());
        const auto reader = openFilesystem(source, found.volumes[0]);
        EXPECT_FALSE(reader->list(reader->find("")).empty());
        const auto lines = reader->volumeIssues();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
            << testing::PrintToString(lines);
    }
}

// With no copy readable, what failed is said: beside "no readable partitions
// found" where the boot sector passes for a partition table, as the volume's
// issue where the image is read as one unsupported volume.
TEST(BootCopyDiscovery, ALostVolumesLineSaysWhatFailedAndThatNoCopyCouldBeRead) {
    test::TempDir dir;
    const fs::path ntfs = copyOf(ntfsVolume() / "ntfs.img", dir, "ntfs.img");
    overwrite(ntfs, 3, "M");
    overwrite(ntfs, 0x0D, "\x03");
    overwrite(ntfs, fs::file_size(ntfs) - 512, std::string(512, '\0'));
    EXPECT_EQ(
        test::errorOf([&] { discover(ntfs); }),
        "no readable partitions found; read as one volume: NTFS boot sector fails its checks (its OEM "
        "identifier is not \"NTFS    \"), and no backup boot sector of it could be read at the volume's end");

    const test::XfsDbEdit xfs(test::xfsFourGroupImages().images.at("v5"),
                              {"sb 0", "write -d magicnum 0", "sb 1", "write -d magicnum 0", "sb 2",
                               "write -d magicnum 0", "sb 3", "write -d magicnum 0"});
    const VolumeDiscovery found = discover(xfs.path);
    ASSERT_EQ(found.volumes.size(), 1u);
    EXPECT_EQ(found.volumes[0].probe, FilesystemProbe::unsupported);
    ASSERT_EQ(found.issues.size(), 1u);
    EXPECT_EQ(found.issues[0].message,
              "XFS superblock lacks its magic number, and no secondary superblock of it could be read");
}

// A drive formatted again without wiping keeps its old format's copies (an
// NTFS backup boot sector at its end, XFS secondaries at its groups' starts).
// Where the new format's own first sectors are damaged, those copies do not
// make the drive the old format; a new NTFS volume whose identifier failed is
// still read as itself, over the old XFS copies.
TEST(BootCopyDiscovery, AnEarlierVolumesCopiesNeverClaimTheDrive) {
    test::TempDir dir;
    const fs::path ntfsOverXfs = copyOf(test::xfsFourGroupImages().images.at("v5"), dir, "ntfs-over-xfs.img");
    mustRun({"mkntfs", "-F", "-f", "-q", ntfsOverXfs.string()});
    overwrite(ntfsOverXfs, 3, "M");
    const VolumeDiscovery overXfs = discover(ntfsOverXfs);
    ASSERT_EQ(overXfs.volumes.size(), 1u);
    EXPECT_EQ(overXfs.volumes[0].filesystem, "NTFS");

    for (const auto& [name, old] : {std::pair{"fat-over-xfs.img", test::xfsFourGroupImages().images.at("v5")},
                                    std::pair{"fat-over-ntfs.img", ntfsVolume() / "ntfs.img"}}) {
        SCOPED_TRACE(name);
        const fs::path img = copyOf(old, dir, name);
        mustRun({"mkfs.fat", "-F", "32", img.string()});
        // FAT32's boot sector and its backup at sector 6, both gone.
        overwrite(img, 0, std::string(512, '\0'));
        overwrite(img, 6 * 512, std::string(512, '\0'));
        test::FileImageSource source(img.string());
        const ProbeResult result = probeRange(source, 0, source.size());
        EXPECT_NE(result.driver, &xfsDriver());
        EXPECT_NE(result.driver, &ntfsDriver());
        EXPECT_TRUE(result.notes.empty()) << testing::PrintToString(result.notes);
    }
}

}  // namespace
}  // namespace tvn
