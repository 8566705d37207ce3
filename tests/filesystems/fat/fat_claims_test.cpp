// FAT volumes made by mkfs.fat and written by mtools, each damaged by one
// edit that hides entries or makes two chains share clusters: the entries
// that claim a shared cluster, and the folders that lost records where a
// check can tell, are not intact, and clusters left in use by no listed entry
// have the volume's line. Beside them, healthy volumes with fragmented,
// deleted and re-created files have no such line and every entry intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "filesystems/fat/fat_fixture.h"
#include "filesystems/fat/fat_reader.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace tvn {
namespace fat_claims {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;

struct Shape {
    const char* label;
    std::uint64_t bytes;
    std::vector<std::string> mkfs;
    unsigned bits;
};

// FAT12 in 2 KiB clusters, FAT16 and FAT32 in one-sector clusters.
const Shape kShapes[] = {
    {"fat12", 8ull << 20, {"-F", "12", "-s", "4"}, 12},
    {"fat16", 32ull << 20, {"-F", "16", "-s", "1"}, 16},
    {"fat32", 40ull << 20, {"-F", "32", "-s", "1"}, 32},
};

void mtools(std::vector<std::string> argv) { test::fat::runToolOrThrow(argv); }

// An empty volume of the shape, made by mkfs.fat.
void makeVolume(const fs::path& image, const Shape& shape) {
    test::writeFile(image, "");
    fs::resize_file(image, shape.bytes);
    std::vector<std::string> mkfs{"mkfs.fat"};
    mkfs.insert(mkfs.end(), shape.mkfs.begin(), shape.mkfs.end());
    mkfs.push_back(image.string());
    mtools(mkfs);
}

// Eight files of one record each fill the first quarter of the root; DIR
// holds "." and "..", twelve such files and a long-named one whose two
// long-name records end its first sector and whose short record opens the
// second, then eight files more there. Each file holds a cluster of its own.
const fs::path& claimsFixture() {
    static const fs::path folder = test::sharedFixture("fat-claims-v2", [](const fs::path& dir) {
        const fs::path source = dir / "src";
        fs::create_directories(source / "DIR");
        for (int i = 1; i <= 8; ++i)
            test::writeFile(source / ("A" + std::to_string(i) + ".TXT"), "root file\n");
        std::vector<std::string> inDir;
        for (int i = 1; i <= 12; ++i) inDir.push_back("B" + std::to_string(i) + ".TXT");
        inDir.push_back("long name of mine.txt");
        for (int i = 13; i <= 20; ++i) inDir.push_back("B" + std::to_string(i) + ".TXT");
        for (const std::string& name : inDir)
            test::writeFile(source / "DIR" / name, "in DIR: " + name + "\n");
        for (const Shape& shape : kShapes) {
            const fs::path image = dir / (std::string(shape.label) + ".img");
            makeVolume(image, shape);
            // One at a time, in this order: records are given out in turn.
            for (int i = 1; i <= 8; ++i) {
                const std::string name = "A" + std::to_string(i) + ".TXT";
                mtools({"mcopy", "-i", image.string(), (source / name).string(), "::/" + name});
            }
            mtools({"mmd", "-i", image.string(), "::/DIR"});
            for (const std::string& name : inDir)
                mtools({"mcopy", "-i", image.string(), (source / "DIR" / name).string(), "::/DIR/" + name});
        }
    });
    return folder;
}

// A copy of the fixture's volume of the shape, to damage.
fs::path copyOfFixture(const test::TempDir& dir, const Shape& shape) {
    const fs::path copy = dir / "v.img";
    test::fat::runToolOrThrow({"cp", "--sparse=always",
                               (claimsFixture() / (std::string(shape.label) + ".img")).string(),
                               copy.string()});
    return copy;
}

struct Walked {
    std::map<std::string, FileLayout> layouts;  // the root as ""
    std::map<std::string, std::string> bytes;
    std::vector<std::string> issues;
};

Walked walk(const fs::path& image, std::vector<BadRegion> gaps = {}) {
    FileImageSource source(image, std::move(gaps));
    FatReader reader(source, test::wholeImageVolume(source, "FAT"));
    Walked out;
    std::function<void(const ImageFile&)> visit = [&](const ImageFile& folder) {
        for (const ImageFile& e : reader.list(folder)) {
            if (e.directory) visit(e);
            const FileLayout layout = reader.layout(e);
            out.layouts[e.path] = layout;
            if (!e.directory) out.bytes[e.path] = test::fat::readThroughLayout(source, layout, e.size);
        }
    };
    const ImageFile root = reader.find("/");
    visit(root);
    out.layouts[""] = reader.layout(root);
    out.issues = reader.volumeIssues();
    return out;
}

// The first cluster of an entry, and the image offset of its short record.
struct Place {
    std::uint64_t cluster;
    std::uint64_t record;
};

Place placeOf(const fs::path& image, const std::string& path, const std::string& shortName) {
    FileImageSource source(image);
    FatReader reader(source, test::wholeImageVolume(source, "FAT"));
    const std::string bytes = test::readFile(image);
    const auto at = bytes.find(shortName);
    if (at == std::string::npos) throw std::runtime_error("no record " + shortName);
    return {reader.find(path).id, at};
}

std::uint64_t folderSector(const fs::path& image, unsigned bits, std::uint64_t first, std::uint64_t sector) {
    const auto g = test::FatGeometry::of(image);
    return test::fat::folderRecordOffset(image, bits, first, sector * g.bytesPerSector / 32);
}

const std::string kLostLine = " in use by no listed entry: entries may be lost";

TEST(FatClaims, DamageThatHidesOrSharesClustersIsNamed) {
    const struct {
        const char* what;
        // Damages the copy; returns the unreadable ranges its reading meets.
        std::function<std::vector<BadRegion>(const fs::path&, unsigned bits)> damage;
        // Entries that must not be intact, and the start of a line each must have.
        std::vector<std::pair<std::string, std::string>> doubted;
        // Of the volume's cluster size; 0: no lost-cluster line.
        std::function<std::uint64_t(std::uint64_t)> lostClusters;
    } cases[] = {
        // A2.TXT's first cluster moved onto A1.TXT's (last and only) one: its
        // size still fits, so no chain check fails.
        {"first cluster moved onto another file's last cluster",
         [](const fs::path& copy, unsigned) {
             const Place a1 = placeOf(copy, "A1.TXT", "A1      TXT");
             const Place a2 = placeOf(copy, "A2.TXT", "A2      TXT");
             test::patchFile(
                 copy, a2.record + 26,
                 {static_cast<std::uint8_t>(a1.cluster), static_cast<std::uint8_t>(a1.cluster >> 8)});
             return std::vector<BadRegion>{};
         },
         {{"A1.TXT", "1 FAT cluster is claimed by /A1.TXT and /A2.TXT"},
          {"A2.TXT", "1 FAT cluster is claimed by /A1.TXT and /A2.TXT"}},
         [](std::uint64_t) -> std::uint64_t { return 1; }},
        // Every record of the root lay in its first sector: the root reads
        // as empty, and its files' clusters stay in use.
        {"root's first sector zeroed",
         [](const fs::path& copy, unsigned bits) {
             const auto g = test::FatGeometry::of(copy);
             const std::uint64_t root =
                 bits == 32 ? folderSector(copy, bits, loadLe32(test::readBytesAt(copy, 44, 4).data()), 0)
                            : g.dataOffset() - g.rootEntryCount * 32;
             test::patchFile(copy, root, std::vector<std::uint8_t>(g.bytesPerSector, 0));
             return std::vector<BadRegion>{};
         },
         {{"", "FAT folder / ends at a blank sector"}},
         // Its eight files, DIR's 25 records and the 21 files DIR holds.
         [](std::uint64_t cluster) -> std::uint64_t { return 8 + (25 * 32 + cluster - 1) / cluster + 21; }},
        // DIR's second sector held its last nine files, and nothing follows
        // it: DIR reads as a folder whose records fill its first sector
        // exactly, as its writer may have left it, and only the volume's
        // line tells of the loss.
        {"a folder's last sector zeroed",
         [](const fs::path& copy, unsigned bits) {
             const Place dir = placeOf(copy, "DIR", "DIR        ");
             test::patchFile(copy, folderSector(copy, bits, dir.cluster, 1),
                             std::vector<std::uint8_t>(test::FatGeometry::of(copy).bytesPerSector, 0));
             return std::vector<BadRegion>{};
         },
         {},
         [](std::uint64_t) -> std::uint64_t { return 9; }},
        // The long name's two records end DIR's first sector, its short
        // record opens the second.
        {"a long name's records wholly in an unreadable sector",
         [](const fs::path& copy, unsigned bits) {
             const Place dir = placeOf(copy, "DIR", "DIR        ");
             return std::vector<BadRegion>{
                 {folderSector(copy, bits, dir.cluster, 0), test::FatGeometry::of(copy).bytesPerSector}};
         },
         {{"DIR/LONGNA~1.TXT", "FAT entry DIR/LONGNA~1.TXT follows unreadable directory records"},
          {"DIR", "unreadable FAT directory records in DIR"}},
         [](std::uint64_t) -> std::uint64_t { return 12; }},
    };
    for (const Shape& shape : kShapes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(shape.label) + ": " + c.what);
            test::TempDir dir;
            const fs::path copy = copyOfFixture(dir, shape);
            const Walked healthy = walk(copy);
            const std::vector<BadRegion> gaps = c.damage(copy, shape.bits);
            const Walked walked = walk(copy, gaps);
            // No entry is read with bytes other than its own.
            for (const auto& [path, bytes] : walked.bytes) {
                if (healthy.bytes.contains(path) && path != "A2.TXT") {
                    EXPECT_EQ(bytes, healthy.bytes.at(path)) << path;
                }
            }
            for (const auto& [path, line] : c.doubted) {
                SCOPED_TRACE(path);
                if (!walked.layouts.contains(path)) {
                    ADD_FAILURE() << "not listed";
                    continue;
                }
                EXPECT_EQ(walked.layouts.at(path).state, FileState::partial);
                EXPECT_TRUE(std::any_of(walked.issues.begin(), walked.issues.end(),
                                        [&line = line](const std::string& l) { return l.starts_with(line); }))
                    << ::testing::PrintToString(walked.issues);
            }
            const auto lost = std::find_if(walked.issues.begin(), walked.issues.end(),
                                           [](const std::string& l) { return l.ends_with(kLostLine); });
            const std::uint64_t lostClusters = c.lostClusters(test::FatGeometry::of(copy).clusterBytes);
            if (lostClusters == 0) {
                EXPECT_EQ(lost, walked.issues.end());
            } else {
                if (lost == walked.issues.end()) {
                    ADD_FAILURE() << "no lost-cluster line: " << ::testing::PrintToString(walked.issues);
                    continue;
                }
                EXPECT_EQ(*lost, std::to_string(lostClusters) +
                                     (lostClusters == 1 ? " cluster" : " clusters") + kLostLine);
            }
            // Entries the damage did not touch stay intact.
            for (const auto& [path, layout] : walked.layouts) {
                const bool doubted = std::any_of(c.doubted.begin(), c.doubted.end(),
                                                 [&path = path](const auto& d) { return d.first == path; });
                if (!doubted && !path.empty()) {
                    EXPECT_EQ(layout.state, FileState::intact) << path << ": " << layout.detail;
                }
            }
        }
    }
}

