// A capture of a loop device, started from the wizard's model, followed in the
// job window to its end against the real engine; the archive then verifies.

#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>

#include "app/app_test_support.h"
#include "app/job_window.h"
#include "app/main_window.h"
#include "app/qt_main_queue.h"
#include "app/wizard_window.h"
#include "core/job_manager.h"
#include "core/job_window_state.h"
#include "core/test_process.h"
#include "support/runs_as_root.h"

namespace tolvane {
namespace {

// A file of pseudo-random bytes attached as a loop device for the test's life.
class LoopImage {
public:
    // Never throws for a refused loop device: it records why in error_ and leaves device_ empty,
    // so the test must ask attached() before using number().
    LoopImage(const std::filesystem::path& file, std::size_t size) {
        std::vector<char> bytes(size);
        // The fixed seed gives the same image on every run, so a failure can be repeated with the
        // same bytes.
        std::mt19937_64 random(42);
        for (auto& b : bytes) b = static_cast<char>(random());
        // The unnamed stream closes at the end of this statement, so the whole image is written
        // out before losetup looks at the file.
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        QProcess losetup;
        losetup.start(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"),
                                                  QString::fromStdString(file.string())});
        // The wait also returns false when losetup cannot be started, so a machine without the
        // program takes this path too.
        if (!losetup.waitForFinished(60000) || losetup.exitCode() != 0) {
            error_ = "loop devices cannot be created here (losetup: " +
                     losetup.readAllStandardError().toStdString() + ")";
            return;
        }
        // losetup prints the device and a line break: "/dev/loop0\n" is trimmed to "/dev/loop0",
        // whose last part leads to /sys/block/loop0/diskseq below.
        device_ = losetup.readAllStandardOutput().trimmed().toStdString();
        std::ifstream seq("/sys/block/" + std::filesystem::path(device_).filename().string() + "/diskseq");
        // If the file cannot be opened, number_ stays 0, which attached() counts as not attached.
        seq >> number_;
    }
    // Goes by device_ and not by attached(), so a device whose number could not be read is
    // detached as well.
    ~LoopImage() {
        if (!device_.empty())
            QProcess::execute(QStringLiteral("losetup"),
                              {QStringLiteral("-d"), QString::fromStdString(device_)});
    }
    bool attached() const { return !device_.empty() && number_ > 0; }
    const std::string& error() const { return error_; }
    std::int64_t number() const { return number_; }

private:
    std::string device_;
    std::int64_t number_ = 0;
    std::string error_;
};

TEST(CaptureJobWindow, ALoopDeviceCaptureFromTheWizardRunsToTheEndAndVerifies) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root for loop devices";
    test::TempDir dir;
    // Declared after dir and so destroyed before it: the device is detached while its backing file
    // still exists. 8u << 20 is 8388608 bytes, the size the wizard is told below.
    LoopImage loop(dir.path() / "disk.img", 8u << 20);
    if (!loop.attached()) GTEST_SKIP() << loop.error();
    const auto out = dir.path() / "out";
    std::filesystem::create_directories(out);

