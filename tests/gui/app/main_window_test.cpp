/*
 * Drives the main window, its pages and the startup error view as real widgets, then runs the
 * built program as a child process. The fixture builds an AppModel over a real JobManager, while
 * jobs shown in the window are fakes whose events the tests feed by hand. Control runs both ways:
 * model changes are read back from the sidebar, banner and chip, and clicks on those widgets are
 * read back from the model. Where a result arrives through the event loop, the test polls with
 * waitUntil. The model is declared before the window in these tests, so the window is destroyed
 * first.
 */
#include <gtest/gtest.h>
#include <QAction>
#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QToolBar>

#include "app/about_page.h"
#include "app/app_test_support.h"
#include "app/components.h"
#include "app/main_window.h"
#include "app/markdown_view.h"
#include "app/page.h"
#include "app/qt_main_queue.h"
#include "core/job_manager.h"
#include "core/test_process.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// A job with no engine process behind it. Its progress comes from the events a test passes to
// apply, while its title and outcome are plain fields that a test sets before presenting the job.
class FakeJob : public HeavyJobView {
public:
    std::string title() const override { return name; }
    std::string outcomeText() const override { return outcome; }
    const JobProgressAggregator& aggregator() const override { return aggregator_; }
    std::string description() const override { return "archive --drive 4"; }
    void apply(const CliEvent& event) {
        // The aggregator takes the event before observers are told, because they read it back
        // through aggregator() and would otherwise draw the previous state.
        aggregator_.apply(event);
        notifyChanged();
    }
    // Fixed text, not worked out from the events: a test that ends a job with exit code 0 still
    // gets "Failed" here unless it sets the field.
    std::string outcome = "Failed";
    std::string name = "Archive disk 4";

private:
    JobProgressAggregator aggregator_;
};

// An app model over the real engine, with its settings in a fresh folder.
class WindowTest : public ::testing::Test {
protected:
    // The store's file lies in this test's own folder, so nothing a test saves reaches another
    // test or the user's real settings. With no argument the model starts from default settings.
    std::unique_ptr<AppModel> makeModel(AppSettings settings = {}) {
        auto jobs = std::make_shared<JobManager>(CliRunner(TVN_CLI_PATH), nullptr);
        auto store = std::make_shared<SettingsStore>(std::move(settings), dir_ / "gui-settings.json");
        return std::make_unique<AppModel>(
            AppModel::Services{jobs, store, AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}}, queue_);
    }
    test::TempDir dir_;
    // A reference to the shared queue, not a queue of the fixture's own, so models built by
    // successive tests are handed the same one.
    QtMainQueue& queue_ = QtMainQueue::shared();
};

// Both suites use the fixture unchanged; separate names keep their results and test filters apart.
class MainWindowTest : public WindowTest {};
class AboutPageTest : public WindowTest {};

TEST_F(MainWindowTest, OpensOnDrivesAndAnEmptySelectionStaysThere) {
    auto model = makeModel();
    MainWindow window(*model);
    window.show();
    ASSERT_TRUE(test::waitUntil([&] { return window.isVisible(); }));
    EXPECT_EQ(window.windowTitle(), "Drives");
    EXPECT_EQ(window.sidebar()->currentRow(), 0);
    std::vector<std::string> rows;
    for (int i = 0; i < window.sidebar()->count(); ++i)
        rows.push_back(window.sidebar()->item(i)->text().toStdString());
    // The order matters as well as the names: rows are addressed by index, so row 4 below means
    // "About & Help".
    EXPECT_EQ(rows, (std::vector<std::string>{"Drives", "Archives", "Mounts", "Inspect", "About & Help"}));
    EXPECT_FALSE(window.banner()->isVisible());
    EXPECT_FALSE(window.chip()->isVisible());
    EXPECT_FALSE(window.showJobAction()->isVisible());
    EXPECT_FALSE(window.toolbar()->isVisible());  // no empty band
    test::saveScreenshot(window, "main-window");

    // Clearing the selection unmarks the sidebar row (-1) but leaves the page and title as they
    // were, so the window is not blanked.
    model->setSelection(std::nullopt);
    EXPECT_EQ(window.windowTitle(), "Drives");
    EXPECT_EQ(window.sidebar()->currentRow(), -1);
    // The opposite direction: here the widget changes first and the model must follow.
    window.sidebar()->setCurrentRow(4);
    EXPECT_EQ(model->selection(), AppSection::about);
    EXPECT_EQ(window.windowTitle(), "About & Help");
}

