// A folder of a disc with both a primary and a Joliet tree that lost records in
// the tree served (damaged, unreadable or zeroed bytes) is completed from the
// other tree's copy of the folder, with an issue row; fls and 7zz, which read
// the Joliet tree, list the same files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "filesystems/common/numbered_folder.h"
#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/file_image_source.h"
#include "filesystems/iso9660/iso9660_reader.h"
#include "filesystems/iso9660/iso9660_records.h"
#include "util/bytes.h"

namespace tvn {
namespace iso9660_tree_completion {
namespace {

namespace fs = std::filesystem;
using Image = std::vector<std::byte>;

constexpr int kFiles = 30;

using test::numberedFile;

// dir/ with 30 numbered files: Rock Ridge and Joliet (served: the primary tree
// with Rock Ridge names), and Joliet alone (served: the Joliet tree).
fs::path rockRidgeAndJoliet() {
    return test::numberedDisc("iso9660-two-trees-rj-v1",
                              {"genisoimage", "-quiet", "-R", "-J", "-joliet-long"}, kFiles);
}
fs::path jolietOnly() {
    return test::numberedDisc("iso9660-two-trees-j-v1", {"genisoimage", "-quiet", "-J"}, kFiles);
}

// The image offset of dir/'s extent in the tree of descriptor `type` (1
// primary, 2 Joliet) and its length.
std::pair<std::size_t, std::size_t> dirExtent(const Image& img, std::uint8_t type) {
    for (std::size_t d = 16 * 2048; img[d + 1] == std::byte{'C'}; d += 2048) {
        if (img[d] != std::byte{type}) continue;
        const std::size_t root = loadLe32(img.data() + d + 156 + 2) * std::size_t{2048};
        const std::string name = type == 1 ? std::string("DIR") : std::string("\0d\0i\0r", 6);
        for (std::size_t at = root; img[at] != std::byte{0}; at += static_cast<std::uint8_t>(img[at]))
            if (static_cast<std::uint8_t>(img[at + 32]) == name.size() &&
                std::memcmp(img.data() + at + 33, name.data(), name.size()) == 0)
                return {loadLe32(img.data() + at + 2) * std::size_t{2048}, loadLe32(img.data() + at + 10)};
    }
    throw std::runtime_error("no dir/ in that tree");
}

// What a peer lists of dir/ in the image with `zeroed` bytes zeroed.
std::set<std::string> peerListing(const Image& img, const std::vector<BadRegion>& zeroed, bool sevenZip) {
    Image copy = img;
    for (const BadRegion& r : zeroed)
        std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(r.offset), r.length, std::byte{0});
    test::TempDir dir;
    test::writeFile(dir / "disc.iso", std::string(reinterpret_cast<const char*>(copy.data()), copy.size()));
    std::set<std::string> listed;
    const std::string out =
        sevenZip ? test::mustRun({"7zz", "l", "-slt", (dir / "disc.iso").string()})
                 : test::mustRun({"fls", "-r", "-p", "-f", "iso9660", (dir / "disc.iso").string()});
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const std::string prefix = sevenZip ? "Path = dir/" : "dir/";
        const auto at = sevenZip ? (line.rfind(prefix, 0) == 0 ? 0 : std::string::npos) : line.find("\tdir/");
        if (at == std::string::npos) continue;
        listed.insert(line.substr(at + (sevenZip ? prefix.size() : 5)));
    }
    return listed;
}

// What 7zz extracts of dir/ (it reads the Joliet tree), by name with contents.
std::map<std::string, std::string> peerExtract(const Image& img) {
    test::TempDir dir;
    test::writeFile(dir / "disc.iso", std::string(reinterpret_cast<const char*>(img.data()), img.size()));
    test::mustRun({"7zz", "x", "-y", "-o" + (dir / "out").string(), (dir / "disc.iso").string()});
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir / "out" / "dir")) {
        const Image bytes = test::fileBytes(entry.path());
        out[entry.path().filename().string()] =
            std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return out;
}

