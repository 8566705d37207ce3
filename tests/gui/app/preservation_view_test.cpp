// The preservation record editor: the draft it edits, the limits it reports,
// import and export with their refusals, and a save that the record reader
// reads back.
#include "app/preservation_view.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include "app/app_test_support.h"
#include "core/test_process.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The records, the local file path and the reads below all share this identifier. The import test
// needs a record with a different one to bring about a refusal.
const std::string kId = "0f3c2b1a-archive";

// One copy with every check field filled in, so the review tab has something to show. savedUtc is
// not set here: a time found in a stored or exported file was put there by the save or the export.
PreservationRecord sampleRecord() {
    PreservationRecord record(kId, "Grandfather's laptop");
    PreservationCopy copy("study-pc", "/srv/archives/Disk");
    copy.location = "Study shelf";
    copy.checkedUtc = "2024-05-01T03:00:00Z";
    copy.outcome = "passed";
    copy.detail = "archive verified";
    record.copies.push_back(copy);
    return record;
}

class PreservationViewTest : public ::testing::Test {
protected:
    // Runs before each test body, and so before a view or localURL can look at these variables.
    // The last argument 1 overwrites a value that is already set, including the one an earlier
    // test left behind in the same process.
    PreservationViewTest() {
        // The record kept on this computer goes under this test's own folder.
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        // The archive folder has to exist on disk because the export test makes a subfolder in it
        // and a symbolic link to it.
        fs::create_directories(dir_ / "Disk");
    }
    // Given to each view as its archive folder, the one place where an export is refused.
    std::string archiveDir() const { return (dir_ / "Disk").string(); }
    // Members are constructed before the constructor body runs, which is why the body can already
    // build paths from it.
    test::TempDir dir_;
};

TEST_F(PreservationViewTest, EditsTheDraftAndSaveWritesWhatReadBackGives) {
    PreservationView view(sampleRecord(), "Capture completed. No unreadable regions were reported.",
                          archiveDir());
    view.show();
    EXPECT_EQ(view.tabs()->tabText(0), "Review");
    EXPECT_EQ(view.tabs()->tabText(1), "Copies");
    EXPECT_EQ(view.tabs()->tabText(2), "Recovery notes");
    // Selections are zero-based indexes into the draft's copies. Opening a record that has copies
    // selects the first without a click.
    EXPECT_EQ(view.selectedCopy(), std::optional<int>(0));
    EXPECT_EQ(view.recordedLine()->text(), "study-pc\n/srv/archives/Disk");
    // The first line is put together from outcome and checkedUtc, and the second is the detail.
    EXPECT_EQ(view.checkLine()->text().toStdString(),
              "Recorded check: passed on 2024-05-01T03:00:00Z\narchive verified");
    EXPECT_FALSE(view.messageLine()->isVisible());
    test::saveScreenshot(view, "preservation-record-review");

    view.tabs()->setCurrentIndex(1);
    // The new entry goes to the end and becomes the selected one, so the fields that follow edit
    // row 1 and leave the sample's copy in row 0 alone.
    view.addLocation();
    EXPECT_EQ(view.selectedCopy(), std::optional<int>(1));
    EXPECT_EQ(view.copyList()->item(1)->text(), "New copy location");
    EXPECT_EQ(view.locationField()->text(), "");
    EXPECT_EQ(view.recordedLine()->text(), "Location recorded by you; no computer folder linked.");
    EXPECT_EQ(view.checkLine()->text(), "No check recorded for this copy.");
    view.locationField()->setText("Bank deposit box");
    EXPECT_EQ(view.copyList()->item(1)->text(), "Bank deposit box") << "typing renames the row at once";
    test::saveScreenshot(view, "preservation-record-copies");

    view.keyLocationField()->setText("Envelope in the desk, second drawer");
    view.softwareField()->setText("Any Linux with ext4 support");
    view.recoveryNotesEditor()->setPlainText("Photos are under /home/anna/Pictures.");
    view.importantFilesEditor()->setPlainText("Opened five photos and the tax folder.");
    // Taken before Save as a value of its own, to compare with what is read back from disk.
    const PreservationRecord edited = view.draft();

    view.saveButton()->click();
    EXPECT_EQ(view.result(), QDialog::Accepted);
    EXPECT_TRUE(view.message().empty());
    const fs::path stored = PreservationRecord::localURL(kId);
    // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
    // path starts with this test's data folder.
    EXPECT_EQ(stored.string().rfind((dir_ / "data").string(), 0), 0u) << stored;
    PreservationRecord back = PreservationRecord::read(stored, kId);
    EXPECT_FALSE(back.savedUtc.empty());
    // Saving stamps the stored record with a time. Equality covers the whole record, so the stamp
    // is first checked to be there and then evened out; any other difference still fails.
    back.savedUtc = edited.savedUtc;
    EXPECT_EQ(back, edited);
    EXPECT_EQ(back.copies[1].location, "Bank deposit box");
    EXPECT_EQ(back.importantFilesNotes, "Opened five photos and the tax folder.");

    // Opening again by the archive's identifier finds that record.
    EXPECT_EQ(PreservationView::storedOrNew(kId, "ignored").copies.size(), 2u);
    // No file exists for this identifier, so a new record takes the given label. For kId the
    // stored record won and the label was not used.
    EXPECT_EQ(PreservationView::storedOrNew("another", "New disk").label, "New disk");
}