TEST_F(MainWindowTest, HelpCommandAndShowRunningJob) {
    auto model = makeModel();
    MainWindow window(*model);
    window.show();
    window.showRunningJobAction()->trigger();  // no job: nothing happens
    EXPECT_FALSE(model->showingJob());
    window.helpAction()->trigger();
    EXPECT_EQ(model->selection(), AppSection::about);
    // The cast gives null for any other kind of page, so this checks that the page itself was
    // switched and not just the selection.
    EXPECT_NE(dynamic_cast<AboutPage*>(window.currentPage()), nullptr);

    auto job = std::make_shared<FakeJob>();
    model->presentJob(job);
    // presentJob already shows the job, so it is hidden first; otherwise the action would have
    // nothing to change and the check would pass without it.
    model->setShowingJob(false);
    window.showRunningJobAction()->trigger();
    EXPECT_TRUE(model->showingJob());
}

TEST_F(MainWindowTest, BannerChipAndToolbarFollowAHiddenJob) {
    auto model = makeModel();
    MainWindow window(*model);
    window.show();
    auto job = std::make_shared<FakeJob>();
    model->presentJob(job);
    EXPECT_FALSE(window.banner()->isVisible());  // the job window is up
    model->setShowingJob(false);
    EXPECT_TRUE(window.banner()->isVisible());
    EXPECT_TRUE(window.chip()->isVisible());
    EXPECT_TRUE(window.showJobAction()->isVisible());
    EXPECT_TRUE(window.toolbar()->isVisible());
    // Before the first progress event the two differ: the banner already gives a percentage, while
    // the chip has just a word. From the first event on, both show the percentage.
    EXPECT_EQ(window.banner()->status()->fullText(), "0.0%");
    EXPECT_EQ(window.chip()->status()->fullText(), "Running…");
    EXPECT_EQ(test::accessibleName(window.chip()->button()), "Show job: Archive disk 4");

    job->apply(ProgressEvent{"imaging", 42.5, 1, 2, {}});
    EXPECT_EQ(window.banner()->status()->fullText(), "42.5%");
    EXPECT_EQ(window.chip()->status()->fullText(), "42.5%");
    // The bar counts in tenths of a percent so that one decimal survives in an integer: 42.5%
    // becomes 425 of 1000.
    EXPECT_EQ(window.banner()->bar()->value(), 425);
    EXPECT_EQ(test::accessibleName(window.banner()->bar()), "Progress 42.5%");
    test::saveScreenshot(window, "main-window-hidden-job");

    // A percentage above 100 is held at the bar's end, 1000 instead of 1300, but the text shows
    // the number as it came.
    job->apply(ProgressEvent{"imaging", 130, 1, 2, {}});
    EXPECT_EQ(window.banner()->bar()->value(), 1000);
    EXPECT_EQ(window.banner()->status()->fullText(), "130.0%");

    // Once the job is done the bar goes away and both texts switch to the job's own outcomeText,
    // here the fake's default "Failed".
    job->apply(DoneEvent{1, {}});
    EXPECT_FALSE(window.banner()->bar()->isVisible());
    EXPECT_EQ(window.banner()->status()->fullText(), "Failed");
    EXPECT_EQ(window.chip()->status()->fullText(), "Failed");

    window.chip()->button()->click();
    EXPECT_TRUE(model->showingJob());
    EXPECT_FALSE(window.banner()->isVisible());
    // Closing differs from hiding: the model lets go of the job, so the chip has nothing left to
    // stand for.
    model->closeJob();
    EXPECT_FALSE(window.chip()->isVisible());
}