// The last cluster of an entry's chain: its first where it has one.
std::uint64_t lastCluster(const fs::path& image, unsigned bits, std::uint64_t first) {
    std::uint64_t cluster = first;
    while (const std::uint64_t next = test::fat::nextCluster(image, bits, cluster)) cluster = next;
    return cluster;
}

// Whether fsck.fat, asked only to look, finds the volume clean; nullopt
// where it is not installed.
std::optional<bool> fsckClean(const fs::path& image) {
    if (!test::haveTool("fsck.fat")) return std::nullopt;
    return test::runCommand({"fsck.fat", "-n", image.string()}).status == 0;
}

// An entry whose cluster the FAT in use marks free, bad or reserved (in both
// copies, or in the first alone): a file of one cluster, the last cluster of
// a folder. No chain the entry's size asks for passes that entry, yet the
// cluster may be another's by now: the entry is not intact, with a line, as
// fsck.fat finds the volume damaged. Its bytes and everything else read as
// before.
TEST(FatClaims, AnEntryOnAClusterTheFatInUseMarksFreeBadOrReservedIsNotIntact) {
    const auto freeMark = [](unsigned) -> std::uint32_t { return 0; };
    const auto badMark = [](unsigned bits) -> std::uint32_t {
        return bits == 12 ? 0xFF7 : bits == 16 ? 0xFFF7 : 0x0FFFFFF7;
    };
    const auto reservedMark = [](unsigned bits) -> std::uint32_t {
        return bits == 12 ? 0xFF0 : bits == 16 ? 0xFFF0 : 0x0FFFFFF0;
    };
    const struct {
        const char* what;
        const char* path;
        const char* shortName;
        std::function<std::uint32_t(unsigned)> mark;
        bool bothCopies;
    } cases[] = {
        {"a file's only cluster free", "A3.TXT", "A3      TXT", freeMark, true},
        {"a file's only cluster bad", "A3.TXT", "A3      TXT", badMark, true},
        {"a file's only cluster reserved", "A3.TXT", "A3      TXT", reservedMark, true},
        {"a file's only cluster free in the first FAT alone", "A3.TXT", "A3      TXT", freeMark, false},
        {"a folder's last cluster free", "DIR", "DIR        ", freeMark, true},
        {"a folder's last cluster bad in the first FAT alone", "DIR", "DIR        ", badMark, false},
    };
    for (const Shape& shape : kShapes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(shape.label) + ": " + c.what);
            test::TempDir dir;
            const fs::path copy = copyOfFixture(dir, shape);
            const Walked healthy = walk(copy);
            const std::uint64_t last =
                lastCluster(copy, shape.bits, placeOf(copy, c.path, c.shortName).cluster);
            for (unsigned fat = 0; fat < (c.bothCopies ? 2u : 1u); ++fat)
                test::fat::setFatEntry(copy, shape.bits, last, c.mark(shape.bits), fat);
            const Walked walked = walk(copy);
            EXPECT_EQ(walked.bytes, healthy.bytes);
            EXPECT_EQ(walked.layouts.at(c.path).state, FileState::partial);
            const std::string line =
                std::string("FAT entry ") + c.path +
                " is read through clusters the FAT in use marks free, bad or reserved; it "
                "is not called intact";
            EXPECT_NE(std::find(walked.issues.begin(), walked.issues.end(), line), walked.issues.end())
                << ::testing::PrintToString(walked.issues);
            for (const auto& [path, layout] : walked.layouts)
                if (path != c.path && path != "") {
                    EXPECT_EQ(layout.state, FileState::intact) << path << ": " << layout.detail;
                }
            EXPECT_FALSE(std::any_of(walked.issues.begin(), walked.issues.end(),
                                     [](const std::string& l) { return l.ends_with(kLostLine); }));
            if (const auto clean = fsckClean(copy)) {
                EXPECT_FALSE(*clean);
            }
        }
    }
}

