/*
 * Reads XFS volumes made by mkfs.xfs or filled through the kernel and holds the results against
 * independent witnesses: the source tree, the output of xfs_db, or fixed values. Each test wraps
 * an image in a FileImageSource, opens an XfsReader over it and asks for paths, layouts, allocated
 * ranges or issues; where raw inodes or extent maps are needed, an xfs::Filesystem is opened over
 * the same source. The images come from shared fixtures, so a test that has to change bytes works
 * on a copy in a temporary directory, while unreadable sectors are only declared to the source and
 * leave the image alone.
 */
#include "filesystems/xfs/xfs_reader.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "filesystems/common/arithmetic.h"
#include "filesystems/common/portable_name.h"
#include "filesystems/drivers.h"
#include "filesystems/xfs/xfs_fixture.h"
#include "filesystems/xfs/xfs_internal.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;
using test::mustRun;

// The tree comparison is followed by a count: the listing must have as many entries as the
// recursive walk of the source tree, files and folders alike, so an entry too many or too few
// fails as well.
TEST(XfsReader, ListsAndReadsEveryVariantLikeItsSourceTree) {
    const auto& im = test::xfsImages();
    for (const auto& [name, img] : im.images) {
        SCOPED_TRACE(name);
        FileImageSource source(img.string());
        ASSERT_EQ(xfsDriver().probe(source, 0, source.size()), "XFS");
        XfsReader reader(source, test::wholeImage(img));
        test::expectXfsTreeMatches(source, reader, im.src);
        EXPECT_EQ(test::xfsListing(reader).size(),
                  static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(im.src),
                                                         fs::recursive_directory_iterator())));
    }
}

// The image needs a kernel mount to be made; without one the fixture leaves the path empty and
// gives the cause, and the test is skipped rather than failed.
TEST(XfsReader, ReadsFragmentedSparseAndPreallocatedFilesWrittenByTheKernel) {
    const auto& im = test::xfsMountedImage();
    if (im.image.empty()) GTEST_SKIP() << im.problem;
    FileImageSource source(im.image.string());
    XfsReader reader(source, test::wholeImage(im.image));
    test::expectXfsTreeMatches(source, reader, im.expected, "tree/");
    // 32 extents do not fit a 512-byte inode: the map comes from a B+tree.
    xfs::Filesystem filesystem(source, test::wholeImage(im.image));
    // The reader hands out only the inode number; the format and the raw extent map are looked up
    // by that number in the filesystem opened beside it.
    const auto fragmented = filesystem.inode(reader.find("tree/fragmented").id);
    EXPECT_EQ(fragmented->format, 3);
    EXPECT_EQ(filesystem.extents(*fragmented).size(), 32u);
    // The map has 32 extents but the layout 64 pieces, because holes are pieces of their own,
    // marked zero. The second piece is such a hole, 4096 bytes long.
    const FileLayout holes = reader.layout(reader.find("tree/fragmented"));
    ASSERT_EQ(holes.extents.size(), 64u);
    EXPECT_TRUE(holes.extents[1].zero);
    EXPECT_EQ(holes.extents[1].length, 4096u);
    // Preallocated blocks never written must read as zeros whatever the disk holds there, so the
    // last piece has to be marked zero although blocks are mapped to it.
    const FileLayout prealloc = reader.layout(reader.find("tree/prealloc"));
    ASSERT_FALSE(prealloc.extents.empty());
    EXPECT_TRUE(prealloc.extents.back().zero);
}