// Paused, the chip stops spinning; a cancelled job or one that found damage
// never shows the success check; a long title ends in "…", never mid-letter.
TEST_F(MainWindowTest, BannerAndChipTellPausedCancelledAndDamagedApart) {
    auto model = makeModel();
    MainWindow window(*model);
    // The window's size is fixed so that the long title below does not fit its labels; without
    // that there would be no elision to check.
    window.resize(1024, 700);
    window.show();
    auto job = std::make_shared<FakeJob>();
    job->name = "Creating archive \xE2\x80\x94 Western Digital WD40EFRX-68N32N0 from the study shelf";
    model->presentJob(job);
    model->setShowingJob(false);
    job->apply(PhaseEvent{"imaging", 0, 2, {}});
    job->apply(ProgressEvent{"imaging", 42.5, 1, 2, {}});
    EXPECT_TRUE(window.chip()->spinner()->isVisible());
    // The pause event carries no percentage. The banner's "Paused at 42.5%" therefore relies on
    // the value kept from the progress event before it.
    job->apply(CaptureStateEvent{"paused", "/a", 10, {}});
    EXPECT_FALSE(window.chip()->spinner()->isVisible());
    EXPECT_EQ(window.chip()->status()->fullText(), "Paused");
    EXPECT_EQ(window.banner()->status()->fullText(), "Paused at 42.5%");
    EXPECT_TRUE(window.banner()->bar()->isVisible());

    // Elision depends on the label's width, which exists only after layout. The wait and the extra
    // processEvents let the text settle before it is measured.
    ASSERT_TRUE(test::waitUntil([&] { return window.chip()->titleLabel()->width() > 0; }));
    QApplication::processEvents();
    for (ElidedLabel* title : {window.chip()->titleLabel(), window.banner()->titleLabel()}) {
        EXPECT_TRUE(title->text().endsWith(QStringLiteral("\u2026"))) << title->text().toStdString();
        // Measured with the label's own font, the shortened text must fit inside its contents, so
        // nothing is clipped at the edge. The tooltip still holds the whole title.
        EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->contentsRect().width());
        EXPECT_EQ(title->toolTip().toStdString(), job->name);
    }
    test::saveScreenshot(window, "main-window-paused-job");

    // The end symbols differ by outcome: compare what each draws.
    const auto symbolFor = [&](int exitCode, const char* health) {
        // A new job for each outcome, because the aggregator keeps what earlier events told it and
        // one result would colour the next.
        auto ended = std::make_shared<FakeJob>();
        // With "fail" the text parsed is {"health":"fail"}. A null health sends no result event at
        // all, so the exit code alone decides the symbol.
        if (health)
            ended->apply(
                ResultEvent{"verify", JSONValue::parse(std::string(R"({"health":")") + health + "\"}")});
        ended->apply(DoneEvent{exitCode, {}});
        model->presentJob(ended);
        // The job is hidden again since presenting it takes the banner down.
        model->setShowingJob(false);
        return window.banner()->symbol()->pixmap().toImage();
    };
    const QImage succeeded = symbolFor(0, nullptr);
    const QImage cancelled = symbolFor(4, nullptr);
    const QImage damaged = symbolFor(2, "fail");
    const QImage failed = symbolFor(1, nullptr);
    // The drawn pixels are compared, so these checks prove that the symbols differ, not which icon
    // stands for which outcome.
    EXPECT_NE(cancelled, succeeded);
    EXPECT_NE(damaged, succeeded);
    EXPECT_NE(failed, succeeded);
    EXPECT_NE(damaged, cancelled);

    // A mount that left a volume unmounted did not do all it was asked: the
    // banner and the chip show it as a warning, never the success check.
    const auto symbolsOf = [&](const std::vector<std::string>& lines) {
        // These jobs are fed raw engine output lines through CliEvent::parse, so the reading of
        // the lines is tested together with the symbols.
        auto ended = std::make_shared<FakeJob>();
        ended->outcome = "Mounted, but not every volume";
        for (const std::string& line : lines) ended->apply(CliEvent::parse(line));
        model->presentJob(ended);
        model->setShowingJob(false);
        return std::pair(window.banner()->symbol()->pixmap().toImage(),
                         window.chip()->symbol()->pixmap().toImage());
    };
    // The two adjacent literals join into a single JSON line; the break falls inside the message
    // text.
    const std::string leftOne =
        R"({"e":"log","level":"warn","msg":"Volume 2 (FAT, /dev/loop7p2) is attached read-only but was not )"
        R"(mounted: this computer has no vfat filesystem driver"})";
    // Left open on purpose: each case below adds its own mount_points and the closing brace, which
    // makes one complete event.
    const std::string mounted =
        R"({"e":"mounted","archive":"/a","vhd_path":"/t/i.img","device":"/dev/loop7",)";
    // All three cases end with exit code 0, so the warning has to come from the earlier log line
    // and the mount list, not from the exit code.
    const std::string done = R"({"e":"done","exit_code":0})";
    const auto mountedAll = symbolsOf({mounted + R"("mount_points":["/m/1"]})", done});
    const auto mountedSome = symbolsOf({leftOne, mounted + R"("mount_points":["/m/1"]})", done});
    const auto mountedNone = symbolsOf({leftOne, mounted + R"("mount_points":[]})", done});
    // A full mount must draw the very symbol of a plain success; this ties the new cases to the
    // images taken above.
    EXPECT_EQ(mountedAll.first, succeeded);
    for (const auto& partly : {mountedSome, mountedNone}) {
        EXPECT_NE(partly.first, succeeded);
        EXPECT_NE(partly.first, damaged);
        EXPECT_NE(partly.second, mountedAll.second);
    }
}

