// A partition table made over a drive used whole, as a scripted sfdisk makes
// one (it wipes nothing), with a new volume in its first partition: the table
// is read, and the old whole-disk volume, where it is still offered, has its
// line and nothing intact under the partition. Beside them, healthy volumes of
// every format, bare and in MBR and GPT partitions, read with no line.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "filesystems/ext/ext_fixture.h"
#include "filesystems/file_image_source.h"
#include "filesystems/hfs/hfs_fixture.h"
#include "filesystems/xfs/xfs_fixture.h"
#include "image/image_catalog.h"
#include "image/registry.h"
#include "image/volumes.h"
#include "support/mtools_tree.h"
#include "support/ordered_tree.h"
#include "support/test_support.h"

namespace tvn {
namespace {
namespace tableover {

namespace fs = std::filesystem;
using test::MemoryImageSource;
using test::mustRun;

constexpr std::uint64_t kPartitionStart = 1 << 20;
constexpr std::uint64_t kPartitionBytes = 32 << 20;

void sh(const std::string& script) { mustRun({"bash", "-c", "set -euo pipefail; " + script}); }

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

fs::path newTree(const fs::path& dir) { return dir / "new"; }

// A table of one partition at 1 MiB, written by sfdisk from a script.
void writeTable(const fs::path& image, const std::string& label, std::uint64_t bytes) {
    sh("printf 'label: " + label + "\\nstart=2048, size=" + std::to_string(bytes / 512) +
       "\\n' | sfdisk -q " + q(image));
}

// The new volume in partition 1, written in place by its maker.
void makeExt4InPartition(const fs::path& dir, const fs::path& image) {
    mustRun({"mke2fs", "-q", "-F", "-t", "ext4", "-L", "NEWEXT", "-E",
             "offset=" + std::to_string(kPartitionStart) + ",lazy_itable_init=1,lazy_journal_init=1", "-d",
             newTree(dir).string(), image.string(), std::to_string(kPartitionBytes / 1024) + "k"});
}
void makeFatInPartition(const fs::path& dir, const fs::path& image) {
    mustRun({"mkfs.fat", "-F", "16", "-n", "NEWFAT", "--offset", std::to_string(kPartitionStart / 512),
             image.string(), std::to_string(kPartitionBytes / 1024)});
    test::copyTreeIntoFat(image.string() + "@@" + std::to_string(kPartitionStart),
                          test::sortedEntries(newTree(dir)));
}

using Maker = void (*)(const fs::path& dir, const fs::path& image);

struct Row {
    const char* base;   // the old whole-disk volume
    const char* label;  // "dos" or "gpt"
    Maker make;
    const char* filesystem;  // what partition 1 is read as
    bool offered = false;    // the old volume is still offered (its line asked below)
};

const Row kRows[] = {
    {"fat32", "dos", makeExt4InPartition, "ext2/3/4"},
    {"fat32", "gpt", makeExt4InPartition, "ext2/3/4"},
    {"ntfs", "dos", makeExt4InPartition, "ext2/3/4"},
    {"ntfs", "gpt", makeExt4InPartition, "ext2/3/4"},
    {"exfat", "dos", makeExt4InPartition, "ext2/3/4"},
    {"exfat", "gpt", makeExt4InPartition, "ext2/3/4"},
    {"xfs", "dos", makeExt4InPartition, "ext2/3/4"},
    {"xfs", "gpt", makeExt4InPartition, "ext2/3/4"},
    {"ext4", "dos", makeFatInPartition, "FAT"},
    {"ext4", "gpt", makeFatInPartition, "FAT"},
    {"btrfs", "dos", makeFatInPartition, "FAT"},
    {"btrfs", "gpt", makeFatInPartition, "FAT"},
    {"iso", "dos", makeExt4InPartition, "ext2/3/4"},
    {"iso", "gpt", makeExt4InPartition, "ext2/3/4"},
    {"udf", "dos", makeFatInPartition, "FAT"},
    {"udf", "gpt", makeFatInPartition, "FAT"},
    {"hfs", "dos", makeExt4InPartition, "ext2/3/4"},
    {"hfs", "gpt", makeExt4InPartition, "ext2/3/4"},
    {"apfs", "dos", makeExt4InPartition, "ext2/3/4"},
    {"apfs", "gpt", makeExt4InPartition, "ext2/3/4"},
    // A new volume of the old one's own format.
    {"fat32", "dos", makeFatInPartition, "FAT", true},
    {"fat32", "gpt", makeFatInPartition, "FAT", true},
    {"ext4", "dos", makeExt4InPartition, "ext2/3/4", true},
};

std::string rowName(const Row& row) {
    return row.label + std::string(row.make == makeFatInPartition ? "-fat16" : "-ext4") + "-over-" + row.base;
}

// The old whole-disk volumes, each holding files spread past the first
// mebibyte where they can, then a table and a new volume made over each.
fs::path images() {
    return test::sharedFixture("table-over-volume-v4", [](const fs::path& dir) {
        const fs::path src = newTree(dir);
        fs::create_directories(src / "folder");
        test::writeFile(src / "new-a.txt", "made anew\n");
        test::writePattern(src / "folder" / "new-b.bin", 70'000, 11);
        // Made where every maker meets its files in one order, which decides
        // which of them lie under the partition.
        const test::OrderedTree ordered(dir / "old");
        const fs::path old = ordered.path();
        fs::create_directories(old / "old-folder");
        for (unsigned i = 0; i < 8; ++i)
            test::writePattern(old / "old-folder" / ("old-" + std::to_string(i) + ".bin"), 400'000, 20 + i);
        const auto base = [&](const std::string& name, const std::string& size) {
            const fs::path image = dir / (name + ".base");
            mustRun({"truncate", "-s", size, image.string()});
            return image.string();
        };
        mustRun({"mkfs.fat", "-F", "32", "-s", "1", "-n", "OLDFAT", base("fat32", "64M")});
        test::copyTreeIntoFat(dir / "fat32.base", {old / "old-folder"});
        mustRun({"mkntfs", "-q", "-F", "-f", "-L", "OLDNTFS", base("ntfs", "64M")});
        mustRun({"mkfs.exfat", "-L", "OLDEXFAT", base("exfat", "64M")});
        test::makeProtoImage(old, base("xfs", "64M"), "64M", {"-L", "OLDXFS"});
        mustRun({"mke2fs", "-q", "-F", "-t", "ext4", "-L", "OLDEXT", "-E",
                 "lazy_itable_init=1,lazy_journal_init=1", "-d", old.string(), base("ext4", "64M")});
        mustRun(test::mkfsBtrfs(
            {"-q", "-f", "-L", "OLDBTRFS", "--rootdir", old.string(), base("btrfs", "128M")}));
        // A stick that a disc image was written to with dd.
        mustRun({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-V", "OLDISO", "-o",
                 (dir / "iso.base").string(), old.string()});
        mustRun({"truncate", "-s", "64M", (dir / "iso.base").string()});
        mustRun({"mkudffs", "--media-type=hd", "--label=OLDUDF", base("udf", "64M")});
        fs::create_directories(dir / "home");
        test::hfsutil(dir / "home", {"hformat", "-l", "OLDHFS", base("hfs", "64M")});
        mustRun({"mkapfs", "-L", "OLDAPFS", base("apfs", "128M")});
        for (const Row& row : kRows) {
            const fs::path image = dir / (rowName(row) + ".img");
            mustRun({"cp", "--sparse=always", (dir / (std::string(row.base) + ".base")).string(),
                     image.string()});
            writeTable(image, row.label, kPartitionBytes);
            row.make(dir, image);
        }
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".base") fs::remove(e.path());
        fs::remove_all(dir / "old");
    });
}

// Whether any byte of the layout lies in [offset, offset + length).
bool layoutTouches(const FileLayout& layout, std::uint64_t offset, std::uint64_t length) {
    for (const FileExtent& e : layout.extents)
        if (!e.zero && e.imageOffset < offset + length && offset < e.imageOffset + e.length) return true;
    return false;
}

TEST(PartitionTables, ATableMadeOverAWholeDiskVolumeIsReadAndTheOldVolumeIsSetAside) {
    const fs::path dir = images();
    const fs::path src = newTree(dir);
    std::set<std::string> sourceFiles;
    for (const auto& it : fs::recursive_directory_iterator(src))
        if (it.is_regular_file()) sourceFiles.insert(it.path().lexically_relative(src).string());
    // A fatal check ends its row only.
    const auto check = [&](const Row& row) {
        test::FileImageSource source((dir / (rowName(row) + ".img")).string());
        const VolumeDiscovery found = discoverImageVolumes(source, 512);
        ASSERT_GE(found.volumes.size(), 1u);
        const ImageVolume& partition = found.volumes[0];
        EXPECT_EQ(partition.offset, kPartitionStart);
        EXPECT_EQ(partition.partitionScheme, std::string(row.label) == "dos" ? "MBR" : "GPT");
        ASSERT_EQ(partition.filesystem, row.filesystem);
        {
            const std::unique_ptr<FilesystemReader> reader = openFilesystem(source, partition);
            std::map<std::string, ImageFile> entries;
            test::walkTree(*reader, reader->find(""), entries);
            std::set<std::string> files;
            for (const auto& [path, entry] : entries) {
                if (entry.directory) continue;
                const FileLayout layout = reader->layout(entry);
                EXPECT_EQ(layout.state, FileState::intact) << path;
                EXPECT_TRUE(test::holdsSourceBytes(source, layout, src / path)) << path;
                files.insert(path);
            }
            EXPECT_EQ(files, sourceFiles);
        }
        for (const VolumeIssue& issue : found.issues) EXPECT_NE(issue.volume, 1u) << issue.message;
        if (row.offered) {
            EXPECT_EQ(found.volumes.size(), 2u);
        }
        // The old volume, where it is offered, is named as such where the
        // partition lies over it, and nothing of it under the partition is
        // intact.
        for (std::size_t i = 1; i < found.volumes.size(); ++i) {
            const ImageVolume& old = found.volumes[i];
            ASSERT_EQ(old.partitionScheme, "");
            std::vector<std::string> lines;
            for (const VolumeIssue& issue : found.issues)
                if (issue.volume == old.number) lines.push_back(issue.message);
            EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
            // Over what it wrote, or only in its space between what it wrote.
            const std::string whole = "the disk also bears the signature of a whole-disk " + old.filesystem;
            const std::string named = "partition 1 (" + std::string(row.filesystem) + ")";
            for (const std::string& line : lines)
                EXPECT_TRUE(line.starts_with(whole + " volume, whose structures " + named +
                                             " overlaps: it is an earlier volume's") ||
                            line.starts_with(
                                whole + " volume, in whose space " + named +
                                " lies: the two cannot both be in use, and which was made last is not known"))
                    << line;
            std::unique_ptr<FilesystemReader> reader;
            try {
                reader = openFilesystem(source, old);
            } catch (const ToolError&) {
                continue;  // its metadata lay under the partition
            }
            std::map<std::string, ImageFile> entries;
            std::map<std::string, std::string> failures;
            test::walkTree(*reader, reader->find(""), entries, &failures);
            for (const auto& [path, entry] : entries) {
                if (entry.directory) continue;
                const FileLayout layout = reader->layout(entry);
                if (layoutTouches(layout, partition.offset, partition.length)) {
                    EXPECT_NE(layout.state, FileState::intact) << path;
                    EXPECT_EQ(lines.size(), 1u) << path;
                }
            }
        }
        // The catalogue of the image as a whole: the new files intact.
        const ImageCatalog catalog = buildImageCatalog(source, 512, std::string(64, '0'));
        std::set<std::string> catalogued;
        for (const ImageCatalogEntry& entry : catalog.entries)
            if (entry.volume == 1 && entry.kind == "file") {
                EXPECT_EQ(entry.recoverability, FileState::intact) << entry.path;
                catalogued.insert(entry.path);
            }
        EXPECT_EQ(catalogued, sourceFiles);
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(rowName(row));
        check(row);
    }
}

// A drive used whole as FAT16 in 4 KiB clusters, with files past the first
// mebibyte, then given a GPT by sgdisk (its entry array zeroes the start of
// the first FAT) and an HFS volume in partition 1, into which files were
// written later. The old volume is offered after the partition with its line:
// none of its files that lie in the partition is intact, and those before it
// read as they were written.
fs::path repartitionedFat16() {
    return test::sharedFixture("gpt-over-fat16-v1", [](const fs::path& dir) {
        const fs::path old = dir / "old";
        fs::create_directories(old);
        // In name order, so in cluster order: small files, a mebibyte of
        // larger ones, then small files again, past the first mebibyte.
        for (unsigned i = 1; i <= 3; ++i)
            test::writePattern(old / ("a-early-" + std::to_string(i) + ".txt"), 1'000 + i, 60 + i);
        for (unsigned i = 10; i < 22; ++i)
            test::writePattern(old / ("b-fill-" + std::to_string(i) + ".bin"), 100'000, 70 + i);
        for (unsigned i = 1; i <= 6; ++i)
            test::writePattern(old / ("c-small-" + std::to_string(i) + ".txt"), 900 + i, 90 + i);
        const fs::path image = dir / "disk.img";
        mustRun({"truncate", "-s", "64M", image.string()});
        mustRun({"mkfs.fat", "-F", "16", "-s", "8", "-n", "OLDFAT16", image.string()});
        test::copyTreeIntoFat(image, test::sortedEntries(old));
        mustRun({"sgdisk", "-g", "-o", "-n", "1:2048:0", image.string()});
        const fs::path later = dir / "later.bin";
        test::writePattern(later, 600'000, 7);
        const fs::path hfs = dir / "new.hfs";
        mustRun({"truncate", "-s", "32M", hfs.string()});
        fs::create_directories(dir / "home");
        test::hfsutil(dir / "home", {"hformat", "-l", "NEWHFS", hfs.string()});
        test::hfsutil(dir / "home", {"hmount", hfs.string()});
        test::hfsutil(dir / "home", {"hcopy", "-r", later.string(), ":later.bin"});
        test::hfsutil(dir / "home", {"humount"});
        mustRun({"dd", "if=" + hfs.string(), "of=" + image.string(), "bs=1M", "seek=1", "conv=notrunc",
                 "status=none"});
        fs::remove(hfs);
        fs::remove(later);
    });
}

TEST(PartitionTables, AnOldFatWhoseFirstTableTheGptZeroedIsSetAsideWithALine) {
    const fs::path dir = repartitionedFat16();
    test::FileImageSource source((dir / "disk.img").string());
    const VolumeDiscovery found = discoverImageVolumes(source, 512);
    ASSERT_EQ(found.volumes.size(), 2u);
    const ImageVolume& partition = found.volumes[0];
    EXPECT_EQ(partition.filesystem, "HFS");
    EXPECT_EQ(partition.offset, kPartitionStart);
    const ImageVolume& old = found.volumes[1];
    ASSERT_EQ(old.filesystem, "FAT");
    std::vector<std::string> lines;
    for (const VolumeIssue& issue : found.issues)
        if (issue.volume == old.number) lines.push_back(issue.message);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(
        lines[0].starts_with("the disk also bears the signature of a whole-disk FAT volume, whose "
                             "structures partition 1 (HFS) overlaps: it is an earlier volume's"))
        << lines[0];

    const std::unique_ptr<FilesystemReader> reader = openFilesystem(source, old);
    std::map<std::string, ImageFile> entries;
    test::walkTree(*reader, reader->find(""), entries);
    std::set<std::string> inside, outside;
    for (const auto& it : fs::directory_iterator(dir / "old")) {
        const std::string name = it.path().filename().string();
        SCOPED_TRACE(name);
        ASSERT_TRUE(entries.contains(name));
        const FileLayout layout = reader->layout(entries.at(name));
        if (layoutTouches(layout, partition.offset, partition.length)) {
            EXPECT_NE(layout.state, FileState::intact);
            inside.insert(name);
        } else {
            EXPECT_TRUE(test::holdsSourceBytes(source, layout, it.path()));
            EXPECT_TRUE(layout.gaps.empty());
            outside.insert(name);
        }
    }
    // The fixture's shape: small files on either side of the partition's start.
    EXPECT_TRUE(outside.contains("a-early-1.txt")) << ::testing::PrintToString(outside);
    EXPECT_TRUE(inside.contains("c-small-1.txt")) << ::testing::PrintToString(inside);
}

// One small volume of each format, bare, and dd'd into the one partition of
// an MBR (ending at the disk's last sector, where NTFS keeps its backup boot
// sector) and of a GPT; and a disc image whose GPT names a gap of its own and
// an appended boot partition.
struct Healthy {
    const char* file;
    const char* filesystem;
};

const Healthy kHealthy[] = {
    {"fat12", "FAT"},     {"fat16", "FAT"},    {"fat32", "FAT"}, {"exfat", "exFAT"}, {"ntfs", "NTFS"},
    {"ext4", "ext2/3/4"}, {"btrfs", "Btrfs"},  {"xfs", "XFS"},   {"udf", "UDF"},     {"iso", "ISO 9660"},
    {"hfs", "HFS"},       {"hfsplus", "HFS+"}, {"apfs", "APFS"},
};

fs::path healthyImages() {
    return test::sharedFixture("healthy-in-tables-v2", [](const fs::path& dir) {
        const fs::path src = dir / "src";
        fs::create_directories(src / "folder");
        test::writeFile(src / "folder" / "file.txt", "healthy\n");
        const auto image = [&](const std::string& name, const std::string& size) {
            const fs::path path = dir / (name + ".bare");
            mustRun({"truncate", "-s", size, path.string()});
            return path.string();
        };
        mustRun({"mkfs.fat", "-F", "12", image("fat12", "1440K")});
        mustRun({"mkfs.fat", "-F", "16", image("fat16", "16M")});
        mustRun({"mkfs.fat", "-F", "32", image("fat32", "40M")});
        for (const char* fat : {"fat12", "fat16", "fat32"})
            test::copyTreeIntoFat(dir / (std::string(fat) + ".bare"), {src / "folder"});
        mustRun({"mkfs.exfat", image("exfat", "8M")});
        mustRun({"mkntfs", "-q", "-F", "-Q", image("ntfs", "8M")});
        mustRun({"mke2fs", "-q", "-F", "-t", "ext4", "-d", src.string(), image("ext4", "8M")});
        mustRun(test::mkfsBtrfs({"-q", "-f", "--rootdir", src.string(), image("btrfs", "128M")}));
        test::makeProtoImage(src, image("xfs", "32M"), "32M", {});
        mustRun({"mkudffs", "-m", "hd", image("udf", "8M")});
        mustRun({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", (dir / "iso.bare").string(),
                 src.string()});
        fs::create_directories(dir / "home");
        test::hfsutil(dir / "home", {"hformat", "-l", "HEALTHY", image("hfs", "8M")});
        test::writeFile(dir / "hfsplus.bare", [] {
            const std::vector<std::byte> bytes = test::plusVolume(false);
            return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }());
        mustRun({"mkapfs", "-L", "Healthy", image("apfs", "128M")});
        for (const Healthy& h : kHealthy) {
            const fs::path bare = dir / (std::string(h.file) + ".bare");
            const std::uint64_t bytes = fs::file_size(bare);
            for (const std::string label : {"dos", "gpt"}) {
                const fs::path disk = dir / (label + "-" + h.file + ".img");
                const std::uint64_t room = (1 << 20) + (label == "gpt" ? (1 << 20) : 0);
                mustRun({"truncate", "-s", std::to_string(bytes + room), disk.string()});
                writeTable(disk, label, bytes);
                mustRun({"dd", "if=" + bare.string(), "of=" + disk.string(), "bs=1M", "seek=1",
                         "conv=notrunc,sparse", "status=none"});
            }
        }
        fs::copy_file(src / "folder" / "file.txt", src / "boot.txt");
        mustRun({"truncate", "-s", "2M", (dir / "efi.part").string()});
        mustRun({"mkfs.fat", "-n", "EFIPART", (dir / "efi.part").string()});
        mustRun({"xorriso", "-as", "mkisofs", "-quiet", "-o", (dir / "hybrid.iso").string(),
                 "-append_partition", "2", "0xef", (dir / "efi.part").string(), "-appended_part_as_gpt",
                 src.string()});
    });
}

TEST(PartitionTables, HealthyVolumesBareAndInPartitionsAreReadWithNoLine) {
    const fs::path dir = healthyImages();
    for (const Healthy& h : kHealthy) {
        // Each entry's state in a partition is what it is on the bare volume.
        std::map<std::string, FileState> bareStates;
        for (const std::string form : {"bare", "dos", "gpt"}) {
            const fs::path image =
                form == "bare" ? dir / (std::string(h.file) + ".bare") : dir / (form + "-" + h.file + ".img");
            SCOPED_TRACE(image.filename().string());
            test::FileImageSource source(image.string());
            const VolumeDiscovery found = discoverImageVolumes(source, 512);
            for (const VolumeIssue& issue : found.issues)
                ADD_FAILURE() << issue.volume << ": " << issue.message;
            ASSERT_EQ(found.volumes.size(), 1u);
            EXPECT_EQ(found.volumes[0].filesystem, h.filesystem);
            EXPECT_EQ(found.volumes[0].offset, form == "bare" ? 0u : kPartitionStart);
            EXPECT_TRUE(found.volumes[0].foreignRanges.empty());
            const ImageCatalog catalog = buildImageCatalog(source, 512, std::string(64, '0'));
            EXPECT_TRUE(catalog.issues.empty());
            std::map<std::string, FileState> states;
            for (const ImageCatalogEntry& entry : catalog.entries)
                states[entry.path + ":" + entry.stream] = entry.recoverability;
            EXPECT_GT(states.size(), 0u);
            if (form == "bare")
                bareStates = states;
            else
                EXPECT_EQ(states, bareStates);
        }
    }
    // A disc whose table names its own gaps and an appended boot partition:
    // the disc is read whole beside them, with no line.
    test::FileImageSource hybrid((dir / "hybrid.iso").string());
    const VolumeDiscovery found = discoverImageVolumes(hybrid, 512);
    for (const VolumeIssue& issue : found.issues) ADD_FAILURE() << issue.volume << ": " << issue.message;
    std::multiset<std::string> filesystems;
    for (const ImageVolume& v : found.volumes) {
        filesystems.insert(v.filesystem);
        EXPECT_TRUE(v.foreignRanges.empty()) << v.number;
    }
    EXPECT_EQ(filesystems.count("ISO 9660"), 1u);
    EXPECT_EQ(filesystems.count("FAT"), 1u);
}

// A drive reformatted by a formatter that leaves alone what the new format
// never writes: exFAT's sectors between its backup boot region and its FAT
// keep the old volume's bytes (as the fixture puts them back after
// mkfs.exfat, which clears them), and NTFS's free clusters keep them.
struct Leftover {
    const char* name;
    const char* base;
    const char* filesystem;  // the new volume
};

const Leftover kLeftovers[] = {
    {"exfat-over-btrfs", "btrfs", "exFAT"}, {"exfat-over-iso", "iso", "exFAT"},
    {"exfat-over-ext4", "ext4", "exFAT"},   {"ntfs-over-btrfs", "btrfs", "NTFS"},
    {"ntfs-over-iso", "iso", "NTFS"},       {"ntfs-over-ext4", "ext4", "NTFS"},
};

fs::path leftoverImages() {
    return test::sharedFixture("leftovers-in-unwritten-space-v2", [](const fs::path& dir) {
        const fs::path old = dir / "old";
        fs::create_directories(old / "old-folder");
        for (unsigned i = 0; i < 8; ++i)
            test::writePattern(old / "old-folder" / ("old-" + std::to_string(i) + ".bin"), 100'000, 40 + i);
        mustRun({"truncate", "-s", "128M", (dir / "btrfs.base").string()});
        mustRun(test::mkfsBtrfs({"-q", "-f", "--rootdir", old.string(), (dir / "btrfs.base").string()}));
        mustRun({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", (dir / "iso.base").string(),
                 old.string()});
        mustRun({"truncate", "-s", "64M", (dir / "iso.base").string()});
        mustRun({"truncate", "-s", "64M", (dir / "ext4.base").string()});
        mustRun({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-d", old.string(),
                 (dir / "ext4.base").string()});
        for (const Leftover& row : kLeftovers) {
            const fs::path image = dir / (std::string(row.name) + ".img");
            const fs::path base = dir / (std::string(row.base) + ".base");
            mustRun({"cp", "--sparse=always", base.string(), image.string()});
            if (std::string(row.filesystem) == "NTFS") {
                mustRun({"mkntfs", "-q", "-F", "-f", image.string()});
                continue;
            }
            mustRun({"mkfs.exfat", image.string()});
            // The FAT's offset, in sectors, from the main boot sector.
            const std::string boot = test::readFile(image).substr(0, 512);
            std::uint32_t fatOffset = 0;
            for (int i = 3; i >= 0; --i)
                fatOffset = fatOffset << 8 | static_cast<unsigned char>(boot[80 + i]);
            mustRun({"dd", "if=" + base.string(), "of=" + image.string(), "bs=512", "skip=24", "seek=24",
                     "count=" + std::to_string(fatOffset - 24), "conv=notrunc", "status=none"});
        }
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".base") fs::remove(e.path());
    });
}

TEST(PartitionTables, AnOldSignatureWhereTheNewFormatNeverWritesIsNoEvidenceOfTheOrder) {
    const fs::path dir = leftoverImages();
    for (const Leftover& row : kLeftovers) {
        SCOPED_TRACE(row.name);
        test::FileImageSource source((dir / (std::string(row.name) + ".img")).string());
        const VolumeDiscovery found = discoverImageVolumes(source, 512);
        ASSERT_EQ(found.volumes.size(), 1u);
        EXPECT_EQ(found.volumes[0].filesystem, row.filesystem);
        EXPECT_LE(found.issues.size(), 1u);
        for (const VolumeIssue& issue : found.issues) {
            EXPECT_TRUE(issue.message.starts_with("the volume also bears the signature of "))
                << issue.message;
            EXPECT_TRUE(issue.message.ends_with(std::string("; it is read as ") + row.filesystem))
                << issue.message;
        }
        const std::unique_ptr<FilesystemReader> reader = openFilesystem(source, found.volumes[0]);
        EXPECT_NO_THROW((void)reader->list(reader->find("")));
    }
}

// A FAT16 volume whose boot sector lies on unreadable bytes, bare and in the
// first partition of a GPT whose second holds ext4: its line names what could
// not be read, the catalogue ends with it as an issue, and the other volume
// is catalogued whole.
TEST(PartitionTables, AVolumeWhoseBootSectorIsUnreadableIsALineAndCostsNoOtherVolume) {
    const fs::path dir = test::sharedFixture("unreadable-boot-sector-v1", [](const fs::path& d) {
        fs::create_directories(d / "src");
        test::writeFile(d / "src" / "kept.txt", "kept\n");
        mustRun({"truncate", "-s", "16M", (d / "fat16.img").string()});
        mustRun({"mkfs.fat", "-F", "16", (d / "fat16.img").string()});
        mustRun({"truncate", "-s", "40M", (d / "gpt.img").string()});
        sh("printf 'label: gpt\\nstart=2048, size=32768\\nstart=34816, size=16384\\n' | sfdisk -q " +
           q(d / "gpt.img"));
        mustRun({"dd", "if=" + (d / "fat16.img").string(), "of=" + (d / "gpt.img").string(), "bs=1M",
                 "seek=1", "conv=notrunc", "status=none"});
        mustRun({"mke2fs", "-q", "-F", "-t", "ext4", "-E", "offset=" + std::to_string(34816ull * 512), "-d",
                 (d / "src").string(), (d / "gpt.img").string(), "8M"});
    });
    const struct {
        const char* image;
        std::uint64_t boot;  // where the FAT16 boot sector lies
        std::size_t volumes;
    } cases[] = {{"fat16.img", 0, 1}, {"gpt.img", kPartitionStart, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string bytes = test::readFile(dir / c.image);
        MemoryImageSource source(
            std::vector<std::byte>(reinterpret_cast<const std::byte*>(bytes.data()),
                                   reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size()),
            {{c.boot, 512}});
        ImageCatalog catalog;
        ASSERT_NO_THROW(catalog = buildImageCatalog(source, 512, std::string(64, '0')));
        EXPECT_TRUE(catalog.partial);
        std::vector<std::string> lines;
        for (const ImageCatalogIssue& issue : catalog.issues)
            if (issue.volume == 1) lines.push_back(issue.message);
        ASSERT_FALSE(lines.empty());
        // FAT's own copy probe names the structure that failed and the copies it tried.
        EXPECT_TRUE(lines[0].starts_with("FAT boot sector is unreadable")) << lines[0];
        EXPECT_NE(lines[0].find("backup boot sector at sector 6"), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[0].ends_with("no copy of it could be read")) << lines[0];
        std::set<std::string> others;
        for (const ImageCatalogEntry& entry : catalog.entries) {
            EXPECT_NE(entry.volume, 1u) << entry.path;
            if (entry.kind == "file") others.insert(entry.path);
        }
        for (const ImageCatalogIssue& issue : catalog.issues) EXPECT_EQ(issue.volume, 1u) << issue.message;
        if (c.volumes == 2) {
            EXPECT_EQ(others, std::set<std::string>{"kept.txt"});
        }
    }
}

}  // namespace tableover
}  // namespace
}  // namespace tvn
