// A file entry or file identifier of a genisoimage -udf bridge disc that fails
// only its CRC, its fields consistent, is used, named in an issue row; what the
// UDF side cannot read at all (an entry that cannot be used, identifiers lost
// to damage) is read from the disc's ISO 9660 side, which describes the same
// files, or named as lost where the disc has none. 7zz lists every file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/file_image_source.h"
#include "filesystems/udf/udf_internal.h"
#include "util/bytes.h"

namespace tvn {
namespace udf_bridge {
namespace {

namespace fs = std::filesystem;
using Image = std::vector<std::byte>;

std::string numbered(int i) { return "file-number-" + std::to_string(i) + ".txt"; }

// dir/ with 20 numbered files and dir/sub/ with 5 more, each holding its own
// name; Rock Ridge names on the ISO 9660 side.
fs::path disc() {
    return test::sharedFixture("udf-bridge-v1",
                               [](const fs::path& dir) {
                                   const fs::path src = dir / "src";
                                   fs::create_directories(src / "dir" / "sub");
                                   for (int i = 100; i < 120; ++i)
                                       test::writeFile(src / "dir" / numbered(i), numbered(i) + "\n");
                                   for (int i = 200; i < 205; ++i)
                                       test::writeFile(src / "dir" / "sub" / numbered(i), numbered(i) + "\n");
                                   test::mustRun({"genisoimage", "-quiet", "-udf", "-R", "-o",
                                                  (dir / "disc.iso").string(), src.string()});
                               }) /
           "disc.iso";
}

// Every file of the disc by path, with its contents.
std::map<std::string, std::string> everyFile() {
    std::map<std::string, std::string> files;
    for (int i = 100; i < 120; ++i) files["dir/" + numbered(i)] = numbered(i) + "\n";
    for (int i = 200; i < 205; ++i) files["dir/sub/" + numbered(i)] = numbered(i) + "\n";
    return files;
}

// The image offset of the file identifier whose name is `name`, and of the
// file entry it names.
struct Found {
    std::size_t identifier = 0;
    std::size_t entry = 0;
};
Found identifierOf(const Image& img, const std::string& name) {
    const std::string stored = "\x08" + name;
    for (std::size_t at = 0; at + 40 <= img.size(); at += 4) {
        if (loadLe16(img.data() + at) != udf::tagId::kFileIdentifier ||
            udf::tagChecksum(img.data() + at) != static_cast<std::uint8_t>(img[at + 4]) ||
            static_cast<std::uint8_t>(img[at + 19]) != stored.size() ||
            std::memcmp(img.data() + at + 38 + loadLe16(img.data() + at + 36), stored.data(),
                        stored.size()) != 0)
            continue;
        // The entry's tag names its logical block, as the identifier does.
        const std::uint32_t block = loadLe32(img.data() + at + 24);
        for (std::size_t e = 0; e + 2048 <= img.size(); e += 2048)
            if (loadLe16(img.data() + e) == udf::tagId::kFileEntry &&
                loadLe32(img.data() + e + 12) == block &&
                udf::tagChecksum(img.data() + e) == static_cast<std::uint8_t>(img[e + 4]))
                return {at, e};
    }
    throw std::runtime_error("no identifier for " + name);
}

// Recomputes the CRC and checksum of the tag at image offset `at`.
void retag(Image& img, std::size_t at) {
    std::byte* d = img.data() + at;
    storeLe16(d + 8, udf::crcItu(d + 16, loadLe16(d + 10)));
    d[4] = std::byte{udf::tagChecksum(d)};
}

struct Listed {
    std::map<std::string, std::string> files;  // path to contents, or "(reason)"
    std::map<std::string, FileState> states;   // path to its layout's state, for those extractable
    std::vector<std::string> issues;
    std::string note;
};

Listed listAll(Image img, std::vector<BadRegion> gaps = {}) {
    test::MemoryImageSource source(std::move(img), std::move(gaps));
    ImageVolume v;
    v.number = 1;
    v.length = source.size();
    const auto reader = udfDriver().open(source, v);
    std::map<std::string, ImageFile> all;
    test::walkTree(*reader, reader->find(""), all);
    Listed out;
    for (const auto& [path, f] : all) {
        if (f.directory) continue;
        if (!f.unsupportedReason.empty()) {
            out.files[path] = "(" + f.unsupportedReason + ")";
            continue;
        }
        const FileLayout layout = reader->layout(f);
        out.states[path] = layout.state;
        const auto bytes = test::readThroughLayout(source, layout, f.size);
        out.files[path] = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    out.issues = reader->volumeIssues();
    out.note = reader->browseNote();
    return out;
}

// What 7zz lists of the disc with `zeroed` bytes zeroed: file paths.
std::set<std::string> sevenZipFiles(const Image& img) {
    test::TempDir dir;
    test::writeFile(dir / "disc.iso", std::string(reinterpret_cast<const char*>(img.data()), img.size()));
    std::set<std::string> listed;
    std::istringstream slt(test::mustRun({"7zz", "l", "-slt", (dir / "disc.iso").string()}));
    std::string path;
    for (std::string line; std::getline(slt, line);) {
        if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
        if (line == "Folder = -") listed.insert(path);
    }
    return listed;
}

// What 7zz extracts of the disc: file paths with their contents. It refuses
// what fails its CRC, and extracts the rest.
std::map<std::string, std::string> sevenZipExtract(const Image& img) {
    test::TempDir dir;
    test::writeFile(dir / "disc.iso", std::string(reinterpret_cast<const char*>(img.data()), img.size()));
    (void)test::runCommand({"7zz", "x", "-y", "-o" + (dir / "out").string(), (dir / "disc.iso").string()});
    if (!fs::exists(dir / "out")) return {};
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
        if (!entry.is_regular_file()) continue;
        const Image bytes = test::fileBytes(entry.path());
        out[fs::relative(entry.path(), dir / "out").string()] =
            std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return out;
}

std::set<std::string> paths(const std::map<std::string, std::string>& files) {
    std::set<std::string> out;
    for (const auto& [path, contents] : files) out.insert(path);
    return out;
}

TEST(UdfBridge, WhatTheUdfSideCannotReadIsUsedAsFoundOrReadFromTheIso9660Side) {
    const Image pristine = test::fileBytes(disc());
    {
        const Listed whole = listAll(pristine);
        ASSERT_EQ(whole.files, everyFile());
        ASSERT_TRUE(whole.issues.empty()) << ::testing::PrintToString(whole.issues);
    }
    const Found file = identifierOf(pristine, numbered(105));
    const Found sub = identifierOf(pristine, "sub");
    const Found inner = identifierOf(pristine, numbered(202));
    // "sub" is stored in 4 bytes: its identifier ends in 2 bytes of padding.
    ASSERT_EQ(38 + 4 + 2, 44);
    const std::string udfSideLacks =
        " entries of /dir that its UDF file identifiers lack are listed from the disc's ISO 9660 tree "
        "(first: ";
    const struct {
        const char* what;
        std::function<void(Image&)> damage;
        std::vector<BadRegion> gaps;
        std::vector<std::string> issues;  // each row, or its start where it ends in what may vary
    } cases[] = {
        {"a file's entry failing only its CRC",
         [&](Image& i) { i[file.entry + 100] ^= std::byte{0x01}; },  // its attribute time
         {},
         {"UDF file entry of /dir/" + numbered(105) +
          " fails its CRC; the disc's ISO 9660 tree confirms it"}},
        {"a folder's entry failing only its CRC",
         [&](Image& i) { i[sub.entry + 100] ^= std::byte{0x01}; },
         {},
         {"UDF file entry of /dir/sub fails its CRC; the disc's ISO 9660 tree confirms it"}},
        {"a folder's identifier failing only its CRC",
         [&](Image& i) { i[sub.identifier + 42] ^= std::byte{0x55}; },  // a padding byte
         {},
         {"UDF file identifier of /dir/sub fails its CRC; the disc's ISO 9660 tree confirms it"}},
        {"a folder's entry zeroed",
         [&](Image& i) {
             std::fill_n(i.begin() + static_cast<std::ptrdiff_t>(sub.entry), 512, std::byte{0});
         },
         {},
         {"UDF file entry of /dir/sub cannot be used (unknown UDF file entry descriptor version); the entry "
          "is "
          "read from the disc's ISO 9660 tree"}},
        {"a file's entry unreadable",
         [](Image&) {},
         {{file.entry, 512}},
         {"UDF file entry of /dir/" + numbered(105) +
          " cannot be used (filesystem metadata overlaps unreadable source bytes); the entry is read from "
          "the "
          "disc's ISO 9660 tree"}},
        {"a file's identifier zeroed",
         [&](Image& i) {
             std::fill_n(i.begin() + static_cast<std::ptrdiff_t>(file.identifier), 40, std::byte{0});
         },
         {},
         {"1 damaged UDF file identifiers were skipped (first: bytes ",
          "1" + udfSideLacks + numbered(105) + ")"}},
        {"a folder's identifier block unreadable",
         [](Image&) {},
         {{sub.identifier / 2048 * 2048, 2048}},
         {"1 damaged UDF file identifiers were skipped (first: bytes ", "21" + udfSideLacks}},
        {"a folder whose contents cannot be read",
         [&](Image& i) {
             // Its one allocation descriptor cleared: nothing holds its identifiers.
             std::byte* e = i.data() + sub.entry;
             storeLe32(e + 176 + loadLe32(e + 168), 0);
             retag(i, sub.entry);
         },
         {},
         {"the UDF folder /dir/sub cannot be read (UDF directory descriptors cover less than its information "
          "length); its entries are listed from the disc's ISO 9660 tree"}},
        {"an identifier of a folder in a folder read from the ISO 9660 side",
         [&](Image& i) {
             std::fill_n(i.begin() + static_cast<std::ptrdiff_t>(sub.entry), 512, std::byte{0});
             std::fill_n(i.begin() + static_cast<std::ptrdiff_t>(inner.identifier), 40, std::byte{0});
         },
         {},
         {"UDF file entry of /dir/sub cannot be used (unknown UDF file entry descriptor version); the entry "
          "is "
          "read from the disc's ISO 9660 tree"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img = pristine;
        c.damage(img);
        const Listed listed = listAll(img, c.gaps);
        EXPECT_EQ(listed.files, everyFile());
        // What failed a check is confirmed by the ISO 9660 side, or read from
        // it: its bytes are right, and a file whose own entry a line names is
        // not called intact.
        for (const auto& [path, state] : listed.states) {
            const std::string start = "UDF file entry of /" + path + " ";
            const bool named = std::any_of(listed.issues.begin(), listed.issues.end(),
                                           [&](const std::string& row) { return row.rfind(start, 0) == 0; });
            EXPECT_EQ(state, named ? FileState::partial : FileState::intact) << path;
        }
        ASSERT_EQ(listed.issues.size(), c.issues.size()) << ::testing::PrintToString(listed.issues);
        for (std::size_t i = 0; i < c.issues.size(); ++i) {
            EXPECT_EQ(listed.issues[i].rfind(c.issues[i], 0), 0u) << listed.issues[i];
            EXPECT_NE(listed.note.find(listed.issues[i]), std::string::npos);
        }
        // The peer lists the same files (it reads unreadable bytes as zeros).
        for (const BadRegion& gap : c.gaps)
            std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(gap.offset), gap.length, std::byte{0});
        EXPECT_EQ(sevenZipFiles(img), paths(everyFile()));
    }
}

// Where the disc has no ISO 9660 side to confirm it, a file entry or file
// identifier that fails only its CRC is still used, but what it places is not
// called intact: the file is partial with no gaps, and a line names the file
// or folder. We read the bytes 7zz extracts of the undamaged disc.
TEST(UdfBridge, WithoutAnIso9660SideWhatFailsItsCrcIsNotCalledIntact) {
    Image pristine = test::fileBytes(disc());
    pristine[32768] = std::byte{0};  // the primary volume descriptor no longer says what it is
    const Found file = identifierOf(pristine, numbered(105));
    const Found other = identifierOf(pristine, numbered(107));
    const Found sub = identifierOf(pristine, "sub");
    const auto whole = sevenZipExtract(pristine);
    ASSERT_EQ(whole, everyFile());
    // A file identifier of a 19-character name is 58 bytes, padded to 60.
    ASSERT_EQ(38 + 1 + 19, 58);
    const auto unverified = [](const std::string& path, const std::string& what) {
        return "UDF entry /" + path + " is read through a " + what +
               " that fails its CRC; it is not called intact";
    };
    const struct {
        const char* what;
        std::size_t flipped;  // image offset of the byte changed
        std::string partial;  // the file read through it, or ""
        std::string issue;
    } cases[] = {
        {"a file's entry", file.entry + 100, "dir/" + numbered(105),
         unverified("dir/" + numbered(105), "file entry")},
        {"a file's identifier", other.identifier + 58, "dir/" + numbered(107),
         unverified("dir/" + numbered(107), "file identifier")},
        {"a folder's entry", sub.entry + 100, "", unverified("dir/sub", "file entry")},
        {"a folder's identifier", sub.identifier + 42, "", unverified("dir/sub", "file identifier")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img = pristine;
        img[c.flipped] ^= std::byte{0x01};
        const Listed listed = listAll(img);
        EXPECT_EQ(listed.files, everyFile());
        for (const auto& [path, state] : listed.states)
            EXPECT_EQ(state, path == c.partial ? FileState::partial : FileState::intact) << path;
        EXPECT_EQ(listed.issues, std::vector<std::string>{c.issue});
        EXPECT_NE(listed.note.find(c.issue), std::string::npos);
        // 7zz refuses the disc once a descriptor fails its CRC; what we read
        // is what it extracts of the undamaged disc.
        EXPECT_TRUE(sevenZipExtract(img).empty());
        EXPECT_EQ(listed.files, whole);
    }
}

// The image offset of the ISO 9660 record, in the primary tree's /DIR, of the
// file whose data begins with `contents`.
std::size_t isoRecordHolding(const Image& img, const std::string& contents) {
    const auto at = std::search(img.begin(), img.end(), reinterpret_cast<const std::byte*>(contents.data()),
                                reinterpret_cast<const std::byte*>(contents.data()) + contents.size());
    const auto block = static_cast<std::uint32_t>((at - img.begin()) / 2048);
    const std::size_t root = loadLe32(img.data() + 32768 + 156 + 2) * std::size_t{2048};
    for (std::size_t r = root; img[r] != std::byte{0}; r += static_cast<std::uint8_t>(img[r])) {
        if (static_cast<std::uint8_t>(img[r + 32]) != 3 || std::memcmp(img.data() + r + 33, "DIR", 3) != 0)
            continue;
        const std::size_t dir = loadLe32(img.data() + r + 2) * std::size_t{2048};
        for (std::size_t f = dir; img[f] != std::byte{0}; f += static_cast<std::uint8_t>(img[f]))
            if (loadLe32(img.data() + f + 2) == block) return f;
    }
    throw std::runtime_error("no ISO 9660 record holds " + contents);
}

// A bridge disc with plain ISO 9660 names (genisoimage -udf alone): the sides
// spell names apart, and entries are matched by where their data lies. An
// entry read from the ISO 9660 side is as sound as its record there, which
// the ISO 9660 reader checks under its own spelling of the path.
TEST(UdfBridge, WithPlainIso9660NamesEntriesAreMatchedByWhereTheirDataLies) {
    const fs::path plain =
        test::numberedDisc("udf-identifier-damage-v1", {"genisoimage", "-quiet", "-udf"}, 60);
    const Image pristine = test::fileBytes(plain);
    const std::string lost = "file-number-107.txt";
    const Found found = identifierOf(pristine, lost);
    const std::size_t isoRecord = isoRecordHolding(pristine, lost + "\n");
    const std::string isoName = std::string(reinterpret_cast<const char*>(pristine.data() + isoRecord + 33),
                                            static_cast<std::uint8_t>(pristine[isoRecord + 32]));
    const std::string listedAs = "dir/" + isoName.substr(0, isoName.find(';'));
    const struct {
        const char* what;
        std::size_t zeroed;     // image offset of 40 bytes zeroed
        bool isoRecordDamaged;  // the big-endian half of its ISO 9660 record's extent changed too
        std::string issue;      // the start of the last issue row
        std::string partial;    // the one file not intact
    } cases[] = {
        {"its entry", found.entry, false,
         "UDF file entry of /dir/" + lost +
             " cannot be used (unknown UDF file entry descriptor version); the entry is read from the disc's "
             "ISO "
             "9660 tree",
         "dir/" + lost},
        {"its identifier", found.identifier, false,
         "1 entries of /dir that its UDF file identifiers lack are listed from the disc's ISO 9660 tree "
         "(first: ",
         ""},
        {"its identifier, and its ISO 9660 record", found.identifier, true,
         "ISO 9660 entry /DIR/" + isoName.substr(0, isoName.find(';')) +
             " is read through a record whose extent fields disagree between their two byte orders",
         listedAs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img = pristine;
        std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(c.zeroed), 40, std::byte{0});
        if (c.isoRecordDamaged)
            storeBe32(img.data() + isoRecord + 6, loadBe32(img.data() + isoRecord + 6) + 1);
        const Listed listed = listAll(img);
        // Every file once, with its contents; the one read from the ISO 9660
        // side under the name there when its own is lost.
        std::multiset<std::string> contents, expected;
        for (const auto& [path, bytes] : listed.files) contents.insert(bytes);
        for (int i = 100; i < 160; ++i) expected.insert(numbered(i) + "\n");
        EXPECT_EQ(contents, expected);
        ASSERT_FALSE(listed.issues.empty());
        EXPECT_EQ(listed.issues.back().rfind(c.issue, 0), 0u) << listed.issues.back();
        for (const auto& [path, state] : listed.states)
            EXPECT_EQ(state, path == c.partial ? FileState::partial : FileState::intact) << path;
    }
}

// The same damage on a disc whose ISO 9660 side is gone: each loss is named.
TEST(UdfBridge, WithoutAnIso9660SideEachLossIsNamed) {
    Image img = test::fileBytes(disc());
    img[32768] = std::byte{0};  // the primary volume descriptor no longer says what it is
    const Found sub = identifierOf(img, "sub");
    std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(sub.entry), 512, std::byte{0});
    const Listed listed = listAll(img);
    auto expected = everyFile();
    std::erase_if(expected, [](const auto& item) { return item.first.starts_with("dir/sub/"); });
    EXPECT_EQ(listed.files, expected);
    EXPECT_EQ(listed.issues,
              std::vector<std::string>{
                  "UDF file entry of /dir/sub cannot be used (unknown UDF file entry descriptor "
                  "version); the entry is listed and not read"});
}

}  // namespace
}  // namespace udf_bridge
}  // namespace tvn
