// Damage in an HFS+ catalogue made by xorriso -hfsplus loses the records it
// hit, not the volume: a bad leaf node, an unreadable sector, a bad record
// offset, an unknown record type, a duplicate id, a bitmap that marks the
// catalogue free, a volume cut short. Counts are checked against fls on the
// undamaged volume and against the records the damaged node held.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/file_image_source.h"
#include "filesystems/hfs/hfs_reader.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace tvn {
namespace hfs_catalog_damage {
namespace {

namespace fs = std::filesystem;
using Image = std::vector<std::byte>;

constexpr std::size_t kFilesPerFolder = 150;

std::string folderFile(char folder, std::size_t i) {
    return std::string(1, folder) + "/file-with-a-longer-name-" + std::to_string(1000 + i) + ".txt";
}

// hybrid.iso: folders a/ and b/ of 150 files each (each holding its own path)
// and top.txt, as an ISO 9660 and HFS+ hybrid with an Apple partition map.
fs::path hybridFixture() {
    return test::sharedFixture("hfs-xorriso-damage-v1", [](const fs::path& dir) {
        const fs::path src = dir / "src";
        for (char folder : {'a', 'b'}) {
            fs::create_directories(src / std::string(1, folder));
            for (std::size_t i = 0; i < kFilesPerFolder; ++i)
                test::writeFile(src / folderFile(folder, i), folderFile(folder, i) + "\n");
        }
        test::writeFile(src / "top.txt", "top\n");
        const auto r = test::runCommand({"xorriso", "-as", "mkisofs", "-quiet", "-hfsplus", "-o",
                                         (dir / "hybrid.iso").string(), src.string()});
        if (r.status != 0) throw std::runtime_error("xorriso failed: " + r.err);
    });
}

// The Apple_HFS partition of the image: (offset, length) in bytes.
std::pair<std::uint64_t, std::uint64_t> hfsPartition(const Image& img) {
    const std::uint32_t entries = loadBe32(img.data() + 512 + 4);
    for (std::uint32_t i = 1; i <= entries; ++i) {
        const std::byte* e = img.data() + 512 * i;
        if (std::memcmp(e + 48, "Apple_HFS", 10) == 0)
            return {std::uint64_t{loadBe32(e + 8)} * 512, std::uint64_t{loadBe32(e + 12)} * 512};
    }
    throw std::runtime_error("no Apple_HFS partition");
}

// Where things are in the HFS+ volume of the undamaged image.
struct Geometry {
    std::uint64_t volume = 0;
    std::uint32_t blockSize = 0;
    std::uint64_t catalog = 0;  // image offset of the catalogue's node 0
    std::uint32_t nodeSize = 0;
    std::vector<std::uint32_t> chain;  // leaf node numbers in chain order
    std::uint64_t bitmap = 0;          // image offset of the allocation bitmap
    std::uint64_t node(std::uint32_t n) const { return catalog + std::uint64_t{n} * nodeSize; }
};

Geometry geometryOf(const Image& img) {
    Geometry g;
    g.volume = hfsPartition(img).first;
    const std::byte* h = img.data() + g.volume + 1024;
    g.blockSize = loadBe32(h + 40);
    g.bitmap = g.volume + std::uint64_t{loadBe32(h + 112 + 16)} * g.blockSize;
    g.catalog = g.volume + std::uint64_t{loadBe32(h + 272 + 16)} * g.blockSize;
    g.nodeSize = loadBe16(img.data() + g.catalog + 32);
    for (std::uint32_t n = loadBe32(img.data() + g.catalog + 24); n != 0;
         n = loadBe32(img.data() + g.node(n)))
        g.chain.push_back(n);
    return g;
}

// The folder and file records in a node, as paths ("a/name"; "name" at the
// root); of its records [from, to) only, when given.
std::vector<std::string> recordPaths(const Image& img, const Geometry& g, std::uint32_t n,
                                     std::size_t from = 0, std::size_t to = SIZE_MAX) {
    // The ids of a/ and b/, from their folder records in the leaves.
    std::map<std::uint32_t, std::string> folders{{2, ""}};
    const auto eachRecord = [&](std::uint32_t node, const auto& visit) {
        const std::byte* base = img.data() + g.node(node);
        for (std::uint16_t i = 0; i < loadBe16(base + 10); ++i) {
            const std::byte* r = base + loadBe16(base + g.nodeSize - 2 - 2 * i);
            std::string name;
            for (std::uint16_t k = 0; k < loadBe16(r + 6); ++k)
                name += static_cast<char>(loadBe16(r + 8 + 2 * k));
            visit(loadBe32(r + 2), name, r + 2 + loadBe16(r));
        }
    };
    for (std::uint32_t leaf : g.chain)
        eachRecord(leaf, [&](std::uint32_t parent, const std::string& name, const std::byte* data) {
            if (parent == 2 && loadBe16(data) == 1) folders[loadBe32(data + 8)] = name + "/";
        });
    std::vector<std::string> paths;
    std::size_t index = 0;
    eachRecord(n, [&](std::uint32_t parent, const std::string& name, const std::byte* data) {
        const std::size_t i = index++;
        if (i < from || i >= to) return;
        if (loadBe16(data) != 1 && loadBe16(data) != 2) return;
        const auto folder = folders.find(parent);  // the root folder's own record has parent 1
        paths.push_back(folder == folders.end() ? "(root)" : folder->second + name);
    });
    return paths;
}

struct Opened {
    std::map<std::string, std::string> files;   // path to contents (folders: "/")
    std::map<std::string, FileLayout> folders;  // each folder's own layout once listed
    std::string note;
    std::vector<std::string> issues;
    std::string error;
};

Opened openAndRead(Image img, std::vector<BadRegion> gaps = {}) {
    Opened out;
    const auto [offset, length] = hfsPartition(img);
    test::MemoryImageSource source(std::move(img), std::move(gaps));
    ImageVolume v;
    v.number = 1;
    v.offset = offset;
    v.length = std::min<std::uint64_t>(length, source.size() - offset);
    std::unique_ptr<FilesystemReader> reader;
    out.error = test::errorOf([&] { reader = hfsDriver().open(source, v); });
    if (!reader) return out;
    out.note = reader->browseNote();
    std::function<void(const ImageFile&)> walk = [&](const ImageFile& folder) {
        for (const ImageFile& f : reader->list(folder)) {
            if (f.directory) {
                out.files[f.path] = "/";
                walk(f);
                out.folders[f.path] = reader->layout(f);
                continue;
            }
            const FileLayout layout = reader->layout(f);
            // Partial without gaps: every byte read, through metadata not confirmed.
            const bool unconfirmed = layout.state == FileState::partial && layout.gaps.empty();
            if (layout.state != FileState::intact && !unconfirmed) {
                out.files[f.path] = "(not intact)";
                continue;
            }
            std::string data;
            for (const FileExtent& e : layout.extents) {
                const auto bytes = source.read(e.imageOffset, e.length, true);
                data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            }
            out.files[f.path] = (unconfirmed ? "(" + layout.detail + ") " : "") + data;
        }
    };
    walk(reader->find("/"));
    // After the walk, as the catalogue takes them: listings add lines.
    out.issues = reader->volumeIssues();
    return out;
}

// The listing of the undamaged volume, every file holding its own path.
std::map<std::string, std::string> expectedFiles() {
    std::map<std::string, std::string> files{{"a", "/"}, {"b", "/"}, {"top.txt", "top\n"}};
    for (char folder : {'a', 'b'})
        for (std::size_t i = 0; i < kFilesPerFolder; ++i)
            files[folderFile(folder, i)] = folderFile(folder, i) + "\n";
    return files;
}

TEST(HfsCatalogDamage, UndamagedHybridListsWhatFlsLists) {
    const fs::path image = hybridFixture() / "hybrid.iso";
    const Image img = test::fileBytes(image);
    const Opened opened = openAndRead(img);
    ASSERT_EQ(opened.error, "(no error)");
    EXPECT_EQ(opened.note, "");
    EXPECT_TRUE(opened.issues.empty());
    EXPECT_EQ(opened.files, expectedFiles());
    if (!test::haveTool("fls")) GTEST_SKIP() << "fls (sleuthkit) is not installed";
    const auto fls = test::runCommand(
        {"fls", "-r", "-p", "-o", std::to_string(hfsPartition(img).first / 512), image.string()});
    ASSERT_EQ(fls.status, 0) << fls.err;
    std::size_t listed = 0;
    for (std::size_t at = 0; (at = fls.out.find('\t', at)) != std::string::npos; ++at)
        if (fls.out.compare(at + 1, 1, "$") != 0) ++listed;
    EXPECT_EQ(listed, opened.files.size());
}

// A leaf node in the middle of the chain, with file records of one folder.
TEST(HfsCatalogDamage, ABadLeafNodeLosesOnlyItsRecords) {
    const Image pristine = test::fileBytes(hybridFixture() / "hybrid.iso");
    const Geometry g = geometryOf(pristine);
    ASSERT_GE(g.chain.size(), 5u);
    const std::uint32_t victim = g.chain[g.chain.size() / 2];
    const auto lost = recordPaths(pristine, g, victim);
    ASSERT_FALSE(lost.empty());
    std::map<std::string, std::string> survivors = expectedFiles();
    for (const std::string& path : lost) ASSERT_EQ(survivors.erase(path), 1u) << path;

    const struct {
        const char* what;
        std::function<void(Image&)> damage;
        std::vector<BadRegion> gaps;
        std::string note;
    } cases[] = {
        {"node of an unknown kind",
         [&](Image& i) { i[g.node(victim) + 8] = std::byte{0x55}; },
         {},
         "catalog node " + std::to_string(victim) + ": invalid HFS leaf node"},
        {"record offset inside the descriptor",
         [&](Image& i) { storeBe16(i.data() + g.node(victim) + g.nodeSize - 2, 4); },
         {},
         "catalog node " + std::to_string(victim) + ": invalid HFS record offset"},
        {"forward link into a loop",
         [&](Image& i) { storeBe32(i.data() + g.node(victim), victim); },
         {},
         "(first: catalog node " + std::to_string(victim) + ": cyclic"},
        {"unreadable sector",
         [](Image&) {},
         {{g.node(victim) + 512, 512}},
         "catalog node " + std::to_string(victim) + ": filesystem metadata overlaps unreadable source bytes"},
        {"node zeroed",
         [&](Image& i) {
             std::fill_n(i.begin() + static_cast<std::ptrdiff_t>(g.node(victim)), g.nodeSize, std::byte{0});
         },
         {},
         "catalog node " + std::to_string(victim) + ": invalid HFS leaf node"},
    };
    // The folders that lose entries, by how many: each folder record counts
    // its entries, so a folder listed short of its count is not intact.
    std::map<std::string, std::size_t> shortBy;
    for (const std::string& path : lost)
        if (const auto slash = path.find('/'); slash != std::string::npos) ++shortBy[path.substr(0, slash)];
    ASSERT_FALSE(shortBy.empty());
    // The folder the catalogue's index says the leaf begins with: its first
    // record's parent.
    std::string heldFolder;
    {
        const std::byte* base = pristine.data() + g.node(victim);
        const std::uint32_t parent = loadBe32(base + loadBe16(base + g.nodeSize - 2) + 2);
        for (std::uint32_t leaf : g.chain) {
            const std::byte* n = pristine.data() + g.node(leaf);
            for (std::uint16_t i = 0; i < loadBe16(n + 10); ++i) {
                const std::byte* r = n + loadBe16(n + g.nodeSize - 2 - 2 * i);
                const std::byte* data = r + 2 + loadBe16(r);
                if (loadBe32(r + 2) == 2 && loadBe16(data) == 1 && loadBe32(data + 8) == parent)
                    heldFolder = std::string(1, static_cast<char>(loadBe16(r + 8)));
            }
        }
        if (parent == 2) heldFolder = "/";
    }
    ASSERT_FALSE(heldFolder.empty());
    const std::string heldLine = "HFS+ catalog node " + std::to_string(victim) +
                                 " is lost; by the catalogue's index it held entries of folder " + heldFolder;
    for (const auto& c : cases) {
        Image img = pristine;
        c.damage(img);
        const Opened opened = openAndRead(std::move(img), c.gaps);
        ASSERT_EQ(opened.error, "(no error)") << c.what;
        EXPECT_NE(opened.note.find(c.note), std::string::npos) << c.what << ": " << opened.note;
        // The same texts, one each, become the volume's catalogue issues.
        ASSERT_FALSE(opened.issues.empty()) << c.what;
        EXPECT_NE(opened.issues[0].find(c.note), std::string::npos) << c.what << ": " << opened.issues[0];
        const bool whole = std::string(c.what) == "forward link into a loop";
        EXPECT_EQ(std::count(opened.issues.begin(), opened.issues.end(), heldLine), whole ? 0 : 1)
            << c.what << ": " << testing::PrintToString(opened.issues);
        if (whole)
            EXPECT_EQ(opened.files, expectedFiles()) << c.what;  // the leaves after it are read in node order
        else
            EXPECT_EQ(opened.files, survivors) << c.what;
        for (const auto& [folder, layout] : opened.folders) {
            const auto missing = shortBy.find(folder);
            if (whole || missing == shortBy.end()) {
                EXPECT_EQ(layout.state, FileState::intact) << c.what << ": " << folder;
                continue;
            }
            const std::string count = std::to_string(missing->second) + " of the " +
                                      std::to_string(kFilesPerFolder) + " entries its folder record counts";
            EXPECT_EQ(layout.state, FileState::partial) << c.what << ": " << folder;
            EXPECT_EQ(layout.detail, "listed without " + count) << c.what << ": " << folder;
            const std::string line =
                "HFS+ folder " + folder + " is listed without " + count + "; they are lost";
            EXPECT_EQ(std::count(opened.issues.begin(), opened.issues.end(), line), 1)
                << c.what << ": " << line << testing::PrintToString(opened.issues);
        }
    }
}

// Every sector of the volume's metadata (its header, allocation bitmap,
// extents file and catalogue), unreadable alone: the volume opens, and loses
// at most the records of the one catalogue node that sector lies in. Only the
// sector holding the catalogue's header record refuses it. With the volume
// header's, the alternate header stands in: every file reads, none called
// intact, and a line on the root folder says why.
TEST(HfsCatalogDamage, AnySingleUnreadableMetadataSectorLosesAtMostOneNode) {
    const Image pristine = test::fileBytes(hybridFixture() / "hybrid.iso");
    const Geometry g = geometryOf(pristine);
    std::size_t largestNode = 0;
    for (std::uint32_t leaf : g.chain)
        largestNode = std::max(largestNode, recordPaths(pristine, g, leaf).size());
    const std::uint64_t catalogEnd =
        g.catalog + std::uint64_t{g.nodeSize} * loadBe32(pristine.data() + g.catalog + 36);
    std::vector<std::uint64_t> sectors;
    for (std::uint64_t s = g.volume; s < catalogEnd; s += 512) sectors.push_back(s);
    for (std::uint64_t s = g.bitmap; s < g.bitmap + g.blockSize; s += 512) sectors.push_back(s);
    const auto all = expectedFiles();
    for (const auto& [path, layout] : openAndRead(pristine).folders)
        EXPECT_EQ(layout.state, FileState::intact) << path;
    std::size_t opened = 0;
    for (const std::uint64_t sector : sectors) {
        const Opened o = openAndRead(pristine, {{sector, 512}});
        // A folder made again without its own record is listed from its
        // entries' records: not intact.
        for (const auto& [path, layout] : o.folders)
            if (path.substr(path.rfind('/') + 1).starts_with("#")) {
                EXPECT_EQ(layout.state, FileState::partial) << path;
                EXPECT_EQ(layout.detail, "listed from its entries' own records (its folder record is lost)")
                    << path;
            }
        if (sector == g.catalog) {
            EXPECT_EQ(o.error, "filesystem metadata overlaps unreadable source bytes");
            continue;
        }
        ASSERT_EQ(o.error, "(no error)") << "sector " << sector / 512;
        ++opened;
        if (sector == g.volume + 1024) {
            auto unconfirmed = all;
            for (auto& [path, data] : unconfirmed)
                if (data != "/")
                    data =
                        "(read through the alternate volume header, as the primary cannot be read) " + data;
            EXPECT_EQ(o.files, unconfirmed);
            for (const auto& [path, layout] : o.folders)
                EXPECT_EQ(layout.detail,
                          "read through the alternate volume header, as the primary cannot be read")
                    << path;
            EXPECT_EQ(o.issues,
                      std::vector<std::string>{"HFS+ entry / is read through the alternate volume header, "
                                               "as the primary cannot be read; it is not called intact"});
            continue;
        }
        // A folder lost with its thread lists as "#<id>" under the root: files
        // are matched by their own name, which each one holds.
        std::size_t whole = 0;
        for (const auto& [path, data] : o.files) {
            const std::string leaf = path.substr(path.rfind('/') + 1);
            const bool matches =
                data == "/" ? leaf == "a" || leaf == "b" || leaf.starts_with("#")
                            : data.ends_with(leaf + "\n") && all.count(data.substr(0, data.size() - 1));
            EXPECT_TRUE(matches || path == "top.txt")
                << path << " with sector " << sector / 512 << " unreadable";
            whole += matches || path == "top.txt";
        }
        EXPECT_GE(whole, all.size() - largestNode) << "sector " << sector / 512;
    }
    EXPECT_EQ(opened, sectors.size() - 1);
}

// A volume cut inside its catalogue: the leaves inside the image are read.
TEST(HfsCatalogDamage, AVolumeCutInsideItsCatalogueListsTheLeavesItHolds) {
    Image img = test::fileBytes(hybridFixture() / "hybrid.iso");
    const Geometry g = geometryOf(img);
    ASSERT_GE(g.chain.size(), 4u);
    const std::uint32_t cut = g.chain[g.chain.size() - 2];
    std::set<std::string> kept;
    for (std::uint32_t leaf : g.chain)
        if (g.node(leaf) < g.node(cut))
            for (const std::string& path : recordPaths(img, g, leaf)) kept.insert(path);
    img.resize(g.node(cut));
    const Opened opened = openAndRead(std::move(img));
    ASSERT_EQ(opened.error, "(no error)");
    EXPECT_NE(opened.note.find("catalog node " + std::to_string(cut) + ": HFS read outside volume"),
              std::string::npos)
        << opened.note;
    for (const std::string& path : kept) EXPECT_EQ(opened.files.count(path) + (path == "(root)"), 1u) << path;
}

// Catalogue records used despite a failed check are read, not called intact,
// each with a line: those before a bad record offset in their node, and one
// whose key (its parent folder) comes before the last key of the leaf before.
TEST(HfsCatalogDamage, RecordsUsedDespiteAFailedCheckAreNotCalledIntact) {
    const Image pristine = test::fileBytes(hybridFixture() / "hybrid.iso");
    const Geometry g = geometryOf(pristine);
    const auto node = [&](std::uint32_t n) { return pristine.data() + g.node(n); };
    const auto record = [&](std::uint32_t n, std::uint32_t i) {
        return g.node(n) + loadBe16(node(n) + g.nodeSize - 2 - 2 * i);
    };
    // A leaf after the first whose first record is a file in a/ or b/.
    std::uint32_t moved = 0;
    for (std::size_t k = 1; k < g.chain.size() && moved == 0; ++k) {
        const std::byte* r = pristine.data() + record(g.chain[k], 0);
        if (loadBe32(r + 2) != 2 && loadBe16(r + 2 + loadBe16(r)) == 2) moved = g.chain[k];
    }
    ASSERT_NE(moved, 0u);
    const std::string movedPath = recordPaths(pristine, g, moved, 0, 1).at(0);
    const std::string movedName = movedPath.substr(2);
    const std::uint32_t victim = g.chain[g.chain.size() / 2];
    const std::uint32_t count = loadBe16(node(victim) + 10);
    const std::uint32_t half = count / 2;

    const std::string bounds =
        "catalog B-tree node " + std::to_string(victim) + ", whose record offsets fail their check";
    const std::string order = "catalog records out of key order in B-tree node " + std::to_string(moved);
    const struct {
        const char* what;
        std::function<void(Image&)> damage;
        std::vector<std::string> lost;
        std::vector<std::string> unconfirmed;
        std::string detail;
        std::map<std::string, std::string> added;
        std::string line;  // for the first unconfirmed entry
    } cases[] = {
        {"record offsets failing halfway",
         [&](Image& i) { storeBe16(i.data() + g.node(victim) + g.nodeSize - 2 - 2 * (half + 1), 2); },
         recordPaths(pristine, g, victim, half),
         recordPaths(pristine, g, victim, 0, half),
         bounds,
         {},
         ""},
        {"first record of a leaf moved to the root folder",
         [&](Image& i) { storeBe32(i.data() + record(moved, 0) + 2, 2); },
         {movedPath},
         {},
         order,
         {{movedName, "(read through " + order + ") " + movedPath + "\n"}},
         "HFS+ entry " + movedName + " is read through " + order + "; it is not called intact"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img = pristine;
        c.damage(img);
        const Opened opened = openAndRead(std::move(img));
        ASSERT_EQ(opened.error, "(no error)");
        auto expected = expectedFiles();
        for (const std::string& path : c.lost) ASSERT_EQ(expected.erase(path), 1u) << path;
        for (const std::string& path : c.unconfirmed)
            if (expected.at(path) != "/")
                expected[path] = "(read through " + c.detail + ") " + expected[path];
        for (const auto& [path, data] : c.added) expected[path] = data;
        EXPECT_EQ(opened.files, expected);
        std::string line = c.line;
        for (const std::string& path : c.unconfirmed)
            if (line.empty() && expected.at(path) != "/")
                line = "HFS+ entry " + path + " is read through " + c.detail + "; it is not called intact";
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(std::count(opened.issues.begin(), opened.issues.end(), line), 1)
            << line << testing::PrintToString(opened.issues);
    }
}

// The record of a file found by its name in the catalogue (key and data).
std::byte* recordOf(Image& img, const std::string& name) {
    std::vector<std::byte> units;
    for (char c : name) {
        units.push_back(std::byte{0});
        units.push_back(static_cast<std::byte>(c));
    }
    const auto it = std::search(img.begin(), img.end(), units.begin(), units.end());
    if (it == img.end()) throw std::runtime_error("record not found: " + name);
    return &*it - 8;  // the key length, parent id and name length come first
}

TEST(HfsCatalogDamage, ABadRecordLosesOnlyItsFile) {
    const Image pristine = test::fileBytes(hybridFixture() / "hybrid.iso");
    const std::string victim = folderFile('a', 40).substr(2);
    const std::string other = folderFile('a', 41).substr(2);
    const auto data = [](Image& i, const std::string& name) {
        std::byte* r = recordOf(i, name);
        return r + 2 + loadBe16(r);
    };
    // Of two records with one id the first in key order is kept.
    const struct {
        const char* what;
        std::function<void(Image&)> damage;
        std::string note;
        std::string lost;
    } cases[] = {
        {"unknown record type", [&](Image& i) { storeBe16(data(i, victim), 9); },
         "(first: catalog: unknown HFS catalog record)", victim},
        {"id of another file",
         [&](Image& i) { storeBe32(data(i, other) + 8, loadBe32(data(i, victim) + 8)); },
         "(first: catalog: duplicate or reserved HFS catalog ID)", other},
        {"name longer than its key", [&](Image& i) { storeBe16(recordOf(i, victim) + 6, 200); },
         "(first: catalog: invalid HFS catalog key)", victim},
    };
    for (const auto& c : cases) {
        Image img = pristine;
        c.damage(img);
        const Opened opened = openAndRead(std::move(img));
        ASSERT_EQ(opened.error, "(no error)") << c.what;
        EXPECT_NE(opened.note.find(c.note), std::string::npos) << c.what << ": " << opened.note;
        auto expected = expectedFiles();
        expected.erase("a/" + c.lost);
        EXPECT_EQ(opened.files, expected) << c.what;
    }
}

TEST(HfsCatalogDamage, ABitmapMarkingTheCatalogueFreeIsNotedNotRefused) {
    Image img = test::fileBytes(hybridFixture() / "hybrid.iso");
    const Geometry g = geometryOf(img);
    const std::uint64_t block = (g.catalog - g.volume) / g.blockSize;
    img[g.bitmap + block / 8] &= ~std::byte(0x80 >> (block % 8));
    const Opened opened = openAndRead(std::move(img));
    ASSERT_EQ(opened.error, "(no error)");
    EXPECT_NE(opened.note.find("HFS metadata references unallocated blocks"), std::string::npos)
        << opened.note;
    EXPECT_EQ(opened.files, expectedFiles());
}

// The image cut by a tenth: the allocation bitmap at the volume's end is gone;
// every file wholly inside the cut image reads back.
TEST(HfsCatalogDamage, AVolumeCutByATenthOpens) {
    Image img = test::fileBytes(hybridFixture() / "hybrid.iso");
    const auto [offset, length] = hfsPartition(img);
    img.resize(offset + length - length / 10 / 512 * 512);
    const Opened opened = openAndRead(std::move(img));
    ASSERT_EQ(opened.error, "(no error)");
    EXPECT_NE(opened.note.find("blocks of the HFS allocation bitmap could not be read"), std::string::npos)
        << opened.note;
    ASSERT_EQ(opened.files.size(), expectedFiles().size());
    std::size_t whole = 0;
    for (const auto& [path, data] : opened.files)
        if (data != "(not intact)") {
            EXPECT_EQ(data, expectedFiles().at(path)) << path;
            ++whole;
        }
    EXPECT_GT(whole, opened.files.size() / 2);
}

}  // namespace
}  // namespace hfs_catalog_damage
}  // namespace tvn
