// The file browser sheet: its naming and path rules, its enabled states and
// the unsupported-entry question over a scripted engine, and a whole browse
// and extraction through the real engine on an ext4 image.
#include "app/file_browser_sheet.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QCryptographicHash>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeWidget>
#include <fstream>
#include <random>

#include "app/app_test_support.h"
#include "core/engine_archives.h"
#include "core/fake_engine.h"
#include "core/test_process.h"
#include "support/runs_as_root.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Drives FileBrowserSheet the way a user does, by clicking buttons and selecting rows, then reads
// back its widgets and the model behind it. Apart from the check of parent paths, the tests give
// the sheet an engine program: a shell script that prints JSON event lines, or in the last test
// the built command-line tool. Showing the sheet makes the model and starts the engine, so a test
// waits for loaded() or running() before it looks at the rest. Panels set through setPanels()
// supply the destination folder and answer the question about unsupported entries, and must be in
// place before the extract button is clicked.
TEST(FileBrowserSheet, ParentPaths) {
    // Leading, trailing and repeated slashes do not count: "//a//b///c" has the parts a, b and c,
    // so its parent is "a/b". A path of one part and the empty path both give "", which is the
    // root.
    const struct {
        const char* path;
        const char* parent;
    } cases[] = {{"a/b/c", "a/b"}, {"/a/b/c/", "a/b"}, {"//a//b///c", "a/b"},
                 {"a", ""},        {"/a/", ""},        {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(FileBrowserSheet::parentPath(c.path), c.parent) << c.path;
}

// An engine script: two volumes, a root with a folder, a file with streams, an
// empty file and an entry that cannot be extracted; extraction without
// skipping reports that entry, with skipping it succeeds. Every word list is
// appended to words.log.
class ScriptedBrowserTest : public ::testing::Test {
protected:
    ScriptedBrowserTest() {
        // The path is put between single quotes in the script, so a scratch folder with a single
        // quote in its name would break it.
        const std::string log = (dir_ / "words.log").string();
        // "shift 3" drops the first three arguments, so "$2" is the command. A browse with more
        // than three words left lists entries, a shorter one lists volumes. Only the run with
        // --skip-unsupported makes the folder in "$4" and exits with 0; the other extraction exits
        // with 2.
        test::writeScript(
            dir_ / "engine",
            "#!/bin/sh\nshift 3\nprintf '%s\\n' \"$*\" >> '" + log +
                "'\n"
                "case \"$2\" in\n"
                "  browse) if [ $# -gt 3 ]; then\n"
                "    echo '{\"e\":\"image-file\",\"path\":\"docs\",\"directory\":true,\"named_streams\":3}'\n"
                "    echo '{\"e\":\"image-file\",\"path\":\"a.txt\",\"size\":1234567,\"named_streams\":1}'\n"
                "    echo '{\"e\":\"image-file\",\"path\":\"empty\",\"size\":0}'\n"
                "    echo '{\"e\":\"image-file\",\"path\":\"link\",\"unsupported_reason\":\"symbolic "
                "link\"}'\n"
                "  else\n"
                "    echo '{\"e\":\"image-volume\",\"number\":1,\"filesystem\":\"ext4\"}'\n"
                "    echo '{\"e\":\"image-volume\",\"number\":2,\"filesystem\":\"FAT32\"}'\n"
                "  fi ;;\n"
                "  extract-files) case \"$*\" in\n"
                "    *--skip-unsupported*) mkdir -p \"$4\"; exit 0 ;;\n"
                "    *) echo '{\"e\":\"problem\",\"code\":\"unsupported-entries\",\"detail\":\"link: "
                "symbolic link\"}'; exit 2 ;;\n"
                "  esac ;;\n"
                "esac\n");
    }
    // One string per engine run, oldest first, because each run appends one line. The log is read
    // afresh on each call, so this can be polled inside waitUntil.
    std::vector<std::string> words() const { return test::splitLines(test::slurp(dir_ / "words.log")); }
    // Matches the first column exactly and gives nullptr when no row has the name. The item
    // belongs to the list, so the tests look it up again for each use instead of keeping it.
    QTreeWidgetItem* row(FileBrowserSheet& sheet, const QString& name) {
        for (int i = 0; i < sheet.entryList()->topLevelItemCount(); ++i)
            if (sheet.entryList()->topLevelItem(i)->text(0) == name)
                return sheet.entryList()->topLevelItem(i);
        return nullptr;
    }
    // Set up before the constructor body writes the engine into it, and removed only after the
    // test's own sheet is gone.
    test::TempDir dir_;
};

// The steps build on one another: the state after loading, each kind of row, the buttons for each
// selection, then an extraction that needs two runs. The word log counts on this order, so another
// engine run added before the extraction would shift the indexes checked at the end.
TEST_F(ScriptedBrowserTest, RowsButtonsAndTheUnsupportedQuestion) {
    // The script never opens "/arch/Disk", so no archive has to exist there.
    FileBrowserSheet sheet("/arch/Disk", QStringLiteral("Disk"), dir_ / "engine");
    EXPECT_EQ(sheet.model(), nullptr) << "the model is made on first display";
    sheet.show();
    // The model pointer is tested first because it is null until the sheet has been displayed.
    ASSERT_TRUE(test::waitUntil([&] { return sheet.model() && sheet.model()->loaded(); }));
    EXPECT_EQ(sheet.volumePicker()->count(), 2);
    EXPECT_EQ(sheet.pathLine()->text(), "/");
    // The root has no parent to go up to, and with nothing selected there is no folder to open.
    EXPECT_FALSE(sheet.upButton()->isEnabled());
    EXPECT_FALSE(sheet.openButton()->isEnabled());
    // The three escaped bytes are the UTF-8 form of the ellipsis. With no selection the button
    // acts on the folder shown.
    EXPECT_EQ(sheet.extractButton()->text(), "Extract this folder\xE2\x80\xA6");
    EXPECT_TRUE(sheet.extractButton()->isEnabled());
    EXPECT_EQ(sheet.closeButton()->text(), "Close");

    // "docs" stays a plain "Folder" with an empty size although the script gives it three named
    // streams, while one stream is enough to turn "a.txt" into "File + streams". "link" comes
    // without a size and shows 0. The large size goes through QLocale because its grouping depends
    // on the locale: 1,234,567 in US English.
    const struct {
        const char* name;
        const char* kind;
        QString size;
    } rows[] = {{"docs", "Folder", ""},
                {"a.txt", "File + streams", QLocale().toString(qulonglong(1234567))},
                {"empty", "File", "0"},
                {"link", "File", "0"}};
    for (const auto& r : rows) {
        QTreeWidgetItem* item = row(sheet, r.name);
        // Stops here on a missing row, since the next checks dereference the item.
        ASSERT_NE(item, nullptr) << r.name;
        EXPECT_EQ(item->text(1), r.kind) << r.name;
        EXPECT_EQ(item->text(2), r.size) << r.name;
    }
    EXPECT_EQ(row(sheet, "link")->toolTip(0), "symbolic link");

    // An unsupported entry: its reason on the status line, nothing to extract.
    const std::string status = sheet.model()->status();
    sheet.entryList()->setCurrentItem(row(sheet, "link"));
    EXPECT_EQ(sheet.statusLine()->text(), "symbolic link");
    // The model's status, read before the selection, moves to the tooltip while the reason takes
    // its place on the line.
    EXPECT_EQ(sheet.statusLine()->toolTip().toStdString(), status);
    EXPECT_EQ(sheet.extractButton()->text(), "Extract selected item\xE2\x80\xA6");
    // The button already names the selected item but stays off, so the engine is not started for
    // an entry it would refuse.
    EXPECT_FALSE(sheet.extractButton()->isEnabled());
    EXPECT_FALSE(sheet.openButton()->isEnabled());
    // A selection that matches no entry is no selection.
    sheet.model()->setSelection("nothing");
    EXPECT_EQ(sheet.extractButton()->text(), "Extract this folder\xE2\x80\xA6");
    // The list follows the model: the "link" row selected before loses its mark when the model's
    // selection changes to an unknown name.
    EXPECT_TRUE(sheet.entryList()->selectedItems().isEmpty());
    sheet.entryList()->setCurrentItem(row(sheet, "docs"));
    EXPECT_TRUE(sheet.openButton()->isEnabled());

    // Extract with the question: the first run reports the entry, the answer
    // starts a second run, skipping, in the next free name.
    sheet.entryList()->setCurrentItem(row(sheet, "a.txt"));
    test::TempDir out;
    std::vector<std::string> asked;
    // The first panel returns the destination folder. The second gets the engine's detail text,
    // and its answer decides whether a second run follows that skips those entries.
    sheet.setPanels({[&] { return std::optional<fs::path>(out.path()); },
                     [&](const std::string& detail) {
                         asked.push_back(detail);
                         return true;
                     }});
    sheet.extractButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !asked.empty(); }));
    EXPECT_EQ(asked, std::vector<std::string>{"link: symbolic link"});
    // Both conditions are needed. The script logs its words before it ends, so four lines can be
    // there while the run is still going, and an idle model alone does not show that the second
    // run has started.
    ASSERT_TRUE(test::waitUntil([&] { return words().size() >= 4 && !sheet.model()->running(); }));
    const auto all = words();
    // Two browse runs for volumes and entries, then the refused extraction and the skipping one. A
    // fifth line would mean a run nobody asked for.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].find("--skip-unsupported"), std::string::npos);
    EXPECT_NE(all[3].find("--skip-unsupported"), std::string::npos);
    // The selected entry must carry over to the second run, which otherwise would not extract what
    // the user chose.
    EXPECT_NE(all[3].find("--path a.txt"), std::string::npos) << all[3];
    // The second destination is numbered only when the first name exists; the
    // script made neither, so both runs used the same base name.
    const QRegularExpression name(QStringLiteral("Recovered files \\d{4}-\\d\\d-\\d\\d \\d{6}"));
    EXPECT_TRUE(name.match(QString::fromStdString(all[3])).hasMatch()) << all[3];
    test::saveScreenshot(sheet, "file-browser-sheet-scripted");
}