// Both sides are gathered into sets of bare names, so the order in which either tool lists a
// directory does not matter.
TEST(XfsReader, ListsEachDirectoryAsXfsDbDoes) {
    const auto& im = test::xfsImages();
    for (const std::string name : {"v5", "v4-ftype0", "v5-dir16k"}) {
        SCOPED_TRACE(name);
        const fs::path img = im.images.at(name);
        FileImageSource source(img.string());
        XfsReader reader(source, test::wholeImage(img));
        for (const std::string dir : {"", "many", "huge", "small", "deep/d1"}) {
            std::set<std::string> ours;
            for (const auto& f : reader.list(reader.find(dir))) {
                // Paths come back percent-escaped and from the root, while xfs_db prints stored
                // names. For an entry of the root there is no slash: rfind gives npos, adding 1
                // wraps to 0, and the whole name is kept.
                const std::string path = decodePercentEscapes(f.path);
                ours.insert(path.substr(path.rfind('/') + 1));
            }
            std::set<std::string> theirs;
            std::istringstream out(mustRun({"xfs_db", "-r", "-c", "ls /" + dir, img.string()}));
            // The name is everything between the length column and the closing "(good)", so names
            // with spaces survive. Lines of another shape are passed over, and the dot entries are
            // dropped because the reader does not list them.
            const std::regex line(R"(^\d+\s+\d+\s+\S+\s+0x[0-9a-f]+\s+\d+\s+(.*) \(good\)$)");
            for (std::string l; std::getline(out, l);) {
                std::smatch m;
                if (std::regex_match(l, m, line) && m[1] != "." && m[1] != "..") theirs.insert(m[1]);
            }
            EXPECT_EQ(ours, theirs) << dir;
        }
    }
}

// The walk's size hint is the superblock's count of inodes in use, as xfs_db
// prints it; every entry listed, and the root, has one of them.
TEST(XfsReader, TheWalkHintCountsTheInodesInUseAsXfsDbDoes) {
    const auto& im = test::xfsImages();
    std::map<std::string, fs::path> images = im.images;
    // The kernel-written image joins the others only where it could be made; its absence does not
    // skip the rest.
    if (const auto& mounted = test::xfsMountedImage(); !mounted.image.empty())
        images["mounted"] = mounted.image;
    for (const auto& [name, img] : images) {
        SCOPED_TRACE(name);
        FileImageSource source(img.string());
        XfsReader reader(source, test::wholeImage(img));
        const std::string counts =
            mustRun({"xfs_db", "-r", "-c", "sb 0", "-c", "p icount ifree", img.string()});
        std::smatch count;
        std::smatch free;
        ASSERT_TRUE(std::regex_search(counts, count, std::regex(R"(icount = ([0-9]+))")));
        ASSERT_TRUE(std::regex_search(counts, free, std::regex(R"(ifree = ([0-9]+))")));
        EXPECT_EQ(reader.walkEntriesHint(), std::stoull(count[1]) - std::stoull(free[1]));
        // Inode numbers go into a set so that a file with several hard links counts once. The
        // bound is not an equality, since XFS also keeps internal inodes in use that no directory
        // names.
        std::set<std::uint64_t> inodes{reader.find("").id};
        for (const auto& [path, f] : test::xfsListing(reader)) inodes.insert(f.id);
        EXPECT_LE(inodes.size(), reader.walkEntriesHint());
    }
}

