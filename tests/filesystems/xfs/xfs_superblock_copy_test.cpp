// The secondary superblocks of allocation groups 1 to 3 stand in for a primary
// that fails: each case is one edit by xfs_db on a fresh volume of mkfs.xfs's
// own geometry, read whole through the copies with nothing called intact.
#include <gtest/gtest.h>

#include "filesystems/driver_probe.h"
#include "filesystems/drivers.h"
#include "filesystems/xfs/xfs_fixture.h"
#include "filesystems/xfs/xfs_internal.h"
#include "filesystems/xfs/xfs_reader.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;
using test::mustRun;

// A private copy of one four-group image, changed by xfs_db -x commands.
struct EditedVolume : test::XfsDbEdit {
    EditedVolume(const std::string& variant, const std::vector<std::string>& commands)
        : XfsDbEdit(test::xfsFourGroupImages().images.at(variant), commands) {}
};

// A field of a superblock (or another xfs_db object) as a number.
std::uint64_t fieldOf(const fs::path& image, const std::string& object, const std::string& field) {
    const std::string out = mustRun({"xfs_db", "-r", "-c", object, "-c", "p " + field, image.string()});
    return std::stoull(out.substr(out.find('=') + 1), nullptr, 0);
}

// The secondaries of groups 1 to 3 left without their magic number.
std::vector<std::string> withoutSecondaries(std::vector<std::string> commands) {
    for (const char* group : {"sb 1", "sb 2", "sb 3"})
        commands.insert(commands.end(), {group, "write -d magicnum 0"});
    return commands;
}

// What the driver's copy probe makes of a whole image (nothing where it has none).
CopyProbe xfsCopyProbe(ImageSource& source) {
    return xfsDriver().probeCopy ? xfsDriver().probeCopy(source, 0, source.size()) : CopyProbe{};
}

