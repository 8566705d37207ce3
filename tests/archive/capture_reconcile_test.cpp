/*
 * Runs reconcileCaptureArtifacts against real temporary directories that look like a capture
 * stopped in the middle of a chunk. InterruptedCapture lays down the committed chunk files and
 * writes the journal; the tests then plant or damage files, reconcile, and compare what is left.
 * The journal exists twice, in memory and on disk, and the tests look at both, because the call
 * clears the transaction in the object it is given as well as rewriting the file. Together the
 * cases pin the order of the work: committed chunks are checked first, then leftovers are removed,
 * and the journal gives up its transaction only after that.
 */
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/capture_journal.h"
#include "archive/capture_journal_fixture.h"
#include "archive/capture_reconcile.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Lists direct children only, whatever their type, so directories and links count too. A set makes
// the comparison independent of the unspecified order in which directory_iterator delivers
// entries.
std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// The content never matters here, but the size does for committed chunks, which are compared with
// the size the journal records.
void touch(const fs::path& path, std::size_t size = 3) { test::writeFile(path, std::string(size, 'x')); }

// An interrupted capture: chunks 1 to 3 committed (sizes as the fixture records
// them), chunk 4 open, written under its partial name.
struct InterruptedCapture {
    TempDir dir;
    // Passed by reference to the code under test, which resets the transaction in it, so a test
    // that needs the original state must look before reconciling.
    CaptureJournal journal = test::fullJournal();

    InterruptedCapture() {
        // Each file gets exactly its recorded compressed size; otherwise the check of the
        // committed chunks would refuse before any test reached the behaviour it is about.
        for (const ChunkRecord& chunk : journal.chunks) touch(dir / chunk.filename, chunk.compressed_size);
        writeCaptureJournalAtomic(dir.path(), journal);
    }
    // Gives the message of the ToolError, or an empty string when reconciling succeeds. Other
    // exception types pass through and fail the test.
    std::string reconcileError(bool scan) {
        try {
            reconcileCaptureArtifacts(dir.path(), journal, scan);
        } catch (const ToolError& e) {
            return e.what();
        }
        return "";
    }
};

TEST(ReconcileCaptureArtifacts, RemovesExactlyTheCaptureLeftovers) {
    InterruptedCapture capture;
    const fs::path& dir = capture.dir.path();
    TempDir outside;
    // Target of the link created below. It lies outside the capture directory, so its survival
    // shows that the link was removed and not followed.
    touch(outside / "precious");
    // The first two entries are the transaction's own files and are expected first and in this
    // order; the rest may be removed in any order.
    const std::vector<std::string> leftovers = {
        "image.img.zst.part0004.partial",          // the open transaction's partial file
        "image.img.zst.part0004",                  // its final name, renamed before the journal followed
        "image.img.zst.part12345",                 // an uncommitted chunk of an earlier attempt
        "image.img.zst.part0009.partial",          //
        "capture-state.toml.tmp.old",              // an earlier writer's temporary
        "capture-state.toml.tolvane-tmp.4242.17",  // an interrupted durable write
        "image.img.zst.part0010",                  // a link: removed itself, never its target
    };
    // Near misses for the name patterns: three digits or fewer after "part" (part12345 above is
    // removed, part123 stays), a letter among the digits, another image name, a temporary name
    // with a non-numeric or absent second field, and a different letter case.
    const std::vector<std::string> keep = {
        "capture-state.toml",
        "notes.txt",
        "manifest.toml",
        "archive.log",
        "ARCHIVE_STATUS.txt",
        "image.img.zst.part0001.par2",
        "image.img.zst.part0001.vol000+100.par2",
        "image.img.zst.part123",
        "image.img.zst.part1.partial",
        "image.img.zst.part.partial",
        "image.img.zst.part00a1",
        "other.img.zst.part0009",
        "capture-state.toml.tolvane-tmp.12a.3",
        "capture-state.toml.tolvane-tmp.12.3b",
        "capture-state.toml.tolvane-tmp.12",
        "Capture-state.toml.tmp.x",
    };
    // part0010 is left out because create_symlink fails when the name is already taken.
    for (const std::string& name : leftovers)
        if (name != "image.img.zst.part0010") touch(dir / name);
    fs::create_symlink(outside / "precious", dir / "image.img.zst.part0010");
    // The journal is skipped because touch would overwrite the one the fixture wrote.
    for (const std::string& name : keep)
        if (name != "capture-state.toml") touch(dir / name);
    fs::create_directory(dir / "image.img.zst.part0007");  // a directory named like a leftover
    fs::create_directory(dir / "provenance");
    // Matches the leftover pattern but sits one level down, out of reach of a scan of the top
    // directory.
    touch(dir / "provenance" / "image.img.zst.part0008");

    const CaptureReconcileResult result = reconcileCaptureArtifacts(dir, capture.journal, true);

    EXPECT_EQ(result.checkedChunks, 3u);
    EXPECT_TRUE(result.transactionRolledBack);
    EXPECT_TRUE(result.journalRewritten);
    // An ASSERT, because the two index accesses that follow would be out of bounds on a shorter
    // list.
    ASSERT_GE(result.removedArtifacts.size(), 2u);
    EXPECT_EQ(result.removedArtifacts[0], "image.img.zst.part0004.partial");
    EXPECT_EQ(result.removedArtifacts[1], "image.img.zst.part0004");
    EXPECT_EQ(std::set<std::string>(result.removedArtifacts.begin(), result.removedArtifacts.end()),
              std::set<std::string>(leftovers.begin(), leftovers.end()));
    // The set comparison hides repeats. This catches a name reported twice, for example part0004
    // once for the transaction and again for the scan.
    EXPECT_EQ(result.removedArtifacts.size(), leftovers.size());

    // What must remain: the near misses, the committed chunks and the two directories, with
    // nothing else added or lost.
    std::set<std::string> expected(keep.begin(), keep.end());
    for (const ChunkRecord& chunk : capture.journal.chunks) expected.insert(chunk.filename);
    expected.insert({"image.img.zst.part0007", "provenance"});
    EXPECT_EQ(namesIn(dir), expected);
    EXPECT_TRUE(fs::exists(outside / "precious"));
    EXPECT_TRUE(fs::exists(dir / "provenance" / "image.img.zst.part0008")) << "the scan is not recursive";

    // The rollback is on disk: the capture continues at the committed end.
    const CaptureJournal reread = readCaptureJournal(dir);
    EXPECT_FALSE(reread.transaction.active);
    EXPECT_EQ(reread.transaction, CaptureTransaction{});
    // Three committed chunks of 262144 raw bytes each, 786432 in all; rolling back chunk 4 does
    // not move the committed end.
    EXPECT_EQ(reread.raw_committed, 3u * 262144);
    EXPECT_EQ(capture.journal.transaction, CaptureTransaction{});
}