// The expected ranges are built from xfs_db alone: every block starts as used, the free extents
// are cleared, the free-list blocks are set again, and what remains is turned into byte ranges.
TEST(XfsReader, AllocatedRangesAreTheComplementOfXfsDbFreeSpace) {
    const auto& im = test::xfsImages();
    for (const auto& [name, img] : im.images) {
        SCOPED_TRACE(name);
        FileImageSource source(img.string());
        XfsReader reader(source, test::wholeImage(img));
        const std::string sb =
            mustRun({"xfs_db", "-r", "-c", "sb", "-c", "p agblocks dblocks blocksize", img.string()});
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(sb, m, std::regex(R"(agblocks = (\d+)\ndblocks = (\d+)\nblocksize = (\d+))")));
        const std::uint64_t agBlocks = std::stoull(m[1]), dataBlocks = std::stoull(m[2]),
                            block = std::stoull(m[3]);
        std::vector<bool> used(dataBlocks, true);
        std::istringstream out(mustRun({"xfs_db", "-r", "-c", "freesp -d", img.string()}));
        // Only lines of exactly three numbers are free extents: group, first block within the
        // group, length. The headings and the wider histogram rows do not match.
        const std::regex record(R"(^\s*(\d+)\s+(\d+)\s+(\d+)\s*$)");
        for (std::string l; std::getline(out, l);) {
            if (!std::regex_match(l, m, record)) continue;
            // Blocks are numbered within their group, so the group's start is added: with 4096
            // blocks to a group, block 10 of group 2 is 2 * 4096 + 10 = 8202.
            const std::uint64_t first = std::stoull(m[1]) * agBlocks + std::stoull(m[2]);
            for (std::uint64_t b = first; b < first + std::stoull(m[3]); ++b) used[b] = false;
        }
        // freesp also counts the blocks on each AG's free list; they are not in
        // the free-space B-tree, so the reader counts them as allocated.
        const std::uint64_t agCount = (dataBlocks + agBlocks - 1) / agBlocks;
        for (std::uint64_t ag = 0; ag < agCount; ++ag) {
            const std::string list =
                mustRun({"xfs_db", "-r", "-c", "agfl " + std::to_string(ag), "-c", "p bno", img.string()});
            // Slots print as index:block, so "0:6" yields block 6. An empty slot prints no number
            // after the colon and does not match.
            const std::regex slot(R"(\b\d+:(\d+)\b)");
            for (auto it = std::sregex_iterator(list.begin(), list.end(), slot); it != std::sregex_iterator();
                 ++it)
                used[ag * agBlocks + std::stoull((*it)[1])] = true;
        }
        // BadRegion serves here only as a pair of offset and length. Blocks are added in ascending
        // order, in bytes.
        std::vector<BadRegion> expected;
        for (std::uint64_t b = 0; b < dataBlocks; ++b)
            if (used[b]) appendAllocatedRange(expected, b * block, block);
        const auto ours = reader.allocatedRanges();
        // The sizes must agree before the loop indexes both lists by the same number.
        ASSERT_EQ(ours.size(), expected.size());
        for (std::size_t i = 0; i < ours.size(); ++i) {
            EXPECT_EQ(ours[i].offset, expected[i].offset) << i;
            EXPECT_EQ(ours[i].length, expected[i].length) << i;
        }
    }
}

TEST(XfsReader, EscapesOnlyUnportableNamesAndAnswersItsSmallOperations) {
    const auto& im = test::xfsImages();
    const fs::path img = im.images.at("v5");
    FileImageSource source(img.string());
    XfsReader reader(source, test::wholeImage(img));
    std::set<std::string> names;
    // In the names expected below, a trailing dot becomes %2E, the first letter of the reserved
    // device name "con" becomes %63, and a percent sign becomes %25 so that decoding stays
    // unambiguous. Names that differ only in case both stay as they are.
    for (const auto& f : reader.list(reader.find(""))) names.insert(f.path);
    // Well-formed UTF-8 stays as stored; a Latin-1 byte is escaped.
    for (const char* expected :
         {"r\xC3\xA9sum\xC3\xA9.txt", "trail%2E", "%63on", "100%25", "caf%E9", "Upper", "upper"})
        EXPECT_TRUE(names.contains(expected)) << expected;
    EXPECT_EQ(reader.find("r\xC3\xA9sum\xC3\xA9.txt").size, 10u);
    EXPECT_EQ(reader.name(), "XFS");
    EXPECT_EQ(
        reader.browseNote(),
        "XFS browsing shows the on-disk state; the log is not replayed, so changes still only in the log "
        "are not visible.");
    // A time before 1970 has to keep its sign: -86400 is one day before the epoch.
    ImageFile old;
    old.modifiedUnixSeconds = -86400;
    const auto fields = reader.receiptFields(old);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].key, "modified_unix_seconds");
    EXPECT_EQ(fields[0].value, "-86400");
    // Both the empty path and "/" mean the root, whose own path is empty.
    EXPECT_TRUE(reader.find("").path.empty());
    EXPECT_EQ(reader.find("/").id, xfs::Filesystem(source, test::wholeImage(img)).rootInode());
    EXPECT_EQ(reader.find("deep/d1/d2/d3/d4/d5/leaf.txt").path, "deep/d1/d2/d3/d4/d5/leaf.txt");
    EXPECT_EQ(test::errorOf([&] { reader.find("deep/nothing"); }), "XFS path not found: deep/nothing");
    // The message names the component that is not a directory, a.txt, and not the whole path asked
    // for.
    EXPECT_EQ(test::errorOf([&] { reader.find("a.txt/x"); }), "XFS path is not a directory: a.txt");
    // One "n" and 63 times "/n" make 64 components, the deepest path accepted. The 65th is refused
    // for its depth, before the missing name "x" could be reported.
    std::string deepest = "n";
    for (int i = 1; i < 64; ++i) deepest += "/n";
    EXPECT_TRUE(reader.find(deepest).directory);
    EXPECT_EQ(test::errorOf([&] { reader.find(deepest + "/x"); }), "XFS path is too deep");
    EXPECT_EQ(test::errorOf([&] { reader.find("../x"); }), "unsafe image path");
    const FileLayout empty = reader.layout(reader.find("empty"));
    EXPECT_TRUE(empty.extents.empty());
    EXPECT_EQ(empty.state, FileState::intact);
    // Directories are listed in path order.
    const auto root = reader.list(reader.find(""));
    EXPECT_TRUE(std::is_sorted(root.begin(), root.end(),
                               [](const ImageFile& a, const ImageFile& b) { return a.path < b.path; }));
}