TEST_F(MainWindowTest, AlertsAreShownUntilDismissed) {
    test::writeText(dir_ / "broken.json", "{");
    // A lone "{" is not valid JSON, so loading falls back, and the alert is up when the window is
    // shown although the test raised none.
    auto model = makeModel(AppSettings::load(dir_ / "broken.json"));
    MainWindow window(*model);
    window.show();
    ASSERT_TRUE(window.alertBox());
    EXPECT_EQ(window.alertBox()->text(), "Settings were reset");
    window.alertBox()->buttons().front()->click();
    // The model drops the alert through the event loop after the click, so the test waits for that
    // before raising the next one.
    ASSERT_TRUE(test::waitUntil([&] { return !model->alert(); }));
    model->raiseAlert("Could not start the job", "a job is already running: archive");
    ASSERT_TRUE(window.alertBox());
    // The alert's title goes into the box's text and its detail into the informative text.
    EXPECT_EQ(window.alertBox()->informativeText(), "a job is already running: archive");
    window.alertBox()->buttons().front()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !model->alert(); }));
}

TEST_F(MainWindowTest, SheetsOpenAndTheirDismissalReachesTheModel) {
    auto model = makeModel();
    // A QPointer becomes null when its dialog is deleted, so the checks below may look at it
    // whether the window hides or deletes the sheet.
    QPointer<QDialog> wizardSheet, jobSheet;
    // Plain dialogs take the place of the real sheets. Each factory records what it made, and the
    // parent comes from the window.
    MainWindow::Sheets sheets{
        [&](Observable&, AppModel&, QWidget* parent) { return wizardSheet = new QDialog(parent); },
        [&](HeavyJobView&, AppModel&, QWidget* parent) { return jobSheet = new QDialog(parent); }};
    MainWindow window(*model, sheets);
    window.show();
    // A bare Observable is enough as the wizard, since the factory above ignores what it is given.
    model->setWizard(std::make_shared<Observable>());
    ASSERT_TRUE(wizardSheet);
    EXPECT_TRUE(wizardSheet->isVisible());
    model->setSelection(AppSection::inspect);  // a change of section closes the wizard
    EXPECT_FALSE(model->wizard());
    EXPECT_TRUE(test::waitUntil([&] { return !wizardSheet || !wizardSheet->isVisible(); }));

    model->presentJob(std::make_shared<FakeJob>());
    ASSERT_TRUE(jobSheet);
    jobSheet->reject();  // dismissing hides the window; the job stays
    EXPECT_FALSE(model->showingJob());
    EXPECT_TRUE(model->activeJob());
    EXPECT_TRUE(window.banner()->isVisible());
}