// The check of all committed chunks comes before the first removal, so a damaged capture keeps
// every file that might help to explain it.
TEST(ReconcileCaptureArtifacts, RefusesToTouchAnythingWhenACommittedChunkIsWrong) {
    // The lambdas capture nothing and so convert to plain function pointers. Where two calls are
    // joined by a comma, the chunk is removed first to free its name for the replacement.
    const struct {
        const char* what;
        void (*damage)(const fs::path& chunk);
        const char* message;
    } cases[] = {
        {"missing", [](const fs::path& p) { fs::remove(p); },
         "committed capture chunk is missing: image.img.zst.part0002"},
        {"a directory", [](const fs::path& p) { fs::remove(p), fs::create_directory(p); },
         "committed capture chunk is missing: image.img.zst.part0002"},
        {"a dangling link", [](const fs::path& p) { fs::remove(p), fs::create_symlink("nowhere", p); },
         "committed capture chunk is missing: image.img.zst.part0002"},
        {"one byte short", [](const fs::path& p) { fs::resize_file(p, 1999); },
         "committed capture chunk size differs: image.img.zst.part0002"},
    };
    for (const auto& c : cases) {
        InterruptedCapture capture;
        // Both files would be removed in a successful run, so finding them afterwards proves that
        // the refusal came first.
        touch(capture.dir / "image.img.zst.part0004.partial");
        touch(capture.dir / "capture-state.toml.tmp.1");
        c.damage(capture.dir / "image.img.zst.part0002");
        // Taken after the damage, so that only changes made by reconciling can show up as a
        // difference.
        const std::set<std::string> before = namesIn(capture.dir.path());
        const std::string journalBefore = test::readFile(captureJournalPath(capture.dir.path()));
        EXPECT_EQ(capture.reconcileError(true), c.message) << c.what;
        EXPECT_EQ(namesIn(capture.dir.path()), before) << c.what;
        // The journal in memory must stay as it was too, or a caller that saved it later would
        // lose the transaction.
        EXPECT_TRUE(capture.journal.transaction.active) << c.what;
        EXPECT_EQ(test::readFile(captureJournalPath(capture.dir.path())), journalBefore) << c.what;
    }
}

// Absent transaction files are no error: the rollback still happens and is saved, but the list
// names only files that were there to remove.
TEST(ReconcileCaptureArtifacts, ListsOnlyWhatWasReallyRemoved) {
    InterruptedCapture capture;  // neither transaction file exists
    const CaptureReconcileResult result =
        reconcileCaptureArtifacts(capture.dir.path(), capture.journal, true);
    EXPECT_TRUE(result.removedArtifacts.empty());
    EXPECT_TRUE(result.transactionRolledBack);
    EXPECT_FALSE(readCaptureJournal(capture.dir.path()).transaction.active);
}