// The volume sits behind 1 MiB of zeros and is followed by 4096 more, so an offset taken from the
// start of the image instead of the volume lands in the wrong place. The probe must find XFS at
// the volume's offset and nothing at 0.
TEST(XfsReader, OpensAVolumeInsideALargerImageAtItsOffset) {
    const auto& im = test::xfsImages();
    test::TempDir temp;
    const fs::path disk = temp / "disk.img";
    const std::string volume = test::readFile(im.images.at("v4"));
    test::writeFile(disk, std::string(1 << 20, '\0') + volume + std::string(4096, '\0'));
    FileImageSource source(disk.string());
    ImageVolume v;
    v.offset = 1 << 20;
    v.length = volume.size();
    EXPECT_EQ(xfsDriver().probe(source, v.offset, v.length), "XFS");
    EXPECT_EQ(xfsDriver().probe(source, 0, source.size()), "");
    XfsReader reader(source, v);
    const FileLayout layout = reader.layout(reader.find("big.bin"));
    EXPECT_EQ(test::sha256Hex(test::readThroughLayout(source, layout, 300 * 1024 + 17)),
              test::sha256Hex(test::fileBytes(im.src / "big.bin")));
    // Ranges are given as image offsets. The first starts exactly at the volume, whose first block
    // holds the superblock and is never free, and the last must not run into the bytes behind it.
    const auto ranges = reader.allocatedRanges();
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front().offset, v.offset);
    EXPECT_LE(ranges.back().offset + ranges.back().length, v.offset + v.length);
}

TEST(XfsReader, CaptureGapsUnderFileDataBecomeLayoutGaps) {
    const auto& im = test::xfsImages();
    const fs::path img = im.images.at("v5");
    FileImageSource plain(img.string());
    // A first reader without gaps finds where the file lies, so that the gap can be placed under
    // its data.
    XfsReader probeReader(plain, test::wholeImage(img));
    const FileLayout before = probeReader.layout(probeReader.find("big.bin"));
    // With a single extent, 8192 bytes past its image offset is also byte 8192 of the file; the
    // gap is expected at that file offset, not at its place in the image.
    ASSERT_EQ(before.extents.size(), 1u);
    const std::uint64_t at = before.extents[0].imageOffset + 8192;
    FileImageSource source(img.string(), {{at, 4096}});
    XfsReader reader(source, test::wholeImage(img));
    const FileLayout layout = reader.layout(reader.find("big.bin"));
    ASSERT_EQ(layout.gaps.size(), 1u);
    EXPECT_EQ(layout.gaps[0].offset, 8192u);
    EXPECT_EQ(layout.gaps[0].length, 4096u);
    EXPECT_EQ(layout.state, FileState::partial);
}

