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

TEST(XfsTruncated, AVolumeCutShortKeepsEveryFileItStillHolds) {
    const fs::path dir = xfsTruncationFixture();
    for (const char* image : {"sector.img", "tenth.img"}) {
        SCOPED_TRACE(image);
        FileImageSource source((dir / image).string());
        XfsReader reader(source, test::wholeImage(dir / image));
        std::map<std::string, ImageFile> entries;
        test::walkTree(reader, reader.find(""), entries);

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

}  // namespace
}  // namespace tvn