// A record an earlier version kept in the configuration folder is still found,
// and Save moves it to the data folder: nothing lost, no stale second copy.
TEST_F(PreservationViewTest, ARecordKeptByAnEarlierVersionMovesOnSave) {
    // The file name is borrowed from localURL, so the two places differ only in their folder; the
    // folder is spelled out here to pin it down.
    const fs::path earlier =
        dir_ / "config/tolvane/preservation" / PreservationRecord::localURL(kId).filename();
    EXPECT_EQ(PreservationRecord::legacyLocalURL(kId), earlier);
    sampleRecord().save(earlier);
    // With no file in the data folder yet, the lookup falls back to the earlier place. After Save
    // the same call has to give the new path.
    EXPECT_EQ(PreservationRecord::storedLocalFile(kId), earlier);
    PreservationView view(PreservationView::storedOrNew(kId, "ignored"), "", archiveDir());
    // A record made afresh would have no copies, so a count of 1 shows that the earlier file was
    // read.
    EXPECT_EQ(view.draft().copies.size(), 1u);
    view.saveButton()->click();
    EXPECT_EQ(view.result(), QDialog::Accepted);
    EXPECT_FALSE(fs::exists(earlier));
    EXPECT_EQ(PreservationRecord::storedLocalFile(kId), PreservationRecord::localURL(kId));
    EXPECT_EQ(PreservationRecord::read(PreservationRecord::localURL(kId), kId).copies.size(), 1u);
}

TEST_F(PreservationViewTest, LocationsListLimitsAndRemoval) {
    PreservationRecord empty(kId, "Disk");
    PreservationView bare(empty, "", archiveDir());
    EXPECT_FALSE(bare.selectedCopy());
    EXPECT_FALSE(bare.removeButton()->isEnabled());
    // isHidden rather than isVisible: this view is never shown, so isVisible would be false for
    // every child and prove nothing.
    EXPECT_TRUE(bare.copyEditor()->isHidden());

    PreservationRecord full(kId, "Disk");
    // One short of the limit of 256: the first addLocation succeeds and selects index 255, the
    // second changes nothing but the message.
    full.copies.resize(255, PreservationCopy("", ""));
    PreservationView view(full, "", archiveDir());
    view.addLocation();
    EXPECT_EQ(view.draft().copies.size(), 256u);
    EXPECT_EQ(view.selectedCopy(), std::optional<int>(255));
    view.addLocation();
    EXPECT_EQ(view.draft().copies.size(), 256u);
    EXPECT_EQ(view.message(), "This record already has 256 locations.");
    // Removes the selected last entry, going from 256 to 255. The selection is then empty instead
    // of moving to a neighbour, which also disables the remove button.
    view.removeEntry();
    EXPECT_EQ(view.draft().copies.size(), 255u);
    EXPECT_FALSE(view.selectedCopy());
    EXPECT_FALSE(view.removeButton()->isEnabled());
    EXPECT_EQ(view.message(), "This record already has 256 locations.") << "the message stays until replaced";

    // An oversized text fails the save and keeps the sheet open.
    view.recoveryNotesEditor()->setPlainText(QString(32769, QChar('x')));
    view.save();
    EXPECT_EQ(view.message(),
              "Could not save the record: The preservation record contains invalid or oversized fields.");
    EXPECT_NE(view.result(), QDialog::Accepted);
    EXPECT_FALSE(fs::exists(PreservationRecord::localURL(kId)));
}