TEST_F(MainWindowTest, ClosingAsksOnlyWhileAJobRuns) {
    auto model = makeModel();
    MainWindow window(*model);
    std::vector<std::string> asked;
    bool answer = false;
    // Replaces the question to the user: the message is recorded, and false means the window stays
    // open.
    window.answerQuit = [&](const std::string& message) {
        asked.push_back(message);
        return answer;
    };
    window.show();
    auto job = std::make_shared<FakeJob>();
    model->presentJob(job);
    EXPECT_FALSE(window.close());  // "Keep Tolvane open"
    EXPECT_TRUE(window.isVisible());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("A job is still running (Archive disk 4)."), std::string::npos);
    job->apply(DoneEvent{0, {}});
    // The answer is still false, so a question here would have kept the window open. That it
    // closes, with the count still 1, shows none was asked.
    EXPECT_TRUE(window.close());  // an ended job never asks
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(AboutPageTest, ShowsTheVersionsAndRendersTheProjectsHelp) {
    auto model = makeModel();
    MainWindow window(*model);
    window.resize(1100, 900);
    window.show();
    model->setSelection(AppSection::about);
    auto* page = dynamic_cast<AboutPage*>(window.currentPage());
    ASSERT_NE(page, nullptr);
    const auto engineLine = [&] { return model->about().engineVersionText(); };
    // The engine line starts as a placeholder and is filled in later, so the test polls until the
    // text changes.
    ASSERT_TRUE(test::waitUntil([&] { return engineLine() != AboutViewModel::checkingText; }));
    EXPECT_TRUE(engineLine().starts_with("Engine: tolvane-cli ")) << engineLine();
    ASSERT_TRUE(test::waitUntil([&] { return model->updates().hasChecked(); }));
    EXPECT_FALSE(model->updates().settingsPath().empty());

    HelpView* help = page->helpView();
    EXPECT_EQ(help->picker()->currentText(), "Recover an archive");
    // The indexes used below follow this picker: 0 is the recovery guide, 1 the user guide and 2
    // the technical reference.
    EXPECT_EQ(help->picker()->count(), 3);
    EXPECT_TRUE(help->showFileButton()->isVisible());
    EXPECT_TRUE(help->showFileButton()->toolTip().endsWith("RECOVERY.md"));
    // Builds the remaining blocks at once instead of waiting for the batches from the event loop.
    help->document()->buildAll();
    EXPECT_GT(help->document()->builtCount(), 5);
    QApplication::processEvents();
    test::saveScreenshot(window, "about-screen");

    // The technical reference is the project's README.
    help->picker()->setCurrentIndex(2);
    // Qt emits activated for a user's choice but not for setCurrentIndex, so the signal is sent by
    // hand; without it the document would not change.
    emit help->picker()->activated(2);
    EXPECT_EQ(model->help().selectedKey(), "technical");
    help->document()->buildAll();
    QApplication::processEvents();
    test::saveScreenshot(window, "help-screen");

    // A missing document shows why, and no "Show file".
    help->picker()->setCurrentIndex(1);
    emit help->picker()->activated(1);
    // Whether the user guide exists depends on the source tree, so the missing-document checks run
    // just where it is absent.
    if (!fs::exists(fs::path(TVN_SOURCE_DIR) / "USER-GUIDE.md")) {
        EXPECT_FALSE(help->showFileButton()->isVisible());
        EXPECT_EQ(help->document()->builtCount(), 0);
    }

    // Moves off the Help tab first, since otherwise the check at the end would hold even if
    // nothing were reset.
    page->selectTab(AboutPage::Tab::eula);
    // Leaving and coming back starts at Help again.
    model->setSelection(AppSection::drives);
    model->setSelection(AppSection::about);
    EXPECT_EQ(page->tab(), AboutPage::Tab::help);
}

