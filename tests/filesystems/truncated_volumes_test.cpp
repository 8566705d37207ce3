// Volumes whose image is shorter than the filesystem declares (the last sector,
// the last tenth, or everything from the middle of a file on never read): they
// open, every entry lists, files wholly in the image read back as written and
// a file reaching into the missing tail is partial or missing with a note. Volumes are made by mkfs.fat and
// mtools, mkntfs and ntfs-3g's ntfscp, mkapfs with the tests' APFS builder, and the tests' exFAT and HFS+
// builders.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "filesystems/apfs/apfs_builder.h"
#include "filesystems/drivers.h"
#include "filesystems/fat/exfat_builder.h"
#include "filesystems/fat/fat_fixture.h"
#include "filesystems/hfs/hfsplus_builder.h"
#include "support/mtools_tree.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// One volume and the files it holds, by the path the reader lists.
struct Made {
    fs::path image;
    std::map<std::string, std::string> files;
    std::string bigFile;  // reaches into the volume's last tenth
    std::string apfsVolume;
};

std::map<std::string, ImageFile> walkCut(FilesystemReader& reader) {
    std::map<std::string, ImageFile> out;
    std::function<void(const ImageFile&)> visit = [&](const ImageFile& directory) {
        for (const ImageFile& e : reader.list(directory)) {
            out[e.path] = e;
            if (e.directory) visit(e);
        }
    };
    visit(reader.find("/"));
    return out;
}

Made fatVolume(const fs::path& dir, const std::string& bits, std::uint64_t bytes, std::size_t bigBytes) {
    Made m{dir / ("fat" + bits + ".img"), {}, "BIG.BIN", ""};
    const fs::path src = dir / ("src" + bits);
    fs::create_directories(src / "DIR");
    m.files = {
        {"SMALL.TXT", "small\n"}, {"DIR/INNER.TXT", "inner\n"}, {"BIG.BIN", test::patternBytes(bigBytes, 3)}};
    for (const auto& [path, data] : m.files) test::writeFile(src / path, data);
    test::writeFile(m.image, "");
    fs::resize_file(m.image, bytes);
    test::fat::runToolOrThrow({"mkfs.fat", "-F", bits, m.image.string()});
    test::copyTreeIntoFat(m.image, {src / "SMALL.TXT", src / "DIR", src / "BIG.BIN"});
    return m;
}

Made ntfsVolume(const fs::path& dir) {
    Made m{dir / "ntfs.img", {}, "big.bin", ""};
    m.files = {{"small.txt", "small\n"}, {"big.bin", test::patternBytes(13 << 20, 4)}};
    test::writeFile(m.image, "");
    fs::resize_file(m.image, 16ull << 20);
    test::fat::runToolOrThrow({"mkntfs", "-F", "-Q", "-q", "-c", "4096", m.image.string()});
    for (const auto& [path, data] : m.files) {
        test::writeFile(dir / path, data);
        test::fat::runToolOrThrow({"ntfscp", "-q", m.image.string(), (dir / path).string(), path});
    }
    return m;
}

Made exfatVolume(const fs::path& dir) {
    Made m{dir / "exfat.img", {}, "big.bin", ""};
    m.files = {
        {"small.txt", "small\n"}, {"dir/inner.txt", "inner\n"}, {"big.bin", test::patternBytes(7 << 20, 5)}};
    test::buildExfat(
        m.image,
        {{.name = "small.txt", .data = m.files["small.txt"]},
         {.name = "dir", .directory = true, .children = {{.name = "inner.txt", .data = "inner\n"}}},
         {.name = "big.bin", .data = m.files["big.bin"], .fatChain = true}},
        {.volumeBytes = 8ull << 20});
    return m;
}

