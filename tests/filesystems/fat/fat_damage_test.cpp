// FAT volumes made by mkfs.fat and filled by mcopy, each damaged by one edit:
// the volume is recognised and read through what holds (the FAT32 backup boot
// sector, fields settled from the volume's own structures), every file's
// bytes are its source's, nothing read through a failed check is called
// intact, and every loss or doubt has its line.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "filesystems/driver_probe.h"
#include "filesystems/drivers.h"
#include "filesystems/fat/fat_fixture.h"
#include "filesystems/fat/fat_reader.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace tvn {
namespace fat_damage {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;

// The shapes the damage was measured on: FAT12 in 2 KiB clusters on 8 MiB,
// FAT16 on 32 MiB in its default and in 1 KiB clusters, FAT32 in one-sector
// clusters on 64 MiB.
const test::FatFixture& damageFixture() {
    static const test::FatFixture fixture("fat-damage-v1",
                                          {
                                              {"fat12", 8ull << 20, {"-F", "12", "-s", "4"}, 12},
                                              {"fat16", 32ull << 20, {"-F", "16"}, 16},
                                              {"fat16-s2", 32ull << 20, {"-F", "16", "-s", "2"}, 16},
                                              {"fat32", 64ull << 20, {"-F", "32", "-s", "1"}, 32},
                                          });
    return fixture;
}

fs::path copyOf(const test::TempDir& dir, const test::FatImage& image) {
    const fs::path copy = dir / (image.label + ".img");
    test::fat::runToolOrThrow({"cp", "--sparse=always", image.image.string(), copy.string()});
    return copy;
}

// Every file of the source tree by the path the reader lists it under ("100%"
// is stored as a short name only, whose '%' is written %25).
std::map<std::string, std::string> sourceFiles(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string path = entry.path().lexically_relative(root).string();
        if (path == "100%.txt") path = "100%25.txt";
        out[path] = test::readFile(entry.path());
    }
    return out;
}

std::set<std::string> sourceFolders(const fs::path& root) {
    std::set<std::string> out{""};
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_directory()) out.insert(entry.path().lexically_relative(root).string());
    return out;
}

struct Entry {
    bool directory = false;
    FileState state = FileState::intact;
    std::string detail;
    std::string bytes;
};

struct Walked {
    std::map<std::string, Entry> entries;  // the root as ""
    std::vector<std::string> issues;
};

// Opens the image as the registry would (own probe, else copy probe) and
// walks it whole: every entry's state, detail and bytes, then the lines.
Walked walk(const fs::path& image, std::vector<BadRegion> gaps = {}) {
    FileImageSource source(image, std::move(gaps));
    if (test::recognisedBy(fatDriver(), source, 0, source.size()) != "FAT")
        throw std::runtime_error("not recognised as FAT: " + image.string());
    FatReader reader(source, test::wholeImageVolume(source, "FAT"));
    Walked out;
    std::function<void(const ImageFile&)> visit = [&](const ImageFile& directory) {
        for (const ImageFile& e : reader.list(directory)) {
            // A folder's state once its own listing has been read.
            if (e.directory && e.unsupportedReason.empty()) visit(e);
            const FileLayout layout = reader.layout(e);
            Entry entry{e.directory, layout.state, layout.detail, {}};
            if (!e.directory) entry.bytes = test::fat::readThroughLayout(source, layout, e.size);
            out.entries[e.path] = entry;
        }
    };
    const ImageFile root = reader.find("/");
    visit(root);
    const FileLayout rootLayout = reader.layout(root);
    out.entries[""] = {true, rootLayout.state, rootLayout.detail, {}};
    out.issues = reader.volumeIssues();
    return out;
}

// What mcopy -s copies out of the image, by path: empty when it cannot read it.
std::map<std::string, std::string> mcopyFiles(const fs::path& image) {
    test::TempDir out;
    test::runCommand({"mcopy", "-s", "-n", "-i", image.string(), "::/", out.path().string()}, {},
                     {"MTOOLS_SKIP_CHECK=1"});
    return sourceFiles(out.path());
}

