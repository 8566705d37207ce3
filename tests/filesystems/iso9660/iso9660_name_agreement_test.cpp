// A disc with a Joliet tree names each entry twice. A name the other tree's
// spelling of the same file cannot explain is damage to one of them: the entry
// is not intact, nor is the folder listing it, and the line offers the other
// name. The names makers spell apart on healthy discs (cut, upper-cased, '_'
// for characters a tree cannot hold, counters after collisions, one-byte
// character sets) are no damage.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "filesystems/common/numbered_folder.h"
#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/file_image_source.h"
#include "filesystems/iso9660/iso9660_derived_names.h"
#include "filesystems/iso9660/iso9660_reader.h"
#include "util/bytes.h"

namespace tvn {
namespace iso9660_name_agreement {
namespace {

namespace fs = std::filesystem;
using Image = std::vector<std::byte>;

// Names that makers spell apart in the two trees, at the root, in a folder
// with dots in its name, and in a tree ten folders deep.
void writeOddNames(const fs::path& src) {
    const std::string longName(70, 'a');
    const std::vector<std::string> names = {"README",
                                            "readme",
                                            "file_1.txt",
                                            "File_1.txt",
                                            "archive.tar.gz",
                                            ".hidden",
                                            "name with spaces.txt",
                                            "weird*?:;\\name.txt",
                                            "\xC3\xBCn\xC3\xAF"
                                            "c\xC3\xB6"
                                            "d\xC3\xA9_\xE5\x90\x8D\xE5\x89\x8D.txt",
                                            "emoji_\xF0\x9F\x98\x80.txt",
                                            longName + "1.txt",
                                            longName + "2.txt",
                                            longName + "x.longextension",
                                            "12345678901234567890123456789012345678.txt",
                                            "trail.",
                                            "a.b.c.d.e",
                                            "UPPER.TXT",
                                            "semi;1",
                                            "percent%41",
                                            "longnamefile1.dat",
                                            "longnamefile2.dat",
                                            "longnamefile3.dat",
                                            "x.htmlx",
                                            "x.htmly"};
    fs::create_directories(src / "dir.with.dots");
    fs::create_directories(src / "many");
    for (const std::string& name : names) {
        test::writeFile(src / name, name + "\n");
        test::writeFile(src / "dir.with.dots" / name, name + "\n");
    }
    for (int i = 0; i < 40; ++i) test::writeFile(src / "many" / test::numberedFile(i), test::numberedFile(i));
    fs::create_directories(src / ("dir name \xC3\xBC"));
    fs::create_directories(src / (longName + "dir1"));
    test::writeFile(src / "empty1", "");
    test::writeFile(src / "empty2", "");
    fs::path deep = src;
    for (int level = 1; level <= 10; ++level) deep /= "level" + std::to_string(level);
    fs::create_directories(deep);
    test::writeFile(deep / "bottom.txt", "bottom\n");
}

fs::path oddDisc(const std::string& fixture, std::vector<std::string> tool) {
    return test::sharedFixture(
               fixture,
               [&](const fs::path& dir) {
                   writeOddNames(dir / "src");
                   tool.insert(tool.end(), {"-o", (dir / "disc.iso").string(), (dir / "src").string()});
                   test::mustRun(tool);
               }) /
           "disc.iso";
}

struct Read {
    std::vector<std::string> issues;
    std::map<std::string, FileLayout> layouts;  // every entry, files and folders
};

Read readDisc(const Image& image) {
    test::MemoryImageSource source(image);
    ImageVolume v;
    v.number = 1;
    v.length = source.size();
    const auto reader = iso9660Driver().open(source, v);
    std::map<std::string, ImageFile> entries;
    const ImageFile root = reader->find("");
    test::walkTree(*reader, root, entries);
    Read out;
    out.layouts[""] = reader->layout(root);
    for (const auto& [path, file] : entries)
        if (file.unsupportedReason.empty()) out.layouts[path] = reader->layout(file);
    out.issues = reader->volumeIssues();
    return out;
}

TEST(Iso9660NameAgreement, HealthyDiscsNameNothing) {
    const struct {
        const char* fixture;
        std::vector<std::string> tool;
    } cases[] = {
        {"iso9660-names-x-rj-v2", {"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J"}},
        // xorriso writes Rock Ridge entries unless told not to.
        {"iso9660-names-x-j-v2", {"xorriso", "-as", "mkisofs", "-quiet", "-J", "--norock"}},
        {"iso9660-names-x-j2-v2",
         {"xorriso", "-as", "mkisofs", "-quiet", "-J", "--norock", "-iso-level", "2"}},
        {"iso9660-names-x-jl-v2", {"xorriso", "-as", "mkisofs", "-quiet", "-J", "--norock", "-joliet-long"}},
        {"iso9660-names-x-rjl-v2", {"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-joliet-long"}},
        {"iso9660-names-x-j3-v2", {"xorriso", "-as", "mkisofs", "-quiet", "-J", "-iso-level", "3"}},
        {"iso9660-names-g-rj-v2",
         {"genisoimage", "-quiet", "-R", "-J", "-joliet-long", "-input-charset", "utf-8"}},
        {"iso9660-names-g-j-v2", {"genisoimage", "-quiet", "-J", "-joliet-long", "-input-charset", "utf-8"}},
        // Names read as ISO 8859-1 where they are UTF-8.
        {"iso9660-names-g-j-latin-v2",
         {"genisoimage", "-quiet", "-J", "-joliet-long", "-input-charset", "iso8859-1"}},
        {"iso9660-names-g-rj-latin-v2",
         {"genisoimage", "-quiet", "-R", "-J", "-joliet-long", "-input-charset", "iso8859-1"}},
        {"iso9660-names-g-jl-v2",
         {"genisoimage", "-quiet", "-J", "-joliet-long", "-l", "-input-charset", "utf-8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const Read read = readDisc(test::fileBytes(oddDisc(c.fixture, c.tool)));
        EXPECT_EQ(read.issues, std::vector<std::string>{});
        EXPECT_GT(read.layouts.size(), 100u);
        for (const auto& [path, layout] : read.layouts)
            EXPECT_EQ(layout.state, FileState::intact) << path << ": " << layout.detail;
    }
}

// Every maker's option sets over one tree of the names derivation rules meet:
// Joliet alone (names cut at 64 units whole or keeping their extension, ';'
// and other characters Joliet forbids, relaxed, lower-case and untranslated
// ISO 9660 names, levels 1 to 4, one-byte character sets), Rock Ridge alone and
// both, -joliet-long, names hidden from one tree beside their hard links (and
// two links each hidden from a different tree), and three sessions.
TEST(Iso9660NameAgreement, NamesEveryMakerDerivesAreNoDamage) {
    const auto g = [](std::vector<std::string> options) {
        options.insert(options.begin(), {"genisoimage", "-quiet", "-input-charset", "utf-8"});
        return options;
    };
    const auto x = [](std::vector<std::string> options) {
        options.insert(options.begin(), {"xorriso", "-as", "mkisofs", "-quiet"});
        return options;
    };
    const std::vector<std::string> jolietOnly = {"-rockridge", "off", "-joliet", "on"};
    const std::vector<std::string> withJoliet = {"-joliet", "on"};
    const test::DerivedNamesDisc discs[] = {
        {"iso9660-derived-g-j-v1", g({"-J"})},
        {"iso9660-derived-g-jl-v1", g({"-J", "-joliet-long"}), true},
        {"iso9660-derived-g-jr-v1", g({"-J", "-relaxed-filenames"})},
        {"iso9660-derived-g-jl31-v1", g({"-J", "-l"})},
        {"iso9660-derived-g-j3-v1", g({"-J", "-iso-level", "3"})},
        {"iso9660-derived-g-jrelaxed-v1",
         g({"-J", "-l", "-relaxed-filenames", "-allow-lowercase", "-allow-multidot", "-allow-leading-dots"})},
        {"iso9660-derived-g-jnd-v1", g({"-J", "-N", "-d"})},
        {"iso9660-derived-g-ju-v1", g({"-J", "-U"})},
        {"iso9660-derived-g-jlatin-v1", {"genisoimage", "-quiet", "-input-charset", "iso8859-1", "-J"}},
        {"iso9660-derived-g-j4-v1", {"genisoimage", "-quiet", "-J", "-iso-level", "4"}},
        {"iso9660-derived-g-r-v1", g({"-R"}), true},
        {"iso9660-derived-g-rj-v1", g({"-R", "-J"})},
        {"iso9660-derived-g-rjl-v1", g({"-r", "-J", "-joliet-long"}), true},
        {"iso9660-derived-g-rjlatin-v1",
         {"genisoimage", "-quiet", "-input-charset", "iso8859-1", "-R", "-J"}},
        {"iso9660-derived-g-rj-hidden-v1", g({"-R", "-J", "-hide-joliet", "short.c"})},
        {"iso9660-derived-g-j-hidden-v1", g({"-J", "-hide-joliet", "short.c"})},
        {"iso9660-derived-g-j-hiddenplain-v1", g({"-J", "-hide", "short.c"})},
        {"iso9660-derived-g-rj-hiddenapart-v1",
         g({"-R", "-J", "-hide", "short.c", "-hide-joliet", "hardlink-of-short.c"})},
        {"iso9660-derived-g-jr-sessions-v1",
         g({"-J", "-joliet-long", "-relaxed-filenames"}),
         true,
         false,
         {},
         true},
        {"iso9660-derived-g-rj-sessions-v1", g({"-R", "-J"}), false, false, {}, true},
        {"iso9660-derived-x-j-v1", x({"-J", "--norock"}), true},
        {"iso9660-derived-x-jl-v1", x({"-J", "--norock", "-joliet-long"}), true},
        {"iso9660-derived-x-jr-v1", x({"-J", "--norock", "-relaxed-filenames"}), true},
        {"iso9660-derived-x-j3-v1", x({"-J", "--norock", "-iso-level", "3"}), true},
        {"iso9660-derived-x-ju-v1", x({"-J", "--norock", "-U"}), true},
        {"iso9660-derived-x-jnd-v1", x({"-J", "--norock", "-N", "-d", "-allow-lowercase"}), true},
        {"iso9660-derived-x-r-v1", x({"-R"}), true},
        {"iso9660-derived-x-rj-v1", x({"-R", "-J"}), true},
        {"iso9660-derived-x-rjl-v1", x({"-R", "-J", "-joliet-long"}), true},
        {"iso9660-derived-x-rj-hidden-v1", x({"-R", "-J", "-hide-joliet", "short.c"}), true},
        {"iso9660-derived-x-j-hidden-v1", x({"-J", "--norock", "-hide-joliet", "short.c"}), true},
        {"iso9660-derived-x-rj-hiddenapart-v1",
         x({"-R", "-J", "--hardlinks", "-hide", "short.c", "-hide-joliet", "hardlink-of-short.c"}), true},
        {"iso9660-derived-x-j-sessions-v1", x({"-J", "--norock"}), true, true, jolietOnly},
        {"iso9660-derived-x-rj-sessions-v1", x({"-R", "-J"}), true, true, withJoliet},
    };
    for (const auto& d : discs) {
        SCOPED_TRACE(d.fixture);
        const Read read = readDisc(test::fileBytes(test::derivedNamesDisc(d)));
        EXPECT_EQ(read.issues, std::vector<std::string>{});
        EXPECT_GT(read.layouts.size(), 60u);
        for (const auto& [path, layout] : read.layouts)
            EXPECT_EQ(layout.state, FileState::intact) << path << ": " << layout.detail;
    }
}

// The first offset of `needle` in `image` at or after `from`.
std::size_t find(const Image& image, const std::string& needle, std::size_t from = 0) {
    const auto it =
        std::search(image.begin() + static_cast<std::ptrdiff_t>(from), image.end(), needle.begin(),
                    needle.end(), [](std::byte b, char c) { return b == static_cast<std::byte>(c); });
    if (it == image.end()) throw std::runtime_error("not in the image: " + needle);
    return static_cast<std::size_t>(it - image.begin());
}

std::string utf16be(const std::string& ascii) {
    std::string out;
    for (const char c : ascii) out += std::string(1, '\0') + c;
    return out;
}

// The image offset of the ISO 9660 record (not the Joliet one) whose extent
// is `extent`, in the 2048-byte blocks from `from` on.
std::size_t primaryRecordAt(const Image& image, std::uint32_t extent, std::size_t from) {
    for (std::size_t block = from; block + 2048 <= image.size(); block += 2048)
        for (std::size_t at = block; at < block + 2048 && image[at] != std::byte{0};
             at += static_cast<std::uint8_t>(image[at])) {
            const auto length = static_cast<std::uint8_t>(image[at]);
            if (length < 34 || at + length > block + 2048) break;
            const auto nameLength = static_cast<std::uint8_t>(image[at + 32]);
            if (loadLe32(image.data() + at + 2) == extent && nameLength > 1 && image[at + 33] != std::byte{0})
                return at;
        }
    throw std::runtime_error("no ISO 9660 record for that extent");
}

constexpr int kFiles = 30;
const std::string kTarget = test::numberedFile(5);  // file-number-105.txt

fs::path numbered(const std::string& fixture, std::vector<std::string> tool) {
    return test::numberedDisc(fixture, std::move(tool), kFiles);
}

// Edits that change one name of one entry: the first character of its Rock
// Ridge name, its Joliet name (`name` is what it holds) or its ISO 9660
// identifier (the record that shares the Joliet record's extent), by one bit.
void renameRockRidge(Image& img, const std::string& name) {
    // The NM entry: "NM", length, version 1, flags 0, then the name.
    std::size_t at = find(img, std::string("\x01\x00", 2) + name);
    while (!(img[at - 3] == std::byte{'N'} && img[at - 2] == std::byte{'M'}))
        at = find(img, std::string("\x01\x00", 2) + name, at + 1);
    img[at + 2] ^= std::byte{1};
}
void renameJoliet(Image& img, const std::string& name) { img[find(img, utf16be(name)) + 1] ^= std::byte{1}; }
void renamePrimary(Image& img, const std::string& name) {
    const std::size_t joliet = find(img, utf16be(name)) - 33;
    const std::size_t at = primaryRecordAt(img, loadLe32(img.data() + joliet + 2), 18 * 2048);
    img[at + 33] ^= std::byte{4};
}

// Reads `pristine` with no line, then with `edit` made: the one entry listed
// under a path beginning `listed` (in that folder) and the folder listing it
// are not intact,
// one line names it and offers the other tree's name (beginning `offered`),
// and every other entry stays intact.
void expectOneNameNamed(const Image& pristine, const std::function<void(Image&)>& edit,
                        const std::string& listed, const std::string& offered) {
    const Read healthy = readDisc(pristine);
    EXPECT_EQ(healthy.issues, std::vector<std::string>{});
    Image img = pristine;
    edit(img);
    const Read read = readDisc(img);
    std::vector<std::string> found;
    for (const auto& [path, layout] : read.layouts)
        if (path.starts_with(listed) && path.find('/', listed.size()) == std::string::npos)
            found.push_back(path);
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found) << ::testing::PrintToString(read.issues);
    const std::string& path = found.front();
    EXPECT_EQ(read.layouts.at(path).state, FileState::partial);
    // The folder that lists it no longer holds its real name.
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    EXPECT_EQ(read.layouts.at(parent).state, FileState::partial);
    ASSERT_EQ(read.issues.size(), 1u) << ::testing::PrintToString(read.issues);
    EXPECT_NE(read.issues[0].find("/" + path), std::string::npos) << read.issues[0];
    EXPECT_NE(read.issues[0].find(offered), std::string::npos) << read.issues[0];
    // Every other entry stays intact.
    for (const auto& [other, layout] : read.layouts)
        if (other != path && other != parent && path.rfind(other + "/", 0) != 0) {
            EXPECT_EQ(layout.state, FileState::intact) << other;
        }
}

TEST(Iso9660NameAgreement, ANameTheOtherTreeCannotExplainIsNotIntact) {
    // Edits that change one name of one entry: "file-number-105.txt" spelt
    // "gile-number-105.txt", or dir/ spelt "eir".
    const auto rockRidgeDisc = [] {
        return numbered("iso9660-names-rj-v2", {"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J"});
    };
    const auto genisoimageDisc = [] {
        return numbered("iso9660-names-grj-v2", {"genisoimage", "-quiet", "-R", "-J", "-joliet-long"});
    };
    // xorriso writes Rock Ridge entries unless told not to.
    const auto jolietDisc = [] { return numbered("iso9660-names-j-v4", {"genisoimage", "-quiet", "-J"}); };
    const struct {
        const char* label;
        fs::path (*disc)();
        std::function<void(Image&)> edit;
        std::string listed;   // the path the damaged entry is listed under
        std::string offered;  // the other tree's name the line offers
    } cases[] = {
        {"a Rock Ridge file name", rockRidgeDisc, [&](Image& i) { renameRockRidge(i, kTarget); },
         "dir/gile-number-105.txt", "names it file-number-105.txt"},
        {"a Rock Ridge file name, genisoimage", genisoimageDisc,
         [&](Image& i) { renameRockRidge(i, kTarget); }, "dir/gile-number-105.txt",
         "names it file-number-105.txt"},
        {"a Rock Ridge folder name", rockRidgeDisc, [&](Image& i) { renameRockRidge(i, "dir"); }, "eir",
         "names it dir"},
        {"a Joliet file name", jolietDisc, [&](Image& i) { renameJoliet(i, kTarget); },
         "dir/gile-number-105.txt", "primary tree names it"},
        {"an ISO 9660 file name beside the Joliet one served", jolietDisc,
         [&](Image& i) { renamePrimary(i, kTarget); }, "dir/file-number-105.txt", "primary tree names it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expectOneNameNamed(test::fileBytes(c.disc()), c.edit, c.listed, c.offered);
    }
}

// A disc whose folder dir/ holds files named "file-number-1NN" and words past
// what Joliet keeps of a name.
std::string longNumberedFile(int i) {
    return test::numberedFile(i).substr(0, 15) +
           " with a name that goes on past what Joliet keeps of it, as people name their files.txt";
}

fs::path longNumbered(const std::string& fixture, std::vector<std::string> tool) {
    return test::sharedFixture(
               fixture,
               [&](const fs::path& dir) {
                   fs::create_directories(dir / "src" / "dir");
                   for (int i = 0; i < kFiles; ++i)
                       test::writeFile(dir / "src" / "dir" / longNumberedFile(i), longNumberedFile(i) + "\n");
                   tool.insert(tool.end(), {"-o", (dir / "disc.iso").string(), (dir / "src").string()});
                   test::mustRun(tool);
               }) /
           "disc.iso";
}

TEST(Iso9660NameAgreement, ADamagedNameBesideOneItsMakerCutIsStillNamed) {
    // The start both names keep is compared: "file-number-105 ..." spelt
    // "gile-number-105 ..." in one of them.
    const std::string start = longNumberedFile(5).substr(0, 30);
    const auto genisoimageJoliet = [] {
        return longNumbered("iso9660-cut-names-gj-v1", {"genisoimage", "-quiet", "-J"});
    };
    const auto xorrisoJoliet = [] {
        return longNumbered("iso9660-cut-names-xj-v1",
                            {"xorriso", "-as", "mkisofs", "-quiet", "-J", "--norock"});
    };
    const auto xorrisoRockRidge = [] {
        return longNumbered("iso9660-cut-names-xrj-v1", {"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J"});
    };
    const auto genisoimageRockRidge = [] {
        return longNumbered("iso9660-cut-names-grj-v1", {"genisoimage", "-quiet", "-R", "-J"});
    };
    const struct {
        const char* label;
        fs::path (*disc)();
        std::function<void(Image&)> edit;
        std::string listed;   // the start of the path the damaged entry is listed under
        std::string offered;  // the start of the other tree's name the line offers
    } cases[] = {
        {"a Joliet name cut at 64 units", genisoimageJoliet, [&](Image& i) { renameJoliet(i, start); },
         "dir/gile-number-105", "primary tree names it FILE"},
        {"an ISO 9660 name beside a Joliet name cut at 64 units", genisoimageJoliet,
         [&](Image& i) { renamePrimary(i, start); }, "dir/file-number-105", "primary tree names it BILE"},
        {"a Joliet name cut keeping its extension", xorrisoJoliet, [&](Image& i) { renameJoliet(i, start); },
         "dir/gile-number-105", "primary tree names it FILE"},
        {"an ISO 9660 name beside a Joliet name cut keeping its extension", xorrisoJoliet,
         [&](Image& i) { renamePrimary(i, start); }, "dir/file-number-105", "primary tree names it BILE"},
        {"a Rock Ridge name beside a Joliet name cut keeping its extension", xorrisoRockRidge,
         [&](Image& i) { renameRockRidge(i, longNumberedFile(5)); }, "dir/gile-number-105",
         "Joliet tree names it file-number-105"},
        {"a Joliet name cut at 64 units beside a Rock Ridge name", genisoimageRockRidge,
         [&](Image& i) { renameJoliet(i, start); }, "dir/file-number-105",
         "Joliet tree names it gile-number-105"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expectOneNameNamed(test::fileBytes(c.disc()), c.edit, c.listed, c.offered);
    }
}

}  // namespace
}  // namespace iso9660_name_agreement
}  // namespace tvn
