/*
 * Builds small ISO 9660 images with genisoimage and xorriso, reads them back through the driver or
 * the reader, and compares names, bytes and allocation with the source trees and with independent
 * tools. buildIsoImages makes the images, imagesDir hands out their directory, and open and tree
 * turn one image into a map from path to entry. The damage tests load an image into memory, change
 * bytes at fixed descriptor or record offsets or declare ranges unreadable, and then check the
 * error, issue line or file state that results. Readers work on a source created before them,
 * which has to stay alive as long as they do. Offsets in the tests rest on 2048-byte blocks, with
 * the first volume descriptor at byte 32768.
 */
#include "filesystems/iso9660/iso9660_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "filesystems/common/portable_name.h"
#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/iso9660/iso9660_internal.h"
#include "util/bytes.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;
using test::MemoryImageSource;
using test::mustRun;

// Contents depend on size and seed alone, so files with different seeds differ from their first
// byte. The i * 131 term repeats after 256 bytes and would make whole blocks identical; i / 977
// shifts the pattern so that neighbouring blocks differ and a misplaced block shows up in the
// comparison.
void writeIsoBytes(const fs::path& p, std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
    test::writeFile(p, s);
}

// The source trees and every image made from them, once per build tree.
void buildIsoImages(const fs::path& dir) {
    const fs::path s = dir / "src";
    // With the root as level 1, "deep" is level 2 and d8 is level 10, past the eight levels plain
    // ISO 9660 allows. That makes these directories candidates for relocation when Rock Ridge is
    // written.
    fs::create_directories(s / "deep/d1/d2/d3/d4/d5/d6/d7/d8");
    fs::create_directories(s / "sub/inner");
    test::writeFile(s / "a.txt", "hello\n");
    test::writeFile(s / "empty", "");
    // 307217 bytes fill 150 blocks and 17 bytes of another, so a reader that rounds the size to
    // blocks would return the wrong length.
    writeIsoBytes(s / "big.bin", 300 * 1024 + 17, 3);
    // 3000 bytes need a second block of which only 952 bytes belong to the file.
    writeIsoBytes(s / "sub/two-blocks", 3000, 4);
    test::writeFile(s / "sub/inner/x.txt", "inner\n");
    test::writeFile(s / "deep/d1/d2/d3/d4/d5/d6/d7/d8/leaf.txt", "deep leaf\n");
    test::writeFile(s / "r\xc3\xa9sum\xc3\xa9.txt", "utf8 name\n");
    test::writeFile(s / "Upper", "upper\n");
    // Named by the hiding options further down, to check that a file left out of one tree or
    // flagged as hidden is still listed.
    test::writeFile(s / "hid", "hidden\n");
    fs::create_symlink("a.txt", s / "link");

    // Plain trees hold only names that every ISO level can carry.
    const fs::path p = dir / "plain";
    fs::create_directories(p / "DIR/SUB");
    test::writeFile(p / "A.TXT", "plain a\n");
    writeIsoBytes(p / "DATA", 5000, 5);
    test::writeFile(p / "DIR/SUB/X.TXT", "plain x\n");

    const fs::path astral = dir / "astral";
    fs::create_directories(astral);
    // The name needs a surrogate pair in UTF-16, which the Joliet image made from this tree is
    // told to use.
    test::writeFile(astral / "smile\xf0\x9f\x98\x80.txt", "astral name\n");
    test::writeFile(astral / "r\xc3\xa9sum\xc3\xa9.txt", "utf8 name\n");

    const fs::path z = dir / "zsrc";
    fs::create_directories(z);
    // A long run of one letter compresses very well, so the zisofs filter has something to gain
    // here.
    test::writeFile(z / "comp.txt", std::string(200000, 'a'));
    test::writeFile(z / "plain.txt", "not compressed\n");

    const std::string gen = "genisoimage", xo = "xorriso";
    const auto img = [&](const char* name) { return (dir / name).string(); };
    // Placed before the other options of the genisoimage runs, so that source names are read as
    // UTF-8 whatever locale the tests run under.
    const std::vector<std::string> q = {"-quiet", "-input-charset", "utf-8"};
    // The caller gives only the options that set the image apart; the output and the source
    // directory are appended last.
    const auto genWith = [&](std::vector<std::string> args, const char* out, const fs::path& src) {
        std::vector<std::string> argv = {gen};
        argv.insert(argv.end(), q.begin(), q.end());
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-o", img(out), src.string()});
        mustRun(argv);
    };
    genWith({}, "gen-plain.iso", p);
    // -D keeps deep directories where they are instead of relocating them.
    genWith({"-iso-level", "3", "-D"}, "gen-l3.iso", p);
    genWith({"-R"}, "gen-r.iso", s);
    // The same tree and names as gen-r.iso but without relocation, so both must list alike apart
    // from the relocation directory.
    genWith({"-R", "-D"}, "gen-r-deep.iso", s);
    genWith({"-J"}, "gen-j.iso", p);
    // -hidden sets the existence bit on "hid" in its directory record; the file must still appear
    // in our listing.
    genWith({"-J", "-R", "-hidden", "hid"}, "gen-rj.iso", s);
    // Without -R the UTF-8 names survive only in the Joliet tree, so this image shows how they are
    // read from there.
    genWith({"-J", "-joliet-long"}, "gen-j-utf8.iso", s);
    const auto xoWith = [&](std::vector<std::string> args, const char* out, const fs::path& src) {
        std::vector<std::string> argv = {xo, "-as", "mkisofs", "-quiet"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-o", img(out), src.string()});
        mustRun(argv);
    };
    // "hid" is missing from the Joliet tree alone. Finding it shows that the Rock Ridge tree is
    // the one served.
    xoWith({"-R", "-J", "-hide-joliet", "hid"}, "xo-rj.iso", s);
    xoWith({"-R"}, "xo-r.iso", s);
    // In its mkisofs emulation xorriso writes Rock Ridge by default; --norock is what leaves plain
    // identifiers as the only names.
    xoWith({"-iso-level", "2", "--norock"}, "xo-plain.iso", p);
    xoWith({"-J", "--norock"}, "xo-j.iso", p);
    xoWith({"-J", "-joliet-utf16", "--norock"}, "xo-j-utf16.iso", astral);
    // Uses xorriso's own commands because the filter is applied to files already mapped into the
    // image. The order counts: map the tree, set the filter on it, then commit, which writes the
    // image. The "--" ends the filter's list of paths.
    mustRun({xo, "-outdev", img("zisofs.iso"), "-map", z.string(), "/", "-set_filter_r", "--zisofs", "/",
             "--", "-commit"});
}

fs::path imagesDir() {
    // The static makes the fixture lookup happen once per test process; later calls return the
    // same path.
    static const fs::path dir = test::sharedFixture("iso9660-images-v3", buildIsoImages);
    return dir;
}

// Empty lines are dropped, so back() on the result is the last line with text. Output without any
// such line gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// What a plain identifier lists as: version and one trailing dot dropped for files.
std::string plainName(std::string id, bool directory) {
    if (!directory) {
        // The last ';' starts the version, so an earlier one stays in the name. The version has to
        // go first for the dot to be at the end: "DATA.;1" becomes "DATA." and then "DATA". A
        // directory's name is returned unchanged.
        const auto semi = id.rfind(';');
        if (semi != std::string::npos) id.resize(semi);
        if (!id.empty() && id.back() == '.') id.pop_back();
    }
    return id;
}

// The reader works on the source, and members are destroyed in reverse order, so the reader has to
// be declared second to go first. Holding the source by pointer keeps its address the same when an
// Opened is moved.
struct Opened {
    std::unique_ptr<FileImageSource> source;
    std::unique_ptr<FilesystemReader> reader;
};

Opened open(const fs::path& image) {
    Opened o;
    o.source = std::make_unique<FileImageSource>(image.string());
    // The probe answers "ISO 9660" whichever names the disc carries; the scheme in use shows only
    // in the opened reader's name().
    EXPECT_EQ(iso9660Driver().probe(*o.source, 0, o.source->size()), "ISO 9660");
    o.reader = iso9660Driver().open(*o.source, test::wholeImage(image));
    return o;
}

std::map<std::string, ImageFile> tree(FilesystemReader& reader) {
    std::map<std::string, ImageFile> all;
    // The empty path is the root directory, where the walk starts.
    test::walkTree(reader, reader.find(""), all);
    return all;
}

// A tool's listed path in our spelling: a component that is well-formed UTF-8
// stays as it is, any other has every byte from 0x80 escaped.
std::string percentEscapeHigh(const std::string& s) {
    std::string out;
    std::size_t start = 0;
    // Works one component at a time, because one badly encoded name must not change how its
    // well-formed parent is written: "r\xc3\xa9/caf\xe9" becomes "r\xc3\xa9/caf%E9". The <= lets
    // an empty last component, after a trailing slash or in an empty string, take one pass and
    // leave through the break.
    while (start <= s.size()) {
        // find returns npos when no slash is left; min turns that into the end of the string,
        // which also serves as the stop condition below.
        const std::size_t slash = std::min(s.find('/', start), s.size());
        const std::string component = s.substr(start, slash - start);
        const bool utf8 = wellFormedUtf8(component);
        for (unsigned char c : component)
            if (c >= 0x80 && !utf8)
                appendPercentEscape(out, c);
            else
                out.push_back(static_cast<char>(c));
        if (slash == s.size()) break;
        out.push_back('/');
        start = slash + 1;
    }
    return out;
}

// Each image, the name scheme served, and how the expected listing is made.
struct ImageCase {
    const char* image;
    const char* name;
    // A directory under imagesDir(). Rows whose lister is "plain" do not read it, because their
    // contents are compared with what isoinfo extracts.
    const char* sourceTree;  // the tree whose files the contents are compared with
    // Chooses the tool and how its output is normalised. "joliet" and "plain" share the isoinfo
    // branch and differ in options and in where the expected contents come from.
    const char* lister;      // "xorriso" (Rock Ridge), "joliet", "plain"
};

// Holds no state of its own; it only carries the ImageCase parameter.
class IsoImages : public ::testing::TestWithParam<ImageCase> {};

// Runs four checks on one image: the set of paths against a tool, the absence of issues, the bytes
// of the supported files, and the allocated ranges. The path set found first drives the later
// steps, and `rawPath` links our spelling back to isoinfo's.
TEST_P(IsoImages, ListsLikeTheToolsAndExtractsTheSourceBytes) {
    const auto& c = GetParam();
    const fs::path image = imagesDir() / c.image;
    auto o = open(image);
    EXPECT_EQ(o.reader->name(), c.name);
    const auto all = tree(*o.reader);

    // Expected listing from the tools, in our spelling.
    std::set<std::string> expected;
    std::map<std::string, std::string> rawPath;  // our path -> isoinfo path (plain)
    const std::string lister = c.lister;
    if (lister == "xorriso") {
        for (auto line : lines(mustRun({"xorriso", "-indev", image.string(), "-find", "/"}))) {
            // Paths are printed in single quotes with a leading slash; other lines are not listing
            // entries. "'/a.txt'" has 8 characters, so taking 5 from position 2 leaves "a.txt".
            // The root, "'/'", shrinks to an empty string and is skipped below.
            if (line.size() < 3 || line.front() != '\'') continue;
            line = line.substr(2, line.size() - 3);  // drop the quotes and leading slash
            if (!line.empty()) expected.insert(percentEscapeHigh(line));
        }
    } else {
        const bool joliet = lister == "joliet";
        std::vector<std::string> argv = {"isoinfo", "-f", "-i", image.string()};
        // -J selects the Joliet tree, and -j asks for one byte per character, which the source
        // names used with this lister fit into.
        if (joliet) argv.insert(argv.end(), {"-J", "-j", "iso8859-1"});
        auto listing = lines(mustRun(argv));
        for (auto& line : listing) {  // isoinfo knows no UTF-8 output: widen Latin-1
            std::string utf8;
            for (unsigned char ch : line) {
                if (ch < 0x80) {
                    utf8.push_back(static_cast<char>(ch));
                } else {
                    // 0xE9 becomes C3 A9. This is right only because the output was requested as
                    // ISO 8859-1; identifiers in ASCII pass through unchanged.
                    utf8.push_back(static_cast<char>(0xC0 | (ch >> 6)));
                    utf8.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
                }
            }
            line = utf8;
        }
        const std::set<std::string> raw(listing.begin(), listing.end());
        for (const auto& line : listing) {
            // A directory is a prefix of another line.
            const bool directory = std::any_of(raw.begin(), raw.end(), [&](const std::string& other) {
                // Comparing one character more than the line, with the slash added, makes "/DIR" a
                // prefix of "/DIR/SUB" but not of "/DIR2". An empty directory would look like a
                // file here; the source trees contain none.
                return other.size() > line.size() && other.compare(0, line.size() + 1, line + "/") == 0;
            });
            std::string path;
            // Starts after the leading slash, since our paths have none.
            std::size_t start = 1;
            while (start <= line.size()) {
                const auto slash = line.find('/', start);
                const std::string comp =
                    line.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
                const bool last = slash == std::string::npos;
                // A component with something after it must be a directory; only the last one needs
                // the prefix check. So "/DIR/SUB/X.TXT;1" becomes "DIR/SUB/X.TXT", with the
                // version rule applied to the file alone.
                path += (path.empty() ? "" : "/") + plainName(comp, !last || directory);
                if (last) break;
                start = slash + 1;
            }
            expected.insert(path);
            // Keeps the tool's own spelling, version included, to ask isoinfo for the contents
            // later.
            rawPath[path] = line;
        }
    }
    std::set<std::string> got;
    for (const auto& [path, f] : all) got.insert(path);
    // Comparing whole sets catches invented paths as well as missing ones.
    EXPECT_EQ(got, expected);
    // A sound disc has nothing to complete from its other tree and no damage.
    EXPECT_EQ(o.reader->volumeIssues(), std::vector<std::string>{});
    if (lister == "xorriso") {
        // bsdtar reads the same Rock Ridge tree but leaves the emptied rr_moved out.
        ASSERT_TRUE(test::haveTool("bsdtar")) << "bsdtar is missing (libarchive-tools)";
        std::set<std::string> theirs, ours;
        // bsdtar prints "." for the root, which our listing has no entry for.
        for (const auto& line : lines(mustRun({"bsdtar", "tf", image.string()})))
            if (line != ".") theirs.insert(percentEscapeHigh(line));
        // Removes the relocation directory from our side only, to match what bsdtar leaves out.
        // The test is on the start of the path, so anything below the directory goes too.
        for (const auto& path : got)
            if (path.rfind("rr_moved", 0) != 0) ours.insert(path);
        EXPECT_EQ(ours, theirs);
    }

    // Contents: every extractable file equals its source (or isoinfo's extraction).
    int compared = 0;
    for (const auto& [path, f] : all) {
        // Directories have no contents to compare, and asking for the layout of an unsupported
        // entry throws.
        if (f.directory || !f.unsupportedReason.empty()) continue;
        const auto bytes = test::readThroughLayout(*o.source, o.reader->layout(f), f.size);
        std::string want;
        if (lister == "plain") {
            // at() throws when isoinfo did not list the path, so an entry we invented cannot pass
            // without being compared.
            want = mustRun({"isoinfo", "-i", image.string(), "-x", rawPath.at(path)});
        } else {
            std::string sourcePath;
            for (std::size_t i = 0; i < path.size(); ++i) {
                // Undoes our escaping to find the source file. A '%' always starts a two-digit
                // escape, since a literal one is itself written "%25". Two digits are skipped here
                // and the loop steps past the third character.
                if (path[i] == '%') {
                    sourcePath.push_back(static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16)));
                    i += 2;
                } else {
                    sourcePath.push_back(path[i]);
                }
            }
            // Relocated deep trees list where they belong.
            want = test::readFile(imagesDir() / c.sourceTree / sourcePath);
        }
        const std::vector<std::byte> wantBytes(reinterpret_cast<const std::byte*>(want.data()),
                                               reinterpret_cast<const std::byte*>(want.data()) + want.size());
        // Hashes keep a failure message short; big.bin alone has over 300000 bytes.
        EXPECT_EQ(test::sha256Hex(bytes), test::sha256Hex(wantBytes)) << path;
        ++compared;
    }
    // Guards against a loop that compared nothing. The plain tree has exactly three files, so the
    // limit cannot be raised for it.
    EXPECT_GT(compared, 2);

    // Allocation covers the descriptors, every directory and every file extent.
    const auto ranges = o.reader->allocatedRanges();
    ASSERT_FALSE(ranges.empty());
    // The first range begins at byte 0, so the area before the volume descriptors counts as
    // allocated too.
    EXPECT_EQ(ranges.front().offset, 0u);
    const auto covered = [&](std::uint64_t offset, std::uint64_t length) {
        // The extent has to lie inside one single range. Neighbouring extents must therefore have
        // been merged, or an extent reaching over a boundary would fail.
        return std::any_of(ranges.begin(), ranges.end(), [&](const BadRegion& r) {
            return r.offset <= offset && offset + length <= r.offset + r.length;
        });
    };
    for (const auto& [path, f] : all) {
        if (f.directory) {
            // A directory's id is the block number of its extent, so id times 2048 is where it
            // starts in the image.
            EXPECT_TRUE(covered(f.id * 2048, f.size)) << path;
        } else if (f.unsupportedReason.empty()) {
            for (const auto& e : o.reader->layout(f).extents)
                EXPECT_TRUE(covered(e.imageOffset, e.length)) << path;
        }
    }
    // Strictly greater means sorted, disjoint and with a gap between: a range ending at 4096
    // followed by one starting at 4096 fails, because the two should be one.
    for (std::size_t i = 1; i < ranges.size(); ++i)
        EXPECT_GT(ranges[i].offset, ranges[i - 1].offset + ranges[i - 1].length);
    EXPECT_LE(ranges.back().offset + ranges.back().length, o.source->size());
}

