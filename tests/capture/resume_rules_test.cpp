/*
 * Tests which files a failed capture's folder may hold before a retry goes on, and which drive may
 * continue a recorded capture. The retry tests build a folder and a two-chunk journal that agree,
 * change one thing at a time and compare the refusal text, where an empty string means accepted.
 * Each change is undone before the next, so a refusal can come only from the rule under test. The
 * name and drive tests need no folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive/archive_status.h"
#include "capture/resume_archive.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

CaptureJournal twoChunkJournal() {
    CaptureJournal journal;
    journal.chunks.push_back({"image.img.zst.part0001", 10, 10, std::string(64, 'a')});
    journal.chunks.push_back({"image.img.zst.part0002", 10, 10, std::string(64, 'b')});
    return journal;
}

// The name must be a journaled chunk's name plus .par2 or .volN+M.par2, with digits for N, and may
// end in .partial. The part0003 name is well formed but fails because the journal holds only two
// chunks.
TEST(CommittedChunkRecoveryFile, NamesOfACommittedChunksSet) {
    const CaptureJournal journal = twoChunkJournal();
    const struct {
        const char* name;
        bool expected;
    } cases[] = {{"image.img.zst.part0002.par2", true},
                 {"image.img.zst.part0002.vol1+2.par2", true},
                 {"image.img.zst.part0002.vol0000+0001.par2.partial", true},
                 {"image.img.zst.part0002.par2.partial", true},
                 {"image.img.zst.part0002.par2x", false},
                 {"image.img.zst.part0003.par2", false},
                 {"image.img.zst.part0002.vol+2.par2", false},
                 {"image.img.zst.part0002", false},
                 {".par2", false},
                 {"image.img.zst.part0002.volA+2.par2", false}};
    for (const auto& c : cases)
        EXPECT_EQ(isCommittedChunkRecoveryFile(c.name, journal), c.expected) << c.name;
}

// Only ToolError becomes text; another exception type escapes and fails the test.
std::string retryRefusal(const fs::path& dir, const CaptureJournal& journal) {
    try {
        validateRetryDirectory(dir, journal);
    } catch (const ToolError& error) {
        return error.what();
    }
    return {};
}

// A failed capture's directory: its journal's files and a provenance folder.
class RetryDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        journal_ = twoChunkJournal();
        for (const char* name : {"archive.log", "capture-state.toml", "image.img.zst.part0001",
                                 "image.img.zst.part0002", "image.img.zst.part0002.vol1+2.par2"})
            test::writeFile(dir_ / name, "x");
        // The retry rules require this failed state; the last check of RefusalsOfTheRules
        // overwrites it to show that.
        writeArchiveStatus(dir_.path(), "failed", "something broke");
        fs::create_directories(dir_ / "provenance/a/b");
        test::writeFile(dir_ / "provenance/a/b/deep.txt", "ok");
    }
    test::TempDir dir_;
    CaptureJournal journal_;
};

TEST_F(RetryDirectory, AcceptsOnlyTheFailedCapturesOwnFiles) {
    EXPECT_EQ(retryRefusal(dir_.path(), journal_), "");

    test::writeFile(dir_ / "notes.txt", "x");
    EXPECT_EQ(retryRefusal(dir_.path(), journal_),
              "unexpected artifact in failed capture: " + (dir_ / "notes.txt").string());
    fs::remove(dir_ / "notes.txt");

    // The link gives archive.log a second name, so its link count is 2. The check asks only for
    // some refusal, not for which of the two names is reported.
    fs::create_hard_link(dir_ / "archive.log", dir_ / "outside-link");
    EXPECT_NE(retryRefusal(dir_.path(), journal_), "");
    fs::remove(dir_ / "outside-link");
    EXPECT_EQ(retryRefusal(dir_.path(), journal_), "") << "one link again";
}

TEST_F(RetryDirectory, RefusalsOfTheRules) {
    // With recovery data switched off, the same .par2 file that was accepted before is unexpected.
    journal_.options.skip_par2 = true;
    EXPECT_EQ(
        retryRefusal(dir_.path(), journal_),
        "unexpected artifact in failed capture: " + (dir_ / "image.img.zst.part0002.vol1+2.par2").string());
    journal_.options.skip_par2 = false;

    // The target is relative to the provenance folder, where no archive.log exists, so the link
    // dangles and is still refused.
    fs::create_symlink("archive.log", dir_ / "provenance/link");
    EXPECT_EQ(retryRefusal(dir_.path(), journal_),
              "unexpected artifact in failed capture: " + (dir_ / "provenance/link").string());
    fs::remove(dir_ / "provenance/link");

    fs::create_directories(dir_ / "capture-priority-cache");
    EXPECT_EQ(retryRefusal(dir_.path(), journal_),
              "unexpected artifact in failed capture: " + (dir_ / "capture-priority-cache").string());
    // The cache folder is allowed only with this option, and its range files need a number:
    // range-12.raw passes, range-x.raw does not.
    journal_.options.allocation_priority = true;
    test::writeFile(dir_ / "capture-priority-cache/range-12.raw", "x");
    EXPECT_EQ(retryRefusal(dir_.path(), journal_), "");
    test::writeFile(dir_ / "capture-priority-cache/range-x.raw", "x");
    EXPECT_NE(retryRefusal(dir_.path(), journal_), "");
    fs::remove_all(dir_ / "capture-priority-cache");

    // Chunk names must follow their position: the second entry has to be part0002.
    journal_.chunks[1].filename = "image.img.zst.part0003";
    EXPECT_EQ(retryRefusal(dir_.path(), journal_), "failed capture has an unexpected chunk name");
    // A fresh journal also drops the allocation_priority setting made above.
    journal_ = twoChunkJournal();
    journal_.transaction.active = true;
    // Two chunks are committed, so an open transaction must be number 3; 4 would leave a gap.
    journal_.transaction.sequence = 4;
    EXPECT_EQ(retryRefusal(dir_.path(), journal_), "failed capture has an unexpected chunk transaction");
    journal_.transaction.sequence = 3;
    // Neither named file exists in the folder, and the retry is still accepted.
    journal_.transaction.final_filename = "image.img.zst.part0003";
    journal_.transaction.partial_filename = "image.img.zst.part0003.partial";
    EXPECT_EQ(retryRefusal(dir_.path(), journal_), "");
    journal_.options.image_base_name = "disk.zst";
    EXPECT_EQ(retryRefusal(dir_.path(), journal_), "failed capture has an unexpected image name");
    // Restored so that the next refusal comes from the status alone.
    journal_.options.image_base_name = "image.img.zst";

    writeArchiveStatus(dir_.path(), "interrupted", "capture is resumable from its last committed chunk");
    EXPECT_EQ(retryRefusal(dir_.path(), journal_), "retry requires the failed archive status");
}

// Equal size and sector size are not enough, since many drives share them.
TEST(ResumeSourceMatches, NeedsAStrongIdentity) {
    CaptureSourceIdentity recorded;
    recorded.size_bytes = 1024;
    recorded.sector_size = 512;
    DriveInfo drive;
    drive.sizeBytes = 1024;
    drive.sectorSize = 512;
    std::string why;
    EXPECT_FALSE(resumeSourceMatches(recorded, drive, &why));
    EXPECT_EQ(why, "the capture journal has no serial number or readable source fingerprint");
    recorded.serial = "WX123";
    // Differs from the recorded serial in case and a trailing space, yet still matches.
    drive.serial = "wx123 ";
    EXPECT_TRUE(resumeSourceMatches(recorded, drive, &why));
    // The reason left by the earlier mismatch is cleared on a match.
    EXPECT_EQ(why, "");
    // The serial still matches here, so a size difference alone refuses the drive.
    drive.sizeBytes = 2048;
    EXPECT_FALSE(resumeSourceMatches(recorded, drive, &why));
    EXPECT_EQ(why, "source size differs from the journal");
}

}  // namespace
}  // namespace tvn