TEST(XfsSuperblockCopies, ADamagedSuperblockIsReadThroughTheSecondaries) {
    const auto& im = test::xfsFourGroupImages();
    const fs::path v5 = im.images.at("v5");
    const fs::path v4 = im.images.at("v4");
    const std::uint64_t version = fieldOf(v5, "sb 0", "versionnum");
    const std::uint64_t agBlocks = fieldOf(v5, "sb 0", "agblocks");
    const struct {
        const char* variant;
        std::vector<std::string> commands;  // on "sb 0"
        std::vector<BadRegion> gaps;        // or the superblock unreadable
        std::string fault;                  // what the line says of the primary
        bool ownSignature;                  // the driver's own probe still answers
    } cases[] = {
        {"v5", {"write -c rootino 129"}, {}, "fails its checks (XFS superblock checksum mismatch)", true},
        // The checksum made good over an impossible or disagreeing field.
        {"v5",
         {"write -d versionnum " + std::to_string((version & ~0xFull) | 4)},
         {},
         "does not open the volume (XFS inode version does not match the filesystem version)",
         true},
        {"v5",
         {"write -d versionnum " + std::to_string((version & ~0xFull) | 6)},
         {},
         "fails its checks (unsupported XFS superblock version 6)",
         false},
        {"v5",
         {"write -d blocklog 11"},
         {},
         "fails its checks (invalid XFS block, sector or inode geometry)",
         true},
        {"v5",
         {"write -d inodelog 8"},
         {},
         "fails its checks (invalid XFS block, sector or inode geometry)",
         true},
        {"v5",
         {"write -d agblocks " + std::to_string(agBlocks - 200)},
         {},
         "fails its checks (invalid XFS allocation group geometry)",
         true},
        // A size that holds together, which group 0's own headers contradict.
        {"v5",
         {"write -d agblocks " + std::to_string(agBlocks + 1)},
         {},
         "disagrees with allocation group 0's headers (its AGF gives the group " + std::to_string(agBlocks) +
             " blocks, the superblock " + std::to_string(agBlocks + 1) + ")",
         true},
        {"v5",
         {"write -d rootino 4"},
         {},
         "does not open the volume (XFS inode number is outside its allocation group)",
         true},
        {"v5",
         {"write -d inprogress 1"},
         {},
         "fails its checks (XFS mkfs did not finish (sb_inprogress is set))",
         true},
        {"v5", {"write -d magicnum 0"}, {}, "lacks its magic number", false},
        {"v5",
         {},
         {{0, 512}},
         "fails its checks (filesystem metadata overlaps unreadable source bytes)",
         false},
        {"v4",
         {"write versionnum 0x1094"},
         {},
         "fails its checks (XFS version-1 directories are not supported)",
         true},
        {"v4",
         {"write blocklog 11"},
         {},
         "fails its checks (invalid XFS block, sector or inode geometry)",
         true},
        {"v4", {"write magicnum 0"}, {}, "lacks its magic number", false},
    };
    const std::string detail = "read through the XFS secondary superblock of allocation group 1";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + ": " + (c.commands.empty() ? "unreadable" : c.commands.back()));
        std::vector<std::string> commands{"sb 0"};
        commands.insert(commands.end(), c.commands.begin(), c.commands.end());
        EditedVolume volume(c.variant, commands);
        FileImageSource source(volume.path.string(), c.gaps);
        EXPECT_EQ(test::errorOf([&] { xfsDriver().probe(source, 0, source.size()); }) == "(no error)" &&
                      xfsDriver().probe(source, 0, source.size()) == "XFS",
                  c.ownSignature);
        EXPECT_EQ(test::recognisedBy(xfsDriver(), source, 0, source.size()), "XFS");
        XfsReader reader(source, test::wholeImage(volume.path));
        test::expectXfsTreeMatches(source, reader, im.src, "", [&](const ImageFile&) { return detail; });
        EXPECT_EQ(
            reader.volumeIssues(),
            std::vector<std::string>{"XFS superblock " + c.fault +
                                     "; the volume is read through the secondary superblock of allocation "
                                     "group 1 (the secondary superblocks of allocation groups 2 and 3 "
                                     "agree), and no file on it is called intact"});
        EXPECT_EQ(test::xfsListing(reader).size(),
                  static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(im.src),
                                                         fs::recursive_directory_iterator())));
    }
}