// With the scan off, only the two names derived from the open transaction are removed. The chunk
// and temporaries that a scan would take stay in place.
TEST(ReconcileCaptureArtifacts, WithoutTheScanRemovesOnlyTheTransactionFiles) {
    InterruptedCapture capture;
    for (const char* name :
         {"image.img.zst.part0004.partial", "image.img.zst.part0004", "image.img.zst.part0009",
          "capture-state.toml.tmp.1", "capture-state.toml.tolvane-tmp.1.2"})
        touch(capture.dir / name);
    const CaptureReconcileResult result =
        reconcileCaptureArtifacts(capture.dir.path(), capture.journal, false);
    EXPECT_EQ(result.removedArtifacts,
              (std::vector<std::string>{"image.img.zst.part0004.partial", "image.img.zst.part0004"}));
    for (const char* name :
         {"image.img.zst.part0009", "capture-state.toml.tmp.1", "capture-state.toml.tolvane-tmp.1.2"})
        EXPECT_TRUE(fs::exists(capture.dir / name)) << name;
}

TEST(ReconcileCaptureArtifacts, LeavesTheJournalAloneWithoutATransaction) {
    InterruptedCapture capture;
    capture.journal.transaction = CaptureTransaction{};
    // Replaces the fixture's journal on disk, which still has the open transaction, so that file
    // and object agree before the call.
    writeCaptureJournalAtomic(capture.dir.path(), capture.journal);
    const std::string before = test::readFile(captureJournalPath(capture.dir.path()));
    touch(capture.dir / "image.img.zst.part0004");
    const CaptureReconcileResult result =
        reconcileCaptureArtifacts(capture.dir.path(), capture.journal, true);
    // Without a transaction only the scan can find this file: chunk 4 is not among the committed
    // ones, so its name counts as a leftover.
    EXPECT_EQ(result.removedArtifacts, std::vector<std::string>{"image.img.zst.part0004"});
    EXPECT_FALSE(result.transactionRolledBack);
    EXPECT_FALSE(result.journalRewritten);
    // Compares bytes, not parsed values, so even a rewrite with equal meaning but different text
    // would be noticed.
    EXPECT_EQ(test::readFile(captureJournalPath(capture.dir.path())), before);
}

TEST(ReconcileCaptureArtifacts, ReportsUnsafeNamesAndFailedRemovals) {
    {
        InterruptedCapture capture;
        // Has the prefix of an earlier writer's temporary but ends in a dot, and such a name stops
        // the run with an error instead of being skipped.
        touch(capture.dir / "capture-state.toml.tmp.x.");
        EXPECT_EQ(capture.reconcileError(true), "refusing to remove unsafe capture artifact name");
    }
    {
        InterruptedCapture capture;
        // A directory that the scan merely happens on is left alone, as part0007 is above, but one
        // that holds the transaction's own name makes the rollback fail.
        fs::create_directory(capture.dir / "image.img.zst.part0004.partial");
        EXPECT_EQ(
            capture.reconcileError(true),
            "failed to remove incomplete capture artifact image.img.zst.part0004.partial: Is a directory");
        // The journal on disk still holds the transaction, so a later resume repeats the rollback.
        EXPECT_TRUE(readCaptureJournal(capture.dir.path()).transaction.active);
    }
    {
        CaptureJournal journal = test::minimalJournal();
        TempDir dir;
        // The directory is never created. Without a scan nothing has to be listed, so the call
        // succeeds; the same call with the scan fails below.
        EXPECT_NO_THROW(reconcileCaptureArtifacts(dir / "absent", journal, false)) << "nothing to list";
        try {
            reconcileCaptureArtifacts(dir / "absent", journal, true);
            ADD_FAILURE() << "a missing directory was listed";
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "failed to enumerate capture directory: No such file or directory");
        }
    }
    {
        // A name that would leave the directory is refused before anything is joined to it.
        CaptureJournal invalid = test::fullJournal();
        // With no chunks the committed end is 0, and the transaction's offset is set to match, so
        // the escaping partial name is what remains to be refused.
        invalid.chunks.clear();
        invalid.raw_committed = 0;
        invalid.transaction.raw_offset = 0;
        invalid.transaction.partial_filename = "../escape";
        TempDir root;
        fs::create_directory(root / "archive");
        // The place that archive/../escape resolves to, so a removal that followed the name would
        // delete this file.
        touch(root / "escape");
        // The lambda turns the expected refusal into an empty string and returns the other
        // outcomes as text, so a failure prints the actual message or "accepted".
        EXPECT_EQ(std::string(), [&] {
            try {
                reconcileCaptureArtifacts(root / "archive", invalid, true);
            } catch (const ToolError& e) {
                return std::string(e.what()) == "capture journal has an invalid partial transaction"
                           ? std::string()
                           : std::string(e.what());
            }
            return std::string("accepted");
        }());
        EXPECT_TRUE(fs::exists(root / "escape"));
    }
}

}  // namespace
}  // namespace tvn
