/*
 * Tests the verdict on a destination folder before a capture: how large the archive may grow, what
 * is known about the folder and its disk, and which findings follow. Reports are filled in by hand
 * or gathered by inspectDestination from a folder, the source's disk, its size, a recovery
 * percentage and a chunk size. destinationFindings turns a report into findings, which the tests
 * compare as one string of codes. Two checks stand beside that path: one for a USB controller
 * shared with the source, one for an archive path that is already taken.
 */
#include "capture/destination_checks.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sources/sysfs_fixture.h"
#include "sources/usb_link_query.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// Joins the codes in the order given, with "!" after a blocking finding and "?" after an advisory
// one, so one comparison covers selection, order and severity. No findings give an empty string.
std::string codes(const std::vector<DestinationFinding>& findings) {
    std::string text;
    for (const auto& f : findings) text += (text.empty() ? "" : " ") + f.code + (f.advisory ? "?" : "!");
    return text;
}

TEST(ConservativeArchiveBytes, AddsRecoveryDataWithoutOverflow) {
    // The added half of 1001 is 500.5 and rounds down, giving 1501. A negative percentage counts
    // as 0, and 5000 is held at 1000, which adds ten times the size. In the last row, multiplying
    // by 100 before dividing would overflow 64 bits.
    const struct {
        std::uint64_t size;
        int percent;
        std::uint64_t expected;
    } cases[] = {{1000, 100, 2000},   {1001, 50, 1501}, {1000, -5, 1000},
                 {1000, 5000, 11000}, {0, 100, 0},      {UINT64_MAX / 4, 100, UINT64_MAX / 4 * 2}};
    for (const auto& c : cases)
        EXPECT_EQ(conservativeArchiveBytes(c.size, c.percent), c.expected) << c.size << " at " << c.percent;
}

TEST(DestinationFindings, FollowTheReportInTheirOrder) {
    DestinationReport good;
    good.writable = true;
    good.diskKnown = true;
    good.freeKnown = true;
    good.freeBytes = 100;
    good.estimateKnown = true;
    // Free space equal to the estimate is enough; the space finding needs less than that.
    good.estimatedArchiveBytes = 100;
    EXPECT_EQ(codes(destinationFindings(good)), "");

    DestinationReport fat = good;
    fat.filesystem = "FAT (msdos)";
    fat.fileSizeLimit = kFatFileSizeLimit;
    // A chunk that is too large replaces the general file size advisory, so one limit never yields
    // two findings here.
    fat.chunkTooLarge = true;
    const auto tooLarge = destinationFindings(fat);
    EXPECT_EQ(codes(tooLarge), "destination-chunk-too-large!");
    EXPECT_EQ(tooLarge[0].message.substr(0, 48), "FAT (msdos) limits one file to 4.00 GiB, which i");
    fat.chunkTooLarge = false;
    EXPECT_EQ(codes(destinationFindings(fat)), "destination-file-size-limit?");

    // The disk and free space flags stay unset, which is what brings the two "unknown" advisories
    // at the end of the list.
    DestinationReport bad;
    bad.sharesDiskWithSource = true;
    bad.writeError = "destination is not an existing directory";
    bad.estimateKnown = true;
    bad.estimatedArchiveBytes = 1;
    const auto all = destinationFindings(bad);
    EXPECT_EQ(codes(all),
              "destination-on-source! destination-not-writable! destination-disk-unknown? "
              "destination-space-unknown?");
    EXPECT_EQ(all[1].message,
              "the destination could not be written to: destination is not an existing directory");
    EXPECT_EQ(all[2].message.substr(0, 50), "Tolvane could not determine which physical disk ho");

    bad.remote = true;
    // Free space is now known but still 0, below the estimate of 1 byte. The advisory about
    // unknown space thus becomes a blocking finding and moves ahead of the disk advisory. The
    // remote flag changes only that advisory's text, not its code.
    bad.freeKnown = true;
    EXPECT_EQ(
        codes(destinationFindings(bad)),
        "destination-on-source! destination-not-writable! destination-space! destination-disk-unknown?");
    EXPECT_EQ(destinationFindings(bad)[2].message.substr(0, 50),
              "free space 0 B is below the conservative estimate ");
    EXPECT_EQ(destinationFindings(bad)[3].message.substr(0, 40), "NAS and other network destinations are s");
}

TEST(InspectDestination, JudgesAMissingFolderByItsNearestAncestor) {
    test::TempDir dir;
    // Source disk -1 matches no backing disk, and 1000 bytes at 100 percent give the estimate of
    // 2000.
    const auto report = inspectDestination(dir / "not/yet/there", -1, 1000, 100, 1 << 30);
    EXPECT_TRUE(report.writable) << report.writeError;
    EXPECT_TRUE(report.freeKnown);
    EXPECT_GT(report.freeBytes, 0u);
    EXPECT_TRUE(report.estimateKnown);
    EXPECT_EQ(report.estimatedArchiveBytes, 2000u);
    EXPECT_FALSE(report.sharesDiskWithSource);
    // Inspecting must leave no trace: neither the missing folders nor the file used to try writing
    // may remain.
    EXPECT_FALSE(fs::exists(dir / "not"));
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the probe file stays behind";
    EXPECT_EQ(detail::existingAncestor(dir / "not/yet/there"), dir.path());

    // A source size of 0 means the size is not known, so there is no estimate.
    EXPECT_FALSE(inspectDestination(dir.path(), -1, 0, 100, 1 << 30).estimateKnown);
}

