// The job window over scripted engine runs: what it says after a repair, how
// a screen reader hears the steps of a known problem, and Ctrl+Q from it.
#include "app/job_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "app/app_test_support.h"
#include "app/main_window.h"
#include "app/qt_main_queue.h"
#include "app/theme.h"
#include "core/fake_engine.h"
#include "core/job_manager.h"
#include "core/job_view_model.h"
#include "core/test_process.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Checks the job window's words, focus and quit shortcut inside a real MainWindow and AppModel,
// with shell scripts for engines in all but the administrator test. present() writes a script,
// starts it as a CliJob, wraps that in a JobViewModel and hands it to the app model, after which
// sheet() finds the window. Engine output arrives while the test is running, so tests wait for a
// text or a state before checking it. A job given a negative status runs until requestCancel(), so
// each test that starts one cancels it and waits for completionObserved() before it ends.
class JobWindowTest : public ::testing::Test {
protected:
    JobWindowTest() {
        auto jobs = std::make_shared<JobManager>(CliRunner(TVN_CLI_PATH), nullptr);
        // The settings file lies in the scratch folder, so the test does not write to the settings
        // of whoever runs it.
        auto store = std::make_shared<SettingsStore>(AppSettings{}, dir_ / "gui-settings.json");
        model_ = std::make_unique<AppModel>(
            AppModel::Services{jobs, store, AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}}, queue_);
        MainWindow::Sheets sheets;
        // Main window sheets are made by factories passed in; this test sets only the one for
        // jobs.
        sheets.job = &JobWindow::make;
        window_ = std::make_unique<MainWindow>(*model_, sheets);
        window_->resize(1024, 700);
        window_->show();
    }
    // A job whose engine prints the lines and ends with the status, or waits
    // for its cancel when status is negative.
    std::shared_ptr<JobViewModel> present(const std::vector<std::string>& lines, int status,
                                          std::vector<std::string> words = {"repair", "/srv/archives/photos"},
                                          const std::string& beforeCancel = "") {
        // The third argument is the control folder. INT and TERM end the script with 4, the same
        // status as a cancel. USR1 and USR2 are ignored because by default either would kill the
        // shell.
        std::string script = "#!/bin/sh\nctl=$3\ntrap 'exit 4' INT TERM\ntrap '' USR1 USR2\n";
        // Each line stands between single quotes, so it must not contain one. The %s format prints
        // the JSON as it is, percent signs and backslashes included.
        for (const std::string& line : lines) script += "printf '%s\\n' '" + line + "'\n";
        // Shell text that runs after the lines and before the wait or the exit; it can use "$ctl".
        script += beforeCancel;
        // For status 0 the script ends with "exit 0"; for -1 it polls for the cancel file and then
        // exits with 4.
        script += status < 0 ? "while [ ! -e \"$ctl/cancel\" ]; do sleep 0.05; done\nexit 4\n"
                             : "exit " + std::to_string(status) + "\n";
        // The counter gives each call its own file, so a second job never overwrites a script that
        // is still running.
        const fs::path engine = test::writeScript(dir_ / ("engine-" + std::to_string(++engines_)), script);
        auto job = JobViewModel::create(CliJob::start(engine, words), "Repair archive", false,
                                        QtMainQueue::shared());
        model_->presentJob(job);
        return job;
    }
    // Null while no job window exists, so callers check it or wait for it first.
    JobWindow* sheet() { return window_->findChild<JobWindow*>(); }

    // Members are destroyed in reverse order: the window goes before the model it refers to, and
    // the scratch folder goes last.
    test::TempDir dir_;
    QtMainQueue& queue_ = QtMainQueue::shared();
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<MainWindow> window_;
    int engines_ = 0;
};

// After a repair that rebuilt a piece the window says so, not that nothing
// reported a problem.
TEST_F(JobWindowTest, ARepairSaysWhatItFixed) {
    // One piece was repaired, from recovery data (chunks_repaired_par2 is 1) and none from a copy
    // (chunks_from_replicas is 0), so the sentence uses the singular and names recovery data.
    auto job = present({R"({"e":"hello","tool":"tolvane-cli","version":"1","protocol":1})",
                        R"({"e":"result","cmd":"repair","archive":"/srv/archives/photos","chunks_ok":7,)"
                        R"("chunks_repaired":1,"replicas_checked":1,"chunks_from_replicas":0,)"
                        R"("chunks_repaired_par2":1,"par2_created":0,"par2_skipped":8})"},
                       0);
    ASSERT_TRUE(test::waitUntil([&] { return job->completionObserved(); }));
    ASSERT_NE(sheet(), nullptr);
    // The job's completion and the window's new text are separate steps, so the verdict gets its
    // own wait.
    ASSERT_TRUE(test::waitUntil([&] { return sheet()->verdict()->text().startsWith("Done. Fixed"); }))
        << sheet()->verdict()->text().toStdString();
    EXPECT_EQ(
        sheet()->verdict()->text().toStdString(),
        "Done. Fixed: 1 damaged piece was rebuilt from recovery data. The archive was checked afterwards "
        "and is healthy.");
    test::saveScreenshot(*sheet(), "job-window-after-repair");
}

// A screen reader should hear each step as a plain sentence, so the accessible names are compared
// with the engine's exact words. The job is kept running while the labels are read.
TEST_F(JobWindowTest, StepsAreSpokenWithoutTheirBullet) {
    auto job = present({R"({"e":"problem","code":"chunk-damaged","title":"A piece is damaged","detail":"x",)"
                        R"("steps":["Choose Repair on the card.","Keep the drive connected."]})"},
                       -1);
    ASSERT_TRUE(test::waitUntil([&] { return sheet() && sheet()->findChild<QLabel*>("problemStep"); }));
    std::vector<std::string> spoken;
    for (QLabel* step : sheet()->findChildren<QLabel*>("problemStep"))
        spoken.push_back(test::accessibleName(step));
    EXPECT_EQ(spoken, (std::vector<std::string>{"Choose Repair on the card.", "Keep the drive connected."}));
    job->job()->requestCancel();
    ASSERT_TRUE(test::waitUntil([&] { return job->completionObserved(); }));
}