Made hfsPlusVolume(const fs::path& dir) {
    Made m{dir / "hfsplus.img", {}, "big.bin", ""};
    m.files = {{"small.txt", "small\n"}, {"big.bin", test::patternBytes(7 << 20, 6)}};
    test::HfsPlusBuilder b(false, 4096, 2048, u"Cut");
    b.addFile(2, u"small.txt", m.files["small.txt"]);
    b.addFile(2, u"big.bin", m.files["big.bin"]);
    const auto bytes = b.build();
    test::writeFile(m.image, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return m;
}

Made apfsVolume(const fs::path& dir) {
    Made m{dir / "apfs.img", {}, "Cut/big.bin", "Cut"};
    test::writeFile(m.image, "");
    fs::resize_file(m.image, 128ull << 20);
    test::fat::runToolOrThrow({"mkapfs", "-L", "Cut", m.image.string()});
    m.files = {{"Cut/small.txt", "small\n"}, {"Cut/big.bin", test::patternBytes(4 << 20, 7)}};
    test::ApfsBuilder b(m.image);
    b.addFile(0, test::ApfsBuilder::kRootInode, "small.txt", m.files["Cut/small.txt"]);
    b.addFile(0, test::ApfsBuilder::kRootInode, "big.bin", m.files["Cut/big.bin"]);
    b.write();
    return m;
}

// The bytes extraction writes: resident bytes, then the extents; zeros for
// holes, unavailable pieces and gaps.
std::string contentOf(ImageSource& source, const FileLayout& layout, std::uint64_t size) {
    FileLayout rest = layout;
    rest.residentData.clear();
    for (FileExtent& e : rest.extents) e.fileOffset -= layout.residentData.size();
    std::string bytes(reinterpret_cast<const char*>(layout.residentData.data()), layout.residentData.size());
    return bytes + test::fat::readThroughLayout(source, rest, size - bytes.size());
}

// Where the big file's data starts in the image of the whole volume.
std::uint64_t bigFileOffset(const Made& m, const FilesystemDriver& driver) {
    test::FileImageSource source(m.image);
    ImageVolume volume;
    volume.number = 1;
    volume.length = source.size();
    const auto reader = driver.open(source, volume);
    const FileLayout layout = reader->layout(reader->find(m.bigFile));
    return layout.extents.at(0).imageOffset;
}

// Opens the first `keep` bytes of the volume through its driver and checks
// every file; returns how many were not intact.
std::size_t checkCut(const Made& m, std::uint64_t keep, const FilesystemDriver& driver) {
    const fs::path cut = m.image.string() + ".cut";
    test::fat::runToolOrThrow({"cp", "--sparse=always", m.image.string(), cut.string()});
    fs::resize_file(cut, keep);
    test::FileImageSource source(cut);
    ImageVolume volume;
    volume.number = 1;
    volume.length = source.size();
    volume.filesystem = driver.probe(source, 0, volume.length);
    volume.probe = FilesystemProbe::recognised;
    volume.driver = &driver;
    EXPECT_FALSE(volume.filesystem.empty());
    const auto reader = driver.open(source, volume);
    const auto entries = walkCut(*reader);
    std::size_t damaged = 0;
    for (const auto& [path, data] : m.files) {
        SCOPED_TRACE(path);
        const auto it = entries.find(path);
        if (it == entries.end()) {
            ADD_FAILURE() << "not listed";
            continue;
        }
        const FileLayout layout = reader->layout(it->second);
        const std::string bytes = contentOf(source, layout, it->second.size);
        if (layout.state == FileState::intact) {
            EXPECT_EQ(test::fat::sha256Hex(bytes), test::fat::sha256Hex(data));
            continue;
        }
        ++damaged;
        EXPECT_TRUE(layout.state == FileState::partial || layout.state == FileState::missing) << layout.state;
        EXPECT_FALSE(layout.detail.empty());
        EXPECT_FALSE(layout.gaps.empty());
        // What the image does hold of the file is what was written.
        const std::uint64_t held = layout.gaps.front().offset;
        EXPECT_EQ(bytes.substr(0, held), data.substr(0, held));
    }
    return damaged;
}

TEST(TruncatedVolumes, OpenListAndReadWhatTheImageHolds) {
    test::TempDir temp;
    const fs::path dir = temp.path();
    const struct {
        const char* name;
        std::function<Made()> make;
        const FilesystemDriver& driver;
        bool cutThroughData;  // mkapfs keeps the object map above the data the builder adds
    } cases[] = {
        {"FAT16", [&] { return fatVolume(dir, "16", 16ull << 20, 15 << 20); }, fatDriver(), true},
        {"FAT32", [&] { return fatVolume(dir, "32", 40ull << 20, 38 << 20); }, fatDriver(), true},
        {"exFAT", [&] { return exfatVolume(dir); }, exfatDriver(), true},
        {"NTFS", [&] { return ntfsVolume(dir); }, ntfsDriver(), true},
        {"HFS+", [&] { return hfsPlusVolume(dir); }, hfsDriver(), true},
        {"APFS", [&] { return apfsVolume(dir); }, apfsDriver(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Made m = c.make();
        const std::uint64_t size = fs::file_size(m.image);
        {
            SCOPED_TRACE("last sector cut");
            checkCut(m, size - 512, c.driver);
        }
        {
            SCOPED_TRACE("last tenth cut");
            checkCut(m, size - size / 10, c.driver);
        }
        if (c.cutThroughData) {
            SCOPED_TRACE("cut through the big file");
            const std::uint64_t middle = (bigFileOffset(m, c.driver) + (1 << 20)) / 512 * 512;
            EXPECT_EQ(checkCut(m, middle, c.driver), 1u);
        }
    }
}

}  // namespace
}  // namespace tvn