// A sector of the first FAT zeroed in the middle of a long file's chain: the
// file is read through the second copy, which holds it whole, and the
// clusters of its chain past that sector are its own, not lost ones.
TEST(FatClaims, AFileReadThroughTheSecondFatHoldsItsWholeChain) {
    test::TempDir dir;
    const fs::path image = dir / "v.img";
    test::writeFile(image, "");
    fs::resize_file(image, 32ull << 20);
    mtools({"mkfs.fat", "-F", "16", "-s", "1", image.string()});
    const std::string bytes = test::fat::patternBytes(600 * 512, 3);
    test::writeFile(dir / "long.bin", bytes);
    test::writeFile(dir / "after.txt", "written after\n");
    mtools({"mcopy", "-i", image.string(), (dir / "long.bin").string(), "::/LONG.BIN"});
    mtools({"mcopy", "-i", image.string(), (dir / "after.txt").string(), "::/AFTER.TXT"});
    // Entries 256 to 511, of the middle of its chain.
    const auto g = test::FatGeometry::of(image);
    test::patchFile(image, (g.reservedSectors + 1) * g.bytesPerSector,
                    std::vector<std::uint8_t>(g.bytesPerSector, 0));
    const Walked walked = walk(image);
    EXPECT_EQ(walked.bytes.at("LONG.BIN"), bytes);
    EXPECT_EQ(walked.layouts.at("LONG.BIN").state, FileState::partial);
    EXPECT_EQ(walked.layouts.at("LONG.BIN").detail,
              "read through the other FAT copy, whose chain fits its size where the chain of the FAT in use "
              "ends early");
    EXPECT_EQ(walked.layouts.at("AFTER.TXT").state, FileState::intact);
    EXPECT_FALSE(std::any_of(walked.issues.begin(), walked.issues.end(), [](const std::string& l) {
        return l.ends_with(kLostLine);
    })) << ::testing::PrintToString(walked.issues);
}