// The longest status an extraction ends with (skipped entries, files with
// missing bytes and others read through a failed check, folders not listed in
// full) is shown whole at the
// size the sheet opens with on a 1024x700 screen and at the smallest it allows:
// a cut-off status would hide how many files are in doubt.
TEST(FileBrowserSheetStatus, TheWholeExtractionStatusIsInSight) {
    test::TempDir dir;
    // The counts in the result add up: 1234 incomplete files are 1000 with missing bytes and 234
    // unconfirmed, and 33 incomplete streams are 11 and 22. Values of several digits make the
    // status long. No unsupported-entries problem is printed, so one extraction run is enough.
    test::writeScript(
        dir / "engine",
        "#!/bin/sh\nshift 3\n"
        "case \"$2\" in\n"
        "  browse) if [ $# -gt 3 ]; then\n"
        "    echo '{\"e\":\"image-file\",\"path\":\"a.txt\",\"size\":3}'\n"
        "  else\n"
        "    echo '{\"e\":\"image-volume\",\"number\":1,\"filesystem\":\"ext4\"}'\n"
        "  fi ;;\n"
        "  extract-files) echo '{\"e\":\"result\",\"cmd\":\"extract-files\",\"skipped_entries\":12,"
        "\"incomplete_files\":1234,\"missing_bytes_files\":1000,\"unconfirmed_files\":234,"
        "\"incomplete_streams\":33,\"missing_bytes_streams\":11,\"unconfirmed_streams\":22,"
        "\"incomplete_folders\":7}'; exit 2 ;;\n"
        "esac\n");
    const fs::path chosen = dir / "home/someone/Documents";
    fs::create_directories(chosen);
    // Each size gets a sheet of its own, so the second layout does not start from what the first
    // one left.
    for (const QSize size : {QSize(820, 640), QSize(600, 440)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        FileBrowserSheet sheet("/arch/Disk", QStringLiteral("Disk"), dir / "engine");
        sheet.setPanels(
            {[&] { return std::optional<fs::path>(chosen); }, [](const std::string&) { return false; }});
        sheet.show();
        sheet.resize(size);
        ASSERT_TRUE(test::waitUntil([&] { return sheet.model() && sheet.model()->loaded(); }));
        sheet.extractButton()->click();
        // An idle model is not enough, as it can also be idle after the listing. The words "Files
        // and" show that the extraction's own status has arrived.
        ASSERT_TRUE(test::waitUntil([&] {
            return !sheet.model()->running() &&
                   sheet.model()->status().find("Files and") != std::string::npos;
        }));
        const std::string status = sheet.model()->status();
        EXPECT_NE(status.find("1000 files and 11 named streams have missing bytes"), std::string::npos)
            << status;
        EXPECT_NE(status.find("7 folders were not listed in full"), std::string::npos) << status;
        // A label can hold the whole text and still draw only part of it, so both its text and the
        // way it is laid out are checked.
        EXPECT_EQ(sheet.statusLine()->text().toStdString(), status);
        EXPECT_EQ(test::cutOffTexts(sheet), std::vector<std::string>{});
        // The list gives up the room and still shows rows.
        const int row = sheet.entryList()->visualItemRect(sheet.entryList()->topLevelItem(0)).height();
        // The viewport leaves out the header, so this is room for rows alone: with rows 20 pixels
        // high it must be at least 80.
        EXPECT_GE(sheet.entryList()->viewport()->height(), 4 * row);
        test::saveScreenshot(sheet, "file-browser-sheet-status-" + std::to_string(size.width()));
    }
}

using test::ActAsInvokingUser;

// An engine that runs until it is asked to cancel.
TEST(FileBrowserSheetCancel, TheLastButtonCancelsAndGoingAwayCancelsToo) {
    test::TempDir dir;
    // The third argument is the control folder, and a file named "cancel" in it is the request to
    // stop. The script prints nothing, so the sheet stays in its first listing until then.
    test::writeScript(dir / "engine",
                      "#!/bin/sh\nctl=$3\nwhile [ ! -e \"$ctl/cancel\" ]; do sleep 0.02; done\nexit 2\n");
    {
        FileBrowserSheet sheet("/arch/Disk", QStringLiteral("Disk"), dir / "engine");
        sheet.show();
        // Waits for running(), not loaded(): this engine never completes a listing.
        ASSERT_TRUE(test::waitUntil([&] { return sheet.model() && sheet.model()->running(); }));
        EXPECT_EQ(sheet.closeButton()->text(), "Cancel");
        EXPECT_FALSE(sheet.volumePicker()->isEnabled());
        EXPECT_FALSE(sheet.entryList()->isEnabled());
        EXPECT_FALSE(sheet.catalogButton()->isEnabled());
        sheet.close();
        EXPECT_TRUE(sheet.isVisible()) << "a running sheet is closed only by its own button";
        // The first click only asks the engine to stop. The sheet stays until the run has ended,
        // and then the same button reads "Close" and a second click hides it.
        sheet.closeButton()->click();
        EXPECT_TRUE(sheet.isVisible());
        ASSERT_TRUE(test::waitUntil([&] { return !sheet.model()->running(); }));
        // Exit status 2 also ends extractions with problems in the scripts above, so here the
        // cancel request has to decide the wording.
        EXPECT_EQ(sheet.model()->status(), "Cancelled. Unfinished output retains an INCOMPLETE marker.");
        EXPECT_EQ(sheet.closeButton()->text(), "Close");
        sheet.closeButton()->click();
        EXPECT_FALSE(sheet.isVisible());
    }
    // Made with new so that it can be deleted at a chosen moment, while its engine is still
    // running.
    auto* sheet = new FileBrowserSheet("/arch/Disk", QStringLiteral("Disk"), dir / "engine");
    sheet->show();
    ASSERT_TRUE(test::waitUntil([&] { return sheet->model() && sheet->model()->running(); }));
    // This shared pointer keeps the job alive after the sheet is deleted, so that its cancel flag
    // can still be read.
    const std::shared_ptr<CliJob> job = sheet->model()->job();
    delete sheet;
    EXPECT_TRUE(job->cancelRequested());
    // Lets the script see the request and end, so that no engine process outlives the test.
    job->waitForExit();
}

// The real engine over an ext4 image made by mkfs.ext4 -d, archived once.
TEST(FileBrowserSheetEngine, BrowsesAnArchivedExt4ImageAndExtractsAFile) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path source = dir / "source";
    fs::create_directories(source / "docs");
    std::string payload(300 * 1024, '\0');
    // A fixed seed gives the same 307,200 bytes on every run, so a failure can be repeated.
    std::mt19937 random(41);
    for (char& c : payload) c = static_cast<char>(random());
    {
        // Each stream is a temporary that is flushed and closed at the end of its statement,
        // before mkfs.ext4 reads the files.
        std::ofstream(source / "docs" / "report.bin", std::ios::binary) << payload;
        std::ofstream(source / "hello.txt") << "hello from an archived disk\n";
    }
    const fs::path image = dir / "disk.img";
    QProcess mkfs;
    // With -d, mkfs.ext4 fills the new file system from the folder, so nothing has to be mounted.
    // -F accepts a regular file as the target, and the label is looked for in the volume picker
    // later.
    mkfs.start(QStringLiteral("mkfs.ext4"),
               {"-q", "-F", "-L", "tvn-files", "-d", QString::fromStdString(source),
                QString::fromStdString(image), "8M"});
    // Also false when mkfs.ext4 could not be started, for example because it is not installed.
    ASSERT_TRUE(mkfs.waitForFinished(60000));
    ASSERT_EQ(mkfs.exitCode(), 0) << mkfs.readAllStandardError().toStdString();

    // The engine reads files only as an unprivileged user: as root, the archive
    // and the reading child belong to the test user.
    const passwd* user = tvn::test::runsAsRoot() ? ::getpwnam("tolvane-test") : nullptr;
    // Without root, user stays null and the chown steps below are left out. As root, null means
    // the account is missing, and the test stops before using it.
    if (tvn::test::runsAsRoot()) {
        ASSERT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    }
    // Held until the test ends, since the archiving and the sheet's own engine runs all come after
    // it.
    const ActAsInvokingUser invoking(user);
    // Root writes for the test user only where that user could.
    fs::create_directories(dir / "out");
    if (user != nullptr) {
        ASSERT_EQ(::chown((dir / "out").c_str(), user->pw_uid, user->pw_gid), 0);
    }
    QProcess archive;
    archive.start(QStringLiteral(TVN_CLI_PATH),
                  {"archive", "--from-image", QString::fromStdString(image), "--out",
                   QString::fromStdString(dir / "out"), "--zstd-level", "1"});
    ASSERT_TRUE(archive.waitForFinished(300000));
    ASSERT_EQ(archive.exitCode(), 0) << archive.readAllStandardError().toStdString();
    // The engine names the archive folder, so it is found by looking for a directory in the output
    // folder, which was empty before the run.
    fs::path archiveDir;
    for (const auto& entry : fs::directory_iterator(dir / "out"))
        if (entry.is_directory()) archiveDir = entry.path();
    ASSERT_FALSE(archiveDir.empty());

    const fs::path target = dir / "restore";
    fs::create_directories(target);
    // The folder was made by root, so it is handed to the test user for the extraction to write
    // into.
    if (user != nullptr) {
        ASSERT_EQ(::chown(target.c_str(), user->pw_uid, user->pw_gid), 0);
    }

    FileBrowserSheet sheet(archiveDir.string(), QStringLiteral("tvn-files"), TVN_CLI_PATH);
    sheet.setPanels(
        {[&] { return std::optional<fs::path>(target); }, [](const std::string&) { return false; }});
    sheet.show();
    // Also ends when the engine stops without a listing, so that the next assertion can print the
    // status instead of a bare timeout.
    ASSERT_TRUE(test::waitUntil(
        [&] { return sheet.model() && (sheet.model()->loaded() || !sheet.model()->running()); }));
    ASSERT_TRUE(sheet.model()->loaded()) << sheet.model()->status();
    EXPECT_NE(sheet.volumePicker()->currentText().indexOf("tvn-files"), -1)
        << sheet.volumePicker()->currentText().toStdString();
    const auto find = [&](const QString& name) -> QTreeWidgetItem* {
        for (int i = 0; i < sheet.entryList()->topLevelItemCount(); ++i)
            if (sheet.entryList()->topLevelItem(i)->text(0) == name)
                return sheet.entryList()->topLevelItem(i);
        return nullptr;
    };
    ASSERT_NE(find("hello.txt"), nullptr);
    ASSERT_NE(find("docs"), nullptr);
    EXPECT_EQ(find("docs")->text(1), "Folder");
    test::saveScreenshot(sheet, "file-browser-sheet-root");

    // Into docs by double-click, select the file, extract it.
    emit sheet.entryList()->itemDoubleClicked(find("docs"), 0);
    // loaded() may still be true from the root listing, so the path is checked along with it.
    ASSERT_TRUE(test::waitUntil([&] { return sheet.model()->loaded() && sheet.model()->path() == "docs"; }));
    EXPECT_TRUE(sheet.upButton()->isEnabled());
    QTreeWidgetItem* report = find("report.bin");
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->text(2), QLocale().toString(qulonglong(payload.size())));
    sheet.entryList()->setCurrentItem(report);
    EXPECT_EQ(sheet.extractButton()->text(), "Extract selected item\xE2\x80\xA6");
    sheet.extractButton()->click();
    // Checked with no wait in between: the run must have begun by the time click() returns.
    EXPECT_EQ(sheet.closeButton()->text(), "Cancel");
    ASSERT_TRUE(test::waitUntil([&] { return !sheet.model()->running(); }));
    // rfind with position 0 can match only at the start, so 0 means that the status begins with
    // these words.
    EXPECT_EQ(sheet.model()->status().rfind("Extraction complete.", 0), 0u) << sheet.model()->status();
    test::saveScreenshot(sheet, "file-browser-sheet-extracted");

    // Searched recursively, because the name of the folder around the file holds the time of the
    // run.
    fs::path extracted;
    for (const auto& entry : fs::recursive_directory_iterator(target))
        if (entry.path().filename() == "report.bin") extracted = entry.path();
    ASSERT_FALSE(extracted.empty());
    // The first part of the path below the target is the folder made for this run.
    EXPECT_EQ(fs::path(extracted).lexically_relative(target).begin()->string().rfind("Recovered files ", 0),
              0u);
    QFile file(QString::fromStdString(extracted));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Comparing digests keeps a failure message short, where comparing the contents could print
    // 300 KiB.
    EXPECT_EQ(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256),
              QCryptographicHash::hash(QByteArray::fromStdString(payload), QCryptographicHash::Sha256));

    // Up goes back to the root.
    sheet.upButton()->click();
    // The root's path is empty in the model and shown as "/" in the path line.
    ASSERT_TRUE(test::waitUntil([&] { return sheet.model()->loaded() && sheet.model()->path().empty(); }));
    EXPECT_EQ(sheet.pathLine()->text(), "/");
}

}  // namespace
}  // namespace tolvane
