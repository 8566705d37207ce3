// Damage made with xfs_db -x on copies of the fixture images: every fault ends
// in the reader's fixed text, never a crash. This suite also runs under the
// sanitizers (scripts/test).
#include <gtest/gtest.h>

#include <regex>

#include "filesystems/drivers.h"
#include "filesystems/xfs/xfs_fixture.h"
#include "filesystems/xfs/xfs_internal.h"
#include "filesystems/xfs/xfs_reader.h"
#include "util/bytes.h"
#include "util/crc32c.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;
using test::mustRun;

// A private copy of one fixture image, changed by xfs_db -x commands.
struct DamagedImage : test::XfsDbEdit {
    DamagedImage(const std::string& variant, const std::vector<std::string>& commands)
        : XfsDbEdit(test::xfsImages().images.at(variant), commands) {}
};

std::string inodeOf(const fs::path& image, const std::string& directory, const std::string& name) {
    const std::string out = mustRun({"xfs_db", "-r", "-c", "ls " + directory, image.string()});
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(\n\d+\s+(\d+)\s+\S+\s+0x[0-9a-f]+\s+\d+\s+)" + name + " ")))
        throw std::runtime_error(name + " is not listed by xfs_db");
    return m[1];
}

ImageFile entryNamed(const std::vector<ImageFile>& entries, const std::string& path) {
    for (const auto& e : entries)
        if (e.path == path) return e;
    throw std::runtime_error(path + " is not listed");
}

TEST(XfsDamage, InodeChecksumMismatchIsTheEntrysReason) {
    for (const std::string variant : {"v5", "v5-4ksector"}) {
        SCOPED_TRACE(variant);
        const fs::path clean = test::xfsImages().images.at(variant);
        DamagedImage image(variant, {"inode " + inodeOf(clean, "/", "big.bin"), "write -c core.gen 12345"});
        FileImageSource source(image.path.string());
        XfsReader reader(source, test::wholeImage(image.path));
        const ImageFile big = entryNamed(reader.list(reader.find("")), "big.bin");
        EXPECT_EQ(big.unsupportedReason, "XFS inode checksum mismatch");
        EXPECT_EQ(big.size, 0u);
        EXPECT_EQ(test::errorOf([&] { reader.layout(big); }), "XFS inode checksum mismatch");
        // Its siblings are still read.
        EXPECT_TRUE(entryNamed(reader.list(reader.find("")), "a.txt").unsupportedReason.empty());
    }
}