// Folders on a volume with clusters in use by no listed entry, in clusters of
// several sectors: FULL's records fill its first sector exactly, the rest of
// its cluster blank, as its writer left it; LOST held three sectors of
// records and lost its second one, so records follow the blank sector. Only
// LOST is named and not intact.
TEST(FatClaims, AFolderThatFillsItsSectorsIsIntactBesideOneThatLostASector) {
    const Shape shapes[] = {
        {"fat12", 8ull << 20, {"-F", "12", "-s", "4"}, 12},
        {"fat16", 32ull << 20, {"-F", "16", "-s", "4"}, 16},
        {"fat32", 72ull << 20, {"-F", "32", "-s", "2"}, 32},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.label);
        test::TempDir dir;
        const fs::path image = dir / "v.img";
        makeVolume(image, shape);
        // One record each, in name order: "." and ".." and 14 files fill a
        // sector; 46 files and the dot records fill three.
        const auto fill = [&](const std::string& folder, char letter, int count) {
            fs::create_directories(dir / "tree" / folder);
            for (int i = 1; i <= count; ++i) {
                char name[16];
                std::snprintf(name, sizeof name, "%c%02d.TXT", letter, i);
                test::writeFile(dir / "tree" / folder / name, std::string(name) + "\n");
            }
        };
        fill("FULL", 'F', 14);
        fill("LOST", 'L', 46);
        test::copyTreeIntoFat(image, {dir / "tree" / "FULL", dir / "tree" / "LOST"});
        ASSERT_EQ(fsckClean(image).value_or(true), true);
        const Walked healthy = walk(image);
        EXPECT_EQ(healthy.issues, std::vector<std::string>{});

        const std::uint64_t lost = placeOf(image, "LOST", "LOST       ").cluster;
        test::patchFile(image, folderSector(image, shape.bits, lost, 1),
                        std::vector<std::uint8_t>(test::FatGeometry::of(image).bytesPerSector, 0));
        const Walked walked = walk(image);
        EXPECT_EQ(walked.layouts.at("FULL").state, FileState::intact) << walked.layouts.at("FULL").detail;
        EXPECT_EQ(walked.layouts.at("LOST").state, FileState::partial);
        const auto has = [&](const std::string& start) {
            return std::any_of(walked.issues.begin(), walked.issues.end(),
                               [&](const std::string& l) { return l.starts_with(start); });
        };
        EXPECT_FALSE(has("FAT folder FULL ends at a blank sector"))
            << ::testing::PrintToString(walked.issues);
        EXPECT_TRUE(has("FAT folder LOST ends at a blank sector")) << ::testing::PrintToString(walked.issues);
        EXPECT_TRUE(has("16 clusters" + kLostLine)) << ::testing::PrintToString(walked.issues);
        for (const auto& [path, layout] : walked.layouts)
            if (path.starts_with("FULL")) {
                EXPECT_EQ(layout.state, FileState::intact) << path;
            }
        if (const auto clean = fsckClean(image)) {
            EXPECT_FALSE(*clean);
        }
    }
}