// The image offset of the record in the primary tree's dir/ whose Rock Ridge
// name is `name`.
std::size_t primaryRecordOf(const Image& img, const std::string& name) {
    const auto [extent, length] = dirExtent(img, 1);
    return test::rockRidgeRecordOf(img, extent, length, name);
}

// The image offset of the record in the Joliet tree's dir/ whose name is
// `name`. Throws when there is none.
std::size_t jolietRecordOf(const Image& img, const std::string& name) {
    const auto [joliet, length] = dirExtent(img, 2);
    std::string stored;  // the Joliet identifier: UTF-16 big-endian (genisoimage writes no version)
    for (const char ch : name) {
        stored.push_back('\0');
        stored.push_back(ch);
    }
    for (std::size_t at = joliet; at < joliet + length;) {
        const auto size = static_cast<std::uint8_t>(img[at]);
        if (size == 0) {
            at = (at / 2048 + 1) * 2048;
            continue;
        }
        if (static_cast<std::uint8_t>(img[at + 32]) == stored.size() &&
            std::memcmp(img.data() + at + 33, stored.data(), stored.size()) == 0)
            return at;
        at += size;
    }
    throw std::runtime_error("no Joliet record for " + name);
}

std::set<std::string> names(const test::FolderListing& listing) {
    std::set<std::string> out;
    for (const auto& [name, contents] : listing.files) out.insert(name);
    return out;
}

TEST(Iso9660TreeCompletion, AFolderThatLostRecordsIsCompletedFromTheOtherTree) {
    const Image pristine = test::fileBytes(rockRidgeAndJoliet());
    const std::size_t primary = dirExtent(pristine, 1).first, primaryLength = dirExtent(pristine, 1).second;
    const std::size_t joliet = dirExtent(pristine, 2).first, jolietLength = dirExtent(pristine, 2).second;
    ASSERT_GE(primaryLength, 3u * 2048);  // three blocks of Rock Ridge records
    const std::size_t last = primary + primaryLength - 2048;
    ASSERT_EQ(test::listNumberedFolder(iso9660Driver(), pristine).files, test::numberedFiles(kFiles));

    const auto completed = [](const std::string& first) {
        return "entries of /dir that the ISO 9660 primary tree's records lack are listed from the Joliet "
               "tree "
               "(first: " +
               first + ")";
    };
    const struct {
        const char* what;
        std::vector<BadRegion> zeroed;      // bytes zeroed in the image
        std::vector<BadRegion> unreadable;  // capture gaps
        std::string damage;                 // the start of the damage row before the completion row, or ""
    } cases[] = {
        // What read as padding: nothing but the completion says records were lost.
        {"the second half of the first block zeroed", {{primary + 1024, 1024}}, {}, ""},
        {"the device sector of the last block that holds its records zeroed", {{last, 512}}, {}, ""},
        {"a whole block zeroed", {{primary + 2048, 2048}}, {}, ""},
        {"an unreadable device sector", {}, {{primary + 512, 512}}, "1 unreadable stretches of"},
        {"an unreadable block", {}, {{primary + 2048, 2048}}, "1 unreadable stretches of"},
        {"a record length cleared", {{primary + 2048, 1}}, {}, "1 damaged ISO 9660 directory records"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img = pristine;
        for (const BadRegion& r : c.zeroed)
            std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(r.offset), r.length, std::byte{0});
        const test::FolderListing listed = test::listNumberedFolder(iso9660Driver(), img, c.unreadable);
        EXPECT_EQ(listed.files, test::numberedFiles(kFiles));
        ASSERT_EQ(listed.issues.size(), c.damage.empty() ? 1u : 2u);
        if (!c.damage.empty()) {
            EXPECT_EQ(listed.issues[0].rfind(c.damage, 0), 0u) << listed.issues[0];
        }
        const std::string& row = listed.issues.back();
        const auto space = row.find(' ');
        EXPECT_EQ(row.substr(space + 1, completed("").size() - 1),
                  completed("").substr(0, completed("").size() - 1))
            << row;
        const int count = std::stoi(row.substr(0, space));
        EXPECT_GT(count, 0);
        EXPECT_LT(count, kFiles);
        EXPECT_NE(listed.note.find(row), std::string::npos) << listed.note;
        // The peers read the Joliet tree, which holds the folder whole.
        std::vector<BadRegion> both = c.zeroed;
        both.insert(both.end(), c.unreadable.begin(), c.unreadable.end());
        EXPECT_EQ(peerListing(img, both, false), names(listed));
        EXPECT_EQ(peerListing(img, both, true), names(listed));
    }

    // Where the other tree's copy is damaged too, what it holds is listed and
    // the block that ends early is named.
    Image img = pristine;
    std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(primary + 1024), 1024, std::byte{0});
    const test::FolderListing both =
        test::listNumberedFolder(iso9660Driver(), img, {{joliet, static_cast<std::uint64_t>(jolietLength)}});
    EXPECT_LT(both.files.size(), static_cast<std::size_t>(kFiles));
    EXPECT_TRUE(std::any_of(both.issues.begin(), both.issues.end(), [&](const std::string& row) {
        return row.find("ISO 9660 directory block holds zeros where records would follow; volume bytes ") !=
                   std::string::npos &&
               row.find(" to " + std::to_string(primary + 2048) + " skipped") != std::string::npos;
    })) << ::testing::PrintToString(both.issues);
}

