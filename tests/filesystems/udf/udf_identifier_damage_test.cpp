// One damaged file identifier in a directory of a genisoimage -udf disc loses
// that identifier, not its directory: the listing goes on at the next
// identifier whose tag checks out, and the note names the skipped bytes. The
// disc's ISO 9660 side, which would give back what the UDF side lost (see
// udf_bridge_test.cpp), is taken off.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "filesystems/common/numbered_folder.h"
#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/file_image_source.h"
#include "filesystems/udf/udf_internal.h"
#include "util/bytes.h"

namespace tvn {
namespace udf_identifier_damage {
namespace {

namespace fs = std::filesystem;
using Image = std::vector<std::byte>;

constexpr int kFiles = 60;

using test::numberedFile;

// disc.iso: dir/ with 60 numbered files, UDF bridge.
fs::path disc() {
    return test::numberedDisc("udf-identifier-damage-v1", {"genisoimage", "-quiet", "-udf"}, kFiles);
}

// The disc without its ISO 9660 side: the primary volume descriptor no longer
// says what it is.
Image udfOnly(Image img) {
    img[32768] = std::byte{0};
    return img;
}

test::FolderListing listDir(Image img, std::vector<BadRegion> gaps = {}) {
    return test::listNumberedFolder(udfDriver(), udfOnly(std::move(img)), std::move(gaps));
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

// Recomputes the CRC (off by one unless `crcMatches`) and checksum of the tag
// at image offset `at`.
void retagAt(Image& img, std::size_t at, bool crcMatches = true) {
    std::byte* d = img.data() + at;
    storeLe16(d + 8,
              static_cast<std::uint16_t>(udf::crcItu(d + 16, loadLe16(d + 10)) ^ (crcMatches ? 0 : 1)));
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum += static_cast<std::uint8_t>(d[i]);
    d[4] = static_cast<std::byte>(sum & 0xFF);
}

TEST(UdfIdentifierDamage, OneDamagedIdentifierLosesOnlyItsEntry) {
    const Image pristine = test::fileBytes(disc());
    const auto all = test::numberedFiles(kFiles);
    ASSERT_EQ(listDir(pristine).files, all);
    EXPECT_TRUE(listDir(pristine).issues.empty());
    EXPECT_EQ(listDir(pristine).folder.state, FileState::intact);

    const std::size_t victim = identifierOf(pristine, numberedFile(7));
    const struct {
        const char* what;
        std::function<void(Image&)> damage;
        std::string reason;
    } cases[] = {
        // Fails its CRC, and no longer names its entry by the entry's unique id.
        {"its entry's unique id (CRC mismatch)", [&](Image& i) { i[victim + 32] ^= std::byte{0x01}; },
         "UDF file identifier CRC mismatch"},
        {"the tag (checksum mismatch)", [&](Image& i) { i[victim + 1] ^= std::byte{0x40}; },
         "UDF file identifier tag checksum mismatch"},
        {"a name length past the directory", [&](Image& i) { i[victim + 19] = std::byte{0xFF}; },
         "UDF file identifier CRC mismatch"},
    };
    for (const auto& c : cases) {
        Image img = pristine;
        c.damage(img);
        const test::FolderListing damaged = listDir(std::move(img));
        auto expected = all;
        expected.erase(numberedFile(7));
        EXPECT_EQ(damaged.files, expected) << c.what;
        ASSERT_EQ(damaged.issues.size(), 1u) << c.what;
        EXPECT_EQ(damaged.issues[0].find("1 damaged UDF file identifiers were skipped (first: bytes "), 0u);
        EXPECT_NE(damaged.note.find("1 damaged UDF file identifiers were skipped (first: bytes "),
                  std::string::npos)
            << c.what << ": " << damaged.note;
        EXPECT_NE(damaged.note.find(" of /dir: " + c.reason + ")."), std::string::npos)
            << c.what << ": " << damaged.note;
        // The folder itself is listed without the entry: not intact.
        EXPECT_EQ(damaged.folder.state, FileState::partial) << c.what;
        EXPECT_EQ(damaged.folder.detail, "listed without damaged UDF file identifiers (" + c.reason + ")")
            << c.what;
    }
}

// A skipped identifier leaves its name free: a later one under that name is
// listed as stored, not escaped as a repeat.
TEST(UdfIdentifierDamage, ASkippedIdentifierDoesNotTakeItsName) {
    Image img = test::fileBytes(disc());
    const auto retag = [&](std::size_t at) { retagAt(img, at); };
    // The identifier of file 7 claims a directory, which its entry is not.
    const std::size_t skipped = identifierOf(img, numberedFile(7));
    img[skipped + 18] |= std::byte{0x02};
    retag(skipped);
    // File 8's identifier, after it, takes file 7's name.
    const std::size_t renamed = identifierOf(img, numberedFile(8));
    std::memcpy(img.data() + renamed + 39, numberedFile(7).data(), numberedFile(7).size());
    retag(renamed);

    const test::FolderListing listed = listDir(std::move(img));
    auto expected = test::numberedFiles(kFiles);
    expected.erase(numberedFile(8));
    expected[numberedFile(7)] = numberedFile(8) + "\n";
    EXPECT_EQ(listed.files, expected);
    ASSERT_EQ(listed.issues.size(), 1u);
    EXPECT_NE(
        listed.issues[0].find(" of /dir: UDF directory entry names a file entry that is not a directory)"),
        std::string::npos)
        << listed.issues[0];
}

// After a damaged identifier every 4-byte step is a place the listing might go
// on from, and forged tags can make each of them ask for a CRC over the rest of
// the directory. A tag naming another block than its own is passed over before
// any CRC, so the listing finds the identifiers after the forged stretch. Tags
// that fail only their CRC are checked within a limit of a few times the
// directory's size; past it the rest is skipped, named in the issue row.
TEST(UdfIdentifierDamage, ForgedTagsAfterADamagedIdentifierAreCheckedWithinALimit) {
    const Image pristine = test::fileBytes(disc());
    std::size_t end = 0;  // image offset just past the directory's last identifier
    for (int i = 0; i < kFiles; ++i)
        end = std::max(end,
                       identifierOf(pristine, numberedFile(i)) + ((39 + numberedFile(i).size() + 3) & ~3u));
    const std::size_t damaged = identifierOf(pristine, numberedFile(7));
    const std::size_t blockEnd = (damaged / 2048 + 1) * 2048;
    ASSERT_LT(blockEnd + 200, end);  // identifiers after the forged stretch
    std::size_t forgedEnd = damaged;
    while (forgedEnd + 40 <= blockEnd) forgedEnd += 40;
    std::map<std::string, std::string> after;  // files whose identifiers follow the forged stretch
    for (int i = 0; i < kFiles; ++i)
        if (i < 7 || identifierOf(pristine, numberedFile(i)) >= forgedEnd)
            after[numberedFile(i)] = numberedFile(i) + "\n";
    ASSERT_GT(after.size(), 20u);
    std::map<std::string, std::string> before;
    for (int i = 0; i < 7; ++i) before[numberedFile(i)] = numberedFile(i) + "\n";

    const struct {
        const char* what;
        std::uint32_t locationShift;  // added to the block the tags name
        bool crcMatches;
        std::map<std::string, std::string> files;
        std::string reason;
    } cases[] = {
        {"tags naming another block", 7, true, after, "UDF file identifier tag location mismatch"},
        {"tags failing only their CRC", 0, false, before,
         "UDF directory damage exceeds the reader's identifier check limit; the rest of the directory is "
         "skipped"},
    };
    for (const auto& c : cases) {
        // From file 7's identifier on, a forged identifier every 40 bytes, its
        // tag file 7's but for the location and CRC, each covering the rest of
        // the directory. Written from the last, as each CRC covers those after it.
        Image img = pristine;
        const std::vector<std::byte> tag(img.begin() + static_cast<std::ptrdiff_t>(damaged),
                                         img.begin() + static_cast<std::ptrdiff_t>(damaged) + 16);
        for (std::size_t at = forgedEnd - 40; at >= damaged; at -= 40) {
            std::byte* f = img.data() + at;
            std::fill_n(f, 40, std::byte{0});
            std::copy(tag.begin(), tag.end(), f);
            storeLe32(f + 12, loadLe32(f + 12) + c.locationShift);
            const std::size_t useLength = (end - at - 40) & ~std::size_t{3};
            storeLe16(f + 36, static_cast<std::uint16_t>(useLength));
            storeLe16(f + 10, static_cast<std::uint16_t>(useLength + 40 - 16));
            retagAt(img, at, c.crcMatches);
        }
        const test::FolderListing listed = listDir(std::move(img));
        EXPECT_EQ(listed.files, c.files) << c.what;
        ASSERT_EQ(listed.issues.size(), 1u) << c.what;
        EXPECT_NE(listed.issues[0].find(" of /dir: " + c.reason + ")"), std::string::npos)
            << c.what << ": " << listed.issues[0];
    }
}

// An unreadable block of a directory, or one zeroed (every tag checksum in it
// matches), loses the identifiers that touch it; the listing goes on after it.
TEST(UdfIdentifierDamage, AnUnreadableOrZeroedDirectoryBlockLosesOnlyItsIdentifiers) {
    const Image pristine = test::fileBytes(disc());
    const std::uint64_t block = identifierOf(pristine, numberedFile(45)) / 2048 * 2048;
    ASSERT_GT(block, identifierOf(pristine, numberedFile(0)));  // not the directory's first block
    std::map<std::string, std::string> expected;
    for (int i = 0; i < kFiles; ++i) {
        const std::uint64_t at = identifierOf(pristine, numberedFile(i));
        const std::uint64_t end = at + ((38 + 1 + numberedFile(i).size() + 3) & ~std::size_t{3});
        if (end <= block || at >= block + 2048) expected[numberedFile(i)] = numberedFile(i) + "\n";
    }
    ASSERT_GT(expected.size(), 30u);
    ASSERT_LT(expected.size(), static_cast<std::size_t>(kFiles));

    const struct {
        const char* what;
        bool zeroed;
        std::vector<BadRegion> gaps;
        std::string reason;  // in the note, or empty for any
    } cases[] = {
        {"unreadable", false, {{block + 7, 1}}, "filesystem metadata overlaps unreadable source bytes"},
        {"zeroed", true, {}, ""},
    };
    for (const auto& c : cases) {
        Image img = pristine;
        if (c.zeroed) std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(block), 2048, std::byte{0});
        const test::FolderListing damaged = listDir(std::move(img), c.gaps);
        EXPECT_EQ(damaged.files, expected) << c.what;
        ASSERT_EQ(damaged.issues.size(), 1u) << c.what;
        EXPECT_EQ(damaged.issues[0].find("1 damaged UDF file identifiers were skipped (first: bytes "), 0u)
            << c.what << ": " << damaged.issues[0];
        EXPECT_NE(damaged.note.find(" of /dir: " + c.reason), std::string::npos)
            << c.what << ": " << damaged.note;
    }
}

// The reader keeps no listings: a path lookup lists every folder on the way.
// The damage listings meet again is counted once.
TEST(UdfIdentifierDamage, DamageIsCountedOnceHoweverOftenItsFolderIsListed) {
    const Image pristine = test::fileBytes(disc());
    const std::size_t victim = identifierOf(pristine, numberedFile(7));
    const std::uint64_t block = identifierOf(pristine, numberedFile(45)) / 2048 * 2048;
    const struct {
        const char* what;
        std::size_t flipped;  // image offset of a byte flipped, or 0
        std::vector<BadRegion> gaps;
    } cases[] = {
        {"a damaged tag", victim + 1, {}},
        {"an unreadable block", 0, {{block + 7, 1}}},
    };
    for (const auto& c : cases) {
        Image img = pristine;
        if (c.flipped != 0) img[c.flipped] ^= std::byte{0x40};
        test::MemoryImageSource source(udfOnly(std::move(img)), c.gaps);
        ImageVolume v;
        v.number = 1;
        v.length = source.size();
        const auto reader = udfDriver().open(source, v);
        const ImageFile dir = reader->find("dir");
        const auto listed = reader->list(dir);
        ASSERT_FALSE(listed.empty()) << c.what;
        const auto once = reader->volumeIssues();
        ASSERT_EQ(once.size(), 1u) << c.what;
        EXPECT_EQ(once[0].find("1 damaged UDF file identifiers were skipped (first: bytes "), 0u)
            << c.what << ": " << once[0];
        for (int i = 0; i < 3; ++i) EXPECT_EQ(reader->list(dir).size(), listed.size()) << c.what;
        EXPECT_EQ(reader->find(listed.back().path).path, listed.back().path) << c.what;
        EXPECT_EQ(reader->volumeIssues(), once) << c.what;
    }
}

}  // namespace
}  // namespace udf_identifier_damage
}  // namespace tvn