// Healthy volumes written as a user writes them: files copied, every other
// one deleted, larger ones copied into the holes (fragmented), deleted ones
// copied again. No chain shares a cluster, none is lost, every entry is
// intact and reads as its source; fsck.fat agrees that nothing is wrong.
TEST(FatClaims, FragmentedDeletedAndRecreatedFilesAreAllIntact) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.label);
        test::TempDir dir;
        const fs::path image = dir / "v.img";
        makeVolume(image, shape);
        const auto clusterBytes = test::FatGeometry::of(image).clusterBytes;
        std::map<std::string, std::string> files;
        const auto put = [&](const std::string& path, std::string bytes) {
            const fs::path local = dir / "piece";
            test::writeFile(local, bytes);
            mtools({"mcopy", "-o", "-i", image.string(), local.string(), "::/" + path});
            files[path] = std::move(bytes);
        };
        const auto remove = [&](const std::string& path) {
            mtools({"mdel", "-i", image.string(), "::/" + path});
            files.erase(path);
        };
        mtools({"mmd", "-i", image.string(), "::/sub"});
        for (int i = 0; i < 40; ++i)
            put((i % 2 ? "sub/small-" : "small-") + std::to_string(i) + ".bin",
                test::fat::patternBytes(clusterBytes, static_cast<std::uint32_t>(i)));
        for (int i = 0; i < 40; i += 2) remove("small-" + std::to_string(i) + ".bin");
        for (int i = 0; i < 4; ++i)
            put("Fragmented file " + std::to_string(i) + ".bin",
                test::fat::patternBytes(7 * clusterBytes + 3, static_cast<std::uint32_t>(100 + i)));
        for (int i = 0; i < 40; i += 4)
            put("small-" + std::to_string(i) + ".bin", test::fat::patternBytes(clusterBytes / 2, 7));
        remove("sub/small-1.bin");
        mtools({"mmd", "-i", image.string(), "::/sub/later"});
        put("sub/later/again.bin", test::fat::patternBytes(3 * clusterBytes, 9));

        const Walked walked = walk(image);
        EXPECT_EQ(walked.issues, std::vector<std::string>{});
        for (const auto& [path, layout] : walked.layouts)
            EXPECT_EQ(layout.state, FileState::intact) << path << ": " << layout.detail;
        EXPECT_EQ(walked.bytes, files);
        if (test::haveTool("fsck.fat")) {
            const auto check = test::runCommand({"fsck.fat", "-n", image.string()});
            EXPECT_EQ(check.status, 0) << check.out << check.err;
        }
    }
}