// A group's free-space and inode records only confirm what extents and inode
// numbers already place: where they cannot be read (an unreadable sector at a
// B-tree root, a header that fails only its checksum) every file of the group
// is still listed and read whole, the group is named, and the allocated
// ranges, which only the free-space records give, stay refused. What was read
// without the check they make is not called intact: a file or folder whose
// blocks lie in the group, for its free-space records; one whose inode does,
// for its inode records.
TEST(XfsReader, AllocationRecordsThatCannotBeReadAreHints) {
    const auto& im = test::xfsImages();
    const fs::path clean = im.images.at("v5-4ag");
    // Runs the commands in one xfs_db session, where the first selects an object and the last
    // prints one field, and reads the decimal number after the equals sign. It always asks the
    // undamaged image.
    const auto field = [&](const std::vector<std::string>& commands) {
        std::vector<std::string> argv{"xfs_db", "-r"};
        for (const auto& c : commands) argv.insert(argv.end(), {"-c", c});
        argv.push_back(clean.string());
        const std::string out = mustRun(argv);
        return std::stoull(out.substr(out.find('=') + 1));
    };
    const std::uint64_t agBlocks = field({"sb", "p agblocks"});
    const std::uint64_t blockSize = field({"sb", "p blocksize"});
    const std::uint64_t sectorSize = field({"sb", "p sectsize"});
    // The group of the folder of 300 files, which mkfs keeps beside it.
    const std::string ls = mustRun({"xfs_db", "-r", "-c", "ls /", clean.string()});
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(ls, m, std::regex(R"(\n\d+\s+(\d+)\s+directory\s+0x[0-9a-f]+\s+\d+ many )")));
    // An inode number carries its group in its high bits; xfs_db does the conversion and prints
    // the decimal form in parentheses.
    const std::string agnoText =
        mustRun({"xfs_db", "-r", "-c", "convert ino " + m.str(1) + " agno", clean.string()});
    const std::uint64_t group = std::stoull(agnoText.substr(agnoText.find('(') + 1));
    ASSERT_NE(group, 0u) << "the superblock's group would hide the case";
    const std::uint64_t groupStart = group * agBlocks * blockSize;
    const std::string ag = std::to_string(group);
    // Both roots are block numbers within the group, so the cases below add the group's start to
    // them.
    const std::uint64_t freeRoot = field({"agf " + ag, "p bnoroot"});
    const std::uint64_t inodeRoot = field({"agi " + ag, "p root"});
    const std::string freeHint = "XFS free-space records of allocation group " + ag + " cannot be read (";
    const std::string freeTail = "); file data there is read without checking it against them";
    const std::string inodeHint = "XFS inode records of allocation group " + ag + " cannot be read (";
    const std::string inodeTail =
        "); its inodes are read from their numbers without checking their allocation";
    const std::string unreadable = "filesystem metadata overlaps unreadable source bytes";
    // Where each entry's inode and blocks lie, from the undamaged volume.
    const unsigned agBlockLog = static_cast<unsigned>(field({"sb", "p agblklog"}));
    // An inode number is made of group, block within the group and slot within the block. Shifting
    // out the lower two leaves the group: with 12 and 3 bits, 65664 >> 15 = 2.
    const unsigned inodeLog = agBlockLog + static_cast<unsigned>(field({"sb", "p inopblog"}));
    FileImageSource cleanSource(clean.string());
    xfs::Filesystem cleanVolume(cleanSource, test::wholeImage(clean));
    // True when a block holding the entry's content lies in the group. Local-format inodes keep
    // their content in the inode and have no such blocks. Only extents that start below the size
    // count: 5000 bytes in 4096-byte blocks use file blocks 0 and 1, so preallocation past the end
    // does not matter.
    const auto blocksInGroup = [&](const ImageFile& f) {
        const auto in = cleanVolume.inode(f.id);
        if (in->format == xfs::inode::kFormatLocal) return false;
        const std::uint64_t used = divideRoundingUp(in->size, blockSize);
        const auto extents = cleanVolume.extents(*in);
        return std::any_of(extents.begin(), extents.end(), [&](const xfs::ExtentRecord& r) {
            return r.fileBlock < used && (r.fsBlock >> agBlockLog) == group;
        });
    };
    const std::string freeDetail =
        "read without checking its blocks against the free-space records of XFS "
        "allocation group " +
        ag + ", which cannot be read";
    const std::string inodeDetail =
        "read through its inode without checking its allocation against the inode records of XFS "
        "allocation group " +
        ag + ", which cannot be read";
    // Counts the entries expected to carry a note; the two functions below raise it as they
    // answer, and each case resets it.
    std::size_t marked = 0;
    const std::function<std::string(const ImageFile&)> byBlocks = [&](const ImageFile& f) {
        return blocksInGroup(f) ? (++marked, freeDetail) : std::string();
    };
    const std::function<std::string(const ImageFile&)> byInode = [&](const ImageFile& f) {
        return (f.id >> inodeLog) == group ? (++marked, inodeDetail) : std::string();
    };
    // The second sector of a group holds its AGF and the third its AGI, so 2 * sectorSize - 1 and
    // 3 * sectorSize - 1 are their last bytes: 1023 and 1535 with 512-byte sectors. Damaged inode
    // records leave the allocated ranges available, as those come from the free-space records.
    const struct {
        const char* name;
        std::uint64_t flipAt;  // a byte changed, or 0
        std::vector<BadRegion> unreadable;
        std::string issue;
        std::string allocation;  // what the allocated ranges say
        const std::function<std::string(const ImageFile&)>& readThrough;
    } cases[] = {
        {"free-space-root-unreadable",
         0,
         {{groupStart + freeRoot * blockSize, 512}},
         freeHint + unreadable + freeTail,
         unreadable,
         byBlocks},
        {"agf-tail",
         groupStart + 2 * sectorSize - 1,
         {},
         freeHint + "XFS AGF checksum or UUID mismatch" + freeTail,
         "XFS AGF checksum or UUID mismatch",
         byBlocks},
        {"agi-tail",
         groupStart + 3 * sectorSize - 1,
         {},
         inodeHint + "XFS AGI checksum or UUID mismatch" + inodeTail,
         "(no error)",
         byInode},
        {"inode-root-unreadable",
         0,
         {{groupStart + inodeRoot * blockSize, 512}},
         inodeHint + unreadable + inodeTail,
         "(no error)",
         byInode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        const fs::path img = temp / "damaged.img";
        mustRun({"cp", "--sparse=always", clean.string(), img.string()});
        if (c.flipAt != 0) test::flipByte(img, c.flipAt, 0x5A);
        FileImageSource source(img.string(), c.unreadable);
        XfsReader reader(source, test::wholeImage(img));
        marked = 0;
        test::expectXfsTreeMatches(source, reader, im.src, "", c.readThrough);
        // Without this the case could pass with no entry marked, and so without testing the notes.
        EXPECT_GT(marked, 10u) << "the folder of 300 files and its files lie in the group";
        const auto issues = reader.volumeIssues();
        // The line is searched for among the issues, so others beside it do not fail the case.
        EXPECT_NE(std::find(issues.begin(), issues.end(), c.issue), issues.end())
            << ::testing::PrintToString(issues);
        EXPECT_EQ(test::errorOf([&] { reader.allocatedRanges(); }), c.allocation);
    }
}

TEST(XfsReader, ChecksHeadersAgainstTheMetadataUuidAfterTheUuidChanged) {
    // xfs_admin -U on version 5 keeps the old UUID as the metadata UUID (the
    // incompatible bit 0x4): every header still carries the old one.
    const auto& im = test::xfsImages();
    test::TempDir temp;
    const fs::path img = temp / "renamed.img";
    // xfs_admin rewrites the superblocks in place, so it is given a copy and the shared image
    // keeps its UUID.
    mustRun({"cp", "--sparse=always", im.images.at("v5").string(), img.string()});
    mustRun({"xfs_admin", "-U", "generate", img.string()});
    // Makes sure the case is really exercised: 0xf includes bit 0x4, so the volume now has a
    // metadata UUID apart from its visible one. A reader checking headers against the visible UUID
    // would refuse them.
    ASSERT_NE(mustRun({"xfs_db", "-r", "-c", "sb", "-c", "p features_incompat", img.string()}).find("0xf"),
              std::string::npos);
    FileImageSource source(img.string());
    XfsReader reader(source, test::wholeImage(img));
    test::expectXfsTreeMatches(source, reader, im.src);
    EXPECT_FALSE(reader.allocatedRanges().empty());
}

}  // namespace
}  // namespace tvn