// A record of the tree served whose fields fail a check (a directory flag its
// Rock Ridge mode contradicts, an extent field whose byte orders disagree,
// system use entries that cannot be read) is checked against its other copies:
// what two of them agree on is read, confirmed, with a line saying so; what
// nothing confirms is not called intact. 7zz, which reads the Joliet tree,
// extracts the same files with the same bytes.
TEST(Iso9660TreeCompletion, ARecordThatFailsACheckIsReadAsItsOtherCopiesSay) {
    const Image pristine = test::fileBytes(rockRidgeAndJoliet());
    const std::size_t dirRecord = test::primaryRootRecordOf(pristine, "DIR");
    // The first system use entry of a file's record, and its PX entry.
    const auto systemUse = [&](const Image& img, std::size_t record) {
        const std::size_t identifierLength = static_cast<std::uint8_t>(img[record + 32]);
        return record + 33 + identifierLength + (identifierLength % 2 == 0 ? 1 : 0);
    };
    const auto px = [&](const Image& img, std::size_t record) {
        for (std::size_t at = systemUse(img, record);
             at + 4 <= record + static_cast<std::uint8_t>(img[record]);
             at += static_cast<std::uint8_t>(img[at + 2]))
            if (img[at] == std::byte{'P'} && img[at + 1] == std::byte{'X'}) return at;
        throw std::runtime_error("no PX entry");
    };
    const auto file = [](int i) { return "/dir/" + numberedFile(i); };
    // The folder a line names is not intact, nor is the file.
    const struct {
        const char* what;
        std::function<void(Image&)> edit;
        std::string partial;  // the file read without confirmation, or "" (or "dir": the folder)
        std::string issue;
    } cases[] = {
        {"a folder's directory flag cleared", [&](Image& img) { img[dirRecord + 25] = std::byte{0}; }, "dir",
         "ISO 9660 entry /dir is a file by its flags but a folder by its Rock Ridge mode and the Joliet "
         "tree; "
         "it is read as a folder"},
        {"the little-endian half of a folder's extent moved past the volume",
         [&](Image& img) { storeLe32(img.data() + dirRecord + 2, 0x00FFFFFF); }, "dir",
         "ISO 9660 entry /dir has extent fields whose two byte orders disagree; the values its own \".\" "
         "record repeats are used"},
        {"the little-endian half of a folder's size changed",
         [&](Image& img) {
             storeLe32(img.data() + dirRecord + 10, loadLe32(img.data() + dirRecord + 10) + 2048);
         },
         "dir",
         "ISO 9660 entry /dir has extent fields whose two byte orders disagree; the values its own \".\" "
         "record repeats are used"},
        {"a file's directory flag set",
         [&](Image& img) { img[primaryRecordOf(img, numberedFile(5)) + 25] |= std::byte{2}; },
         numberedFile(5),
         "ISO 9660 entry " + file(5) +
             " is a folder by its flags but a file by its Rock Ridge mode and the Joliet tree; it is read as "
             "a "
             "file"},
        {"a file's Rock Ridge mode made a directory's",
         [&](Image& img) {
             const std::size_t at = px(img, primaryRecordOf(img, numberedFile(6)));
             storeLe32(img.data() + at + 4, 040755);
             storeBe32(img.data() + at + 8, 040755);
         },
         numberedFile(6),
         "ISO 9660 entry " + file(6) +
             " is a file by its flags and the Joliet tree but a folder by its Rock Ridge mode; it is read as "
             "a "
             "file"},
        {"the big-endian half of a file's extent changed",
         [&](Image& img) {
             const std::size_t at = primaryRecordOf(img, numberedFile(3));
             storeBe32(img.data() + at + 6, loadBe32(img.data() + at + 6) + 1);
         },
         numberedFile(3),
         "ISO 9660 entry " + file(3) +
             " has extent fields whose two byte orders disagree; the values the Joliet tree confirms are "
             "used"},
        {"the little-endian half of a file's extent changed",
         [&](Image& img) {
             const std::size_t at = primaryRecordOf(img, numberedFile(4));
             storeLe32(img.data() + at + 2, loadLe32(img.data() + at + 2) + 1);
         },
         numberedFile(4),
         "ISO 9660 entry " + file(4) +
             " has extent fields whose two byte orders disagree; the values the Joliet tree confirms are "
             "used"},
        {"a system use entry length",
         [&](Image& img) { img[systemUse(img, primaryRecordOf(img, numberedFile(7))) + 2] = std::byte{250}; },
         numberedFile(7),
         "ISO 9660 entry " + file(7) +
             " is read through a record whose Rock Ridge entries cannot be read (invalid ISO 9660 system use "
             "entry length), so its Rock Ridge name is lost and it is listed under its Joliet name; it is "
             "not "
             "called intact"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img = pristine;
        c.edit(img);
        const test::FolderListing listed = test::listNumberedFolder(iso9660Driver(), img);
        EXPECT_EQ(listed.files, test::numberedFiles(kFiles));
        for (const auto& [name, state] : listed.states)
            EXPECT_EQ(state, name == c.partial ? FileState::partial : FileState::intact) << name;
        EXPECT_EQ(listed.folder.state, c.partial == "dir" ? FileState::partial : FileState::intact);
        EXPECT_EQ(listed.issues, std::vector<std::string>{c.issue});
        EXPECT_NE(listed.note.find(c.issue), std::string::npos) << listed.note;
        EXPECT_EQ(peerExtract(img), listed.files);
    }
}

// Without Rock Ridge modes (a Joliet disc, served from its Joliet tree), a
// file record whose directory flag is set is checked against the primary
// tree, which holds a file in its place, and against its extent, which holds
// no directory records: it is read as the file it is, with a line.
TEST(Iso9660TreeCompletion, AFileRecordFlaggedAsAFolderIsCheckedAgainstThePrimaryTree) {
    const Image pristine = test::fileBytes(jolietOnly());
    const std::size_t record = jolietRecordOf(pristine, numberedFile(5));
    Image img = pristine;
    img[record + 25] |= std::byte{2};
    const test::FolderListing listed = test::listNumberedFolder(iso9660Driver(), img);
    EXPECT_EQ(listed.files, test::numberedFiles(kFiles));
    for (const auto& [name, state] : listed.states)
        EXPECT_EQ(state, name == numberedFile(5) ? FileState::partial : FileState::intact) << name;
    EXPECT_EQ(listed.issues,
              std::vector<std::string>{
                  "ISO 9660 entry /dir/" + numberedFile(5) +
                  " is a folder by its flags but a file by the primary tree and its extent "
                  "(which does not begin with \".\" and \"..\" records); it is read as a file"});
    // 7zz refuses the damaged disc; we read what it extracts of the undamaged one.
    EXPECT_EQ(peerExtract(pristine), listed.files);
}

// A folder whose record in the tree served has a damaged extent (both byte
// orders) cannot be listed: the other tree's copy of it is listed in its place.
TEST(Iso9660TreeCompletion, AFolderWhoseRecordIsDamagedIsListedFromTheOtherTree) {
    Image img = test::fileBytes(rockRidgeAndJoliet());
    // The root's record of dir/ in the primary tree: its extent moved past the volume.
    const std::size_t record = test::primaryRootRecordOf(img, "DIR");
    storeLe32(img.data() + record + 2, 0x00FFFFFF);
    storeBe32(img.data() + record + 6, 0x00FFFFFF);
    const test::FolderListing listed = test::listNumberedFolder(iso9660Driver(), img);
    EXPECT_EQ(listed.files, test::numberedFiles(kFiles));
    EXPECT_EQ(listed.issues,
              std::vector<std::string>{"ISO 9660 folder /dir cannot be read (ISO 9660 extent lies "
                                       "outside the volume space); it is listed from the Joliet tree"});
    EXPECT_EQ(peerListing(img, {}, false), names(listed));
}

// Joliet keeps 64 characters of a name: the trees spell a longer folder
// name apart, and the other tree's copy of a folder below it is found by what
// the folders hold.
TEST(Iso9660TreeCompletion, AFolderSpeltApartInTheTwoTreesIsFoundByWhatItHolds) {
    const std::string outer = "outer-folder-whose-name-is-longer-than-the-sixty-four-characters-joliet-keeps";
    const fs::path image =
        test::sharedFixture("iso9660-two-trees-long-v1",
                            [&](const fs::path& dir) {
                                const fs::path src = test::writeNumberedTree(dir, kFiles);
                                fs::create_directories(src / outer);
                                fs::rename(src / "dir", src / outer / "dir");
                                fs::create_directories(src / ("another-" + outer) / "other");
                                test::writeFile(src / ("another-" + outer) / "other" / "a.txt", "a\n");
                                test::mustRun({"genisoimage", "-quiet", "-R", "-J", "-o",
                                               (dir / "disc.iso").string(), src.string()});
                            }) /
        "disc.iso";
    Image img = test::fileBytes(image);
    test::MemoryImageSource pristine(img);
    ImageVolume v;
    v.number = 1;
    v.length = pristine.size();
    const std::size_t block = iso9660Driver().open(pristine, v)->find(outer + "/dir").id * 2048;
    std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(block + 1024), 1024, std::byte{0});

    test::MemoryImageSource source(std::move(img));
    const auto reader = iso9660Driver().open(source, v);
    std::set<std::string> listed;
    for (const ImageFile& f : reader->list(reader->find(outer + "/dir"))) listed.insert(f.path);
    std::set<std::string> expected;
    for (int i = 0; i < kFiles; ++i) expected.insert(outer + "/dir/" + numberedFile(i));
    EXPECT_EQ(listed, expected);
    const auto issues = reader->volumeIssues();
    ASSERT_EQ(issues.size(), 1u) << ::testing::PrintToString(issues);
    EXPECT_NE(issues[0].find(" entries of /" + outer + "/dir that the ISO 9660 primary tree's records lack"),
              std::string::npos)
        << issues[0];
}