// Healthy volumes of every cluster size mkfs.fat makes for each FAT width,
// written by mtools: a folder whose records fill a sector exactly, one of
// long names, files of a cluster and of more, some deleted and a larger file
// written into their holes (fragmented); a floppy-sized FAT12 volume written
// full. Nothing is named, every entry is intact and reads as written, and
// fsck.fat finds every volume clean.
TEST(FatClaims, HealthyVolumesOfEveryClusterSizeNameNothing) {
    struct Healthy {
        unsigned bits;
        unsigned sectorsPerCluster;
        std::uint64_t bytes;
    };
    std::vector<Healthy> shapes;
    for (unsigned shift = 0; shift <= 6; ++shift) {
        const unsigned spc = 1u << shift;
        // About 4,000, 30,000 and 80,000 clusters: each width's own range.
        shapes.push_back({12, spc, std::uint64_t{spc} * 512 * 4'000});
        shapes.push_back({16, spc, std::uint64_t{spc} * 512 * 30'000});
        shapes.push_back({32, spc, std::uint64_t{spc} * 512 * 80'000});
    }
    for (const Healthy& shape : shapes) {
        const std::string label = "FAT" + std::to_string(shape.bits) + " in " +
                                  std::to_string(shape.sectorsPerCluster) + "-sector clusters";
        SCOPED_TRACE(label);
        test::TempDir dir;
        const fs::path image = dir / "v.img";
        test::writeFile(image, "");
        fs::resize_file(image, shape.bytes);
        mtools({"mkfs.fat", "-F", std::to_string(shape.bits), "-s", std::to_string(shape.sectorsPerCluster),
                image.string()});
        const std::uint64_t cluster = test::FatGeometry::of(image).clusterBytes;
        const fs::path tree = dir / "tree";
        std::map<std::string, std::string> files;
        const auto put = [&](const std::string& path, std::string bytes) {
            fs::create_directories((tree / path).parent_path());
            test::writeFile(tree / path, bytes);
            files[path] = std::move(bytes);
        };
        // "." and ".." and 14 records fill a sector.
        for (int i = 1; i <= 14; ++i)
            put("EXACT/F" + std::to_string(i) + ".TXT", "exact " + std::to_string(i));
        for (int i = 1; i <= 6; ++i)
            put("Long names/a long name of mine " + std::to_string(i) + ".txt",
                test::fat::patternBytes(cluster / 3, static_cast<std::uint32_t>(i)));
        for (int i = 1; i <= 8; ++i)
            put("small-" + std::to_string(i) + ".bin",
                test::fat::patternBytes(cluster, static_cast<std::uint32_t>(10 + i)));
        put("three clusters and a byte.bin", test::fat::patternBytes(3 * cluster + 1, 30));
        test::copyTreeIntoFat(image, test::sortedEntries(tree));
        for (int i = 2; i <= 8; i += 2) {
            mtools({"mdel", "-i", image.string(), "::/small-" + std::to_string(i) + ".bin"});
            files.erase("small-" + std::to_string(i) + ".bin");
        }
        const fs::path later = dir / "later.bin";
        test::writeFile(later, test::fat::patternBytes(5 * cluster + 7, 40));
        mtools({"mcopy", "-i", image.string(), later.string(), "::/Written into the holes.bin"});
        files["Written into the holes.bin"] = test::readFile(later);
        if (shape.bits == 12 && shape.sectorsPerCluster == 1) {
            // A file as large as what is left: the volume is full.
            const std::string listing =
                test::runCommand({"mdir", "-i", image.string(), "::"}, {}, {"MTOOLS_SKIP_CHECK=1"}).out;
            const auto end = listing.find(" bytes free");
            ASSERT_NE(end, std::string::npos) << listing;
            std::string digits;
            for (auto at = listing.rfind('\n', end) + 1; at < end; ++at)
                if (std::isdigit(static_cast<unsigned char>(listing[at]))) digits += listing[at];
            test::writeFile(later, test::fat::patternBytes(std::stoull(digits), 50));
            mtools({"mcopy", "-i", image.string(), later.string(), "::/FULL.BIN"});
            files["FULL.BIN"] = test::readFile(later);
            EXPECT_NE(test::runCommand({"mdir", "-i", image.string(), "::"}, {}, {"MTOOLS_SKIP_CHECK=1"})
                          .out.find(" 0 bytes free"),
                      std::string::npos);
        }
        const Walked walked = walk(image);
        EXPECT_EQ(walked.issues, std::vector<std::string>{});
        for (const auto& [path, layout] : walked.layouts)
            EXPECT_EQ(layout.state, FileState::intact) << path << ": " << layout.detail;
        EXPECT_EQ(walked.bytes, files);
        if (const auto clean = fsckClean(image)) {
            EXPECT_TRUE(*clean);
        }
    }
}

}  // namespace
}  // namespace fat_claims
}  // namespace tvn