// Checks that every entry of the source was read with its bytes, in the
// state `expected` gives it (and nothing more is listed). `listedAs` maps a
// path listed under another name (a short one) to its source path.
void expectWholeTree(const test::FatImage& image, const Walked& walked,
                     const std::function<std::pair<FileState, std::string>(const std::string&)>& expected,
                     const std::map<std::string, std::string>& listedAs = {}) {
    const auto files = sourceFiles(image.source);
    const auto folders = sourceFolders(image.source);
    std::size_t listed = 0;
    for (const auto& [path, entry] : walked.entries) {
        SCOPED_TRACE(path);
        ++listed;
        const auto alias = listedAs.find(path);
        const std::string source = alias == listedAs.end() ? path : alias->second;
        if (entry.directory) {
            EXPECT_TRUE(folders.contains(source));
        } else {
            ASSERT_TRUE(files.contains(source));
            EXPECT_EQ(entry.bytes, files.at(source));
        }
        const auto [state, detail] = expected(path);
        EXPECT_EQ(entry.state, state);
        EXPECT_EQ(entry.detail, detail);
    }
    EXPECT_EQ(listed, files.size() + folders.size());
}

// What the driver's copy probe makes of the whole image; nothing where it has none.
CopyProbe copyProbe(ImageSource& source) {
    return fatDriver().probeCopy ? fatDriver().probeCopy(source, 0, source.size()) : CopyProbe{};
}

std::uint64_t le32At(const fs::path& image, std::uint64_t offset) {
    return loadLe32(test::readBytesAt(image, offset, 4).data());
}

