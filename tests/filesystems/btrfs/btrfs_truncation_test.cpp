// The Btrfs reader on volumes cut short (the last sector, the last tenth) and
// on one device of a filesystem that spans two.
#include <gtest/gtest.h>

#include "filesystems/btrfs/btrfs_fixture.h"
#include "filesystems/btrfs/btrfs_reader.h"
#include "filesystems/drivers.h"
#include "support/ordered_tree.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;
using test::mustRun;

// Fills a file with repeatable pseudo-random bytes from a linear congruential generator. The seed
// is multiplied by an odd constant, so different seeds start from different states, and each byte
// comes from bits 23 to 30 because the low bits of such a generator repeat after short periods.
void writeBtrfsPattern(const fs::path& p, std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    test::writeFile(p, s);
}

// mkfs.btrfs --rootdir grows the image to fit its data chunks, so the data
// written last (folder z, the tree made where it lists its names in the order
// they are made) lies in the image's last tenth.
fs::path btrfsTruncationFixture() {
    return test::sharedFixture("btrfs-truncation-v2", [](const fs::path& dir) {
        const test::OrderedTree tree(dir / "src", 96ull << 20);  // 41 MB of files
        const fs::path src = tree.path();
        fs::create_directories(src / "a");
        fs::create_directories(src / "z");
        // One counter serves both loops, so the eleven files get seeds 1 to 11 and no two start
        // the generator alike; bytes read from the wrong file's extent would not match.
        unsigned seed = 0;
        for (int i = 0; i < 3; ++i)
            writeBtrfsPattern(src / "a" / ("f" + std::to_string(i)), 3'000'000, ++seed);
        for (int i = 0; i < 8; ++i)
            writeBtrfsPattern(src / "z" / ("g" + std::to_string(i)), 4'000'000, ++seed);
        test::writeFile(src / "caf\xC3\xA9.txt", "utf-8 name\n");
        const fs::path whole = dir / "whole.img";
        mustRun({"truncate", "-s", "128M", whole.string()});
        mustRun(test::mkfsBtrfs({"-q", "-f", "--rootdir", src.string(), whole.string()}));
        // The test compares the volume with dir / "src", so the names and contents of an ordered
        // tree have to be copied there.
        if (tree.ordered()) mustRun({"cp", "-a", src.string(), (dir / "src").string()});
        // The size is taken after mkfs, since the image may have grown past 128M and both cuts are
        // measured from its real end. An image of 200,000,000 bytes gives a "tenth" cut at
        // 180,000,000.
        const std::uint64_t size = fs::file_size(whole);
        for (const auto& [name, cut] :
             {std::pair{"sector", size - 512}, std::pair{"tenth", size - size / 10}}) {
            const fs::path image = dir / (std::string(name) + ".img");
            fs::copy_file(whole, image);
            fs::resize_file(image, cut);
        }
        const fs::path first = dir / "device-1.img";
        const fs::path second = dir / "device-2.img";
        mustRun({"truncate", "-s", "128M", first.string(), second.string()});
        mustRun(test::mkfsBtrfs({"-q", "-f", first.string(), second.string()}));
    });
}

TEST(BtrfsTruncated, AVolumeCutShortKeepsEveryFileItStillHolds) {
    const fs::path dir = btrfsTruncationFixture();
    for (const char* image : {"sector.img", "tenth.img"}) {
        SCOPED_TRACE(image);
        FileImageSource source((dir / image).string());
        ASSERT_EQ(btrfsDriver().probe(source, 0, source.size()), "Btrfs");
        BtrfsReader reader(source, test::wholeImage(dir / image));
        std::map<std::string, ImageFile> entries;
        test::walkTree(reader, reader.find(""), entries);

        const test::HeldFiles held = test::checkHeldFiles(
            source, reader, entries, dir / "src", "Btrfs file data lies beyond the end of the volume", false);
        // Three files in a, eight in z, then the two folders and the file with the UTF-8 name. The
        // count is the same for both cuts: a file that lost data must still be listed.
        EXPECT_EQ(entries.size(), 3u + 8 + 3) << image;
        if (std::string(image) == "tenth.img") {
            EXPECT_GE(held.cut, 1u);
            // Four is the number of files outside z: three in a and one beside the folders.
            EXPECT_GE(held.intact, 4u);
        } else {
            EXPECT_EQ(held.cut, 0u);
        }
        const auto ranges = reader.allocatedRanges();
        // This has to stop the test, because back() on an empty vector is undefined.
        ASSERT_FALSE(ranges.empty());
        EXPECT_LE(ranges.back().offset + ranges.back().length, source.size());
    }
}

TEST(BtrfsTruncated, OneDeviceOfTwoSaysTheFilesystemSpansSeveral) {
    const fs::path image = btrfsTruncationFixture() / "device-1.img";
    FileImageSource source(image.string());
    EXPECT_EQ(btrfsDriver().probe(source, 0, source.size()), "Btrfs");
    // Probing accepts the device as Btrfs; it is the reader's constructor that refuses it, with a
    // message giving the device count.
    EXPECT_EQ(test::errorOf([&] { BtrfsReader r(source, test::wholeImage(image)); }),
              "Btrfs filesystem spans 2 devices; one disk image holds only one of them");
}

}  // namespace
}  // namespace tvn