// A disc served from its Joliet tree is completed from the primary tree, under
// the primary tree's names; every file reads back as written.
TEST(Iso9660TreeCompletion, AJolietFolderIsCompletedFromThePrimaryTree) {
    const Image pristine = test::fileBytes(jolietOnly());
    const auto [joliet, jolietLength] = dirExtent(pristine, 2);
    ASSERT_GE(jolietLength, 2048u);
    Image img = pristine;
    std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(joliet + 1024), 1024, std::byte{0});
    const test::FolderListing listed = test::listNumberedFolder(iso9660Driver(), img);
    ASSERT_EQ(listed.files.size(), static_cast<std::size_t>(kFiles));
    std::set<std::string> contents, expected;
    for (const auto& [name, bytes] : listed.files) contents.insert(bytes);
    for (const auto& [name, bytes] : test::numberedFiles(kFiles)) expected.insert(bytes);
    EXPECT_EQ(contents, expected);
    // The record cut by the zeroed bytes is named as damaged, then the completion.
    ASSERT_FALSE(listed.issues.empty());
    EXPECT_NE(
        listed.issues.back().find(" entries of /dir that the ISO 9660 Joliet tree's records lack are listed "
                                  "from the primary tree (first: FILE_"),
        std::string::npos)
        << listed.issues.back();
}

