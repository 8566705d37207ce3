// A damaged volume descriptor costs what no other copy of its fields holds,
// no more: a both-byte-order field whose little-endian half cannot hold is read
// from its big-endian half, a descriptor of another version as version 1's,
// and a primary descriptor that cannot be used leaves the Joliet descriptor,
// which repeats the volume's fields, to read the volume and list its Joliet
// tree. Each is named in a line, and nothing read through it is called intact;
// sleuthkit extracts the same bytes where it reads the disc. A disc cut short
// names the cut, and a folder whose records it took is not intact.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "filesystems/driver_probe.h"
#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/file_image_source.h"
#include "filesystems/iso9660/iso9660_reader.h"
#include "util/bytes.h"

namespace tvn {
namespace iso9660_descriptor_damage {
namespace {

namespace fs = std::filesystem;
using Image = std::vector<std::byte>;

constexpr std::size_t kPrimary = 32768;  // the primary descriptor's slot, block 16
constexpr std::size_t kJolietSlot = kPrimary + 2048;

// src/ (files in folders three deep, empty and multi-block ones, names longer
// than ISO 9660 keeps) and the discs made of it: Rock Ridge and Joliet by
// genisoimage and by xorriso, and Rock Ridge alone by xorriso.
fs::path discs() {
    return test::sharedFixture("iso9660-descriptor-damage-v1", [](const fs::path& dir) {
        const fs::path src = dir / "src";
        const std::vector<std::string> folders = {"", "Notes", "Notes/deeper_folder",
                                                  "pictures with a rather long folder name", "plain"};
        unsigned n = 0;
        for (const std::string& folder : folders) {
            fs::create_directories(src / folder);
            for (unsigned i = 0; i < 6; ++i, ++n) {
                const std::size_t size = std::vector<std::size_t>{0, 9, 2048, 3001, 70'000, 1}[i];
                std::string bytes(size, '\0');
                for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 131 + n * 7) & 0xFF);
                test::writeFile(src / folder / ("File number " + std::to_string(n) + " of the disc.bin"),
                                bytes);
            }
        }
        const auto make = [&](std::vector<std::string> argv, const char* name) {
            argv.insert(argv.end(), {"-o", (dir / name).string(), src.string()});
            test::mustRun(argv);
        };
        make({"genisoimage", "-quiet", "-R", "-J"}, "gen-rj.iso");
        make({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J"}, "xo-rj.iso");
        make({"xorriso", "-as", "mkisofs", "-quiet", "-R"}, "xo-r.iso");
    });
}

// Every entry of the volume that is the whole image, read as the registry's
// recognition and the opener have it; `error` when it cannot be opened.
struct Read {
    std::string recognised;  // the ISO driver's own probe, else its copy probe
    std::string error;
    std::string name;
    std::vector<std::string> issues;
    std::map<std::string, ImageFile> entries;  // by path; the root as ""
    std::map<std::string, FileLayout> layouts;
};

Read readWhole(ImageSource& source, const fs::path& image) {
    Read out;
    out.recognised = test::recognisedBy(iso9660Driver(), source, 0, source.size());
    out.error = test::errorOf([&] {
        const auto reader = iso9660Driver().open(source, test::wholeImage(image));
        out.name = reader->name();
        out.entries[""] = reader->find("");
        test::walkTree(*reader, out.entries[""], out.entries);
        for (const auto& [path, entry] : out.entries) out.layouts[path] = reader->layout(entry);
        out.issues = reader->volumeIssues();
    });
    return out;
}

fs::path writeImage(const fs::path& dir, const Image& bytes) {
    const fs::path image = dir / "damaged.iso";
    test::writeFile(image, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return image;
}

// What sleuthkit extracts of the disc, by path (it writes no empty file).
std::map<std::string, std::string> sleuthkitFiles(const fs::path& image, const fs::path& out) {
    test::mustRun({"tsk_recover", "-e", image.string(), out.string()});
    std::map<std::string, std::string> files;
    for (const auto& it : fs::recursive_directory_iterator(out))
        if (it.is_regular_file())
            files[it.path().lexically_relative(out).string()] = test::readFile(it.path());
    return files;
}

void fill(Image& img, std::size_t at, std::size_t length, std::byte value) {
    std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(at), length, value);
}

TEST(Iso9660DescriptorDamage, AFieldOrDescriptorThatFailsIsReadThroughWhatRepeatsIt) {
    const fs::path dir = discs();
    const fs::path src = dir / "src";
    const auto primaryLine = [](const std::string& failure, const std::string& how) {
        return "ISO 9660 primary volume descriptor " + failure + "; " + how;
    };
    const std::string bigEndian = "the big-endian value is used";
    const auto throughJoliet = [](const std::string& fault) {
        return std::pair{"ISO 9660 primary volume descriptor cannot be used (" + fault +
                             "); the volume is read through its Joliet descriptor, and the Joliet tree is "
                             "listed",
                         "read through the ISO 9660 Joliet descriptor, the primary volume descriptor being "
                         "unusable (" +
                             fault + ")"};
    };
    const std::string slotLacksIdentifier = "the volume descriptor at block 16 lacks the CD001 identifier";
    const auto volumeSpace = [](const Image& img) { return loadBe32(img.data() + kPrimary + 84); };
    const struct {
        const char* what;
        std::function<void(Image&)> edit;
        // The volume's lines: a function of the pristine image.
        std::function<std::vector<std::string>(const Image&)> issues;
        std::string detail;          // every entry partial with it; empty: every entry intact
        const char* name;            // the reader's name: the tree served
        bool peer;                   // sleuthkit reads the damaged disc
        const char* only = nullptr;  // the one disc the edit applies to
    } cases[] = {
        {"the primary's block size zeroed in its little-endian half",
         [](Image& img) { storeLe16(img.data() + kPrimary + 128, 0); },
         [&](const Image&) {
             return std::vector{primaryLine(
                 "has a logical block size of 0 in its little-endian half and 2048 in its big-endian half",
                 bigEndian)};
         },
         "read through an ISO 9660 primary volume descriptor whose logical block size is taken from its "
         "big-endian half",
         "ISO 9660 (Rock Ridge)", true},
        {"the primary's block size 0xFF in its little-endian half",
         [](Image& img) { storeLe16(img.data() + kPrimary + 128, 0xFFFF); },
         [&](const Image&) {
             return std::vector{
                 primaryLine("has a logical block size of 65535 in its little-endian half and 2048 in its "
                             "big-endian half",
                             bigEndian)};
         },
         "read through an ISO 9660 primary volume descriptor whose logical block size is taken from its "
         "big-endian half",
         "ISO 9660 (Rock Ridge)", true},
        {"the primary's volume space size zeroed in its little-endian half",
         [](Image& img) { storeLe32(img.data() + kPrimary + 80, 0); },
         [&](const Image& img) {
             return std::vector{
                 primaryLine("has a volume space size of 0 blocks in its little-endian half and " +
                                 std::to_string(volumeSpace(img)) + " in its big-endian half",
                             bigEndian)};
         },
         "read through an ISO 9660 primary volume descriptor whose volume space size is taken from its "
         "big-endian half",
         "ISO 9660 (Rock Ridge)", true},
        // Both halves could hold; the image holds only the big-endian one.
        {"the primary's volume space size 0xFF in its little-endian half",
         [](Image& img) { storeLe32(img.data() + kPrimary + 80, 0xFFFFFFFF); },
         [&](const Image& img) {
             return std::vector{
                 primaryLine("has a volume space size of 4294967295 blocks in its little-endian half and " +
                                 std::to_string(volumeSpace(img)) + " in its big-endian half",
                             bigEndian)};
         },
         "read through an ISO 9660 primary volume descriptor whose volume space size is taken from its "
         "big-endian half",
         "ISO 9660 (Rock Ridge)", true},
        {"the primary's version 1 made 9", [](Image& img) { img[kPrimary + 6] = std::byte{9}; },
         [&](const Image&) {
             return std::vector{primaryLine("has version 9 where 1 is written",
                                            "its fields, which hold together, are read as version 1's")};
         },
         "read through an ISO 9660 primary volume descriptor of version 9", "ISO 9660 (Rock Ridge)", true},
        {"the primary zeroed", [](Image& img) { fill(img, kPrimary, 2048, std::byte{0}); },
         [&](const Image&) { return std::vector{throughJoliet(slotLacksIdentifier).first}; },
         throughJoliet(slotLacksIdentifier).second, "ISO 9660 (Joliet)", false},
        {"the primary 0xFF", [](Image& img) { fill(img, kPrimary, 2048, std::byte{0xFF}); },
         [&](const Image&) { return std::vector{throughJoliet(slotLacksIdentifier).first}; },
         throughJoliet(slotLacksIdentifier).second, "ISO 9660 (Joliet)", false},
        {"the primary's identifier CDXX1",
         [](Image& img) { img[kPrimary + 3] = img[kPrimary + 4] = std::byte{'X'}; },
         [&](const Image&) { return std::vector{throughJoliet(slotLacksIdentifier).first}; },
         throughJoliet(slotLacksIdentifier).second, "ISO 9660 (Joliet)", false},
        // A copy of the primary later in the set stands in for it (genisoimage
        // leaves block 19 free after the terminator, which moves there).
        {"the primary zeroed, a copy of it in place of the terminator",
         [](Image& img) {
             std::copy_n(img.begin() + kPrimary + 2 * 2048, 2048, img.begin() + kPrimary + 3 * 2048);
             std::copy_n(img.begin() + kPrimary, 2048, img.begin() + kPrimary + 2 * 2048);
             fill(img, kPrimary, 2048, std::byte{0});
         },
         [&](const Image&) {
             return std::vector<std::string>{
                 "ISO 9660 primary volume descriptor cannot be used (" + slotLacksIdentifier +
                 "); the volume is read through a later primary volume descriptor"};
         },
         "read through a later ISO 9660 primary volume descriptor (" + slotLacksIdentifier + ")",
         "ISO 9660 (Rock Ridge)", false, "gen-rj.iso"},
        // A primary that is there but cannot be used leaves the Joliet descriptor too.
        {"the primary's block size 0xFF in both halves",
         [](Image& img) { storeLe32(img.data() + kPrimary + 128, 0xFFFFFFFF); },
         [&](const Image&) {
             return std::vector{throughJoliet("invalid ISO 9660 logical block size").first};
         },
         throughJoliet("invalid ISO 9660 logical block size").second, "ISO 9660 (Joliet)", false},
        {"the primary's volume space size zeroed in both halves",
         [](Image& img) { fill(img, kPrimary + 80, 8, std::byte{0}); },
         [&](const Image&) {
             return std::vector{
                 throughJoliet("ISO 9660 volume space size is smaller than its descriptors").first};
         },
         throughJoliet("ISO 9660 volume space size is smaller than its descriptors").second,
         "ISO 9660 (Joliet)", false},
        // Beside a primary that holds, a Joliet descriptor that fails a check
        // costs its own tree alone.
        {"the Joliet descriptor's version 1 made 9", [](Image& img) { img[kJolietSlot + 6] = std::byte{9}; },
         [&](const Image&) {
             return std::vector<std::string>{
                 "ISO 9660 Joliet descriptor cannot be used (it has version 9 where 1 is written); the "
                 "Joliet "
                 "tree is not read"};
         },
         "", "ISO 9660 (Rock Ridge)", true},
        {"the Joliet descriptor's block size 512 in its little-endian half",
         [](Image& img) { storeLe16(img.data() + kJolietSlot + 128, 512); },
         [&](const Image&) {
             return std::vector<std::string>{
                 "ISO 9660 Joliet descriptor cannot be used (it has a logical block size of 512 in its "
                 "little-endian half and 2048 in its big-endian half); the Joliet tree is not read"};
         },
         "", "ISO 9660 (Rock Ridge)", true},
    };
    for (const char* disc : {"gen-rj.iso", "xo-rj.iso"}) {
        const Image pristine = test::fileBytes(dir / disc);
        ASSERT_EQ(pristine[kPrimary], std::byte{1});
        ASSERT_EQ(pristine[kJolietSlot], std::byte{2});
        for (const auto& c : cases) {
            if (c.only != nullptr && std::string(c.only) != disc) continue;
            SCOPED_TRACE(std::string(disc) + ": " + c.what);
            test::TempDir scratch;
            Image img = pristine;
            c.edit(img);
            const fs::path image = writeImage(scratch.path(), img);
            test::FileImageSource source(image.string());
            const Read read = readWhole(source, image);
            EXPECT_EQ(read.recognised, "ISO 9660");
            EXPECT_EQ(read.error, "(no error)");
            EXPECT_EQ(read.name, c.name);
            EXPECT_EQ(read.issues, c.issues(pristine));
            const FileState state = c.detail.empty() ? FileState::intact : FileState::partial;
            std::set<std::string> expected{""};
            for (const auto& it : fs::recursive_directory_iterator(src)) {
                const std::string path = it.path().lexically_relative(src).string();
                expected.insert(path);
                if (!read.layouts.contains(path)) continue;  // the listing below says so
                const FileLayout& layout = read.layouts.at(path);
                EXPECT_EQ(layout.state, state) << path;
                EXPECT_EQ(layout.detail, c.detail) << path;
                EXPECT_TRUE(layout.gaps.empty()) << path;
                if (!it.is_directory()) {
                    EXPECT_TRUE(test::holdsSourceBytes(source, layout, it.path())) << path;
                }
            }
            if (read.layouts.contains("")) {
                EXPECT_EQ(read.layouts.at("").state, state);
            }
            std::set<std::string> listed;
            for (const auto& [path, layout] : read.layouts) listed.insert(path);
            EXPECT_EQ(listed, expected);
            if (!c.peer) continue;
            std::size_t written = 0;
            for (const auto& it : fs::recursive_directory_iterator(src))
                if (it.is_regular_file() && it.file_size() != 0) ++written;
            const auto theirs = sleuthkitFiles(image, scratch / "peer");
            EXPECT_EQ(theirs.size(), written);
            for (const auto& [path, bytes] : theirs) {
                EXPECT_TRUE(read.entries.contains(path)) << path;
                EXPECT_EQ(test::readFile(src / path), bytes) << path;
            }
        }
    }
}

// Without a Joliet descriptor nothing repeats the primary's fields: a primary
// descriptor lost, or whose field cannot hold in either byte order, loses the
// volume, and the copy probe's line says which structure failed and that no
// copy of it could be read.
TEST(Iso9660DescriptorDamage, WithoutAJolietDescriptorAnUnusablePrimaryLosesTheVolume) {
    ASSERT_NE(iso9660Driver().probeCopy, nullptr);
    const Image pristine = test::fileBytes(discs() / "xo-r.iso");
    const std::string lost =
        "the ISO 9660 volume descriptor at block 16 lacks the CD001 identifier, and no Joliet or other "
        "primary "
        "volume descriptor that repeats the volume's fields could be read";
    const struct {
        const char* what;
        std::function<void(Image&)> edit;
        std::string recognised;
        std::string fault;  // the copy probe's line
        std::string refusal;
    } cases[] = {
        {"the primary zeroed", [](Image& img) { fill(img, kPrimary, 2048, std::byte{0}); }, "", lost,
         "ISO 9660 volume descriptor lacks the CD001 identifier"},
        {"the primary's identifier CDXX1",
         [](Image& img) { img[kPrimary + 3] = img[kPrimary + 4] = std::byte{'X'}; }, "", lost,
         "ISO 9660 volume descriptor lacks the CD001 identifier"},
        {"the primary's block size 0xFF in both halves",
         [](Image& img) { storeLe32(img.data() + kPrimary + 128, 0xFFFFFFFF); }, "ISO 9660", "",
         "invalid ISO 9660 logical block size"},
        {"the primary's volume space size zeroed in both halves",
         [](Image& img) { fill(img, kPrimary + 80, 8, std::byte{0}); }, "ISO 9660", "",
         "ISO 9660 volume space size is smaller than its descriptors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img = pristine;
        c.edit(img);
        test::MemoryImageSource source(img);
        EXPECT_EQ(test::recognisedBy(iso9660Driver(), source, 0, source.size()), c.recognised);
        if (c.recognised.empty()) {
            EXPECT_EQ(iso9660Driver().probeCopy(source, 0, source.size()).fault, c.fault);
        }
        ImageVolume v;
        v.length = source.size();
        EXPECT_EQ(test::errorOf([&] { iso9660Driver().open(source, v); }), c.refusal);
    }
    // A healthy disc and a volume that is no ISO 9660 at all have no fault.
    test::MemoryImageSource whole(pristine);
    EXPECT_EQ(iso9660Driver().probeCopy(whole, 0, whole.size()).fault, "");
    test::MemoryImageSource zeros(Image(pristine.size()));
    const CopyProbe none = iso9660Driver().probeCopy(zeros, 0, zeros.size());
    EXPECT_EQ(none.name, "");
    EXPECT_EQ(none.fault, "");
}

// A disc cut short inside its directory area: a line names the cut, every file
// reads what the image holds of it, and a folder whose records lay past the
// cut is not intact, nor is one whose entries were never listed.
TEST(Iso9660DescriptorDamage, ADiscCutInsideItsDirectoriesNamesTheCutAndTheFoldersItTook) {
    const fs::path dir = discs();
    const fs::path src = dir / "src";
    const Image pristine = test::fileBytes(dir / "xo-rj.iso");
    // Where each entry lies in the whole disc: its primary extent.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> places;  // path: first byte, end
    std::uint64_t jolietRootEnd = 0, lastFolder = 0, firstData = ~std::uint64_t{0};
    {
        test::MemoryImageSource source(pristine);
        const auto reader = iso9660Driver().open(source, test::wholeImage(dir / "xo-rj.iso"));
        std::map<std::string, ImageFile> all;
        all[""] = reader->find("");
        test::walkTree(*reader, all[""], all);
        for (const auto& [path, f] : all) {
            places[path] = {f.id * 2048, f.id * 2048 + f.size};
            if (f.directory) lastFolder = std::max<std::uint64_t>(lastFolder, f.id * 2048);
            if (!f.directory && f.size != 0) firstData = std::min<std::uint64_t>(firstData, f.id * 2048);
        }
        jolietRootEnd = std::uint64_t{loadLe32(pristine.data() + kJolietSlot + 158)} * 2048 +
                        loadLe32(pristine.data() + kJolietSlot + 166);
    }
    const std::uint64_t volumeEnd = std::uint64_t{loadLe32(pristine.data() + kPrimary + 80)} * 2048;
    // xorriso writes the primary tree's folders, then the Joliet tree's, then
    // the files: a cut after the Joliet root costs the primary tree nothing.
    ASSERT_LT(lastFolder, jolietRootEnd);
    ASSERT_LT(jolietRootEnd + 512, firstData);
    for (const std::uint64_t cut : {jolietRootEnd + 512, lastFolder + 512}) {
        SCOPED_TRACE(cut);
        Image img(pristine.begin(), pristine.begin() + static_cast<std::ptrdiff_t>(cut));
        test::TempDir scratch;
        const fs::path image = writeImage(scratch.path(), img);
        test::FileImageSource source(image.string());
        const Read read = readWhole(source, image);
        EXPECT_EQ(read.error, "(no error)");
        // The volume's lines stand in the order met: the cut is seen on opening.
        EXPECT_EQ(read.issues.empty() ? "" : read.issues.front(),
                  "the image ends " + std::to_string(volumeEnd - cut) +
                      " bytes before the end of the ISO 9660 volume; what lies past it "
                      "reads as unreadable sectors");
        const bool foldersCut = cut < jolietRootEnd;
        EXPECT_EQ(read.issues.size(), foldersCut ? 2u : 1u) << ::testing::PrintToString(read.issues);
        std::size_t lost = 0;
        for (const auto& it : fs::recursive_directory_iterator(src)) {
            const std::string path = it.path().lexically_relative(src).string();
            const std::string parent = it.path().parent_path().lexically_relative(src).string();
            if (!read.layouts.contains(path)) {
                // Lost with the records of its folder, which says so.
                ++lost;
                ASSERT_TRUE(foldersCut) << path;
                const std::string shown = parent == "." ? "" : parent;
                if (read.layouts.contains(shown)) {
                    EXPECT_EQ(read.layouts.at(shown).state, FileState::partial) << path;
                    EXPECT_EQ(read.layouts.at(shown).detail,
                              "listed without the ISO 9660 directory records in its unreadable bytes")
                        << path;
                }
                continue;
            }
            const FileLayout& layout = read.layouts.at(path);
            const auto [first, end] = places.at(path);
            if (it.is_directory()) {
                EXPECT_EQ(layout.state, end > cut ? FileState::partial : FileState::intact) << path;
                continue;
            }
            EXPECT_TRUE(test::holdsSourceBytes(source, layout, it.path())) << path;
            const FileState expected = first == end || end <= cut ? FileState::intact
                                       : first >= cut             ? FileState::missing
                                                                  : FileState::partial;
            EXPECT_EQ(layout.state, expected) << path;
            if (expected != FileState::intact) {
                EXPECT_EQ(layout.detail, "ISO 9660 extent lies beyond the end of the captured image") << path;
            }
        }
        EXPECT_EQ(lost != 0, foldersCut);
        EXPECT_EQ(read.layouts.at("").state, FileState::intact);
    }
}

// A root directory record whose extent field is broken in one byte order is
// read through the other, which the root's own "." record repeats, with a
// line: the served tree's root is not called intact (its listing came through
// a record that failed a check), what it holds is; a broken root of the tree
// not served is named and costs nothing.
TEST(Iso9660DescriptorDamage, ARootRecordBrokenInOneByteOrderIsReadThroughTheOtherWithALine) {
    const fs::path dir = discs();
    const auto slotOf = [](const Image& img, std::uint8_t type) {
        for (std::size_t at = kPrimary; at < img.size(); at += 2048)
            if (img[at] == std::byte{type}) return at;
        throw std::runtime_error("no descriptor of that type");
    };
    const struct {
        const char* disc;
        std::uint8_t descriptor;  // 1 primary, 2 Joliet
        std::size_t half;         // 2 little-endian, 6 big-endian
        bool served;              // whether that tree is listed
        const char* order;        // the byte order read
    } rows[] = {
        {"xo-rj.iso", 1, 2, true, "big-endian"},      {"xo-rj.iso", 1, 6, true, "little-endian"},
        {"gen-rj.iso", 1, 2, true, "big-endian"},     {"xo-rj.iso", 2, 2, false, "big-endian"},
        {"gen-rj.iso", 2, 6, false, "little-endian"},
    };
    const Read healthy = [&] {
        test::FileImageSource source((dir / "xo-rj.iso").string());
        return readWhole(source, dir / "xo-rj.iso");
    }();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.disc) + " " + std::to_string(row.descriptor) + " " +
                     std::to_string(row.half));
        Image img = test::fileBytes(dir / row.disc);
        const std::size_t field = slotOf(img, row.descriptor) + 156 + 2 + (row.half - 2);
        img[field] ^= std::byte{0x5A};
        img[field + 1] ^= std::byte{0xA5};
        test::TempDir scratch;
        const fs::path image = writeImage(scratch.path(), img);
        test::FileImageSource source(image.string());
        const Read read = readWhole(source, image);
        ASSERT_EQ(read.error, "(no error)");
        EXPECT_EQ(read.entries.size(), healthy.entries.size());
        const std::string tree = row.descriptor == 1 ? "primary" : "Joliet";
        EXPECT_EQ(
            read.issues,
            (std::vector<std::string>{"ISO 9660 " + tree +
                                      " tree's root directory record has extent fields whose two byte orders "
                                      "disagree; the " +
                                      row.order + " values, which its own \".\" record repeats, are used"}));
        for (const auto& [path, layout] : read.layouts)
            EXPECT_EQ(layout.state, path.empty() && row.served ? FileState::partial : FileState::intact)
                << path;
    }
}

}  // namespace
}  // namespace iso9660_descriptor_damage
}  // namespace tvn