TEST(InspectDestination, ARegularFileIsNotWritable) {
    test::TempDir dir;
    test::writeFile(dir / "file", "x");
    const auto report = inspectDestination(dir / "file", -1, 0, 100, 1 << 30);
    EXPECT_FALSE(report.writable);
    EXPECT_EQ(report.writeError, "destination is not an existing directory");
}

TEST(InspectDestination, AReadOnlyFilesystemGivesTheRefusedCreate) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "mounting a read-only filesystem needs root";
    test::TempDir dir;
    fs::create_directories(dir / "ro");
    // Even root cannot create a file on a read-only mount, so the write attempt fails with EROFS,
    // which is 30 on Linux.
    ASSERT_EQ(::mount("tmpfs", (dir / "ro").c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0) << "tmpfs mount";
    const auto report = inspectDestination(dir / "ro", -1, 0, 100, 1 << 30);
    ::umount((dir / "ro").c_str());
    EXPECT_FALSE(report.writable);
    EXPECT_EQ(report.writeError.substr(0, 9), "errno 30:") << report.writeError;
}

// The mount table says which filesystem and disk hold the destination.
TEST(InspectDestination, ReadsFilesystemAndDisksFromTheMountTable) {
    test::SysfsFixture f;
    test::buildSampleMachine(f);
    const std::string dev = f.roots().dev.string();
    const std::string root = f.root().string();
    for (const char* folder : {"fat", "usb", "share"}) fs::create_directories(f.root() / folder);
    // The folders are real, but their file systems come from this table. "fat" and "usb" both name
    // sdb1, so they lie on the same disk.
    f.setMountInfo("25 1 0:44 / " + root + "/fat rw - vfat " + dev + "/sdb1 rw\n" +  //
                   "26 1 0:45 / " + root + "/usb rw - ext4 " + dev + "/sdb1 rw\n" +  //
                   "27 1 0:46 / " + root + "/share rw - nfs4 server:/export rw\n");
    using test::sample::kUsbBot;
    using test::sample::kUsbUas;

    // A chunk of 4294967296 bytes (4 GiB) does not fit in one FAT file; the 3221225472 bytes (3
    // GiB) used below do, which leaves only the advisory.
    const auto fat = inspectDestination(f.root() / "fat", -1, 1 << 20, 100, 4294967296, f.roots());
    EXPECT_EQ(fat.filesystem, "FAT (msdos)");
    EXPECT_EQ(fat.fileSizeLimit, kFatFileSizeLimit);
    EXPECT_TRUE(fat.chunkTooLarge);
    EXPECT_EQ(fat.backingDisks, std::vector<std::int32_t>{kUsbUas});
    EXPECT_EQ(codes(destinationFindings(fat)), "destination-chunk-too-large!");
    const auto fatSmallChunks = inspectDestination(f.root() / "fat", -1, 1 << 20, 100, 3221225472, f.roots());
    EXPECT_EQ(codes(destinationFindings(fatSmallChunks)), "destination-file-size-limit?");

    const auto sameDisk = inspectDestination(f.root() / "usb", kUsbUas, 1 << 20, 100, 1 << 30, f.roots());
    EXPECT_TRUE(sameDisk.diskKnown);
    EXPECT_TRUE(sameDisk.sharesDiskWithSource);
    EXPECT_EQ(codes(destinationFindings(sameDisk)), "destination-on-source!");
    const auto sourceLink = queryUsbLink(kUsbBot, f.roots());
    ASSERT_TRUE(sourceLink.has_value());
    // Sharing the disk itself is the graver finding, so the controller advisory is withheld. The
    // report below differs only in its source disk, and there the advisory appears.
    EXPECT_FALSE(sharedUsbControllerFinding(*sourceLink, sameDisk, f.roots()).has_value());

    const auto otherDisk = inspectDestination(f.root() / "usb", kUsbBot, 1 << 20, 100, 1 << 30, f.roots());
    EXPECT_FALSE(otherDisk.sharesDiskWithSource);
    const auto shared = sharedUsbControllerFinding(*sourceLink, otherDisk, f.roots());
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(shared->code, "destination-shares-usb-controller");
    EXPECT_TRUE(shared->advisory);
    // An empty link names no controller to compare, so nothing is reported.
    EXPECT_FALSE(sharedUsbControllerFinding(UsbLink{}, otherDisk, f.roots()).has_value());

    // "server:/export" is no local device, so no disk can be compared with the source, and the
    // result is an advisory rather than a block.
    const auto share = inspectDestination(f.root() / "share", kUsbUas, 1 << 20, 100, 1 << 30, f.roots());
    EXPECT_TRUE(share.remote);
    EXPECT_FALSE(share.diskKnown);
    EXPECT_FALSE(share.sharesDiskWithSource);
    EXPECT_EQ(codes(destinationFindings(share)), "destination-disk-unknown?");
}

TEST(ExistingArchiveDirectory, AnythingAtThePathIsAProblem) {
    test::TempDir dir;
    EXPECT_FALSE(existingArchiveDirectoryProblem(dir / "free").has_value());
    // A check that follows links would call this path free, since the target does not exist. The
    // link itself has to count as something in the way.
    fs::create_symlink(dir / "missing-target", dir / "dangling");
    const auto problem = existingArchiveDirectoryProblem(dir / "dangling");
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->code, "archive-directory-already-exists");
    EXPECT_EQ(problem->title, "The archive destination already exists");
    EXPECT_EQ(problem->detail,
              "Tolvane will not overwrite or add files to the existing path: " + (dir / "dangling").string());
    EXPECT_EQ(problem->steps.size(), 3u);
}

}  // namespace
}  // namespace tvn
