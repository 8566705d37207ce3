// FAT volumes made by mkfs.fat and written by mtools, each damaged by one
// edit that hides entries or makes two chains share clusters: the entries
// that claim a shared cluster, and the folders that lost records where a
// check can tell, are not intact, and clusters left in use by no listed entry
// have the volume's line. Beside them, healthy volumes with fragmented,
// deleted and re-created files have no such line and every entry intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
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
            test::writeFile(image, "");
            fs::resize_file(image, shape.bytes);
            std::vector<std::string> mkfs{"mkfs.fat"};
            mkfs.insert(mkfs.end(), shape.mkfs.begin(), shape.mkfs.end());
            mkfs.push_back(image.string());
            mtools(mkfs);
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
        // DIR's second sector held its last nine files.
        {"a folder's second sector zeroed",
         [](const fs::path& copy, unsigned bits) {
             const Place dir = placeOf(copy, "DIR", "DIR        ");
             test::patchFile(copy, folderSector(copy, bits, dir.cluster, 1),
                             std::vector<std::uint8_t>(test::FatGeometry::of(copy).bytesPerSector, 0));
             return std::vector<BadRegion>{};
         },
         {{"DIR", "FAT folder DIR ends at a blank sector"}},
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
            const fs::path copy = dir / "v.img";
            test::fat::runToolOrThrow({"cp", "--sparse=always",
                                       (claimsFixture() / (std::string(shape.label) + ".img")).string(),
                                       copy.string()});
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
                if (!doubted && !path.empty() && path != "DIR") {
                    EXPECT_EQ(layout.state, FileState::intact) << path << ": " << layout.detail;
                }
            }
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
        test::writeFile(image, "");
        fs::resize_file(image, shape.bytes);
        std::vector<std::string> mkfs{"mkfs.fat"};
        mkfs.insert(mkfs.end(), shape.mkfs.begin(), shape.mkfs.end());
        mkfs.push_back(image.string());
        mtools(mkfs);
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

}  // namespace
}  // namespace fat_claims
}  // namespace tvn
