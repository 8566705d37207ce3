// Every probe over volumes made by each filesystem's own tools (or the tests'
// builders): exactly one driver answers, so the registry's order never decides
// between two readers of one volume.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "filesystems/drivers.h"
#include "filesystems/file_image_source.h"
#include "filesystems/hfs/hfs_fixture.h"
#include "filesystems/xfs/xfs_fixture.h"
#include "image/registry.h"
#include "image/volumes.h"
#include "support/mtools_tree.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::mustRun;

fs::path sparseFile(const fs::path& dir, const std::string& name, const std::string& size) {
    const fs::path image = dir / name;
    mustRun({"truncate", "-s", size, image.string()});
    return image;
}

void writeBytes(const fs::path& path, const std::vector<std::byte>& bytes) {
    test::writeFile(path, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One small volume per filesystem family and variant, named after it.
fs::path probeImages() {
    return test::sharedFixture("probe-images-v1", [](const fs::path& dir) {
        const fs::path src = dir / "src";
        fs::create_directories(src / "folder");
        test::writeFile(src / "folder" / "file.txt", "probe fixture\n");
        const auto image = [&](const std::string& name, const std::string& size) {
            return sparseFile(dir, name, size).string();
        };
        mustRun({"mkfs.fat", "-F", "12", image("fat12.img", "1440K")});
        mustRun({"mkfs.fat", "-F", "16", image("fat16.img", "16M")});
        mustRun({"mkfs.fat", "-F", "32", image("fat32.img", "40M")});
        mustRun({"mkfs.exfat", image("exfat.img", "8M")});
        mustRun({"mkntfs", "-q", "-F", "-Q", image("ntfs.img", "8M")});
        writeBytes(dir / "hfsplus.img", test::plusVolume(false));
        writeBytes(dir / "hfsx.img", test::plusVolume(true));
        fs::copy_file(test::classicFixture() / "classic.img", dir / "hfs.img");
        mustRun({"mkapfs", "-L", "Probe", image("apfs.img", "128M")});
        for (const char* ext : {"ext2", "ext3", "ext4"})
            mustRun({std::string("mkfs.") + ext, "-q", "-F", "-d", src.string(),
                     image(std::string(ext) + ".img", "8M")});
        mustRun(test::mkfsBtrfs({"-q", "-f", "--rootdir", src.string(), image("btrfs.img", "128M")}));
        test::mustRunSmallMkfs({"mkfs.xfs", "-q", "-f", image("xfs.img", "32M")});
        mustRun({"mkudffs", "-m", "hd", "-r", "2.01", image("udf.img", "8M")});
        mustRun({"mkudffs", "-m", "cdrw", "-r", "1.50", image("udf-cdrw.img", "8M")});
        mustRun({"xorriso", "-as", "mkisofs", "-quiet", "-o", (dir / "iso9660.iso").string(), src.string()});
        mustRun({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", (dir / "iso9660-rj.iso").string(),
                 src.string()});
    });
}

TEST(DriverRegistry, ExactlyOneProbeAnswersForEveryFilesystem) {
    const fs::path dir = probeImages();
    const struct {
        const char* file;
        const FilesystemDriver& driver;
        const char* name;
    } cases[] = {
        {"fat12.img", fatDriver(), "FAT"},
        {"fat16.img", fatDriver(), "FAT"},
        {"fat32.img", fatDriver(), "FAT"},
        {"exfat.img", exfatDriver(), "exFAT"},
        {"ntfs.img", ntfsDriver(), "NTFS"},
        {"hfsplus.img", hfsDriver(), "HFS+"},
        {"hfsx.img", hfsDriver(), "HFSX"},
        {"hfs.img", hfsDriver(), "HFS"},
        {"apfs.img", apfsDriver(), "APFS"},
        {"ext2.img", extDriver(), "ext2/3/4"},
        {"ext3.img", extDriver(), "ext2/3/4"},
        {"ext4.img", extDriver(), "ext2/3/4"},
        {"btrfs.img", btrfsDriver(), "Btrfs"},
        {"xfs.img", xfsDriver(), "XFS"},
        {"udf.img", udfDriver(), "UDF"},
        {"udf-cdrw.img", udfDriver(), "UDF"},
        {"iso9660.iso", iso9660Driver(), "ISO 9660"},
        {"iso9660-rj.iso", iso9660Driver(), "ISO 9660"},
    };
    for (const auto& c : cases) {
        test::FileImageSource source((dir / c.file).string());
        std::vector<std::string> answers;
        for (const FilesystemDriver* driver : filesystemDrivers()) {
            std::string name;
            try {
                name = driver->probe(source, 0, source.size());
            } catch (const ToolError&) {
                continue;  // unreadable to this driver: no answer
            }
            if (name.empty()) continue;
            answers.push_back(name);
            EXPECT_EQ(driver, &c.driver) << c.file << " answered by " << name;
        }
        EXPECT_EQ(answers, std::vector<std::string>{c.name}) << c.file;

        ImageVolume volume;
        volume.length = source.size();
        probeVolume(source, volume);
        EXPECT_EQ(volume.driver, &c.driver) << c.file;
        EXPECT_EQ(volume.filesystem, c.name) << c.file;
        EXPECT_TRUE(filesystemReadable(volume)) << c.file;
        EXPECT_NE(openFilesystem(source, volume), nullptr) << c.file;
    }
}

// A drive formatted anew without being wiped keeps much of what it held: an
// old volume's copies, sometimes its own signature. Each image is an old
// volume that held files, made by its format's tool, with a new one made over
// it (by its tool, or a disc image written over it whole, as dd writes one).
// Images are sparse. The ext4 volume has two groups, the second (and the copy
// of its superblock there) 128 MiB in, where it lies on any ext4 volume of 4
// KiB blocks larger than that.
namespace reformatted {

const char* const kNewUuid = "4f2b61a7-0d38-4c55-9a0e-5a1bd5c3e812";

fs::path newTree(const fs::path& dir) { return dir / "new"; }

// The old volumes, each holding files, and the trees the new ones are made of.
void makeBases(const fs::path& dir) {
    const fs::path src = newTree(dir);
    fs::create_directories(src / "folder" / "deeper");
    test::writeFile(src / "new-a.txt", "made anew\n");
    test::writePattern(src / "folder" / "new-b.bin", 70'000, 11);
    test::writePattern(src / "folder" / "deeper" / "new-c.bin", 5'000, 12);
    const fs::path old = dir / "old";
    fs::create_directories(old / "old-folder");
    for (unsigned i = 0; i < 8; ++i)
        test::writePattern(old / "old-folder" / ("old-" + std::to_string(i) + ".bin"), 30'000, 20 + i);
    const auto base = [&](const std::string& name, const std::string& size) {
        return sparseFile(dir, name + ".base", size).string();
    };
    mustRun({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-L", "OLDEXT", "-d", old.string(),
             base("ext2", "64M")});
    mustRun({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-E", "lazy_itable_init=1,lazy_journal_init=1",
             "-L", "OLDEXT", "-d", old.string(), base("ext4", "136M")});
    mustRun({"mkfs.fat", "-F", "32", "-s", "1", "-n", "OLDFAT", base("fat32", "64M")});
    test::copyTreeIntoFat(dir / "fat32.base", {old / "old-folder"});
    mustRun({"mkntfs", "-q", "-F", "-f", "-L", "OLDNTFS", base("ntfs", "64M")});
    mustRun({"mkfs.exfat", "-L", "OLDEXFAT", base("exfat", "64M")});
    mustRun(
        test::mkfsBtrfs({"-q", "-f", "-L", "OLDBTRFS", "--rootdir", old.string(), base("btrfs", "128M")}));
    mustRun({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-V", "OLDISO", "-o",
             (dir / "iso.base").string(), old.string()});
    mustRun({"mkudffs", "--media-type=hd", "--label=OLDUDF", base("udf", "64M")});
    fs::create_directories(dir / "home");
    test::hfsutil(dir / "home", {"hformat", "-l", "OLDHFS", base("hfs", "64M")});
    // A stick that held a disc image.
    mustRun({"truncate", "-s", "64M", (dir / "iso.base").string()});
}

// Writes a disc image over the start of `image`, as dd writes it: every byte,
// zeros too.
void writeOver(const fs::path& disc, const fs::path& image) {
    mustRun({"dd", "if=" + disc.string(), "of=" + image.string(), "bs=64k", "conv=notrunc", "status=none"});
}

using Maker = void (*)(const fs::path& dir, const fs::path& image);

void makeBtrfs(const fs::path& dir, const fs::path& image) {
    mustRun(test::mkfsBtrfs(
        {"-q", "-f", "-L", "NEWBTRFS", "-U", kNewUuid, "--rootdir", newTree(dir).string(), image.string()}));
}
void makeXfs(const fs::path& dir, const fs::path& image) {
    test::makeProtoImage(newTree(dir), image, std::to_string(fs::file_size(image)),
                         {"-L", "NEWXFS", "-m", std::string("uuid=") + kNewUuid});
}
void makeIso(const fs::path& dir, const fs::path& image) {
    const fs::path disc = image.string() + ".iso";
    mustRun({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-V", "NEWISO", "-o", disc.string(),
             newTree(dir).string()});
    writeOver(disc, image);
    fs::remove(disc);
}
void makeUdfDisc(const fs::path& dir, const fs::path& image) {
    const fs::path disc = image.string() + ".udf";
    mustRun(
        {"genisoimage", "-quiet", "-udf", "-R", "-V", "NEWUDF", "-o", disc.string(), newTree(dir).string()});
    writeOver(disc, image);
    fs::remove(disc);
}
void makeUdf(const fs::path&, const fs::path& image) {
    mustRun({"mkudffs", "--media-type=dvd", "--label=NEWUDF", image.string()});
}
void copyInto(const fs::path& dir, const fs::path& image) {
    test::copyTreeIntoFat(image, test::sortedEntries(newTree(dir)));
}
void makeFat32(const fs::path& dir, const fs::path& image) {
    mustRun({"mkfs.fat", "-F", "32", "-s", "1", "-n", "NEWFAT", image.string()});
    copyInto(dir, image);
}
void makeFat16(const fs::path& dir, const fs::path& image) {
    mustRun({"mkfs.fat", "-F", "16", "-n", "NEWFAT", image.string()});
    copyInto(dir, image);
}
void makeExfat(const fs::path&, const fs::path& image) {
    mustRun({"mkfs.exfat", "-L", "NEWEXFAT", image.string()});
}
void makeNtfs(const fs::path&, const fs::path& image) {
    mustRun({"mkntfs", "-q", "-F", "-f", "-L", "NEWNTFS", image.string()});
}
void makeExt4(const fs::path& dir, const fs::path& image) {
    mustRun({"mke2fs", "-q", "-F", "-t", "ext4", "-E", "lazy_journal_init=1", "-L", "NEWEXT", "-U", kNewUuid,
             "-d", newTree(dir).string(), image.string()});
}
void makeHfs(const fs::path& dir, const fs::path& image) {
    test::hfsutil(dir / "home", {"hformat", "-l", "NEWHFS", image.string()});
}
void makeApfs(const fs::path&, const fs::path& image) {
    mustRun({"mkapfs", "-L", "NEWAPFS", image.string()});
}

struct Row {
    const char* name;  // new-over-old
    const char* base;  // the old volume
    Maker make;
    const char* filesystem;  // what the registry names
    bool holdsTree;          // the new volume holds the new tree, else nothing
    const char* label;       // the volume's label as discovery reads it
    const char* uuid;        // and its UUID
};

const Row kRows[] = {
    {"btrfs-over-ext2", "ext2", makeBtrfs, "Btrfs", true, "NEWBTRFS", kNewUuid},
    {"btrfs-over-ext4", "ext4", makeBtrfs, "Btrfs", true, "NEWBTRFS", kNewUuid},
    {"xfs-over-ext2", "ext2", makeXfs, "XFS", true, "NEWXFS", kNewUuid},
    {"xfs-over-ext4", "ext4", makeXfs, "XFS", true, "NEWXFS", kNewUuid},
    {"iso-over-ext2", "ext2", makeIso, "ISO 9660", true, "NEWISO", ""},
    {"iso-over-ext4", "ext4", makeIso, "ISO 9660", true, "NEWISO", ""},
    {"udf-disc-over-ext2", "ext2", makeUdfDisc, "UDF", true, "", ""},
    {"udf-disc-over-ext4", "ext4", makeUdfDisc, "UDF", true, "", ""},
    {"mkudffs-over-ext2", "ext2", makeUdf, "UDF", false, "", ""},
    {"mkudffs-over-ext4", "ext4", makeUdf, "UDF", false, "", ""},
    {"fat32-over-ext2", "ext2", makeFat32, "FAT", true, "NEWFAT", nullptr},
    {"fat16-over-ext2", "ext2", makeFat16, "FAT", true, "NEWFAT", nullptr},
    {"fat32-over-ext4", "ext4", makeFat32, "FAT", true, "NEWFAT", nullptr},
    {"exfat-over-ext4", "ext4", makeExfat, "exFAT", false, "", nullptr},
    {"ntfs-over-ext2", "ext2", makeNtfs, "NTFS", false, "", nullptr},
    {"ntfs-over-ext4", "ext4", makeNtfs, "NTFS", false, "", nullptr},
    {"apfs-over-ext4", "ext4", makeApfs, "APFS", false, "", ""},
    {"hfs-over-ext2", "ext2", makeHfs, "HFS", false, "", ""},
    {"hfs-over-ext4", "ext4", makeHfs, "HFS", false, "", ""},
    {"ext4-over-hfs", "hfs", makeExt4, "ext2/3/4", true, "NEWEXT", kNewUuid},
    {"ext4-over-fat32", "fat32", makeExt4, "ext2/3/4", true, "NEWEXT", kNewUuid},
    {"ext4-over-ntfs", "ntfs", makeExt4, "ext2/3/4", true, "NEWEXT", kNewUuid},
    {"ext4-over-exfat", "exfat", makeExt4, "ext2/3/4", true, "NEWEXT", kNewUuid},
    {"ext4-over-iso", "iso", makeExt4, "ext2/3/4", true, "NEWEXT", kNewUuid},
    {"ext4-over-btrfs", "btrfs", makeExt4, "ext2/3/4", true, "NEWEXT", kNewUuid},
    {"iso-over-btrfs", "btrfs", makeIso, "ISO 9660", true, "NEWISO", ""},
    {"xfs-over-btrfs", "btrfs", makeXfs, "XFS", true, "NEWXFS", kNewUuid},
    {"mkudffs-over-btrfs", "btrfs", makeUdf, "UDF", false, "", ""},
    {"ntfs-over-btrfs", "btrfs", makeNtfs, "NTFS", false, "", nullptr},
    // HFS allocates its B-tree files whole and writes only their first nodes.
    {"hfs-over-btrfs", "btrfs", makeHfs, "HFS", false, "", ""},
    {"hfs-over-udf", "udf", makeHfs, "HFS", false, "", ""},
};

fs::path images() {
    return test::sharedFixture("reformatted-volumes-v4", [](const fs::path& dir) {
        makeBases(dir);
        for (const Row& row : kRows) {
            const fs::path image = dir / (std::string(row.name) + ".img");
            mustRun({"cp", "--sparse=always", (dir / (std::string(row.base) + ".base")).string(),
                     image.string()});
            row.make(dir, image);
            // What the new volume zeroed stays out of the fixture's disk space.
            mustRun({"fallocate", "--dig-holes", image.string()});
        }
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".base") fs::remove(e.path());
    });
}

}  // namespace reformatted

// A volume made over another without wiping it is read as the new one, whole:
// every file of the tree it was made from intact with its bytes, every folder
// intact, its own label and UUID, and the old one's leftovers named in one
// line at most. The registry's own discovery decides, as a catalogue's does.
TEST(DriverRegistry, AVolumeMadeOverAnotherIsReadAsTheNewOne) {
    const fs::path dir = reformatted::images();
    const fs::path src = reformatted::newTree(dir);
    std::set<std::string> sourceFiles;
    for (const auto& it : fs::recursive_directory_iterator(src))
        if (it.is_regular_file()) sourceFiles.insert(it.path().lexically_relative(src).string());
    for (const reformatted::Row& row : reformatted::kRows) {
        SCOPED_TRACE(row.name);
        test::FileImageSource source((dir / (std::string(row.name) + ".img")).string());
        const VolumeDiscovery found = discoverImageVolumes(source, 512);
        ASSERT_GE(found.volumes.size(), 1u);
        const ImageVolume& volume = found.volumes[0];
        EXPECT_EQ(volume.filesystem, row.filesystem);
        // Where nothing showed which came last, the old reading is a volume
        // of its own over the same bytes, named as such, read as though the
        // new volume's space were unreadable.
        for (std::size_t i = 1; i < found.volumes.size(); ++i) {
            const ImageVolume& other = found.volumes[i];
            EXPECT_EQ(other.offset, volume.offset);
            EXPECT_EQ(other.length, volume.length);
            EXPECT_FALSE(other.foreignRanges.empty());
            std::vector<std::string> lines;
            for (const VolumeIssue& issue : found.issues)
                if (issue.volume == other.number) lines.push_back(issue.message);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("the bytes of volume 1 (" + std::string(row.filesystem) +
                                             ") are also read as " + other.filesystem))
                << lines[0];
        }
        EXPECT_EQ(volume.volumeLabel, row.label);
        if (row.uuid != nullptr) {
            EXPECT_EQ(volume.volumeUuid, row.uuid);
        }
        // The old volume, where its signature survived, is named and set aside.
        std::vector<VolumeIssue> issues;
        for (const VolumeIssue& issue : found.issues)
            if (issue.volume == 1) issues.push_back(issue);
        EXPECT_LE(issues.size(), 1u);
        for (const VolumeIssue& issue : issues) {
            EXPECT_TRUE(issue.message.starts_with("the volume also bears the signature of "))
                << issue.message;
            EXPECT_TRUE(issue.message.ends_with(std::string("; it is read as ") + row.filesystem))
                << issue.message;
        }
        if (volume.filesystem != row.filesystem) continue;
        const std::unique_ptr<FilesystemReader> reader = openFilesystem(source, volume);
        std::map<std::string, ImageFile> entries;
        std::map<std::string, std::string> failures;
        test::walkTree(*reader, reader->find(""), entries, &failures);
        EXPECT_EQ(failures, (std::map<std::string, std::string>{}));
        EXPECT_EQ(reader->volumeIssues(), std::vector<std::string>{});
        EXPECT_EQ(reader->layout(reader->find("")).state, FileState::intact);
        std::set<std::string> files;
        for (const auto& [path, entry] : entries) {
            const FileLayout layout = reader->layout(entry);
            EXPECT_EQ(layout.state, FileState::intact) << path << ": " << layout.detail;
            if (entry.directory) continue;
            files.insert(path);
            if (sourceFiles.contains(path)) {
                EXPECT_TRUE(test::holdsSourceBytes(source, layout, src / path)) << path;
            }
        }
        EXPECT_EQ(files, row.holdsTree ? sourceFiles : std::set<std::string>{});
    }
}

// A volume no reader can name, whose format still shows in it: its one line
// says which structure failed and that no copy of it could be read.
TEST(DriverRegistry, ALostVolumeSaysWhatFailedAndThatNoCopyCouldBeRead) {
    const fs::path dir = test::sharedFixture("lost-volumes-v1", [](const fs::path& d) {
        // One group: no copy of the superblock.
        mustRun(
            {"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", sparseFile(d, "ext4.img", "16M").string()});
        mustRun({"mkapfs", sparseFile(d, "apfs.img", "128M").string()});
        fs::create_directories(d / "home");
        test::hfsutil(d / "home", {"hformat", "-l", "Lost", sparseFile(d, "hfs.img", "8M").string()});
    });
    const auto hfsAlternate = fs::file_size(dir / "hfs.img") - 1024;
    const struct {
        const char* image;
        std::vector<std::pair<std::uint64_t, std::string>> edits;
        std::string line;
    } cases[] = {
        {"ext4.img",
         {{1024 + 56, std::string(2, '\0')}},
         "ext superblock lacks its magic number, and no copy of it could be read"},
        // Block 0 fails its checksum, and the checkpoint area's blocks theirs.
        {"apfs.img",
         {{100, "z"},
          {4096 + 64, "xxxx"},
          {2 * 4096 + 64, "xxxx"},
          {3 * 4096 + 64, "xxxx"},
          {4 * 4096 + 64, "xxxx"}},
         "APFS container superblock at block 0 does not hold together, and no copy of it in the checkpoint "
         "area "
         "could be read"},
        // The master directory block zeroed, and the alternate's block count beyond the volume.
        {"hfs.img",
         {{1024, std::string(512, '\0')}, {hfsAlternate + 18, "\xFF\xFF"}},
         "HFS volume header bears no signature, and its alternate copy at byte " +
             std::to_string(hfsAlternate) +
             " bears a signature, but its allocation geometry does not fit the volume"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        test::TempDir scratch;
        const fs::path image = scratch / c.image;
        fs::copy_file(dir / c.image, image);
        std::string bytes = test::readFile(image);
        for (const auto& [at, edit] : c.edits) bytes.replace(at, edit.size(), edit);
        test::writeFile(image, bytes);
        test::FileImageSource source(image.string());
        VolumeDiscovery found;
        const std::string error = test::errorOf([&] { found = discoverImageVolumes(source, 512); });
        if (error != "(no error)") {
            // A table looked for and not found says what the volume lacks too.
            EXPECT_TRUE(error.ends_with("; read as one volume: " + c.line)) << error;
            continue;
        }
        ASSERT_EQ(found.volumes.size(), 1u);
        EXPECT_EQ(found.volumes[0].filesystem, "unsupported filesystem");
        std::vector<std::string> lines;
        for (const VolumeIssue& issue : found.issues) lines.push_back(issue.message);
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
}

// A volume known by a copy of its ext superblock is named by that copy: its
// label and UUID are never read from what lies where the primary was.
TEST(DriverRegistry, AVolumeKnownByACopyIsNamedByThatCopy) {
    const fs::path dir = test::sharedFixture("ext-copy-identity-v1", [](const fs::path& d) {
        // Two groups of 1 KiB blocks: the copy lies in the second.
        mustRun({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-L", "COPY-LABEL", "-U",
                 reformatted::kNewUuid, sparseFile(d, "ext4.img", "16M").string()});
    });
    constexpr std::uint64_t kPrimary = 1024;
    const struct {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::string>> edits;  // bytes written over the primary
    } cases[] = {
        {"healthy", {}},
        // Its magic and its label and UUID gone: known by the copy alone.
        {"overwritten", {{kPrimary + 56, std::string(2, '\0')}, {kPrimary + 104, std::string(32, '\xA5')}}},
        // A label that fails the checksum: the copy stands in for it.
        {"label-changed", {{kPrimary + 120, "GARBAGE"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir scratch;
        const fs::path image = scratch / "ext4.img";
        fs::copy_file(dir / "ext4.img", image);
        std::string bytes = test::readFile(image);
        for (const auto& [at, edit] : c.edits) bytes.replace(at, edit.size(), edit);
        test::writeFile(image, bytes);
        test::FileImageSource source(image.string());
        const VolumeDiscovery found = discoverImageVolumes(source, 512);
        ASSERT_EQ(found.volumes.size(), 1u);
        EXPECT_EQ(found.volumes[0].filesystem, "ext2/3/4");
        EXPECT_EQ(found.volumes[0].volumeLabel, "COPY-LABEL");
        EXPECT_EQ(found.volumes[0].volumeUuid, reformatted::kNewUuid);
    }
}

// A FAT32, exFAT or NTFS volume whose own boot sector is damaged is known by
// its backup, and named by it: the backup's label and serial, never what lies
// where the primary was.
TEST(DriverRegistry, ABootSectorVolumeKnownByItsBackupIsNamedByIt) {
    const fs::path dir = test::sharedFixture("boot-copy-identity-v1", [](const fs::path& d) {
        mustRun({"mkfs.fat", "-F", "32", "-s", "1", "-n", "FATCOPY", "-i", "1a2b3c4d",
                 sparseFile(d, "fat32.img", "40M").string()});
        mustRun({"mkfs.exfat", "-L", "EXCOPY", sparseFile(d, "exfat.img", "8M").string()});
        mustRun({"mkntfs", "-q", "-F", "-Q", "-L", "NTCOPY", sparseFile(d, "ntfs.img", "8M").string()});
    });
    const struct {
        const char* file;
        const char* filesystem;
        std::vector<std::pair<std::uint64_t, std::string>> edits;  // over the primary boot sector
    } cases[] = {
        {"fat32.img", "FAT", {{0, std::string(512, '\0')}}},
        {"exfat.img", "exFAT", {{0, std::string(512, '\0')}}},
        {"ntfs.img", "NTFS", {{3, "MTFS"}, {72, std::string(8, '\xA5')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        test::FileImageSource healthySource((dir / c.file).string());
        const VolumeDiscovery healthy = discoverImageVolumes(healthySource, 512);
        ASSERT_EQ(healthy.volumes.size(), 1u);
        ASSERT_FALSE(healthy.volumes[0].volumeUuid.empty());
        test::TempDir scratch;
        const fs::path image = scratch / c.file;
        std::string bytes = test::readFile(dir / c.file);
        for (const auto& [at, edit] : c.edits) bytes.replace(at, edit.size(), edit);
        test::writeFile(image, bytes);
        test::FileImageSource source(image.string());
        const VolumeDiscovery found = discoverImageVolumes(source, 512);
        ASSERT_EQ(found.volumes.size(), 1u);
        EXPECT_EQ(found.volumes[0].filesystem, c.filesystem);
        EXPECT_EQ(found.volumes[0].volumeUuid, healthy.volumes[0].volumeUuid);
        EXPECT_EQ(found.volumes[0].volumeLabel, healthy.volumes[0].volumeLabel);
    }
}

}  // namespace
}  // namespace tvn