    auto jobs = std::make_shared<JobManager>(CliRunner(TVN_CLI_PATH), nullptr);
    auto store = std::make_shared<SettingsStore>(AppSettings{}, dir.path() / "gui-settings.json");
    AppModel model(AppModel::Services{jobs, store, AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}},
                   QtMainQueue::shared());
    // The test finds both sheets as children of the window further down, so both makers are set
    // before anything is opened.
    MainWindow::Sheets sheets;
    sheets.job = &JobWindow::make;
    sheets.wizard = &WizardWindow::make;
    MainWindow window(model, sheets);
    window.resize(1000, 700);
    window.show();

    model.openWizard(ArchiveWizardDrive{loop.number(), "", "Disk Image", 8u << 20, false, false, {}, "", ""});
    auto wizard = std::dynamic_pointer_cast<ArchiveWizardViewModel>(model.wizard());
    ASSERT_TRUE(wizard);
    // Opening the wizard starts a check without a click. It has to be over before the fields
    // change, or the look at preflightRan() after the edit would prove nothing.
    ASSERT_TRUE(test::waitUntil([&] { return wizard->preflightRan() && !wizard->preflightRunning(); }));
    auto* wizardSheet = window.findChild<WizardWindow*>();
    ASSERT_TRUE(wizardSheet);
    EXPECT_EQ(wizardSheet->helpText()->text().toStdString(), "Choose a save location first.");
    EXPECT_FALSE(wizardSheet->createButton()->isEnabled());
    test::saveScreenshot(*wizardSheet, "wizard-save-location");
    wizard->setZstdLevel(1);
    wizard->setPar2Redundancy(5);  // changes what the check estimates: it runs again below
    wizard->label = "Loop capture";
    wizard->owner = "Tolvane tests";
    // Typed with blanks around it: the wizard checks and uses the folder without them.
    const QString typed = QStringLiteral("  ") + QString::fromStdString(out.string()) + QStringLiteral(" ");
    wizardSheet->folderField()->setText(typed);
    // setText() alone does not emit textEdited, which Qt keeps for a user's typing, so the test
    // emits it.
    emit wizardSheet->folderField()->textEdited(typed);
    // Editing the folder drops the earlier result, and the button offers a first check again
    // instead of "Run again".
    EXPECT_FALSE(wizard->preflightRan());
    EXPECT_EQ(wizardSheet->checkButton()->text().toStdString(), "Check readiness");
    wizardSheet->checkButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return wizard->preflightRan() && !wizard->preflightRunning(); }));
    ASSERT_TRUE(wizard->preflightOk()) << wizard->preflightSummary();
    QApplication::processEvents();
    EXPECT_EQ(wizardSheet->checkButton()->text().toStdString(), "Run again");
    // Clicked only when asked for: the button is a toggle, and whether confirmation is needed is
    // the wizard's finding about this folder.
    if (wizard->destinationConfirmationRequired()) wizardSheet->destinationToggle()->click();
    QApplication::processEvents();
    EXPECT_EQ(wizardSheet->headerTitle()->text().toStdString(), "Review and create this archive");
    ASSERT_TRUE(wizardSheet->createButton()->isEnabled()) << wizard->createHelpText();
    test::saveScreenshot(*wizardSheet, "wizard-ready");
    // Read before Create, because the model lets go of the wizard once the job starts; compared
    // with the engine's folder at the end.
    const std::string folderName = wizard->archiveFolderName();
    wizardSheet->createButton()->click();
    ASSERT_TRUE(model.activeJob());
    // The single blanks on both sides of the path show that the typed ones are gone: a kept
    // trailing blank would give two before --label, and the search would fail.
    EXPECT_NE(dynamic_cast<JobViewModel&>(*model.activeJob())
                  .job()
                  ->description()
                  .find("--out " + out.string() + " --label"),
              std::string::npos);
    EXPECT_FALSE(model.wizard());

    auto* sheet = window.findChild<JobWindow*>();
    ASSERT_TRUE(sheet);
    auto& job = dynamic_cast<JobViewModel&>(*model.activeJob());
    // A small capture may already have ended here, with the cancel button hidden; an exit code is
    // then accepted instead.
    EXPECT_TRUE(sheet->cancelButton()->isVisible() || job.aggregator().exitCode());
    test::saveScreenshot(*sheet, "job-window-running");
    // Waiting also runs the Qt events that bring the job's progress to the window. The exit code
    // and outcome are read only after this.
    ASSERT_TRUE(test::waitUntil([&] { return job.completionObserved(); }));
    QApplication::processEvents();
    test::saveScreenshot(*sheet, "job-window-finished");
    EXPECT_EQ(job.aggregator().exitCode(), 0) << sheet->log()->toPlainText().toStdString();
    EXPECT_EQ(job.aggregator().outcome(), JobOutcome::Succeeded);
    EXPECT_TRUE(sheet->closeButton()->isVisible());
    EXPECT_FALSE(sheet->cancelButton()->isVisible());
    EXPECT_FALSE(sheet->hideButton()->isVisible());
    EXPECT_TRUE(sheet->copyButton()->isVisible());
    // Asserted, not just expected, since the folder is dereferenced below and handed to verify.
    ASSERT_TRUE(job.resultFolder());
    // The wizard knew the name the engine gave the folder.
    EXPECT_EQ(std::filesystem::path(*job.resultFolder()).filename().string(), folderName);
    EXPECT_TRUE(sheet->openFolderButton()->isVisible());
    EXPECT_EQ(sheet->percent()->text().toStdString(), JobIndicator::percentText(job.aggregator().pct()));
    EXPECT_FALSE(sheet->log()->toPlainText().isEmpty());

    QProcess verify;
    // A separate engine process reads the finished archive from disk, so the result does not rest
    // on what the job window reported. It gets up to five minutes.
    verify.start(QStringLiteral(TVN_CLI_PATH),
                 {QStringLiteral("verify"), QString::fromStdString(*job.resultFolder())});
    ASSERT_TRUE(verify.waitForFinished(300000));
    EXPECT_EQ(verify.exitCode(), 0) << verify.readAllStandardOutput().toStdString()
                                    << verify.readAllStandardError().toStdString();

    sheet->closeButton()->click();
    // Closing is complete when the model has dropped the job and the sheet is no longer a child of
    // the window; both may need further events.
    EXPECT_TRUE(test::waitUntil([&] { return !model.activeJob() && !window.findChild<JobWindow*>(); }));

    // A second capture of the same drive under the same name on the same day:
    // the check says the folder is there before Create, not the engine after it.
    model.openWizard(ArchiveWizardDrive{loop.number(), "", "Disk Image", 8u << 20, false, false, {}, "", ""});
    auto again = std::dynamic_pointer_cast<ArchiveWizardViewModel>(model.wizard());
    ASSERT_TRUE(again);
    again->setText(&ArchiveWizardViewModel::label, "Loop capture");
    // The same folder and label as the first capture, so the archive name is already taken. This
    // round drives the model directly, without the sheet's widgets.
    again->setOutputDirectory(out.string());
    again->runPreflight();
    ASSERT_TRUE(test::waitUntil([&] { return again->preflightRan() && !again->preflightRunning(); }));
    EXPECT_FALSE(again->preflightOk());
    EXPECT_FALSE(again->canStart());
    // back() on an empty list is undefined, so this stops the test first. The taken name is
    // expected as the last check.
    ASSERT_FALSE(again->checks().empty());
    EXPECT_EQ(again->checks().back().key, ArchiveWizardViewModel::takenFolderNameKey);
}

}  // namespace
}  // namespace tolvane