// With the secondaries gone too the volume is lost, and what is said names
// what failed and that no copy could be read: the opener's text, or the copy
// probe's fault where the driver no longer recognises the volume.
TEST(XfsSuperblockCopies, WithoutASecondaryTheVolumeIsLostWithItsReason) {
    const std::string noCopy = "; no secondary superblock of the volume could be read";
    const std::uint64_t version = fieldOf(test::xfsFourGroupImages().images.at("v5"), "sb 0", "versionnum");
    const struct {
        std::vector<std::string> commands;
        std::string error;  // the opener's
        std::string fault;  // the copy probe's, where the own probe fails
    } cases[] = {
        {{"write -d blocklog 11"}, "invalid XFS block, sector or inode geometry" + noCopy, ""},
        {{"write -c rootino 129"}, "XFS superblock checksum mismatch" + noCopy, ""},
        {{"write -d agblocks 100"}, "invalid XFS allocation group geometry" + noCopy, ""},
        {{"write -d magicnum 0"},
         "this volume is not XFS",
         "XFS superblock lacks its magic number, and no secondary superblock of it could be read"},
        {{"write -d versionnum " + std::to_string((version & ~0xFull) | 6)},
         "unsupported XFS superblock version 6" + noCopy,
         "XFS superblock fails its checks (unsupported XFS superblock version 6), and no secondary "
         "superblock "
         "of it could be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commands.back());
        std::vector<std::string> commands{"sb 0"};
        commands.insert(commands.end(), c.commands.begin(), c.commands.end());
        EditedVolume volume("v5", withoutSecondaries(commands));
        FileImageSource source(volume.path.string());
        EXPECT_EQ(test::errorOf([&] { XfsReader reader(source, test::wholeImage(volume.path)); }), c.error);
        if (c.fault.empty()) continue;
        EXPECT_EQ(xfsDriver().probe(source, 0, source.size()), "");
        const CopyProbe found = xfsCopyProbe(source);
        EXPECT_EQ(found.name, "");
        EXPECT_EQ(found.fault, c.fault);
    }
}

// Secondaries alone do not make a volume XFS: where the start of the volume
// bears nothing of it (another format written there, the first sectors wiped),
// they are an earlier volume's and the copy probe says nothing. One damaged
// secondary leaves the others to stand in and agree.
TEST(XfsSuperblockCopies, SecondariesAloneAreAnEarlierVolumes) {
    const auto& im = test::xfsFourGroupImages();
    {
        test::TempDir temp;
        const fs::path img = temp / "wiped.img";
        mustRun({"cp", "--sparse=always", im.images.at("v5").string(), img.string()});
        mustRun({"dd", "if=/dev/zero", "of=" + img.string(), "bs=4096", "count=16", "conv=notrunc",
                 "status=none"});
        FileImageSource source(img.string());
        const CopyProbe found = xfsCopyProbe(source);
        EXPECT_EQ(found.name, "");
        EXPECT_EQ(found.fault, "");
        EXPECT_EQ(test::recognisedBy(xfsDriver(), source, 0, source.size()), "");
    }
    {
        EditedVolume volume("v5", {"sb 0", "write -c rootino 129", "sb 1", "write -d magicnum 0"});
        FileImageSource source(volume.path.string());
        XfsReader reader(source, test::wholeImage(volume.path));
        // The root inode comes from the first copy that records it (mkfs
        // leaves it unset in some).
        const bool groupTwoRooted =
            mustRun({"xfs_db", "-r", "-c", "sb 2", "-c", "p rootino", volume.path.string()}).find("null") ==
            std::string::npos;
        const std::string used = groupTwoRooted ? "2" : "3";
        const std::string other = groupTwoRooted ? "3" : "2";
        EXPECT_EQ(
            reader.volumeIssues(),
            std::vector<std::string>{
                "XFS superblock fails its checks (XFS superblock checksum mismatch); the volume is read "
                "through the secondary superblock of allocation group " +
                used + " (the secondary superblock of allocation group " + other +
                " agrees), and no file on it is called intact"});
        test::expectXfsTreeMatches(source, reader, im.src, "", [&](const ImageFile&) {
            return "read through the XFS secondary superblock of allocation group " + used;
        });
    }
}

// A healthy volume opens through its primary alone, as before: nothing marked,
// no line, the same listing as the secondaries would give.
TEST(XfsSuperblockCopies, AHealthyVolumeIsReadThroughItsPrimary) {
    const auto& im = test::xfsFourGroupImages();
    for (const auto& [name, img] : im.images) {
        SCOPED_TRACE(name);
        FileImageSource source(img.string());
        XfsReader reader(source, test::wholeImage(img));
        test::expectXfsTreeMatches(source, reader, im.src);
        EXPECT_EQ(reader.volumeIssues(), std::vector<std::string>{});
        const auto copies = xfs::findSecondarySuperblocks(
            source, 0, source.size(), xfs::readSuperblockSector(source, 0, source.size(), 0));
        ASSERT_EQ(copies.size(), 3u);
        for (std::uint32_t n = 0; n < 3; ++n) {
            EXPECT_EQ(copies[n].ag, n + 1);
            EXPECT_TRUE(copies[n].fields.sameVolumeAs(xfs::decodeSuperblock(
                xfs::readSuperblockSector(source, 0, source.size(), 0), xfs::SuperblockRole::primary)));
        }
    }
}

}  // namespace
}  // namespace tvn