// An entry whose inode is free or in a form XFS never writes, or whose type
// disagrees with its inode, is listed with its reason and named as a volume
// issue, and its siblings are read; a symbolic link, left out by design, is
// not damage and is not named. xfs_db -d keeps the CRCs right.
TEST(XfsDamage, AnEntryWhoseInodeIsDamagedIsNamed) {
    const fs::path clean = test::xfsImages().images.at("v5");
    const struct {
        const char* edited;  // the inode changed: this entry of /
        std::string command;
        const char* folder;   // listed
        const char* entry;    // lost
        const char* sibling;  // still read
        std::string reason;
        bool named;
    } cases[] = {
        {"a.txt", "write -d core.nlinkv2 0", "", "a.txt", "empty", "XFS inode is free or has no links", true},
        {"a.txt", "write -d core.mode 0", "", "a.txt", "empty", "XFS inode is free or has no links", true},
        {"big.bin", "write -d core.format 5", "", "big.bin", "empty", "XFS inode format 5 is not supported",
         true},
        {"big.bin", "write -d core.format 1", "", "big.bin", "empty",
         "XFS regular file in local inode format is not supported", true},
        // The short-form folder's first entry says it is a folder.
        {"small", "write -d u3.sfdir3.list[0].filetype 2", "small", "small/x", "small/y",
         "XFS directory entry type disagrees with its inode", true},
        {"link", "write -d core.gen 7", "", "link", "empty", "XFS symbolic links are not extracted", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        DamagedImage image("v5", {"inode " + inodeOf(clean, "/", c.edited), c.command});
        FileImageSource source(image.path.string());
        XfsReader reader(source, test::wholeImage(image.path));
        const auto entries = reader.list(reader.find(c.folder));
        EXPECT_EQ(entryNamed(entries, c.entry).unsupportedReason, c.reason);
        const ImageFile sibling = entryNamed(entries, c.sibling);
        EXPECT_TRUE(sibling.unsupportedReason.empty());
        EXPECT_EQ(reader.layout(sibling).state, FileState::intact);
        const std::vector<std::string> named{"XFS entry " + std::string(c.entry) + " cannot be read (" +
                                             c.reason + "); it is listed and not read"};
        EXPECT_EQ(reader.volumeIssues(), c.named ? named : std::vector<std::string>{});
    }
}

TEST(XfsDamage, ExtentPastItsAllocationGroupFailsTheLayout) {
    const fs::path clean = test::xfsImages().images.at("v5");
    const std::string sb = mustRun({"xfs_db", "-r", "-c", "sb", "-c", "p agblocks", clean.string()});
    const std::uint64_t agBlocks = std::stoull(sb.substr(sb.find('=') + 1));
    DamagedImage image("v5", {"inode " + inodeOf(clean, "/", "big.bin"),
                              "write u3.bmx[0].startblock " + std::to_string(agBlocks - 10)});
    FileImageSource source(image.path.string());
    XfsReader reader(source, test::wholeImage(image.path));
    const ImageFile big = reader.find("big.bin");
    EXPECT_TRUE(big.unsupportedReason.empty());
    EXPECT_EQ(test::errorOf([&] { reader.layout(big); }),
              "XFS extent runs past the end of its allocation group");
    EXPECT_EQ(reader.find("a.txt").size, 6u);
}

TEST(XfsDamage, DirectoryBlockMagicFailsThatListingOnly) {
    for (const std::string variant : {"v5", "v4"}) {
        SCOPED_TRACE(variant);
        const fs::path clean = test::xfsImages().images.at(variant);
        const std::string field = variant == "v5" ? "dhdr.hdr.magic" : "dhdr.magic";
        DamagedImage image(variant, {"inode " + inodeOf(clean, "/", "many"), "dblock 0",
                                     "write -d " + field + " 0x12345678"});
        FileImageSource source(image.path.string());
        XfsReader reader(source, test::wholeImage(image.path));
        EXPECT_EQ(test::errorOf([&] { reader.list(reader.find("many")); }),
                  "XFS directory block magic mismatch: many");
        EXPECT_EQ(test::errorOf([&] { reader.find("many/file-1"); }),
                  "XFS directory block magic mismatch: many");
        EXPECT_EQ(reader.list(reader.find("small")).size(), 2u);
    }
}

TEST(XfsDamage, DirectoryBlockChecksumMismatch) {
    const fs::path clean = test::xfsImages().images.at("v5");
    DamagedImage image("v5",
                       {"inode " + inodeOf(clean, "/", "huge"), "dblock 1", "write -c dhdr.hdr.owner 7"});
    FileImageSource source(image.path.string());
    XfsReader reader(source, test::wholeImage(image.path));
    EXPECT_EQ(test::errorOf([&] { reader.list(reader.find("huge")); }),
              "XFS directory block checksum, UUID, address or owner mismatch: huge");
}

TEST(XfsDamage, AllocationGroupHeaderDamageIsKeptForThatGroup) {
    // AG 2's AGF of the four-group image: the volume opens, its allocation map
    // fails with the AGF's text, and the text stays for every later use. The
    // AGI beside it, and the inode records it roots, are still read.
    DamagedImage image("v5-4ag", {"agf 2", "write -c freeblks 1"});
    FileImageSource source(image.path.string());
    xfs::Filesystem reader(source, test::wholeImage(image.path));
    EXPECT_EQ(test::errorOf([&] { reader.allocatedRanges(); }), "XFS AGF checksum or UUID mismatch");
    EXPECT_EQ(test::errorOf([&] { reader.freeExtents(2); }), "XFS AGF checksum or UUID mismatch");
    EXPECT_NO_THROW(reader.chunks(2));
    EXPECT_NO_THROW(reader.freeExtents(3));
}

TEST(XfsDamage, FreeSpaceBtreeDamageFailsTheAllocationMap) {
    DamagedImage image("v5", {"agf 0", "addr bnoroot", "write -c level 3"});
    FileImageSource source(image.path.string());
    XfsReader reader(source, test::wholeImage(image.path));
    EXPECT_EQ(test::errorOf([&] { reader.allocatedRanges(); }),
              "XFS btree block has the wrong magic or level");
    // A file is read from its extents all the same: the free-space records are
    // a hint, and a file read without the check they make is not intact.
    const FileLayout big = reader.layout(reader.find("big.bin"));
    EXPECT_EQ(big.state, FileState::partial);
    EXPECT_EQ(big.detail,
              "read without checking its blocks against the free-space records of XFS allocation group 0, "
              "which cannot be read");
    EXPECT_TRUE(test::holdsSourceBytes(source, big, test::xfsImages().src / "big.bin"));
}

// A volume of one allocation group keeps no secondary superblock: damage to
// its only superblock refuses it, and the text says no copy could be read.
// Features the reader cannot read, under a checksum that holds, refuse it as
// they stand.
TEST(XfsDamage, SuperblockDamageRefusesTheVolume) {
    const std::string noCopy = "; no secondary superblock of the volume could be read";
    const struct {
        std::string variant;
        std::vector<std::string> commands;
        std::string error;
    } cases[] = {
        {"v5", {"sb 0", "write -d inprogress 1"}, "XFS mkfs did not finish (sb_inprogress is set)" + noCopy},
        {"v5", {"sb 0", "write -d agblocks 100"}, "invalid XFS allocation group geometry" + noCopy},
        {"v5",
         {"sb 0", "write -d inodesize 256", "write -d inodelog 8"},
         "invalid XFS block, sector or inode geometry" + noCopy},
        {"v5",
         {"sb 0", "write -d features_incompat 0x1b"},
         "XFS needs repair; this reader does not replay the log"},
        {"v5",
         {"sb 0", "write -d features_incompat 0x8b"},
         "XFS uses an unsupported incompatible feature: PARENT"},
        {"v5", {"sb 0", "write -d rootino 4"}, "XFS inode number is outside its allocation group" + noCopy},
        // Without a checksum to vouch for them, its fields hold together but
        // the root they name is not a folder.
        {"v5", {"sb 0", "write -c rootino 129"}, "XFS superblock checksum mismatch" + noCopy},
        {"v4", {"sb 0", "write versionnum 0x1094"}, "XFS version-1 directories are not supported" + noCopy},
    };
    for (const auto& c : cases) {
        DamagedImage image(c.variant, c.commands);
        FileImageSource source(image.path.string());
        EXPECT_EQ(test::errorOf([&] { XfsReader reader(source, test::wholeImage(image.path)); }), c.error)
            << c.commands.back();
    }
}

// A superblock that fails only its checksum, with no copy to stand in, is read
// through as its fields hold together, and nothing on the volume is intact.
TEST(XfsDamage, ASuperblockFailingOnlyItsChecksumIsReadThroughWithoutACopy) {
    DamagedImage image("v5", {"sb 0", "write -c imax_pct 26"});
    FileImageSource source(image.path.string());
    XfsReader reader(source, test::wholeImage(image.path));
    test::expectXfsTreeMatches(source, reader, test::xfsImages().src, "", [](const ImageFile&) {
        return std::string("read through an XFS superblock that fails its checksum");
    });
    EXPECT_EQ(
        reader.volumeIssues(),
        std::vector<std::string>{"XFS superblock fails its checksum and no secondary superblock of it could "
                                 "be used; the volume is read through it as its fields hold together, and "
                                 "no file on it is called intact"});
}

// A damaged inode count only sizes memory: it is clipped to what the volume
// can hold and the volume still opens.
TEST(XfsDamage, HostileInodeCountsClipTheWalkHint) {
    const struct {
        std::vector<std::string> commands;
        std::uint64_t inodeSize;  // the hint is the volume's bytes over this; 0: the hint is 0
    } cases[] = {
        {{"sb 0", "write -d icount 0xffffffffffffffff", "write -d ifree 0"}, 512},
        {{"sb 0", "write -d icount 64", "write -d ifree 0xffffffffffffffff"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commands[1]);
        DamagedImage image("v5", c.commands);
        FileImageSource source(image.path.string());
        XfsReader reader(source, test::wholeImage(image.path));
        EXPECT_EQ(reader.walkEntriesHint(), c.inodeSize ? source.size() / c.inodeSize : 0);
        EXPECT_FALSE(reader.list(reader.find("")).empty());
    }
}

TEST(XfsDamage, FreeInodeInADirectoryIsListedWithItsReason) {
    // Marking a chunk's inodes free in the inode B-tree leaves the entries in
    // place: they are listed with the reason, and the directory still lists.
    const fs::path clean = test::xfsImages().images.at("v5");
    const std::uint64_t number = std::stoull(inodeOf(clean, "/many", "file-7"));
    const std::string recs =
        mustRun({"xfs_db", "-r", "-c", "agi 0", "-c", "addr root", "-c", "p recs", clean.string()});
    std::string index;
    const std::regex record(R"((\d+):\[(\d+),)");
    for (auto it = std::sregex_iterator(recs.begin(), recs.end(), record); it != std::sregex_iterator();
         ++it) {
        const std::uint64_t first = std::stoull((*it)[2]);
        if (number >= first && number < first + 64) index = (*it)[1];
    }
    ASSERT_FALSE(index.empty()) << recs;
    DamagedImage image("v5", {"agi 0", "addr root", "write recs[" + index + "].free 0xffffffffffffffff"});
    FileImageSource source(image.path.string());
    XfsReader reader(source, test::wholeImage(image.path));
    const ImageFile entry = entryNamed(reader.list(reader.find("many")), "many/file-7");
    EXPECT_EQ(entry.unsupportedReason, "XFS directory references an unallocated inode");
    EXPECT_FALSE(entry.directory);
    EXPECT_EQ(test::errorOf([&] { reader.layout(entry); }), "XFS directory references an unallocated inode");
}

TEST(XfsDamage, FileDataInFreeSpaceIsUnavailableNotRead) {
    // big.bin's extent moved so that it starts two blocks before the largest
    // free extent: two blocks stay mapped, the rest is free space.
    const fs::path clean = test::xfsImages().images.at("v5");
    const std::string freesp = mustRun({"xfs_db", "-r", "-c", "freesp -d", clean.string()});
    std::uint64_t freeStart = 0, freeLength = 0;
    const std::regex record(R"(\n\s*0\s+(\d+)\s+(\d+))");
    for (auto it = std::sregex_iterator(freesp.begin(), freesp.end(), record); it != std::sregex_iterator();
         ++it)
        if (std::stoull((*it)[2]) > freeLength)
            freeStart = std::stoull((*it)[1]), freeLength = std::stoull((*it)[2]);
    ASSERT_GT(freeLength, 100u);
    const std::string number = inodeOf(clean, "/", "big.bin");
    const std::uint64_t size = 300 * 1024 + 17;
    for (const std::uint64_t start : {freeStart - 2, freeStart}) {
        DamagedImage image("v5", {"inode " + number, "write u3.bmx[0].startblock " + std::to_string(start)});
        FileImageSource source(image.path.string());
        XfsReader reader(source, test::wholeImage(image.path));
        const FileLayout layout = reader.layout(reader.find("big.bin"));
        EXPECT_EQ(layout.detail, "XFS data references unallocated blocks");
        ASSERT_EQ(layout.gaps.size(), 1u);
        EXPECT_EQ(layout.gaps[0].length, start == freeStart ? size : size - 8192);
        EXPECT_EQ(layout.state, start == freeStart ? FileState::missing : FileState::partial);
        EXPECT_TRUE(layout.extents.back().unavailable);
        EXPECT_EQ(layout.extents.back().imageOffset, 0u);
    }
}

TEST(XfsDamage, TooSmallOrForeignVolumesAreRefused) {
    test::MemoryImageSource tiny(std::vector<std::byte>(511));
    EXPECT_EQ(xfsDriver().probe(tiny, 0, 511), "");
    ImageVolume v;
    v.length = 511;
    EXPECT_EQ(test::errorOf([&] { XfsReader reader(tiny, v); }), "XFS read outside volume");
    test::MemoryImageSource zeros(std::vector<std::byte>(4096));
    v.length = 4096;
    EXPECT_EQ(xfsDriver().probe(zeros, 0, 4096), "");
    EXPECT_EQ(test::errorOf([&] { XfsReader reader(zeros, v); }), "this volume is not XFS");
}

TEST(XfsDamage, ShortFormDirectoryDamageFailsItsListing) {
    const fs::path clean = test::xfsImages().images.at("v5");
    const std::string small = "inode " + inodeOf(clean, "/", "small");
    const struct {
        std::vector<std::string> commands;
        std::string error;
    } cases[] = {
        // Two entries of 1-byte names: 6 + 2 x 9 = 24 bytes.
        {{small, "write -d core.size 25"}, "XFS short-form directory size disagrees with its entries"},
        {{small, "write -d core.size 1"}, "XFS short-form directory does not fit its inode fork"},
        {{small, "write -d u3.sfdir3.hdr.count 3"}, "XFS short-form directory entry is truncated"},
        {{small, "write -d u3.sfdir3.list[1].namelen 0"}, "XFS short-form directory entry is truncated"},
        {{small, "write -d u3.sfdir3.list[0].filetype 9"}, "XFS directory entry has an unknown file type"},
        {{small, "write -d u3.sfdir3.list[1].name \"x\""}, "duplicate XFS directory entry"},
    };
    for (const auto& c : cases) {
        DamagedImage image("v5", c.commands);
        FileImageSource source(image.path.string());
        XfsReader reader(source, test::wholeImage(image.path));
        EXPECT_EQ(test::errorOf([&] { reader.list(reader.find("small")); }), c.error + ": small")
            << c.commands.back();
    }
}

TEST(XfsDamage, ExtentTreeDamageFailsTheLayout) {
    const auto& im = test::xfsMountedImage();
    if (im.image.empty()) GTEST_SKIP() << im.problem;
    const std::string out = mustRun({"xfs_db", "-r", "-c", "ls /tree", im.image.string()});
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex(R"(\n\d+\s+(\d+)\s+\S+\s+0x[0-9a-f]+\s+\d+\s+fragmented )")));
    const std::string fragmented = "inode " + std::string(m[1]);
    const std::string root =
        mustRun({"xfs_db", "-r", "-c", fragmented, "-c", "p u3.bmbt.ptrs[1]", im.image.string()});
    const std::string leaf = std::to_string(std::stoull(root.substr(root.find('=') + 1)));
    const struct {
        std::vector<std::string> commands;
        std::string error;
    } cases[] = {
        {{fragmented, "write -d u3.bmbt.level 0"}, "XFS extent tree root is malformed"},
        {{fragmented, "write -d u3.bmbt.level 9"}, "XFS extent tree root is malformed"},
        {{fragmented, "write -d core.nextents 3"}, "XFS extent tree root is malformed"},
        {{fragmented, "write -d core.nextents 40"}, "XFS extent count disagrees with the extent tree"},
        // The root names its one leaf twice.
        {{fragmented, "write -d u3.bmbt.numrecs 2", "write -d u3.bmbt.ptrs[2] " + leaf},
         "XFS extent tree is cyclic or exceeds the visited-block limit"},
        {{fragmented, "addr u3.bmbt.ptrs[1]", "write -c numrecs 1"},
         "XFS extent tree block checksum, UUID, address or owner mismatch"},
    };
    for (const auto& c : cases) {
        test::TempDir temp;
        const fs::path path = temp / "damaged.img";
        mustRun({"cp", "--sparse=always", im.image.string(), path.string()});
        std::vector<std::string> argv{"xfs_db", "-x"};
        for (const auto& command : c.commands) argv.insert(argv.end(), {"-c", command});
        argv.push_back(path.string());
        mustRun(argv);
        FileImageSource source(path.string());
        XfsReader reader(source, test::wholeImage(path));
        EXPECT_EQ(test::errorOf([&] { reader.layout(reader.find("tree/fragmented")); }), c.error)
            << c.commands.back();
    }
}

}  // namespace
}  // namespace tvn
