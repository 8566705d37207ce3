// One damaged file identifier in a directory of a genisoimage -udf disc loses
// that identifier, not its directory: the listing goes on at the next
// identifier whose tag checks out, and the note names the skipped bytes.
#include <gtest/gtest.h>

#include <map>

#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/file_image_source.h"
#include "util/bytes.h"

namespace tvn {
namespace udf_identifier_damage {
namespace {

namespace fs = std::filesystem;
using Image = std::vector<std::byte>;

constexpr int kFiles = 60;

std::string fileName(int i) { return "file-number-" + std::to_string(100 + i) + ".txt"; }

// disc.iso: dir/ with 60 files each holding its own name, UDF bridge.
fs::path discFixture() {
    return test::sharedFixture("udf-identifier-damage-v1", [](const fs::path& dir) {
        fs::create_directories(dir / "src" / "dir");
        for (int i = 0; i < kFiles; ++i)
            test::writeFile(dir / "src" / "dir" / fileName(i), fileName(i) + "\n");
        test::mustRun(
            {"genisoimage", "-quiet", "-udf", "-o", (dir / "disc.iso").string(), (dir / "src").string()});
    });
}

struct Listing {
    std::map<std::string, std::string> files;  // name in dir/ to contents
    std::string note;
};

Listing listDir(Image img, std::vector<BadRegion> gaps = {}) {
    test::MemoryImageSource source(std::move(img), std::move(gaps));
    ImageVolume v;
    v.number = 1;
    v.length = source.size();
    const auto reader = udfDriver().open(source, v);
    Listing out;
    for (const ImageFile& f : reader->list(reader->find("dir"))) {
        const auto bytes = test::readThroughLayout(source, reader->layout(f), f.size);
        out.files[f.path.substr(4)] = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    out.note = reader->browseNote();
    return out;
}

// The image offset of the file identifier naming `name` (8-bit compressed).
std::size_t identifierOf(const Image& img, const std::string& name) {
    const std::string stored = "\x08" + name;
    const auto it = std::search(img.begin(), img.end(), reinterpret_cast<const std::byte*>(stored.data()),
                                reinterpret_cast<const std::byte*>(stored.data()) + stored.size());
    if (it == img.end()) throw std::runtime_error("no identifier for " + name);
    const auto at = static_cast<std::size_t>(it - img.begin()) - 38;  // no implementation use bytes
    if (loadLe16(img.data() + at) != 257) throw std::runtime_error("not a file identifier tag");
    return at;
}

TEST(UdfIdentifierDamage, OneDamagedIdentifierLosesOnlyItsEntry) {
    const Image pristine = test::fileBytes(discFixture() / "disc.iso");
    std::map<std::string, std::string> all;
    for (int i = 0; i < kFiles; ++i) all[fileName(i)] = fileName(i) + "\n";
    ASSERT_EQ(listDir(pristine).files, all);

    const std::size_t victim = identifierOf(pristine, fileName(7));
    const struct {
        const char* what;
        std::function<void(Image&)> damage;
        std::string reason;
    } cases[] = {
        {"a name byte (CRC mismatch)", [&](Image& i) { i[victim + 38 + 6] ^= std::byte{0x20}; },
         "UDF file identifier CRC mismatch"},
        {"the tag (checksum mismatch)", [&](Image& i) { i[victim + 1] ^= std::byte{0x40}; },
         "UDF file identifier tag checksum mismatch"},
        {"a name length past the directory", [&](Image& i) { i[victim + 19] = std::byte{0xFF}; },
         "UDF file identifier CRC mismatch"},
    };
    for (const auto& c : cases) {
        Image img = pristine;
        c.damage(img);
        const Listing damaged = listDir(std::move(img));
        auto expected = all;
        expected.erase(fileName(7));
        EXPECT_EQ(damaged.files, expected) << c.what;
        EXPECT_NE(damaged.note.find("1 damaged UDF file identifiers were skipped (first: bytes "),
                  std::string::npos)
            << c.what << ": " << damaged.note;
        EXPECT_NE(damaged.note.find(" of /dir: " + c.reason + ")."), std::string::npos)
            << c.what << ": " << damaged.note;
    }
}

// An unreadable block of a directory loses the identifiers that touch it; the
// listing goes on after it.
TEST(UdfIdentifierDamage, AnUnreadableDirectoryBlockLosesOnlyItsIdentifiers) {
    const Image img = test::fileBytes(discFixture() / "disc.iso");
    const std::uint64_t block = identifierOf(img, fileName(45)) / 2048 * 2048;
    ASSERT_GT(block, identifierOf(img, fileName(0)));  // not the directory's first block
    std::map<std::string, std::string> expected;
    for (int i = 0; i < kFiles; ++i) {
        const std::uint64_t at = identifierOf(img, fileName(i));
        const std::uint64_t end = at + ((38 + 1 + fileName(i).size() + 3) & ~std::size_t{3});
        if (end <= block || at >= block + 2048) expected[fileName(i)] = fileName(i) + "\n";
    }
    ASSERT_GT(expected.size(), 30u);
    ASSERT_LT(expected.size(), static_cast<std::size_t>(kFiles));

    const Listing damaged = listDir(img, {{block + 7, 1}});
    EXPECT_EQ(damaged.files, expected);
    EXPECT_NE(damaged.note.find(" of /dir: filesystem metadata overlaps unreadable source bytes)."),
              std::string::npos)
        << damaged.note;
}

}  // namespace
}  // namespace udf_identifier_damage
}  // namespace tvn