INSTANTIATE_TEST_SUITE_P(Tools, IsoImages,
                         ::testing::Values(ImageCase{"gen-plain.iso", "ISO 9660", "plain", "plain"},
                                           ImageCase{"gen-l3.iso", "ISO 9660", "plain", "plain"},
                                           ImageCase{"xo-plain.iso", "ISO 9660", "plain", "plain"},
                                           ImageCase{"gen-j.iso", "ISO 9660 (Joliet)", "plain", "joliet"},
                                           ImageCase{"xo-j.iso", "ISO 9660 (Joliet)", "plain", "joliet"},
                                           ImageCase{"gen-j-utf8.iso", "ISO 9660 (Joliet)", "src", "joliet"},
                                           ImageCase{"gen-r.iso", "ISO 9660 (Rock Ridge)", "src", "xorriso"},
                                           ImageCase{"gen-r-deep.iso", "ISO 9660 (Rock Ridge)", "src",
                                                     "xorriso"},
                                           ImageCase{"gen-rj.iso", "ISO 9660 (Rock Ridge)", "src", "xorriso"},
                                           ImageCase{"xo-r.iso", "ISO 9660 (Rock Ridge)", "src", "xorriso"},
                                           ImageCase{"xo-rj.iso", "ISO 9660 (Rock Ridge)", "src", "xorriso"}),
                         [](const auto& testInfo) {
                             std::string n = testInfo.param.image;
                             // Test names may hold only letters, digits and underscores, so the
                             // extension is cut off and '-' replaced: "gen-l3.iso" runs as
                             // "gen_l3".
                             n = n.substr(0, n.find('.'));
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST(Iso9660Reader, RockRidgeNamesLinksHiddenFilesAndRelocation) {
    // Two images also hold a Joliet tree and one does not; Rock Ridge has to be chosen in both
    // situations and for both makers.
    for (const char* image : {"gen-rj.iso", "xo-rj.iso", "gen-r.iso"}) {
        SCOPED_TRACE(image);
        auto o = open(imagesDir() / image);
        const auto all = tree(*o.reader);
        ASSERT_TRUE(all.count("link"));
        EXPECT_EQ(all.at("link").unsupportedReason,
                  "Rock Ridge symbolic links and special files are not extracted");
        // The listing shows the reason and layout throws the same text, so a caller that ignores
        // the first still gets no bytes.
        EXPECT_EQ(test::errorOf([&] { o.reader->layout(all.at("link")); }),
                  "Rock Ridge symbolic links and special files are not extracted");
        EXPECT_TRUE(all.count("hid"));  // hidden from the Joliet tree only, or by the existence bit
        EXPECT_TRUE(all.count("r\xC3\xA9sum\xC3\xA9.txt"));  // UTF-8 kept as stored
        EXPECT_TRUE(all.count("deep/d1/d2/d3/d4/d5/d6/d7/d8/leaf.txt"));
        // With the root as level 1 this directory is level 9, so it may have been relocated, with
        // only a placeholder record where it belongs. It still has to list here as a directory and
        // carry a date.
        const auto& d7 = all.at("deep/d1/d2/d3/d4/d5/d6/d7");
        EXPECT_TRUE(d7.directory);
        EXPECT_NE(d7.modifiedUnixSeconds, 0);
        // "deep leaf" and its newline are 10 bytes; looking the path up directly must reach the
        // same file as the walk did.
        EXPECT_EQ(o.reader->find("deep/d1/d2/d3/d4/d5/d6/d7/d8/leaf.txt").size, 10u);
        EXPECT_EQ(o.reader->receiptFields(all.at("a.txt")).at(0).key, "modified_unix_seconds");
        // Only the beginning is compared, because the rest of the note depends on whether the disc
        // also has a Joliet tree.
        EXPECT_EQ(o.reader->browseNote().rfind("Serving Rock Ridge names", 0), 0u);
    }
}

TEST(Iso9660Reader, JolietNamesAreUtf8WithAstralCharacters) {
    auto o = open(imagesDir() / "xo-j-utf16.iso");
    const auto all = tree(*o.reader);
    EXPECT_TRUE(all.count("r\xc3\xa9sum\xc3\xa9.txt"));
    // The two halves of the surrogate pair have to be joined into one four-byte UTF-8 sequence.
    // Converting them separately would give a different, ill-formed name.
    EXPECT_TRUE(all.count("smile\xf0\x9f\x98\x80.txt"));
    EXPECT_EQ(o.reader->browseNote(),
              "Serving Joliet names; the plain ISO 9660 tree of this disc is not shown.");
}

// fls reads the Joliet tree when there is one and plain names otherwise (it
// ignores Rock Ridge), so it is compared on those images.
TEST(Iso9660Reader, AgreesWithSleuthkitOnJolietAndPlainNames) {
    for (const char* name : {"gen-j.iso", "xo-j.iso", "gen-plain.iso", "xo-plain.iso", "gen-l3.iso"}) {
        SCOPED_TRACE(name);
        const fs::path image = imagesDir() / name;
        auto o = open(image);
        std::set<std::string> ours;
        for (const auto& [path, f] : tree(*o.reader)) ours.insert(path);
        std::set<std::string> theirs;
        for (const auto& line : lines(mustRun({"fls", "-r", "-p", "-f", "iso9660", image.string()}))) {
            const auto tab = line.find('\t');
            // fls puts the type and address before a tab and the path after it. $OrphanFiles is a
            // virtual directory that fls adds itself, so it is not part of the disc.
            if (tab != std::string::npos && line.find("$OrphanFiles") == std::string::npos)
                theirs.insert(line.substr(tab + 1));
        }
        EXPECT_EQ(ours, theirs);
    }
}

// When the root of the tree that would be served cannot be read (its first
// sector unreadable, or its own record damaged), the other tree of the disc is
// listed and the issue line says so; the peers list that tree the same way.
TEST(Iso9660Reader, AnUnreadableRootIsListedFromTheOtherTree) {
    // Scans the blocks from 16 on for a descriptor type, 1 for the primary and 2 for Joliet, and
    // returns the root's extent as a block number. The root record starts at byte 156 of the
    // descriptor and its little-endian extent 2 bytes later, hence 158.
    const auto rootExtent = [](const std::vector<std::byte>& img, std::uint8_t type) {
        for (std::size_t at = 16 * 2048; at + 2048 <= img.size(); at += 2048)
            if (static_cast<std::uint8_t>(img[at]) == type)
                return std::uint64_t{loadLe32(img.data() + at + 158)};
        throw std::runtime_error("no volume descriptor of that type");
    };
    const auto flsTree = [](const fs::path& image) {
        std::set<std::string> theirs;
        for (const auto& line : lines(mustRun({"fls", "-r", "-p", "-f", "iso9660", image.string()}))) {
            const auto tab = line.find('\t');
            if (tab != std::string::npos && line.find("$OrphanFiles") == std::string::npos)
                theirs.insert(line.substr(tab + 1));
        }
        return theirs;
    };
    const auto isoinfoPlainTree = [](const fs::path& image) {
        std::set<std::string> theirs;
        // isoinfo shows a version only on files, so a line without ';' is a directory and keeps
        // its name as it is. The whole path can go through plainName at once because only its end
        // is changed.
        for (const auto& line : lines(mustRun({"isoinfo", "-f", "-i", image.string()})))
            theirs.insert(plainName(line.substr(1), line.find(';') == std::string::npos));
        return theirs;
    };
    const fs::path rj = imagesDir() / "xo-rj.iso";
    const fs::path j = imagesDir() / "xo-j.iso";
    const auto rjBytes = test::fileBytes(rj);
    const auto jBytes = test::fileBytes(j);
    const std::uint64_t rjPrimary = rootExtent(rjBytes, 1) * 2048;
    const std::uint64_t jJoliet = rootExtent(jBytes, 2) * 2048;
    const std::string jolietServed =
        "Serving Joliet names; the plain ISO 9660 tree of this disc is not shown.";
    const std::string primaryLost = "ISO 9660 primary root directory cannot be read (";
    // The expected listings come from the peers reading the undamaged images, and the damage is
    // applied to copies in memory only. In the Joliet row the gap starts 512 bytes into the root:
    // losing part of the directory's block is enough to turn to the other tree.
    const struct {
        const char* name;
        std::vector<std::byte> image;
        std::vector<BadRegion> gaps;
        std::set<std::string> expected;
        std::string issue;  // a prefix
        std::string note;   // a prefix of the browse note
    } cases[] = {
        {"primary root unreadable",
         rjBytes,
         {{rjPrimary, 2048}},
         flsTree(rj),
         primaryLost +
             "filesystem metadata overlaps unreadable source bytes); the Joliet tree is listed instead",
         jolietServed},
        {"primary root record damaged",
         [&] {
             auto img = rjBytes;
             // A directory record has 33 fixed bytes before its identifier. For the directory
             // itself that identifier is a single zero byte, which the 'X' replaces.
             img[rjPrimary + 33] = std::byte{'X'};  // "." no longer names the directory itself
             return img;
         }(),
         {},
         flsTree(rj),
         primaryLost +
             "ISO 9660 root directory does not begin with its own record); the Joliet tree is listed instead",
         jolietServed},
        {"joliet root unreadable",
         jBytes,
         {{jJoliet + 512, 512}},
         isoinfoPlainTree(j),
         "ISO 9660 Joliet root directory cannot be read (filesystem metadata overlaps unreadable source "
         "bytes); the primary tree is listed instead",
         "Serving plain ISO 9660 names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row and declared before the reader that uses it.
        MemoryImageSource source(c.image, c.gaps);
        ImageVolume v;
        v.length = source.size();
        Iso9660Reader reader(source, v);
        std::set<std::string> ours;
        for (const auto& [path, f] : tree(reader)) ours.insert(path);
        EXPECT_EQ(ours, c.expected);
        const auto issues = reader.volumeIssues();
        ASSERT_FALSE(issues.empty());
        // The first issue is compared whole, while the note is checked for how it begins and for
        // containing that same issue, so a user who sees only the note learns of it.
        EXPECT_EQ(issues[0], c.issue);
        EXPECT_EQ(reader.browseNote().rfind(c.note, 0), 0u) << reader.browseNote();
        EXPECT_NE(reader.browseNote().find(c.issue), std::string::npos);
        // With one tree lost, the allocation must still be computed from what can be read.
        EXPECT_NO_THROW(reader.allocatedRanges());
    }
    // With both roots unreadable the disc is refused, as before.
    MemoryImageSource neither(rjBytes, {{rjPrimary, 2048}, {rootExtent(rjBytes, 2) * 2048, 2048}});
    ImageVolume v;
    v.length = neither.size();
    EXPECT_EQ(test::errorOf([&] { Iso9660Reader r(neither, v); }),
              "filesystem metadata overlaps unreadable source bytes");
}

// One unreadable sector of the volume descriptor set costs only what the reader
// needs of it: the primary descriptor's fields, or the Joliet descriptor's for
// the Joliet tree. Elsewhere (an unused tail, the terminator) it is named and
// read past; a slot whose type cannot be read is passed over, or ends the set
// when no descriptor follows it. The peer lists the disc with those bytes
// zeroed as it lists the whole disc.
TEST(Iso9660Reader, AnUnreadableDescriptorSectorCostsOnlyWhatItHolds) {
    const fs::path image = imagesDir() / "gen-rj.iso";
    const auto pristine = test::fileBytes(image);
    // genisoimage -R -J: the primary at 32768, the Joliet descriptor at 34816,
    // the terminator at 36864.
    ASSERT_EQ(pristine[32768], std::byte{1});
    // Together with the checks beside it this pins the descriptors to blocks 16, 17 and 18.
    // Without that, the fixed offsets in the table could fall on another descriptor and test
    // something else.
    ASSERT_EQ(pristine[34816], std::byte{2});
    ASSERT_EQ(pristine[36864], std::byte{255});
    // The listing of the undamaged image, to which every row's listing is compared.
    std::set<std::string> whole;
    {
        MemoryImageSource source(pristine);
        Iso9660Reader reader(source, test::wholeImage(image));
        for (const auto& [path, f] : tree(reader)) whole.insert(path);
        ASSERT_TRUE(reader.volumeIssues().empty());
    }
    // A count is enough here, since the same tool reads two images that differ in 512 bytes only.
    const auto flsCount = [](const fs::path& disc) {
        return lines(mustRun({"fls", "-r", "-p", "-f", "iso9660", disc.string()})).size();
    };
    const std::size_t flsWhole = flsCount(image);
    // The end printed is exclusive: for the terminator at 36864 with a gap at 37888 the text reads
    // "volume bytes 37888 to 38400".
    const auto issue = [](std::uint64_t slot, std::uint64_t at, const std::string& consequence) {
        return "unreadable bytes in the ISO 9660 volume descriptor at volume byte " + std::to_string(slot) +
               " (volume bytes " + std::to_string(at) + " to " + std::to_string(at + 512) +
               "): " + consequence;
    };
    const std::string read = "its fields in use were read";
    // The place of the gap inside its slot decides the outcome. 34304 is 1536 bytes into the
    // primary and costs nothing in use, while 34816 and 36864 are the first bytes of a slot and
    // take its type with them. The names stay the same even with the Joliet slot gone, because
    // Rock Ridge is served from the primary.
    const struct {
        std::uint64_t sector;  // volume byte of the unreadable 512 bytes
        std::string issue;
        bool peerReads;  // fls and 7zz list the disc with these bytes zeroed
    } cases[] = {
        {37888, issue(36864, 37888, read), true},  // the terminator's unused half
        {34304, issue(32768, 34304, read), true},  // the primary's unused tail
        {35328, issue(34816, 35328, read), true},  // the Joliet descriptor's
        {36352, issue(34816, 36352, read), true},  //   unused bytes
        // The peers refuse a slot without its identifier.
        {34816, issue(34816, 34816, "its type cannot be read; it is passed over"), false},
        {36864, issue(36864, 36864, "its type cannot be read; the set is taken to end with it"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sector);
        MemoryImageSource source(pristine, {{c.sector, 512}});
        ImageVolume v;
        v.length = source.size();
        std::unique_ptr<FilesystemReader> reader;
        // ASSERT rather than EXPECT, because the lines below dereference the reader.
        ASSERT_NO_THROW(reader = iso9660Driver().open(source, v));
        std::set<std::string> ours;
        for (const auto& [path, f] : tree(*reader)) ours.insert(path);
        EXPECT_EQ(ours, whole);
        EXPECT_EQ(reader->name(), "ISO 9660 (Rock Ridge)");
        // Exactly one line: the damage is reported once and nothing else on the disc is blamed.
        EXPECT_EQ(reader->volumeIssues(), std::vector<std::string>{c.issue});
        EXPECT_NE(reader->browseNote().find(c.issue + "."), std::string::npos) << reader->browseNote();
        EXPECT_NO_THROW(reader->allocatedRanges());
        // The remaining steps run the peers, which refuse the disc in these rows.
        if (!c.peerReads) continue;
        test::TempDir dir;
        auto zeroed = pristine;
        // The peers take an image file and cannot be told that a range is unreadable, so zeros
        // take its place.
        std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(c.sector), 512, std::byte{0});
        test::writeFile(dir / "zeroed.iso",
                        std::string(reinterpret_cast<const char*>(zeroed.data()), zeroed.size()));
        EXPECT_EQ(flsCount(dir / "zeroed.iso"), flsWhole);
        // The last line of a 7zz listing holds the totals. Earlier lines include the archive's own
        // path, which differs between the two files.
        EXPECT_EQ(lines(mustRun({"7zz", "l", (dir / "zeroed.iso").string()})).back(),
                  lines(mustRun({"7zz", "l", image.string()})).back());
    }
    // The primary descriptor's own fields are the volume's: without them the
    // Joliet descriptor, which repeats them, reads the volume, and nothing is
    // called intact; a disc without one is refused, as before.
    const fs::path plain = imagesDir() / "gen-r.iso";
    // One lost byte is enough. Byte 160 lies in the root record, which starts at 156, and the
    // 512-byte gap takes the type and identifier as well.
    for (const BadRegion gap :
         {BadRegion{32768 + 100, 1}, BadRegion{32768 + 160, 1}, BadRegion{32768, 512}}) {
        SCOPED_TRACE(gap.offset);
        {
            MemoryImageSource source(pristine, {gap});
            ImageVolume v;
            v.length = source.size();
            Iso9660Reader reader(source, v);
            // A gap over the start leaves no recognisable descriptor at all, while a later one
            // leaves a primary whose fields cannot be used; the message tells the two apart.
            const std::string fault = gap.offset == 32768
                                          ? "the volume descriptor at block 16 cannot be read"
                                          : "the primary volume descriptor's fields overlap unreadable "
                                            "source bytes";
            const std::vector<std::string> issues = reader.volumeIssues();
            ASSERT_FALSE(issues.empty());
            // The line about the primary is expected last; other issues may come before it.
            EXPECT_EQ(issues.back(),
                      "ISO 9660 primary volume descriptor cannot be used (" + fault +
                          "); the volume is read through its Joliet descriptor, and the Joliet "
                          "tree is listed");
            EXPECT_EQ(reader.name(), "ISO 9660 (Joliet)");
            std::set<std::string> ours;
            for (const auto& [path, f] : tree(reader)) {
                ours.insert(path);
                if (f.directory || !f.unsupportedReason.empty()) continue;
                // The bytes themselves are readable, but the volume was reached through a
                // substitute descriptor, so the state is partial and not intact.
                EXPECT_EQ(reader.layout(f).state, FileState::partial) << path;
            }
            EXPECT_EQ(ours, test::flsPaths(image));  // sleuthkit lists the Joliet tree
        }
        // This image was made without -J, so the same gap leaves no second descriptor to read the
        // volume through.
        MemoryImageSource source(test::fileBytes(plain), {gap});
        ImageVolume v;
        v.length = source.size();
        EXPECT_EQ(test::errorOf([&] { Iso9660Reader r(source, v); }),
                  "filesystem metadata overlaps unreadable source bytes");
    }
}

// A descriptor after the primary that cannot be read (a damaged terminator,
// a damaged Joliet descriptor) ends the set there with a line: the
// descriptors before it are used, and every file reads as on the whole disc.
// osirrox extracts every file of the disc whose terminator is damaged.
TEST(Iso9660Reader, ADescriptorAfterThePrimaryThatCannotBeReadCostsOnlyItself) {
    // The block number is the byte offset divided by 2048: the terminator at 36864 is block 18 and
    // the Joliet descriptor at 34816 is block 17.
    const auto line = [](int block) {
        return "ISO 9660 volume descriptor at block " + std::to_string(block) +
               " cannot be read (it lacks the CD001 identifier); the descriptors before it are used";
    };
    const auto fill = [](std::size_t at, std::size_t length, std::byte value) {
        // Captures by value, because the returned function runs after fill's parameters are gone.
        return [=](std::vector<std::byte>& b) {
            std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), length, value);
        };
    };
    const std::string jolietNote = "Serving Rock Ridge names; the Joliet tree of this disc is not shown.";
    // Once the Joliet descriptor is zeroed the reader does not know of that tree, so the note no
    // longer mentions one.
    const std::string noJolietNote = "Serving Rock Ridge names from the ISO 9660 directory tree.";
    const struct {
        const char* what;
        const char* image;
        std::function<void(std::vector<std::byte>&)> damage;
        std::string issue;
        std::string note;  // how the browse note begins
        bool peer;         // osirrox extracts the damaged disc
    } cases[] = {
        {"the terminator's first device sector 0xFF", "xo-rj.iso", fill(36864, 512, std::byte{0xFF}),
         line(18), jolietNote, true},
        {"the terminator's identifier changed", "gen-rj.iso", fill(36864 + 1, 1, std::byte{'X'}), line(18),
         jolietNote, false},
        {"the Joliet descriptor zeroed", "gen-rj.iso", fill(34816, 2048, std::byte{0}), line(17),
         noJolietNote, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto pristine = test::fileBytes(imagesDir() / c.image);
        // Checks that the three descriptors sit where the fill offsets expect them before anything
        // is overwritten.
        ASSERT_EQ(pristine[32768], std::byte{1});
        ASSERT_EQ(pristine[34816], std::byte{2});
        ASSERT_EQ(pristine[36864], std::byte{255});
        auto damaged = pristine;
        c.damage(damaged);
        // Both sources are declared before the readers that use them, so they outlive them. One
        // length serves both, as the damage overwrites bytes and does not change the size.
        MemoryImageSource whole(pristine), source(damaged);
        ImageVolume v;
        v.length = source.size();
        Iso9660Reader expected(whole, v);
        std::unique_ptr<FilesystemReader> reader;
        ASSERT_NO_THROW(reader = iso9660Driver().open(source, v));
        EXPECT_EQ(reader->volumeIssues(), std::vector<std::string>{c.issue});
        EXPECT_EQ(reader->browseNote().rfind(c.note, 0), 0u) << reader->browseNote();
        EXPECT_NE(reader->browseNote().find(c.issue + "."), std::string::npos);
        const auto ours = tree(*reader), theirs = tree(expected);
        // Equal sizes together with the lookup of each expected path below prove that both
        // listings hold the same paths.
        ASSERT_EQ(ours.size(), theirs.size());
        for (const auto& [path, f] : theirs) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(ours.contains(path));
            if (f.directory || !f.unsupportedReason.empty()) continue;
            // Each reader gets the entry from its own listing, and the bytes are read from its own
            // source, so agreement is not an effect of shared data.
            const FileLayout want = expected.layout(f), got = reader->layout(ours.at(path));
            EXPECT_EQ(got.state, want.state);
            EXPECT_EQ(test::readThroughLayout(source, got, f.size),
                      test::readThroughLayout(whole, want, f.size));
        }
        EXPECT_NO_THROW(reader->allocatedRanges());
        // The peer run is limited to the damage that osirrox gets past.
        if (!c.peer) continue;
        test::TempDir dir;
        test::writeFile(dir / "damaged.iso",
                        std::string(reinterpret_cast<const char*>(damaged.data()), damaged.size()));
        mustRun(
            {"osirrox", "-indev", (dir / "damaged.iso").string(), "-extract", "/", (dir / "out").string()});
        for (const auto& [path, f] : theirs) {
            if (f.directory || !f.unsupportedReason.empty()) continue;
            // The reference bytes come from the undamaged image, so the tool's extraction is
            // measured against the true contents and not against our reading of the damaged disc.
            const auto bytes = test::readThroughLayout(whole, expected.layout(f), f.size);
            EXPECT_EQ(test::readFile(dir / "out" / path),
                      std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
                << path;
        }
    }
}

TEST(Iso9660Reader, ZisofsFilesCarryAReasonInsteadOfCompressedBytes) {
    auto o = open(imagesDir() / "zisofs.iso");
    const auto all = tree(*o.reader);
    ASSERT_TRUE(all.count("comp.txt"));
    EXPECT_EQ(all.at("comp.txt").unsupportedReason, "Rock Ridge zisofs compressed files are not supported");
    // layout has to refuse as well. Otherwise the compressed extent could be handed out as if it
    // were the text of the file.
    EXPECT_EQ(test::errorOf([&] { o.reader->layout(all.at("comp.txt")); }),
              "Rock Ridge zisofs compressed files are not supported");
    // The compressed extent is still known to be allocated.
    EXPECT_NO_THROW(o.reader->allocatedRanges());
}

TEST(Iso9660Reader, PlainModeFoldsCaseForDuplicatesAndKeepsLookupsExact) {
    auto o = open(imagesDir() / "gen-plain.iso");
    EXPECT_EQ(o.reader->name(), "ISO 9660");
    EXPECT_NO_THROW(o.reader->find("DIR/SUB/X.TXT"));
    // "DIR" exists, but a lookup does not fold case, and the message points to the spelling that
    // browse returns.
    EXPECT_EQ(test::errorOf([&] { o.reader->find("dir"); }),
              "ISO 9660 path not found; use the spelling returned by browse: dir");
    EXPECT_EQ(test::errorOf([&] { o.reader->list(o.reader->find("A.TXT")); }),
              "ISO 9660 path is not a directory: A.TXT");
    std::string deep;
    // Builds a path of 65 components "X". The lookup stops at the first one, so the error names
    // just "X" and not the whole path.
    for (int i = 0; i < 65; ++i) deep += (i ? "/" : "") + std::string("X");
    EXPECT_EQ(test::errorOf([&] { o.reader->find(deep); }),
              "ISO 9660 path not found; use the spelling returned by browse: X");
}

TEST(Iso9660Reader, NameRulesPerScheme) {
    using iso9660::NameMode;
    struct Case {
        std::string in;
        NameMode mode;
        std::string out;
    };
    // The same bytes can come out differently by mode: C3 A9 is escaped in plain mode but kept for
    // Joliet and Rock Ridge, while a lone E9 is escaped in Rock Ridge too because it is not UTF-8.
    // A '%' becomes "%25" so that escapes can be undone. For "CON" one escaped letter is enough to
    // break up the reserved name. The row with a zero byte needs its explicit length, or the
    // string would end there.
    for (const auto& c : std::vector<Case>{{"CON", iso9660::kPlain, "%43ON"},
                                           {"a:b", iso9660::kPlain, "a%3Ab"},
                                           {"x ", iso9660::kPlain, "x%20"},
                                           {"DATA.", iso9660::kPlain, "DATA%2E"},
                                           {"caf\xe9", iso9660::kPlain, "caf%E9"},
                                           {"r\xc3\xa9", iso9660::kPlain, "r%C3%A9"},
                                           {"r\xc3\xa9", iso9660::kJoliet, "r\xc3\xa9"},
                                           {"r\xc3\xa9", iso9660::kRockRidge, "r\xc3\xa9"},
                                           {"caf\xe9", iso9660::kRockRidge, "caf%E9"},
                                           {"50%", iso9660::kPlain, "50%25"},
                                           {std::string("a\0b", 3), iso9660::kRockRidge, "a%00b"}})
        EXPECT_EQ(iso9660::portableIdentifier(c.in, c.mode), c.out) << c.in << " " << c.mode;
    // An empty name has no spelling at all, so it is an error and not an empty result.
    EXPECT_EQ(test::errorOf([] { iso9660::portableIdentifier("", iso9660::kRockRidge); }),
              "unrepresentable Rock Ridge name");
}

TEST(Iso9660Reader, RecordingDates) {
    // Packs the seven bytes of a record's date: years since 1900, month, day, hour, minute,
    // second, and the offset from UTC in quarter hours.
    const auto t = [](std::vector<int> v) {
        std::vector<std::byte> b;
        for (int x : v) b.push_back(static_cast<std::byte>(x));
        return iso9660::shortTime(b.data());
    };
    EXPECT_EQ(t({70, 1, 1, 0, 0, 0, 0}), 0);
    EXPECT_EQ(t({126, 12, 14, 12, 0, 0, 0}), 1797249600);
    // An offset of 4 quarter hours means local time is 3600 seconds ahead of UTC, so it is
    // subtracted. In the next row 100 would be 25 hours, which no zone has.
    EXPECT_EQ(t({126, 12, 14, 12, 0, 0, 4}), 1797249600 - 3600);  // UTC+1
    EXPECT_EQ(t({126, 12, 14, 12, 0, 0, 100}), 1797249600);       // offset out of range: ignored
    // A date of zeros gives 0, the same value as the real epoch in the first check, so 0 can also
    // mean that no date was recorded.
    EXPECT_EQ(t({0, 0, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(t({126, 2, 31, 0, 0, 0, 0}), t({126, 3, 3, 0, 0, 0, 0}));  // day carries over
    EXPECT_EQ(t({126, 13, 1, 0, 0, 0, 0}), 0);
    const std::string longForm = "2026121412000000";
    // The long form is 16 digits, from the year down to hundredths of a second, and a binary
    // offset byte. The 17th byte stays zero here, which means UTC.
    std::vector<std::byte> l(17);
    std::memcpy(l.data(), longForm.data(), 16);
    EXPECT_EQ(iso9660::longTime(l.data()), 1797249600);
    // One character that is not a digit makes the whole date count as unrecorded.
    l[3] = std::byte{'x'};
    EXPECT_EQ(iso9660::longTime(l.data()), 0);
}

// Damage: the image in memory, changed, then opened or walked.
std::vector<std::byte> imageBytes(const char* name) { return test::fileBytes(imagesDir() / name); }

// Opens the image, walks the tree, lays out the supported files and computes the allocation, and
// returns the first error met on the way. Damage that shows only after opening is therefore caught
// too. The table expects "(no error)" when all steps pass.
std::string isoOpenError(std::vector<std::byte> bytes, std::vector<BadRegion> gaps = {}) {
    MemoryImageSource source(std::move(bytes), std::move(gaps));
    ImageVolume v;
    v.length = source.size();
    return test::errorOf([&] {
        Iso9660Reader reader(source, v);
        std::map<std::string, ImageFile> all;
        test::walkTree(reader, reader.find(""), all);
        for (const auto& [p, f] : all)
            if (!f.directory && f.unsupportedReason.empty()) reader.layout(f);
        reader.allocatedRanges();
    });
}

// Reads the little-endian extent from the root record at byte 156 of the primary descriptor. The
// result is a block number, so callers multiply it by 2048.
std::uint32_t rootExtent(const std::vector<std::byte>& b) { return loadLe32(b.data() + 32768 + 156 + 2); }

// The image offset of the root directory's record with this identifier.
std::size_t rootRecordNamed(const std::vector<std::byte>& b, const std::string& id) {
    const std::size_t root = rootExtent(b) * 2048;
    // A record begins with its own length, which leads to the next one; a zero length ends the
    // walk. That suits these images, whose few root entries fit in the first block.
    for (std::size_t pos = root; b[pos] != std::byte{0}; pos += static_cast<std::uint8_t>(b[pos]))
        if (static_cast<std::uint8_t>(b[pos + 32]) == id.size() &&
            std::memcmp(b.data() + pos + 33, id.data(), id.size()) == 0)
            return pos;
    throw std::runtime_error("no root record " + id);
}

// Looks for the first block of type 255 among 64, starting with the primary's. A result of 0 means
// none was found.
std::size_t terminatorSlot(const std::vector<std::byte>& b) {
    for (std::size_t i = 0; i < 64; ++i)
        if (b[32768 + i * 2048] == std::byte{255}) return 32768 + i * 2048;
    return 0;
}

TEST(Iso9660Reader, DamageTable) {
    struct Case {
        const char* name;
        const char* image;
        std::function<void(std::vector<std::byte>&)> damage;
        std::string error;
    };
    // "(no error)" means that the damage costs at most the entries it touches, and a message means
    // that the disc is refused. In the first row a size of 100 covers the two 34-byte records for
    // the directory and its parent, up to byte 68, but not the third, which ends at 108. Byte 25
    // of a record holds its flags, where 0x80 says that another extent of the same file follows.
    const std::vector<Case> cases = {
        {"record past its extent", "gen-plain.iso",
         // The root extent said to end inside its third record.
         [](auto& b) { storeLe32(b.data() + 32768 + 156 + 10, 100); }, "(no error)"},
        {"record shorter than its identifier", "gen-plain.iso",
         [](auto& b) { b[rootExtent(b) * 2048 + 68 + 32] = std::byte{200}; }, "(no error)"},
        {"multi-extent run interrupted", "gen-plain.iso",
         [](auto& b) { b[rootRecordNamed(b, "A.TXT;1") + 25] |= std::byte{0x80}; }, "(no error)"},
        {"multi-extent run not terminated", "gen-plain.iso",
         [](auto& b) {
             // X.TXT is the last record of DIR/SUB.
             const std::string id = "\x07X.TXT;1";
             // The 7 is the identifier's length byte, so the match starts at byte 32 of the
             // record; stepping back 32 gives the record's start, from which the flags are
             // reached.
             const auto at = std::search(b.begin(), b.end(), reinterpret_cast<const std::byte*>(id.data()),
                                         reinterpret_cast<const std::byte*>(id.data()) + id.size());
             (at - 32)[25] |= std::byte{0x80};
         },
         "(no error)"},
        {"multi-extent directory", "gen-plain.iso",
         [](auto& b) { b[rootRecordNamed(b, "DIR") + 25] |= std::byte{0x80}; }, "(no error)"},
        {"duplicate names folded in plain mode", "gen-plain.iso",
         [](auto& b) { std::memcpy(b.data() + rootRecordNamed(b, "DATA.;1") + 33, "a.txt;1", 7); },
         "(no error)"},
        // A descriptor after the primary costs itself (see below).
        {"bad terminator", "gen-plain.iso", [](auto& b) { b[terminatorSlot(b) + 1] = std::byte{'X'}; },
         "(no error)"},
        {"bad first descriptor", "gen-plain.iso", [](auto& b) { b[32768 + 1] = std::byte{'X'}; },
         "ISO 9660 volume descriptor lacks the CD001 identifier"},
        {"no primary", "gen-plain.iso", [](auto& b) { b[32768] = std::byte{3}; },
         "ISO 9660 volume has no Primary Volume Descriptor"},
        // A field is refused when neither byte order holds (one that does is
        // used: iso9660_descriptor_damage_test.cpp).
        {"block size 512", "gen-plain.iso",
         [](auto& b) {
             // Both byte orders are changed together, so no valid half remains. 512 is a block
             // size the standard allows, which is why its message differs from the one for 4096.
             storeLe16(b.data() + 32768 + 128, 512);
             storeBe16(b.data() + 32768 + 130, 512);
         },
         "ISO 9660 logical block size 512 is not supported; only 2048-byte blocks are read"},
        {"block size 4096", "gen-plain.iso",
         [](auto& b) {
             storeLe16(b.data() + 32768 + 128, 4096);
             storeBe16(b.data() + 32768 + 130, 4096);
         },
         "invalid ISO 9660 logical block size"},
        {"tiny volume space", "gen-plain.iso",
         [](auto& b) {
             // 17 blocks are blocks 0 to 16, which leaves no room for anything after the primary
             // descriptor.
             storeLe32(b.data() + 32768 + 80, 17);
             storeBe32(b.data() + 32768 + 84, 17);
         },
         "ISO 9660 volume space size is smaller than its descriptors"},
        {"root record", "gen-plain.iso", [](auto& b) { b[32768 + 156] = std::byte{33}; },
         "invalid ISO 9660 root directory record"},
        {"root outside", "gen-plain.iso",
         [](auto& b) {
             // Block 0x100000 starts at 2 GiB, far beyond the end of this small image. Both halves
             // say so, unlike in the row after this one.
             storeLe32(b.data() + 32768 + 156 + 2, 0x100000);
             storeBe32(b.data() + 32768 + 156 + 6, 0x100000);
         },
         "ISO 9660 root directory lies outside the volume or exceeds 32 MiB"},
        // The big-endian half, which the root's own "." record repeats, is used.
        {"root's little-endian extent outside", "gen-plain.iso",
         [](auto& b) { storeLe32(b.data() + 32768 + 156 + 2, 0x100000); }, "(no error)"},
        // A Joliet descriptor that fails a check costs its own tree.
        {"joliet block size", "gen-j.iso",
         [](auto& b) {
             // Walks the slots up to the terminator, so the row does not depend on which block the
             // Joliet descriptor is in.
             for (std::size_t at = 32768; b[at] != std::byte{255}; at += 2048)
                 if (b[at] == std::byte{2}) storeLe16(b.data() + at + 128, 512);
         },
         "(no error)"},
        {"continuation loop", "gen-r.iso",
         [](auto& b) {
             // The root's own record leads to a continuation area; make that area
             // continue into itself.
             const std::size_t root = rootExtent(b) * 2048;
             const std::size_t len = static_cast<std::uint8_t>(b[root]);
             // The system use field starts 34 bytes into this record: 33 fixed bytes and a
             // one-byte identifier. A continuation entry is found by "CE" and its length of 28.
             for (std::size_t at = root + 34; at + 28 <= root + len; ++at) {
                 if (b[at] != std::byte{'C'} || b[at + 1] != std::byte{'E'} || b[at + 2] != std::byte{28})
                     continue;
                 // The entry gives the area as a block at byte 4, an offset within the block at
                 // byte 12 and a length at byte 20, read here from the little-endian halves.
                 const std::uint64_t area =
                     std::uint64_t{loadLe32(b.data() + at + 4)} * 2048 + loadLe32(b.data() + at + 12);
                 const std::uint32_t areaLength = loadLe32(b.data() + at + 20);
                 // The area holds the entry alone (zeros after it would be an entry lost).
                 std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(area), areaLength, std::byte{0});
                 // The length is changed before the entry is copied, so the copy describes an area
                 // of 28 bytes too. The copy then points at the very area it lies in, which closes
                 // the loop.
                 storeLe32(b.data() + at + 20, 28);
                 storeBe32(b.data() + at + 24, 28);
                 std::copy(b.begin() + static_cast<std::ptrdiff_t>(at),
                           b.begin() + static_cast<std::ptrdiff_t>(at + 28),
                           b.begin() + static_cast<std::ptrdiff_t>(area));
                 return;
             }
             throw std::runtime_error("no CE entry in the root record");
         },
         "ISO 9660 continuation area limit exceeded or cyclic"},
        // Zeros where an entry of the root's own field would be (its CE entry
        // zeroed) lose that entry, not the volume: a sibling's entries sign
        // Rock Ridge.
        {"root's own system use entry zeroed", "xo-r.iso",
         [](auto& b) {
             const std::size_t root = rootExtent(b) * 2048;
             const std::size_t len = static_cast<std::uint8_t>(b[root]);
             for (std::size_t at = root + 34; at + 28 <= root + len; ++at)
                 if (b[at] == std::byte{'C'} && b[at + 1] == std::byte{'E'} && b[at + 2] == std::byte{28}) {
                     // Clears only the entry's own 28 bytes, so the length of the record and the
                     // records after it stay valid.
                     std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), 28, std::byte{0});
                     return;
                 }
             throw std::runtime_error("no CE entry in the root record");
         },
         "(no error)"},
        {"bad system use entry length", "gen-r.iso",
         [](auto& b) {
             const std::size_t root = rootExtent(b) * 2048;
             // The second record is the one for the parent directory, found by stepping over the
             // first by its length.
             const std::size_t second = root + static_cast<std::uint8_t>(b[root]);
             const std::size_t su = second + 34;
             // The third byte of an entry is its length. A record is at most 255 bytes long, so
             // 250 counted from byte 34 must run past its end.
             b[su + 2] = std::byte{250};
         },
         "(no error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row damages a new copy, so the changes do not add up.
        auto bytes = imageBytes(c.image);
        c.damage(bytes);
        EXPECT_EQ(isoOpenError(std::move(bytes)), c.error);
    }
}

TEST(Iso9660Reader, ProbeNeedsSeventeenBlocksAndAPrimaryDescriptorFirst) {
    auto bytes = imageBytes("gen-plain.iso");
    {
        // 17 blocks are 34816 bytes, so this capture is one byte short of holding the whole
        // primary descriptor. The probe answers with an empty string and does not throw.
        MemoryImageSource source(std::vector<std::byte>(bytes.begin(), bytes.begin() + 34815));
        EXPECT_EQ(iso9660Driver().probe(source, 0, source.size()), "");
    }
    {
        MemoryImageSource source(std::vector<std::byte>(bytes.begin(), bytes.begin() + 34816));
        EXPECT_EQ(iso9660Driver().probe(source, 0, source.size()), "ISO 9660");
    }
    // A Joliet descriptor in the first slot is not accepted, although its identifier is valid.
    bytes[32768] = std::byte{2};
    MemoryImageSource source(std::move(bytes));
    EXPECT_EQ(iso9660Driver().probe(source, 0, source.size()), "");
}

TEST(Iso9660Reader, TruncatedCaptureAndGaps) {
    auto bytes = imageBytes("gen-r.iso");
    const auto full = bytes.size();
    // Where big.bin lies, from a first look at the whole image.
    ImageFile big;
    {
        MemoryImageSource source(bytes);
        ImageVolume v;
        v.length = full;
        Iso9660Reader reader(source, v);
        // The copy kept outside this block supplies the extent's block number and the size for the
        // cuts that follow.
        big = reader.find("big.bin");
        // Half of its extent on a capture gap: partial; all of it: missing.
        MemoryImageSource half(bytes, {BadRegion{big.id * 2048, big.size / 2}});
        Iso9660Reader r2(half, v);
        auto l = r2.layout(r2.find("big.bin"));
        EXPECT_EQ(l.state, FileState::partial);
        ASSERT_EQ(l.gaps.size(), 1u);
        // Gap offsets count from the start of the file, not of the image, so a gap over the first
        // half starts at 0.
        EXPECT_EQ(l.gaps[0].offset, 0u);
        EXPECT_EQ(l.gaps[0].length, big.size / 2);
        MemoryImageSource whole(bytes, {BadRegion{big.id * 2048, big.size}});
        Iso9660Reader r3(whole, v);
        EXPECT_EQ(r3.layout(r3.find("big.bin")).state, FileState::missing);
    }
    // Cut the capture inside big.bin's extent: what the capture holds of it is
    // read, the rest is a gap at its end.
    bytes.resize(big.id * 2048 + 4096);
    MemoryImageSource source(bytes);
    ImageVolume v;
    v.length = bytes.size();
    Iso9660Reader reader(source, v);
    const auto f = reader.find("big.bin");
    // A file cut short is still offered for extraction; its loss shows in the layout and not as an
    // unsupported reason.
    EXPECT_EQ(f.unsupportedReason, "");
    const auto cut = reader.layout(f);
    EXPECT_EQ(cut.state, FileState::partial);
    EXPECT_EQ(cut.gaps, (std::vector<BadRegion>{{4096, f.size - 4096}}));
    EXPECT_EQ(cut.detail, "ISO 9660 extent lies beyond the end of the captured image");
    // Loaded again because `bytes` has been cut; the part that is held must equal the original.
    const auto expected = imageBytes("gen-r.iso");
    const auto held = test::readThroughLayout(source, cut, f.size);
    EXPECT_TRUE(std::equal(held.begin(), held.begin() + 4096, expected.begin() + big.id * 2048));
    EXPECT_NE(
        reader.browseNote().find("sectors but the capture holds " + std::to_string(bytes.size() / 2048) +
                                 "; files past its end are partial or missing."),
        std::string::npos);
    const auto ranges = reader.allocatedRanges();
    ASSERT_FALSE(ranges.empty());
    // The file runs past the end of the capture, so its range has to be clipped to exactly that
    // end.
    EXPECT_EQ(ranges.back().offset + ranges.back().length, bytes.size());
}

// The two byte orders of a both-byte-order field must agree; where they do not
// and nothing confirms either (a disc without a Joliet tree), the
// little-endian value is used, the file is not called intact, and the user is
// told.
TEST(Iso9660Reader, DisagreeingByteOrdersAreReported) {
    auto bytes = imageBytes("gen-plain.iso");
    {
        MemoryImageSource source(bytes);
        ImageVolume v;
        v.length = bytes.size();
        Iso9660Reader reader(source, v);
        // On the unchanged image neither the note nor the file's detail speaks of a disagreement,
        // so what follows comes from the two edits.
        EXPECT_EQ(reader.browseNote().find("disagree"), std::string::npos);
        EXPECT_EQ(reader.layout(reader.find("A.TXT")).detail, "");
    }
    // The big-endian halves of A.TXT's extent and of the volume space size.
    const std::size_t record = rootRecordNamed(bytes, "A.TXT;1");
    // Only the big-endian copies are changed, at byte 6 of the record and byte 84 of the
    // descriptor. The little-endian values still lead to the right bytes.
    storeBe32(bytes.data() + record + 6, loadBe32(bytes.data() + record + 6) + 1);
    storeBe32(bytes.data() + 32768 + 84, loadBe32(bytes.data() + 32768 + 84) + 1);
    MemoryImageSource source(bytes);
    ImageVolume v;
    v.length = bytes.size();
    Iso9660Reader reader(source, v);
    EXPECT_NE(
        reader.browseNote().find(" The little- and big-endian copies of this disc's volume fields disagree; "
                                 "the little-endian values are used."),
        std::string::npos);
    const ImageFile a = reader.find("A.TXT");
    const FileLayout layout = reader.layout(a);
    EXPECT_EQ(layout.state, FileState::partial);
    // Partial without a gap: every byte was read, but the record that led to them is in doubt.
    EXPECT_TRUE(layout.gaps.empty());
    EXPECT_EQ(
        layout.detail,
        "read through an ISO 9660 record whose extent fields disagree between their two byte orders (the "
        "little-endian values are used)");
    EXPECT_EQ(reader.volumeIssues(),
              std::vector<std::string>{"ISO 9660 entry /A.TXT is read through a record whose extent fields "
                                       "disagree between their two byte orders (the little-endian values are "
                                       "used); it is not called intact"});
    // The disagreement in the volume fields does not spread to files. DATA has an unchanged record
    // and stays intact.
    const FileLayout data = reader.layout(reader.find("DATA"));
    EXPECT_EQ(data.state, FileState::intact);
    EXPECT_EQ(data.detail, "");

    // The root record's halves: what the root's own "." record repeats is
    // used; when it repeats neither, the little-endian values, with a line.
    const std::size_t root = loadLe32(bytes.data() + 32768 + 156 + 2) * std::size_t{2048};
    const std::string rootLine =
        "ISO 9660 entry / is read through the primary tree's root directory record, whose extent fields "
        "disagree between their two byte orders (the little-endian values are used); it is not called intact";
    const struct {
        const char* what;
        std::function<void(std::vector<std::byte>&)> damage;
        bool lined;
    } roots[] = {
        {"its big-endian extent changed",
         [](auto& b) { storeBe32(b.data() + 32768 + 156 + 6, loadBe32(b.data() + 32768 + 156 + 6) + 1); },
         false},
        {"its big-endian size changed, its \".\" record's extent too",
         [&](auto& b) {
             storeBe32(b.data() + 32768 + 156 + 14, loadBe32(b.data() + 32768 + 156 + 14) + 2048);
             // Both halves of the "." record's extent move together. The record agrees with itself
             // but no longer names the root, so it cannot settle which of the two sizes is right.
             storeLe32(b.data() + root + 2, loadLe32(b.data() + root + 2) + 1);
             storeBe32(b.data() + root + 6, loadBe32(b.data() + root + 6) + 1);
         },
         true},
    };
    for (const auto& c : roots) {
        SCOPED_TRACE(c.what);
        auto damaged = imageBytes("gen-plain.iso");
        c.damage(damaged);
        MemoryImageSource held(damaged);
        ImageVolume volume;
        volume.length = damaged.size();
        Iso9660Reader opened(held, volume);
        // These copies have an unchanged record for the file, so doubt about the root record does
        // not lower the file's own state.
        EXPECT_EQ(opened.layout(opened.find("A.TXT")).state, FileState::intact);
        const auto issues = opened.volumeIssues();
        // Counts exact matches, so the line must appear once where it is expected and not at all
        // otherwise.
        EXPECT_EQ(std::count(issues.begin(), issues.end(), rootLine), c.lined ? 1 : 0)
            << ::testing::PrintToString(issues);
    }
}

// A file over 4 GiB is recorded in several extents; the image is kept sparse.
TEST(Iso9660Reader, MultiExtentFileOverFourGiB) {
    const fs::path dir = test::sharedFixture("iso9660-multi-extent-v1", [](const fs::path& d) {
        fs::create_directories(d / "src");
        const fs::path f = d / "src/huge.bin";
        test::writeFile(f, "head of the huge file\n");
        // 12293 bytes over 4 GiB, more than the 32-bit size of one extent can hold. Growing the
        // file this way can leave a hole between head and tail instead of writing 4 GiB.
        fs::resize_file(f, 4ull * 1024 * 1024 * 1024 + 4096 * 3 + 5);
        {
            // "r+b" writes in place; a mode that truncates would throw away the size just set. The
            // tail text is 9 bytes long, so it ends exactly at the end of the file.
            FILE* out = std::fopen(f.c_str(), "r+b");
            std::fseek(out, -9, SEEK_END);
            std::fputs("the tail\n", out);
            std::fclose(out);
        }
        test::writeFile(d / "src/small.txt", "small\n");
        // The image goes through a pipe to dd, whose conv=sparse skips blocks of zeros and so
        // leaves holes in the output file.
        mustRun({"sh", "-c",
                 "xorriso -as mkisofs -quiet -iso-level 3 -R -o - '" + (d / "src").string() + "' | dd of='" +
                     (d / "huge.iso").string() + "' bs=1M conv=sparse status=none"});
    });
    auto o = open(dir / "huge.iso");
    const auto files = o.reader->list(o.reader->find(""));
    const auto it =
        std::find_if(files.begin(), files.end(), [](const ImageFile& f) { return f.path == "huge.bin"; });
    ASSERT_NE(it, files.end());
    // Copied so that it can be given to a second reader later on.
    const ImageFile huge = *it;
    EXPECT_EQ(huge.size, 4ull * 1024 * 1024 * 1024 + 4096 * 3 + 5);
    EXPECT_FALSE(huge.contiguous);
    const auto layout = o.reader->layout(huge);
    std::uint64_t total = 0;
    for (const auto& e : layout.extents) total += e.length;
    // The lengths add up to the exact size, so the last extent is not padded to a full block. The
    // tail check below relies on this when it counts 9 bytes back from its end.
    EXPECT_EQ(total, huge.size);
    // Head and tail bytes through the layout.
    const auto& first = layout.extents.front();
    const auto head = o.source->read(first.imageOffset, 22, false);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(head.data()), head.size()),
              "head of the huge file\n");
    const auto& last = layout.extents.back();
    const auto tail = o.source->read(last.imageOffset + last.length - 9, 9, false);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail.data()), tail.size()), "the tail\n");
    // A fresh reader lays it out by listing the parent itself.
    auto fresh = open(dir / "huge.iso");
    // This reader has not listed the directory yet, so it cannot use anything remembered from a
    // listing and has to arrive at the same number of extents from the entry alone.
    EXPECT_EQ(fresh.reader->layout(huge).extents.size(), layout.extents.size());
    EXPECT_NO_THROW(fresh.reader->allocatedRanges());
}

}  // namespace
}  // namespace tvn