TEST_F(PreservationViewTest, ImportAsksFirstAndRefusesAnotherArchive) {
    PreservationView view(PreservationRecord(kId, "Disk"), "", archiveDir());
    const fs::path other = dir_ / "other.json";
    // Written by the same save as the good file, so only the identifier sets it apart and causes
    // the refusal.
    PreservationRecord(std::string("someone-else"), "Other").save(other);
    const fs::path mine = dir_ / "mine.json";
    sampleRecord().save(mine);

    // The panels below capture these three by reference, so the test can change the chosen file
    // and the answer between imports without setting the panels again.
    fs::path next;
    int asked = 0;
    bool answer = false;
    // The order is the import file, the export file, then the question before the draft is
    // replaced. The export panel stays empty because this test never exports.
    view.setPanels({[&] { return std::optional<fs::path>(next); },
                    {},
                    [&] {
                        ++asked;
                        return answer;
                    }});
    next = other;
    view.importRecord();
    EXPECT_EQ(
        view.message(),
        "Could not import the record: This record has an unsupported format or belongs to another archive.");
    // The file is read and checked before the question, so nobody is asked to replace a draft with
    // a record that would be refused.
    EXPECT_EQ(asked, 0);

    next = mine;
    view.importRecord();  // answered Cancel
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(view.draft().copies.empty());
    // Cancel leaves the draft empty and does not touch the message, so the earlier refusal is
    // still there.
    EXPECT_EQ(view.message().rfind("Could not import", 0), 0u);

    answer = true;
    view.importRecord();
    EXPECT_EQ(view.draft().copies.size(), 1u);
    EXPECT_EQ(view.selectedCopy(), std::optional<int>(0));
    EXPECT_EQ(view.message(),
              "Imported into the draft. Recorded checks remain historical. Choose Save to keep it here.");
    EXPECT_FALSE(fs::exists(PreservationRecord::localURL(kId))) << "nothing is written before Save";
}

TEST_F(PreservationViewTest, ExportRefusesTheArchiveFolderAndWritesBesideIt) {
    PreservationView view(sampleRecord(), "", archiveDir());
    fs::create_directories(dir_ / "Disk" / "sub");
    // A path through this link does not contain the archive folder's own path, so it is recognised
    // as inside only once the link is followed.
    fs::create_symlink(dir_ / "Disk", dir_ / "link-to-disk");
    // Its path begins with the same characters as the archive folder's, yet it is a sibling. A
    // bare text prefix comparison would wrongly refuse it.
    fs::create_directories(dir_ / "Disk-notes");
    fs::path next;
    view.setPanels({{}, [&] { return std::optional<fs::path>(next); }, {}});

    const std::string refused =
        "Could not export the record: Choose a location outside the archive folder, beside it if convenient.";
    for (const fs::path& inside :
         {dir_ / "Disk" / "r.json", dir_ / "Disk" / "sub" / "r.json", dir_ / "link-to-disk" / "r.json"}) {
        next = inside;
        view.exportRecord();
        // The export is still under way when the call returns, even when it ends in a refusal, so
        // the message may be read only after the wait.
        EXPECT_TRUE(view.exporting());
        ASSERT_TRUE(test::waitUntil([&] { return !view.exporting(); }));
        EXPECT_EQ(view.message(), refused) << inside;
        // For the path through the link, exists follows the link and so looks in the archive
        // folder itself.
        EXPECT_FALSE(fs::exists(inside)) << inside;
    }
    const std::string savedBefore = view.draft().savedUtc;
    for (const fs::path& beside : {dir_ / "r.json", dir_ / "Disk-notes" / "r.json"}) {
        next = beside;
        view.exportRecord();
        ASSERT_TRUE(test::waitUntil([&] { return !view.exporting(); }));
        EXPECT_EQ(
            view.message(),
            "Exported. Keep the JSON with your archive records. Save keeps this draft on this computer.")
            << beside;
        // The second round expects the same message as the first, so reading the file back is what
        // shows that this export wrote it.
        const PreservationRecord written = PreservationRecord::read(beside, kId);
        EXPECT_FALSE(written.savedUtc.empty());
        EXPECT_EQ(written.copies, view.draft().copies);
    }
    // The export stamps a time on the written record only. The draft keeps its own, because
    // exporting does not count as saving on this computer.
    EXPECT_EQ(view.draft().savedUtc, savedBefore);
}

}  // namespace
}  // namespace tolvane