// A file both trees hold whose extent or size they record apart (both byte
// orders of one record changed alike) is read as the extents of the files
// beside it confirm: the values that end where the next file begins, or
// begin where the one before ends, while the others meet a neighbour or
// leave a gap. Where neither or both fit, the tree served is read and the
// file is not called intact. The line names both values. 7zz, which reads the
// Joliet tree, extracts every file as written.
TEST(Iso9660TreeCompletion, AnExtentTheTwoTreesRecordApartIsSettledByItsNeighbours) {
    const Image rockRidge = test::fileBytes(rockRidgeAndJoliet());
    const Image joliet = test::fileBytes(jolietOnly());
    const auto primary = [](const Image& img, int i) { return primaryRecordOf(img, numberedFile(i)); };
    const auto inJoliet = [](const Image& img, int i) { return jolietRecordOf(img, numberedFile(i)); };
    // The extent or size of a record, both byte orders, changed by `by`.
    const auto change = [](Image& img, std::size_t record, std::size_t field, std::int64_t by) {
        const auto value = static_cast<std::uint32_t>(loadLe32(img.data() + record + field) + by);
        storeLe32(img.data() + record + field, value);
        storeBe32(img.data() + record + field + 4, value);
    };
    const auto place = [](const Image& img, std::size_t record, std::int64_t blocks, std::int64_t bytes) {
        return "block " + std::to_string(loadLe32(img.data() + record + 2) + blocks) + ", " +
               std::to_string(loadLe32(img.data() + record + 10) + bytes) + " bytes";
    };
    const std::string settled = " values, which the extents of the files beside it confirm, are used";
    // The file whose data lies last of the folder's.
    int last = 0;
    for (int i = 1; i < kFiles; ++i)
        if (loadLe32(rockRidge.data() + primary(rockRidge, i) + 2) >
            loadLe32(rockRidge.data() + primary(rockRidge, last) + 2))
            last = i;
    const auto entry = [](int i) { return "ISO 9660 entry /dir/" + numberedFile(i); };
    const struct {
        const char* what;
        const Image& disc;
        std::size_t record;  // the record changed
        std::size_t field;   // 2 the extent, 10 the size
        std::int64_t by;
        std::string partial;  // the file read unconfirmed or settled, or ""
        std::string issue;
    } cases[] = {
        {"a primary record's size grown past the next file", rockRidge, primary(rockRidge, 7), 10, 4096,
         numberedFile(7),
         entry(7) + " has an extent that the primary and Joliet trees record apart (primary: " +
             place(rockRidge, primary(rockRidge, 7), 0, 4096) +
             "; Joliet: " + place(rockRidge, primary(rockRidge, 7), 0, 0) + "); the Joliet" + settled},
        {"a primary record's extent moved onto the next file", rockRidge, primary(rockRidge, 7), 2, 1,
         numberedFile(7),
         entry(7) + " has an extent that the primary and Joliet trees record apart (primary: " +
             place(rockRidge, primary(rockRidge, 7), 1, 0) +
             "; Joliet: " + place(rockRidge, primary(rockRidge, 7), 0, 0) + "); the Joliet" + settled},
        // A file whose extent lies past the volume is read from the other tree.
        {"a primary record's extent moved past the volume", rockRidge, primary(rockRidge, 7), 2, 0xF00000,
         numberedFile(7),
         entry(7) + " has an extent that the primary and Joliet trees record apart (primary: " +
             place(rockRidge, primary(rockRidge, 7), 0xF00000, 0) +
             "; Joliet: " + place(rockRidge, primary(rockRidge, 7), 0, 0) + "); the Joliet" + settled},
        {"a Joliet record's size grown past the next file", rockRidge, inJoliet(rockRidge, 7), 10, 4096,
         numberedFile(7),
         entry(7) + " has an extent that the primary and Joliet trees record apart (primary: " +
             place(rockRidge, primary(rockRidge, 7), 0, 0) +
             "; Joliet: " + place(rockRidge, primary(rockRidge, 7), 0, 4096) + "); the primary" + settled},
        // Both sizes end in the block before the next file.
        {"a primary record's size changed inside its block", rockRidge, primary(rockRidge, 7), 10, 5,
         numberedFile(7),
         entry(7) +
             " is read through a record whose extent the primary and Joliet trees record apart (primary: " +
             place(rockRidge, primary(rockRidge, 7), 0, 5) +
             "; Joliet: " + place(rockRidge, primary(rockRidge, 7), 0, 0) +
             "; the primary values are used); it is not called intact"},
        // No file of the folder follows the last one: nothing bounds it.
        {"the last file's primary size grown", rockRidge, primary(rockRidge, last), 10, 4096,
         numberedFile(last),
         entry(last) +
             " is read through a record whose extent the primary and Joliet trees record apart (primary: " +
             place(rockRidge, primary(rockRidge, last), 0, 4096) +
             "; Joliet: " + place(rockRidge, primary(rockRidge, last), 0, 0) +
             "; the primary values are used); it is not called intact"},
        // Served from its Joliet tree, a disc is settled from its primary tree.
        {"a Joliet disc's record size grown past the next file", joliet, inJoliet(joliet, 7), 10, 4096,
         numberedFile(7),
         entry(7) + " has an extent that the Joliet and primary trees record apart (Joliet: " +
             place(joliet, inJoliet(joliet, 7), 0, 4096) +
             "; primary: " + place(joliet, inJoliet(joliet, 7), 0, 0) + "); the primary" + settled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img = c.disc;
        change(img, c.record, c.field, c.by);
        const test::FolderListing listed = test::listNumberedFolder(iso9660Driver(), img);
        // A settled extent reads the file as written; an unsettled one as the tree shown has it.
        const bool settledApart = c.issue.find(settled) != std::string::npos;
        std::map<std::string, std::string> expected;
        for (const auto& [name, contents] : test::numberedFiles(kFiles))
            expected[name] = name == c.partial && !settledApart ? listed.files.at(name) : contents;
        EXPECT_EQ(listed.files, expected);
        for (const auto& [name, state] : listed.states)
            EXPECT_EQ(state, name == c.partial ? FileState::partial : FileState::intact) << name;
        EXPECT_EQ(listed.issues, std::vector<std::string>{c.issue});
        EXPECT_NE(listed.note.find(c.issue), std::string::npos) << listed.note;
        // 7zz reads the Joliet tree: where its record was changed, it reads what it says.
        if (&c.disc == &rockRidge && c.record != inJoliet(rockRidge, 7)) {
            EXPECT_EQ(peerExtract(img), test::numberedFiles(kFiles));
        }
    }
}

// Joliet keeps 64 characters of a name: on a disc of many folders whose
// names are longer, every folder is still matched with its copy once (by what
// they hold), no comparison limit is met, and a file whose extent the trees
// record apart in such a folder is settled as in any other.
TEST(Iso9660TreeCompletion, ManyFoldersSpeltApartAreMatchedOnce) {
    constexpr int kFolders = 120;
    const auto folder = [](int i) {
        return std::to_string(100 + i) +
               "-a-folder-whose-name-runs-on-past-the-sixty-four-characters-joliet-keeps";
    };
    const fs::path image =
        test::sharedFixture("iso9660-two-trees-spelt-apart-v1",
                            [&](const fs::path& dir) {
                                for (int i = 0; i < kFolders; ++i) {
                                    fs::create_directories(dir / "src" / folder(i));
                                    for (int f = 0; f < 3; ++f)
                                        test::writeFile(dir / "src" / folder(i) / numberedFile(f),
                                                        std::string(100 * i + f + 1, 'a'));
                                }
                                test::mustRun({"genisoimage", "-quiet", "-R", "-J", "-o",
                                               (dir / "disc.iso").string(), (dir / "src").string()});
                            }) /
        "disc.iso";
    const Image pristine = test::fileBytes(image);
    // The second file of a folder, its size cut to 4096 bytes: a block short of its data.
    const int changed = kFolders / 2;
    Image img = pristine;
    std::size_t record = 0;
    std::uint32_t extent = 0;
    {
        test::MemoryImageSource source(pristine);
        ImageVolume v;
        v.length = source.size();
        const auto reader = iso9660Driver().open(source, v);
        const ImageFile dir = reader->find(folder(changed));
        extent = static_cast<std::uint32_t>(reader->find(folder(changed) + "/" + numberedFile(1)).id);
        record = test::rockRidgeRecordOf(pristine, dir.id * 2048, dir.size, numberedFile(1));
    }
    storeLe32(img.data() + record + 10, 4096);
    storeBe32(img.data() + record + 14, 4096);
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "one size grown" : "undamaged");
        test::MemoryImageSource source(damaged ? img : pristine);
        ImageVolume v;
        v.length = source.size();
        const auto reader = iso9660Driver().open(source, v);
        std::map<std::string, ImageFile> all;
        test::walkTree(*reader, reader->find(""), all);
        std::size_t files = 0;
        for (const auto& [path, f] : all) {
            if (f.directory) continue;
            ++files;
            const FileLayout layout = reader->layout(f);
            const bool settledApart = damaged && path == folder(changed) + "/" + numberedFile(1);
            EXPECT_EQ(layout.state, settledApart ? FileState::partial : FileState::intact) << path;
            const auto bytes = test::readThroughLayout(source, layout, f.size);
            const int i = std::stoi(path.substr(0, 3)) - 100,
                      number = std::stoi(path.substr(path.size() - 7, 3));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      std::string(100 * i + (number - 100) + 1, 'a'))
                << path;
        }
        EXPECT_EQ(files, 3u * kFolders);
        const std::vector<std::string> issues =
            damaged
                ? std::vector<std::string>{"ISO 9660 entry /" + folder(changed) + "/" + numberedFile(1) +
                                           " has an extent that the primary and Joliet trees record apart "
                                           "(primary: block " +
                                           std::to_string(extent) + ", 4096 bytes; Joliet: block " +
                                           std::to_string(extent) + ", " + std::to_string(100 * changed + 2) +
                                           " bytes); the Joliet values, which the extents of the files "
                                           "beside it confirm, are used"}
                : std::vector<std::string>{};
        EXPECT_EQ(reader->volumeIssues(), issues);
    }
}

}  // namespace
}  // namespace iso9660_tree_completion
}  // namespace tvn