TEST_F(AboutPageTest, SectionPickerAndEngineLineAreAccessible) {
    auto model = makeModel();
    // The page stands alone here, with no main window to tell it that it is on screen; the test
    // calls pageShown itself further down.
    AboutPage page(model->about(), model->help(), model->updates(), nullptr);
    page.show();
    std::vector<std::string> names;
    for (auto* widget : page.findChildren<QWidget*>())
        if (test::accessibleName(widget) == "About section") names.push_back("About section");
    // Exactly one widget may carry the name: none would leave the picker unnamed, and two would
    // make a screen reader announce it twice.
    EXPECT_EQ(names.size(), 1u);
    page.pageShown();
    ASSERT_TRUE(
        test::waitUntil([&] { return model->about().engineVersionText() != AboutViewModel::checkingText; }));
    bool shown = false;
    for (auto* label : page.findChildren<QLabel*>())
        if (label->text().toStdString() == model->about().engineVersionText()) {
            // The line is found by its text among the page's labels. The flag then guards against
            // the loop passing because no label matched.
            shown = true;
            EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        }
    EXPECT_TRUE(shown);
}

TEST(StartupErrorView, ListsThePlacesSearched) {
    std::string text;
    try {
        (void)CliRunner::locate(fs::path("/nonexistent/app/Tolvane"), "/nonexistent/module",
                                "/nonexistent/work");
        FAIL() << "an engine was found";
    } catch (const CliRunnerError& error) {
        // locate is expected to throw, and its message becomes the view's text. FAIL ends the test
        // if an engine is found after all.
        text = error.what();
    }
    StartupErrorView view(text);
    view.show();
    auto* box = view.findChild<QPlainTextEdit*>();
    ASSERT_NE(box, nullptr);
    // Both places derive from the arguments: /nonexistent/app/Tolvane gives a tolvane-cli in the
    // same folder, and /nonexistent/work gives build/engine/cli/tolvane-cli beneath it.
    EXPECT_NE(box->toPlainText().indexOf("Searched:\n  /nonexistent/app/tolvane-cli"), -1);
    EXPECT_NE(box->toPlainText().indexOf("/nonexistent/work/build/engine/cli/tolvane-cli"), -1);
    test::saveScreenshot(view, "startup-error");
}

// The program itself, as a person starts it.
struct ProgramRun {
    int status;
    std::string output;
};

// Runs the program until it has saved its screenshot and quit, then returns its exit code and
// standard output, in which the callers look for the window title.
ProgramRun runApp(const fs::path& program, const fs::path& workingDirectory, const fs::path& screenshot) {
    QProcess process;
    process.setWorkingDirectory(QString::fromStdString(workingDirectory.string()));
    process.start(QString::fromStdString(program.string()),
                  {QStringLiteral("--screenshot-and-quit"), QString::fromStdString(screenshot.string())});
    // Allows two minutes. This is an EXPECT because gtest's ASSERT macros need a function that
    // returns void.
    EXPECT_TRUE(process.waitForFinished(120000));
    return {process.exitCode(), process.readAllStandardOutput().toStdString()};
}

TEST(AppProgram, StartsOnDrivesWithTheEngineBesideIt) {
    test::TempDir home;
    // The child inherits this variable, so it starts with an empty configuration folder and the
    // user's own settings cannot change the first page.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path().string()));
    const fs::path shot = test::artefactDir() / "app-start.png";
    fs::create_directories(shot.parent_path());
    const auto run = runApp(TVN_APP_PATH, home.path(), shot);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("window title: Drives"), std::string::npos) << run.output;
    // file_size throws when the file is missing, so this also fails the test if no screenshot was
    // written.
    EXPECT_GT(fs::file_size(shot), 0u);
}

TEST(AppProgram, WithoutAnEngineShowsTheStartupError) {
    test::TempDir alone;
    const fs::path program = alone / "Tolvane";
    // Only the program is copied, so no engine lies beside it, and the working directory is the
    // same bare folder.
    fs::copy_file(TVN_APP_PATH, program);
    const fs::path shot = test::artefactDir() / "app-start-without-engine.png";
    const auto run = runApp(program, alone.path(), shot);
    // The startup error is still an orderly run with exit code 0; the title "Tolvane" instead of
    // "Drives" tells the two apart.
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("window title: Tolvane"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace tolvane
