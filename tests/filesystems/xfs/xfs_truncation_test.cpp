// The XFS reader on volumes cut short (the last sector, the last tenth): every
// file the image still holds comes back with its source bytes, files in the lost
// tail are partial or missing, and nothing is refused whole.
#include <gtest/gtest.h>

#include "filesystems/xfs/xfs_fixture.h"
#include "filesystems/xfs/xfs_reader.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;
using test::mustRun;

constexpr std::uint64_t kXfsVolumeBytes = 64ull << 20;

// Six folders of three files over four allocation groups. mkfs puts each
// folder in the next group (a in group 1, so c in group 3, the last), and c's
// files are large enough to run into the volume's last tenth.
fs::path xfsTruncationFixture() {
    return test::sharedFixture("xfs-truncation-v2", [](const fs::path& dir) {
        const fs::path src = dir / "src";
        unsigned seed = 0;
        for (const char* folder : {"a", "b", "c", "d", "e", "f"}) {
            fs::create_directories(src / folder);
            const std::size_t size = folder == std::string("c") ? 4'000'000 : 1'500'000;
            for (int i = 0; i < 3; ++i)
                test::writePattern(src / folder / ("f" + std::to_string(i) + ".bin"), size + i, ++seed);
        }
        test::writeFile(src / "caf\xC3\xA9.txt", "utf-8 name\n");
        test::makeProtoImage(src, dir / "whole.img", "64M", {"-d", "agcount=4"});
        for (const auto& [name, size] : {std::pair{"sector", kXfsVolumeBytes - 512},
                                         std::pair{"tenth", kXfsVolumeBytes - kXfsVolumeBytes / 10}}) {
            const fs::path cut = dir / (std::string(name) + ".img");
            fs::copy_file(dir / "whole.img", cut);
            fs::resize_file(cut, size);
        }
    });
}

std::string endsBefore(std::uint64_t missingBytes) {
    return "the image ends " + std::to_string(missingBytes) +
           " bytes before the end of the XFS volume; what lies past it reads as unreadable sectors";
}

TEST(XfsTruncated, AVolumeCutShortKeepsEveryFileItStillHolds) {
    const fs::path dir = xfsTruncationFixture();
    for (const char* image : {"sector.img", "tenth.img"}) {
        SCOPED_TRACE(image);
        FileImageSource source((dir / image).string());
        XfsReader reader(source, test::wholeImage(dir / image));
        std::map<std::string, ImageFile> entries;
        test::walkTree(reader, reader.find(""), entries);
        EXPECT_EQ(reader.volumeIssues(),
                  std::vector<std::string>{endsBefore(kXfsVolumeBytes - fs::file_size(dir / image))});

        const test::HeldFiles held = test::checkHeldFiles(source, reader, entries, dir / "src",
                                                          "XFS data lies beyond the end of the volume", true);
        EXPECT_EQ(entries.size(), 6u * 4 + 1) << image;
        if (std::string(image) == "tenth.img") {
            EXPECT_GE(held.cut, 1u);
            EXPECT_GE(held.intact, 10u);
        } else {
            EXPECT_EQ(held.cut, 0u);
        }
        const auto ranges = reader.allocatedRanges();
        ASSERT_FALSE(ranges.empty());
        EXPECT_LE(ranges.back().offset + ranges.back().length, source.size());
    }
}

// Cut inside the third of four groups: folder c, whose inode lies in the
// fourth, is listed and not read, and named beside the cut itself.
TEST(XfsTruncated, AFolderPastTheCutIsNamed) {
    const fs::path dir = xfsTruncationFixture();
    test::TempDir temp;
    const fs::path image = temp / "half.img";
    mustRun({"cp", "--sparse=always", (dir / "whole.img").string(), image.string()});
    constexpr std::uint64_t kKept = 40ull << 20;
    fs::resize_file(image, kKept);
    FileImageSource source(image.string());
    XfsReader reader(source, test::wholeImage(image));
    std::map<std::string, ImageFile> entries;
    test::walkTree(reader, reader.find(""), entries);
    ASSERT_TRUE(entries.contains("c"));
    EXPECT_EQ(entries.at("c").unsupportedReason, "XFS read outside volume");
    EXPECT_EQ(reader.volumeIssues(),
              (std::vector<std::string>{
                  endsBefore(kXfsVolumeBytes - kKept),
                  "XFS entry c cannot be read (XFS read outside volume); it is listed and not read"}));
}

}  // namespace
}  // namespace tvn