// One edit of a fresh volume's boot sector: the volume is still FAT, read
// whole through what holds, with a line naming what was used, and no entry
// (folders and empty files too) is called intact; the peer reads the same
// files.
TEST(FatDamage, BootSectorDamageIsReadThroughWhatHolds) {
    const auto blank = [](const fs::path& copy) {
        test::patchFile(copy, 0, std::vector<std::uint8_t>(512, 0));
    };
    const auto bytesAt = [](std::uint64_t offset, std::vector<std::uint8_t> bytes) {
        return [=](const fs::path& copy) { test::patchFile(copy, offset, bytes); };
    };
    const std::string backupRead =
        "; the volume was read through its backup at sector 6, and no file on it "
        "is called intact";
    const std::string signatureRead =
        "FAT boot sector lacks its boot signature (55 AA at byte 510); its fields hold together and the "
        "volume "
        "is read through them, and no file on it is called intact";
    const struct {
        const char* what;
        const char* image;
        std::function<void(const fs::path&)> damage;
        std::string line;
        const char* detail;
        const char* peer;  // "mcopy", "tsk" or null
    } cases[] = {
        {"FAT32 boot sector zeroed", "fat32", blank, "FAT boot sector is blank" + backupRead,
         "read through the FAT backup boot sector", "tsk"},
        {"FAT12 signature ff 7f", "fat12", bytesAt(510, {0xFF, 0x7F}), signatureRead,
         "read through a FAT boot sector that lacks its boot signature", "mcopy"},
        {"FAT16 signature 54 aa", "fat16", bytesAt(510, {0x54, 0xAA}), signatureRead,
         "read through a FAT boot sector that lacks its boot signature", "mcopy"},
        {"FAT16 signature ff 7f, 1 KiB clusters", "fat16-s2", bytesAt(510, {0xFF, 0x7F}), signatureRead,
         "read through a FAT boot sector that lacks its boot signature", "mcopy"},
        {"FAT32 signature ff 7f", "fat32", bytesAt(510, {0xFF, 0x7F}),
         "FAT boot sector lacks its boot signature (55 AA at byte 510)" + backupRead,
         "read through the FAT backup boot sector", "mcopy"},
        {"FAT32 signature 54 aa", "fat32", bytesAt(510, {0x54, 0xAA}),
         "FAT boot sector lacks its boot signature (55 AA at byte 510)" + backupRead,
         "read through the FAT backup boot sector", "mcopy"},
        {"FAT32 sectors per cluster zeroed", "fat32", bytesAt(13, {0x00}),
         "FAT boot sector fails its checks (its sectors per cluster (0) are not a power of two up to 128)" +
             backupRead,
         "read through the FAT backup boot sector", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::FatImage& image = damageFixture().image(c.image);
        test::TempDir dir;
        const fs::path copy = copyOf(dir, image);
        {
            // Before the edit nothing of it is doubted.
            const Walked healthy = walk(copy);
            EXPECT_EQ(healthy.issues, std::vector<std::string>{});
            expectWholeTree(image, healthy, [](const std::string&) {
                return std::pair{FileState::intact, std::string()};
            });
        }
        c.damage(copy);
        const Walked walked = walk(copy);
        EXPECT_EQ(walked.issues, std::vector<std::string>{c.line});
        expectWholeTree(image, walked, [&](const std::string&) {
            return std::pair{FileState::partial, std::string(c.detail)};
        });
        const auto files = sourceFiles(image.source);
        if (c.peer && std::string(c.peer) == "mcopy" && test::haveTool("mcopy")) {
            EXPECT_EQ(mcopyFiles(copy), files);
        } else if (c.peer && test::haveTool("tsk_recover")) {
            // tsk_recover leaves out empty files.
            auto nonEmpty = files;
            std::erase_if(nonEmpty, [](const auto& f) { return f.second.empty(); });
            std::map<std::string, std::string> recovered;
            for (const auto& [path, bytes] : test::tskRecovered(copy))
                recovered[path == "100%.txt" ? "100%25.txt" : path] = bytes;
            EXPECT_EQ(recovered, nonEmpty);
        }
    }
}

// A field that cannot hold moves the root or the data region: it is settled
// from what the volume shows (the folders' "." and ".." records, where the
// copies of the FAT lie, the FAT32 backup boot sector), the volume reads
// whole, and nothing read through the settled field is intact.
TEST(FatDamage, FieldsThatCannotHoldAreSettledFromTheVolume) {
    const struct {
        const char* what;
        const char* image;
        // Patches the copy; returns the line expected.
        std::function<std::string(const fs::path&)> damage;
        const char* detail;
        bool mcopyReadsAll;
    } cases[] = {
        {"FAT12 root entry count 512 to 513", "fat12",
         [](const fs::path& copy) {
             const auto g = test::FatGeometry::of(copy);
             test::patchFile(copy, 17, {0x01, 0x02});
             // The root's three folders (d1, Empty Folder, many) begin where
             // its 512 entries end.
             return "FAT boot sector's root entry count (513) does not fill whole sectors; the data region "
                    "was "
                    "taken to begin at sector " +
                    std::to_string(g.dataOffset() / g.bytesPerSector) +
                    ", where 3 of the 3 folders of the root tested begin with their . and .. records, and no "
                    "file on the volume is called intact";
         },
         "read through a FAT boot sector with fields settled from the volume", true},
        {"FAT16 FAT count 2 to 1", "fat16",
         [](const fs::path& copy) {
             const auto g = test::FatGeometry::of(copy);
             test::patchFile(copy, 16, {0x01});
             return "FAT boot sector's fields do not hold: the second copy of the FAT begins " +
                    std::to_string(g.sectorsPerFat) +
                    " sectors after the first; the volume was read with FAT count 2 (it says 1), and no file "
                    "on "
                    "it is called intact";
         },
         "read through a FAT boot sector with fields settled from the volume", false},
        {"FAT32 sectors per FAT one more, the backup's as made", "fat32",
         [](const fs::path& copy) {
             const std::uint64_t perFat = le32At(copy, 36);
             test::patchFile(copy, 36, test::le32Bytes(static_cast<std::uint32_t>(perFat + 1)));
             return "FAT boot sector and its backup at sector 6 disagree (sectors per FAT " +
                    std::to_string(perFat + 1) + " against " + std::to_string(perFat) +
                    "); the volume was read through the backup, whose FAT copies lie where it places them, "
                    "and "
                    "no file on it is called intact";
         },
         "read through a FAT boot sector with fields settled from the volume", false},
        // One FAT fewer leaves more clusters than the FAT holds: the boot
        // sector fails outright.
        {"FAT32 FAT count 2 to 1, the backup's as made", "fat32",
         [](const fs::path& copy) {
             test::patchFile(copy, 16, {0x01});
             return std::string(
                 "FAT boot sector fails its checks (FAT is too short for its cluster count); the "
                 "volume was read through its backup at sector 6, and no file on it is called "
                 "intact");
         },
         "read through the FAT backup boot sector", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::FatImage& image = damageFixture().image(c.image);
        test::TempDir dir;
        const fs::path copy = copyOf(dir, image);
        const std::string line = c.damage(copy);
        const Walked walked = walk(copy);
        EXPECT_EQ(walked.issues, std::vector<std::string>{line});
        expectWholeTree(image, walked, [&](const std::string&) {
            return std::pair{FileState::partial, std::string(c.detail)};
        });
        if (c.mcopyReadsAll && test::haveTool("mcopy")) {
            EXPECT_EQ(mcopyFiles(copy), sourceFiles(image.source));
        }
    }
}

// Where the fields hold but the root's folders do not begin with their "."
// and ".." records where they place the data region, the region is in
// doubt: the volume is read as the fields say, and no file is called intact.
TEST(FatDamage, ADataRegionItsFoldersDoNotConfirmIsNotIntact) {
    const test::FatImage& image = damageFixture().image("fat16");
    test::TempDir dir;
    const fs::path copy = copyOf(dir, image);
    // 512 root entries to 768: a whole number of sectors, 16 too many.
    test::patchFile(copy, 18, {0x03});
    const auto g = test::FatGeometry::of(copy);
    const Walked walked = walk(copy);
    ASSERT_FALSE(walked.issues.empty());
    EXPECT_EQ(walked.issues.front(),
              "none of the 3 folders of the FAT root tested begin with their . and .. records where the boot "
              "sector places the data region (sector " +
                  std::to_string(g.dataOffset() / g.bytesPerSector) +
                  "); the volume is read through it, and no file on it is called intact");
    for (const auto& [path, entry] : walked.entries) EXPECT_NE(entry.state, FileState::intact) << path;
}

// The recognition of a volume that still bears FAT marks but whose boot
// sector no copy stands in for names what failed; a partition table is no
// FAT volume, by its own signature or by a copy.
TEST(FatDamage, ProbesNameWhatFailedAndLeavePartitionTablesAlone) {
    const test::FatImage& fat32 = damageFixture().image("fat32");
    const test::FatImage& fat16 = damageFixture().image("fat16");
    const std::uint64_t fat32Table = test::FatGeometry::of(fat32.image).reservedSectors * 512;
    const std::uint64_t fat16Table = test::FatGeometry::of(fat16.image).reservedSectors * 512;
    const struct {
        const char* what;
        const test::FatImage& image;
        std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> patches;
        const char* fault;
    } cases[] = {
        {"FAT32 boot sector zeroed, its backup's sectors per cluster too",
         fat32,
         {{0, std::vector<std::uint8_t>(512, 0)}, {6 * 512 + 13, {0x00}}},
         "FAT boot sector is blank, and its backup at sector 6 fails its checks (its sectors per cluster (0) "
         "are "
         "not a power of two up to 128); no copy of it could be read"},
        {"FAT32 signature changed in both boot sectors, the FAT's first sector zeroed",
         fat32,
         {{510, {0xFF, 0x7F}},
          {6 * 512 + 510, {0xFF, 0x7F}},
          {fat32Table, std::vector<std::uint8_t>(512, 0)}},
         "FAT boot sector lacks its boot signature (55 AA at byte 510) and the FAT its fields place does not "
         "begin like one, and its backup at sector 6 lacks its boot signature; no copy of it could be read"},
        {"FAT16 signature changed, the FAT's first sector zeroed",
         fat16,
         {{510, {0xFF, 0x7F}}, {fat16Table, std::vector<std::uint8_t>(512, 0)}},
         "FAT boot sector lacks its boot signature (55 AA at byte 510) and the FAT its fields place does not "
         "begin like one; no copy of it could be read"},
        {"FAT16 bytes per sector zeroed",
         fat16,
         {{11, {0x00, 0x00}}},
         "FAT boot sector fails its checks (its bytes per sector (0) are not 512, 1024, 2048 or 4096); no "
         "copy "
         "of it could be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path copy = copyOf(dir, c.image);
        for (const auto& [offset, bytes] : c.patches) test::patchFile(copy, offset, bytes);
        FileImageSource source(copy);
        EXPECT_EQ(fatDriver().probe(source, 0, source.size()), "");
        const CopyProbe found = copyProbe(source);
        EXPECT_EQ(found.name, "");
        EXPECT_EQ(found.fault, c.fault);
    }

    // A disk partitioned by sfdisk, FAT32 and FAT16 volumes made in its
    // partitions: its first sector (a table, no boot record) is no FAT
    // volume and bears no FAT marks, with or without boot code; each
    // partition is FAT by its own signature.
    if (!test::haveTool("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
    test::TempDir dir;
    const fs::path disk = dir / "disk.img";
    test::writeFile(disk, "");
    fs::resize_file(disk, 100ull << 20);
    const auto table = test::runCommand({"sfdisk", "--quiet", disk.string()}, "2048,131072,c\n,,6\n");
    ASSERT_EQ(table.status, 0) << table.err;
    test::fat::runToolOrThrow(
        {"mkfs.fat", "-F", "32", "-s", "1", "--offset", "2048", disk.string(), "65536"});
    test::fat::runToolOrThrow({"mkfs.fat", "-F", "16", "--offset", "133120", disk.string()});
    for (const bool bootCode : {false, true}) {
        SCOPED_TRACE(bootCode ? "with boot code" : "without boot code");
        if (bootCode) test::patchFile(disk, 0, {0xEB, 0x63, 0x90});
        FileImageSource source(disk);
        EXPECT_EQ(fatDriver().probe(source, 0, source.size()), "");
        const CopyProbe found = copyProbe(source);
        EXPECT_EQ(found.name, "");
        EXPECT_EQ(found.fault, "");
        EXPECT_EQ(fatDriver().probe(source, 2048 * 512, 131072 * 512), "FAT");
        EXPECT_EQ(fatDriver().probe(source, 133120 * 512, source.size() - 133120 * 512), "FAT");
    }
}

// A FAT12 or FAT16 volume whose boot sector is unreadable keeps no copy of
// it: the copy probe names what failed, the backup it looked for and the two
// FATs that still say the volume is FAT's. An exFAT volume with its first
// sector unreadable bears no such marks.
TEST(FatDamage, AnUnreadableBootSectorIsNamedWithTheCopiesTried) {
    for (const char* label : {"fat12", "fat16"}) {
        SCOPED_TRACE(label);
        const test::FatImage& image = damageFixture().image(label);
        const auto g = test::FatGeometry::of(image.image);
        FileImageSource source(image.image, {{0, 512}});
        const CopyProbe found = copyProbe(source);
        EXPECT_EQ(found.name, "");
        EXPECT_EQ(
            found.fault,
            "FAT boot sector is unreadable, and no backup boot sector at sector 6 holds together (FAT12 "
            "and FAT16 keep none), though two FATs begin at sectors " +
                std::to_string(g.reservedSectors) + " and " +
                std::to_string(g.reservedSectors + g.sectorsPerFat) + "; no copy of it could be read");
    }
    if (!test::haveTool("mkfs.exfat")) GTEST_SKIP() << "mkfs.exfat is not installed";
    test::TempDir dir;
    const fs::path exfat = dir / "v.img";
    test::writeFile(exfat, "");
    fs::resize_file(exfat, 8ull << 20);
    test::fat::runToolOrThrow({"mkfs.exfat", exfat.string()});
    FileImageSource source(exfat, {{0, 512}});
    const CopyProbe found = copyProbe(source);
    EXPECT_EQ(found.name, "");
    EXPECT_EQ(found.fault, "");
}

// Formats whose boot sector looks most like FAT's (exFAT, NTFS), with or
// without the 55 AA signature, are never FAT volumes.
TEST(FatDamage, OtherFormatsWithoutTheirSignatureAreNoFatVolumes) {
    const struct {
        const char* tool;
        std::vector<std::string> arguments;
        std::uint64_t bytes;
    } cases[] = {
        {"mkfs.exfat", {}, 8ull << 20},
        {"mkntfs", {"-F", "-f", "-q"}, 8ull << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        if (!test::haveTool(c.tool)) {
            std::cout << c.tool << " is not installed; skipped\n";
            continue;
        }
        test::TempDir dir;
        const fs::path image = dir / "v.img";
        test::writeFile(image, "");
        fs::resize_file(image, c.bytes);
        std::vector<std::string> argv{c.tool};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        argv.push_back(image.string());
        test::fat::runToolOrThrow(argv);
        for (const bool signature : {true, false}) {
            if (!signature) test::patchFile(image, 510, {0x00, 0x00});
            FileImageSource source(image);
            EXPECT_EQ(fatDriver().probe(source, 0, source.size()), "") << signature;
            const CopyProbe found = copyProbe(source);
            EXPECT_EQ(found.name, "") << signature;
            EXPECT_EQ(found.fault, "") << signature;
        }
    }
}

// The first FAT zeroed or unreadable, the second intact: every chain is
// read through the second copy, each file whole with its source's bytes,
// and what was read through it is named and not intact.
TEST(FatDamage, AFirstFatZeroedOrUnreadableIsReadThroughTheSecond) {
    for (const char* label : {"fat12", "fat16", "fat32"}) {
        for (const bool unreadable : {false, true}) {
            SCOPED_TRACE(std::string(label) + (unreadable ? ": first FAT unreadable" : ": first FAT zeroed"));
            const test::FatImage& image = damageFixture().image(label);
            test::TempDir dir;
            const fs::path copy = copyOf(dir, image);
            const auto g = test::FatGeometry::of(copy);
            const BadRegion table{g.reservedSectors * g.bytesPerSector, g.sectorsPerFat * g.bytesPerSector};
            std::vector<BadRegion> gaps;
            if (unreadable)
                gaps.push_back(table);
            else
                test::patchFile(copy, table.offset, std::vector<std::uint8_t>(table.length, 0));
            const Walked walked = walk(copy, gaps);
            const auto files = sourceFiles(image.source);
            std::map<std::string, std::string> read;
            for (const auto& [path, entry] : walked.entries) {
                if (entry.directory) continue;
                read[path] = entry.bytes;
                // A file of more than one cluster followed its chain.
                if (entry.bytes.size() > image.clusterBytes) {
                    EXPECT_EQ(entry.state, FileState::partial) << path;
                    EXPECT_EQ(entry.detail,
                              unreadable
                                  ? "read through FAT entries taken from the other FAT copy, as a sector "
                                    "of the FAT in use is unreadable"
                                  : "read through the other FAT copy, whose chain fits its size where the "
                                    "chain of the FAT in use ends early")
                        << path;
                }
            }
            EXPECT_EQ(read, files);
            EXPECT_FALSE(walked.issues.empty());
        }
    }
}

// Offset of the first occurrence of a byte string in a file (a directory record).
std::uint64_t offsetOf(const fs::path& image, const std::string& needle) {
    const std::string bytes = test::readFile(image);
    const auto at = bytes.find(needle);
    if (at == std::string::npos) throw std::runtime_error("pattern not in image: " + needle);
    return at;
}

// A stray non-zero byte after a folder's end record (the fixed root, a
// folder's cluster): the folder is listed as it ends, named in a line and
// partial, and nothing else changes.
TEST(FatDamage, AStrayByteAfterAnEndRecordLeavesItsFolderPartial) {
    for (const char* label : {"fat12", "fat16-s2", "fat32"}) {
        for (const std::string folder : {"", "d1/d2"}) {
            SCOPED_TRACE(std::string(label) + " /" + folder);
            const test::FatImage& image = damageFixture().image(label);
            test::TempDir dir;
            const fs::path copy = copyOf(dir, image);
            const auto g = test::FatGeometry::of(copy);
            // The record at `index` of the folder.
            std::function<std::uint64_t(std::uint64_t)> record;
            if (folder.empty() && image.bits < 32) {
                record = [&](std::uint64_t index) {
                    return g.dataOffset() - g.rootEntryCount * 32 + index * 32;
                };
            } else {
                FileImageSource source(copy);
                FatReader reader(source, test::wholeImageVolume(source, "FAT"));
                const std::uint64_t first = folder.empty() ? le32At(copy, 44) : reader.find(folder).id;
                record = [&, first](std::uint64_t index) {
                    return test::fat::folderRecordOffset(copy, image.bits, first, index);
                };
            }
            std::uint64_t end = 0;
            while (test::readBytesAt(copy, record(end), 1)[0] != 0) ++end;
            test::patchFile(copy, record(end + 1) + 28, {0x01, 0x00, 0x00, 0x00});
            const Walked walked = walk(copy);
            const std::string shown = folder.empty() ? "/" : folder;
            EXPECT_EQ(walked.issues, std::vector<std::string>{"FAT directory records follow the end of " +
                                                              shown + " (entry " + std::to_string(end) +
                                                              " ends it; 0 entries after it listed)"});
            expectWholeTree(image, walked, [&](const std::string& path) {
                if (path == folder)
                    return std::pair{FileState::partial,
                                     "listed though its records go on after the end record at entry " +
                                         std::to_string(end)};
                return std::pair{FileState::intact, std::string()};
            });
        }
    }
}

// A damaged long-name record loses the name, not the file: it is listed
// under its short name with its bytes, partial, and a line says the long
// name could not be read; one whose units decode to a character no FAT name
// holds ('/', '\\'; its checksum intact) is named so.
TEST(FatDamage, ALostLongNameIsNamedAndNotIntact) {
    const std::string kShort = "LONGFI~1.TXT";
    const std::string kLong = "Long File Name with spaces.txt";
    const std::string kLine =
        "the long name of FAT entry " + kShort +
        " could not be read (its long-name records are damaged); it is listed under its "
        "short name";
    const std::string kDetail = "listed under its short name; its long name could not be read";
    const std::string kRefusedDetail =
        "listed under its short name; its long name holds a character FAT does not allow in names";
    const auto refusedLine = [&](const std::string& escaped) {
        return "the long name of FAT entry " + kShort + " (" + escaped +
               ") holds a character FAT does not allow in names; it is listed under its short name";
    };
    // The second unit of the name, in the record before the short one.
    const auto secondUnit = [](std::uint8_t unit) {
        return [unit](const fs::path& copy, std::uint64_t at) {
            test::patchFile(copy, at - 32 + 3, {unit, 0});
        };
    };
    // Its 30 characters take three records before the short one, the last
    // part first.
    const struct {
        const char* what;
        std::function<void(const fs::path&, std::uint64_t shortRecord)> damage;
        bool endsRoot;     // the damage reads as the root's end record
        std::string line;  // empty: the line of a name that could not be read
    } cases[] = {
        {"8 bytes of the middle record's units zeroed",
         [](const fs::path& copy, std::uint64_t at) {
             test::patchFile(copy, at - 64 + 16, std::vector<std::uint8_t>(8, 0));
         },
         false, ""},
        {"checksum of the first record changed",
         [](const fs::path& copy, std::uint64_t at) { test::flipByte(copy, at - 96 + 13, 0x01); }, false, ""},
        {"sequence number of the middle record changed",
         [](const fs::path& copy, std::uint64_t at) { test::patchFile(copy, at - 64, {0x03}); }, false, ""},
        {"the record before the short one zeroed",
         [](const fs::path& copy, std::uint64_t at) {
             test::patchFile(copy, at - 32, std::vector<std::uint8_t>(32, 0));
         },
         true, ""},
        {"the name's second character made '/'", secondUnit('/'), false,
         refusedLine("L%2Fng File Name with spaces.txt")},
        {"the name's second character made '\\'", secondUnit('\\'), false,
         refusedLine("L%5Cng File Name with spaces.txt")},
    };
    for (const char* label : {"fat12", "fat16", "fat32"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(label) + ": " + c.what);
            const test::FatImage& image = damageFixture().image(label);
            test::TempDir dir;
            const fs::path copy = copyOf(dir, image);
            c.damage(copy, offsetOf(copy, "LONGFI~1TXT"));
            const Walked walked = walk(copy);
            const std::string line = c.line.empty() ? kLine : c.line;
            ASSERT_TRUE(walked.entries.contains(kShort));
            EXPECT_FALSE(walked.entries.contains(kLong));
            EXPECT_EQ(walked.entries.at(kShort).bytes, test::readFile(image.source / kLong));
            EXPECT_EQ(walked.entries.at(kShort).state, FileState::partial);
            if (c.endsRoot) {
                // Read on past the end record: the root says so too, and
                // what follows is not called intact.
                EXPECT_NE(std::find(walked.issues.begin(), walked.issues.end(), line), walked.issues.end());
                EXPECT_EQ(walked.entries.at("").state, FileState::partial);
                continue;
            }
            EXPECT_EQ(walked.issues, std::vector<std::string>{line});
            // The root's listing no longer holds the entry's own name.
            expectWholeTree(
                image, walked,
                [&](const std::string& path) {
                    if (path.empty())
                        return std::pair{
                            FileState::partial,
                            "listed with an entry whose name was lost or damaged (" + kShort + ")"};
                    if (path != kShort) return std::pair{FileState::intact, std::string()};
                    return std::pair{FileState::partial, c.line.empty() ? kDetail : kRefusedDetail};
                },
                {{kShort, kLong}});
        }
    }
}

}  // namespace
}  // namespace fat_damage
}  // namespace tvn