// The administrator badge says the engine runs as root only while it runs,
// and no longer in the accent colour once the job has ended.
TEST_F(JobWindowTest, TheAdministratorBadgeSaysTheJobRanOnceItEnded) {
    auto job = JobViewModel::create(CliJob::startPrivileged(TVN_CLI_PATH, {"repair", "/srv/archives/photos"},
                                                            std::make_shared<test::DismissedPrompt>()),
                                    "Repair archive", false, QtMainQueue::shared());
    model_->presentJob(job);
    ASSERT_TRUE(test::waitUntil([&] { return job->completionObserved(); }));
    ASSERT_NE(sheet(), nullptr);
    QLabel* badge = sheet()->findChild<QLabel*>(QStringLiteral("administratorBadge"));
    ASSERT_NE(badge, nullptr);
    // The badge may change only after the completion has been seen, hence a second wait.
    ASSERT_TRUE(test::waitUntil([&] { return badge->text() == "Ran as administrator"; }))
        << badge->text().toStdString();
    // isVisibleTo() asks whether the badge would show with its window, whatever the state of the
    // windows above.
    EXPECT_TRUE(badge->isVisibleTo(sheet()));
    EXPECT_FALSE(badge->styleSheet().contains(Theme::css(Theme::accent())))
        << badge->styleSheet().toStdString();
}

using ScreensJobWindow = JobWindowTest;

// Space on the focused control, as a keyboard user presses it.
void pressSpace() {
    // Null when no window of the application is active, so the caller activates its window first.
    // The assertion leaves only this helper, and the calling test goes on.
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr);
    // A push button clicks on the release of the key, so a press alone would do nothing.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    // Both events go to the widget that had the focus at the start, even if the press moves the
    // focus.
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    QApplication::processEvents();
}

// After Pause safely the focus stays where pause and resume are, so one more
// Space never opens the stop dialog; once paused it is on Resume.
TEST_F(ScreensJobWindow, PausingKeepsTheFocusOnThePauseAndResumePlace) {
    // The script reports a running capture, waits for a pause or cancel file, reports "paused",
    // and then waits for the cancel. Its first loop watches for the cancel too, so it cannot hang
    // if the pause never comes.
    auto job = present({R"({"e":"hello","tool":"tolvane-cli","version":"1","protocol":1})",
                        R"({"e":"capture-state","state":"running","archive_dir":"/a","raw_committed":0})",
                        R"({"e":"phase","name":"imaging","index":0,"total":2})",
                        R"({"e":"progress","phase":"imaging","pct":10.0,"done":1,"total":10})"},
                       -1, {"archive", "--drive", "9"},
                       "while [ ! -e \"$ctl/pause\" ] && [ ! -e \"$ctl/cancel\" ]; do sleep 0.05; done\n"
                       "printf '%s\\n' '{\"e\":\"capture-state\",\"state\":\"paused\",\"archive_dir\":\"/a\","
                       "\"raw_committed\":1}'\n");
    ASSERT_NE(sheet(), nullptr);
    JobWindow* window = sheet();
    ASSERT_TRUE(test::waitUntil([&] { return window->pauseButton()->isEnabled(); }));
    ASSERT_TRUE(test::activate(*window));
    int stopAsked = 0;
    // Takes the place of the stop dialog: it counts the questions and answers no, so a stray Space
    // is noticed without ending the job.
    window->answerCancel = [&] {
        ++stopAsked;
        return false;
    };
    window->pauseButton()->setFocus(Qt::TabFocusReason);
    pressSpace();
    // When a focused button is disabled, Qt moves the focus to the next widget in tab order. The
    // cancel button must not receive it.
    EXPECT_NE(QApplication::focusWidget(), window->cancelButton());
    pressSpace();
    EXPECT_EQ(stopAsked, 0) << "Space after Pause safely opened the stop dialog";
    // Resume becomes available only after the engine's "paused" line has been read.
    ASSERT_TRUE(test::waitUntil([&] { return window->resumeButton()->isEnabled(); }));
    EXPECT_EQ(QApplication::focusWidget(), window->resumeButton());
    job->job()->requestCancel();
    ASSERT_TRUE(test::waitUntil([&] { return job->completionObserved(); }));
}

// Ctrl+Q in the job window asks to quit, as it does in the main window.
TEST_F(JobWindowTest, CtrlQFromTheJobWindowAsksToQuit) {
    // The engine prints nothing and stays running, so there is a job in progress when the quit is
    // asked for.
    auto job = present({}, -1);
    ASSERT_NE(sheet(), nullptr);
    std::vector<std::string> asked;
    window_->answerQuit = [&](const std::string& message) {
        asked.push_back(message);
        return false;  // keep Tolvane open
    };
    QAction* quit = sheet()->quitAction();
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->shortcut(), QKeySequence(QKeySequence::Quit));
    EXPECT_TRUE(sheet()->actions().contains(quit)) << "the shortcut lives on the job window itself";
    // trigger() runs the action without a key press, which is why the shortcut and the widget that
    // holds it are checked separately above.
    quit->trigger();
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_TRUE(window_->isVisible());
    job->job()->requestCancel();
    ASSERT_TRUE(test::waitUntil([&] { return job->completionObserved(); }));
}

}  // namespace
}  // namespace tolvane
