// The Archives page: an empty library and the schedule switch through the
// page (over recorded systemctl calls), and a library of real archives written
// by the engine: cards and their states, verify, check-all with its result,
// the repair question, search, extraction through the file browser, and a
// mount and unmount from a card where the machine allows.
#include "app/library_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QCryptographicHash>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <fstream>
#include <mutex>

#include "app/app_test_support.h"
#include "app/archive_card_view.h"
#include "app/components.h"
#include "app/file_browser_sheet.h"
#include "app/main_window.h"
#include "app/preservation_view.h"
#include "app/qt_main_queue.h"
#include "core/engine_archives.h"
#include "core/job_manager.h"
#include "core/job_view_model.h"
#include "core/test_process.h"
#include "support/runs_as_root.h"
#include "support/tree_output.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Answers the library's questions from a script.
struct ScriptedPanels : LibraryPanels {
    std::vector<std::string> folders;  // handed out in order; none left: cancelled
    std::vector<std::string> opened;
    std::optional<std::string> chooseDirectory(const std::string&, const std::string&,
                                               const std::string&) override {
        if (folders.empty()) return std::nullopt;
        std::string next = folders.front();
        folders.erase(folders.begin());
        return next;
    }
    std::optional<std::string> saveFile(const std::string&, const std::string&, const std::string&) override {
        return std::nullopt;
    }
    void inform(const std::string&, const std::string&) override {}
    bool confirm(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return false;
    }
    void revealInFileManager(const std::string&) override {}
    void openFile(const std::string& path) override { opened.push_back(path); }
};

// The app model over the real engine, with its settings in dir.
struct App {
    App(const fs::path& dir, AppSettings settings) {
        settings.verificationHistoryPath = (dir / "history.jsonl").string();
        store = std::make_shared<SettingsStore>(std::move(settings), dir / "gui-settings.json");
        model = std::make_unique<AppModel>(
            AppModel::Services{std::make_shared<JobManager>(CliRunner(TVN_CLI_PATH), nullptr), store,
                               AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}},
            QtMainQueue::shared());
    }
    std::shared_ptr<SettingsStore> store;
    std::unique_ptr<AppModel> model;
};

std::vector<std::string> noticeTexts(const LibraryView& page) {
    std::vector<std::string> texts;
    for (NoticeBox* box : page.notices()) texts.push_back(box->text().toStdString());
    return texts;
}

TEST(LibraryView, EmptyLibraryFoldersAndTheScheduleSwitch) {
    test::TempDir dir;
    App app(dir.path(), {});
    auto& model = app.model;
    auto systemctl = std::make_shared<test::RecordingSystemctl>();
    auto agent =
        std::make_shared<LaunchAgentManager>("tolvane-page-test", dir / "units", dir / "logs", systemctl);
    auto library = LibraryViewModel::create(model->jobService(), app.store, agent, model->startJobCallback(),
                                            QtMainQueue::shared());
    auto panels = std::make_shared<ScriptedPanels>();
    library->setPanels(panels);
    LibraryView page(*library, *model);
    page.resize(1000, 900);
    page.show();

    // No folder: the hint, nothing to rescan, check or schedule; showing the page scans nothing.
    page.pageShown();
    EXPECT_FALSE(library->isScanning());
    EXPECT_TRUE(page.emptyRootsHint()->isVisible());
    EXPECT_FALSE(page.rescanButton()->isEnabled());
    EXPECT_FALSE(page.checkAllButton()->isEnabled());
    EXPECT_TRUE(page.addFolderButton()->isEnabled());
    EXPECT_FALSE(page.scheduleButton()->isEnabled());
    EXPECT_EQ(page.scheduleButton()->text(), "Turn on schedule");
    EXPECT_FALSE(page.unscheduleButton()->isEnabled());
    EXPECT_EQ(page.schedulePill()->text(), "Schedule disabled");
    EXPECT_TRUE(page.cards().empty());
    EXPECT_FALSE(page.searchButton()->isEnabled());
    test::saveScreenshot(page, "library-empty");

    // "Add folder…" registers an empty folder: its row, and the scan's sentence as a warning.
    fs::create_directories(dir / "empty shelf");
    panels->folders = {(dir / "empty shelf").string()};
    page.addFolderButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !library->isScanning() && !library->scanMessage().empty(); }));
    EXPECT_FALSE(page.emptyRootsHint()->isVisible());
    ASSERT_EQ(page.removeButtons().size(), 1u);
    EXPECT_EQ(test::accessibleName(page.removeButtons()[0]),
              "Remove folder " + (dir / "empty shelf").string());
    EXPECT_TRUE(page.rescanButton()->isEnabled());
    EXPECT_TRUE(page.checkAllButton()->isEnabled());
    EXPECT_EQ(noticeTexts(page), std::vector<std::string>{library->scanMessage()});
    EXPECT_TRUE(page.cards().empty());
    page.rescanButton()->click();
    EXPECT_TRUE(library->isScanning());
    EXPECT_FALSE(page.rescanButton()->isEnabled());
    ASSERT_TRUE(test::waitUntil([&] { return !library->isScanning(); }));
    EXPECT_TRUE(page.rescanButton()->isEnabled());

    // Search needs a query that is not blank.
    page.searchField()->setText("   ");
    emit page.searchField()->textEdited(page.searchField()->text());
    EXPECT_FALSE(page.searchButton()->isEnabled());
    emit page.searchField()->returnPressed();
    EXPECT_EQ(page.searchMessage()->text(), "");
    page.searchField()->setText(" notes ");
    emit page.searchField()->textEdited(page.searchField()->text());
    EXPECT_TRUE(page.searchButton()->isEnabled());
    EXPECT_EQ(library->searchQuery(), " notes ");

    // The day stepper stops at 1 and at 28.
    library->setVerificationEveryDays(2);
    page.fewerDaysButton()->click();
    EXPECT_EQ(page.dayLabel()->text(), "Every 1 day");
    EXPECT_FALSE(page.fewerDaysButton()->isEnabled());
    for (int i = 0; i < 40 && page.moreDaysButton()->isEnabled(); ++i) page.moreDaysButton()->click();
    EXPECT_EQ(library->verificationEveryDays(), 28);
    EXPECT_EQ(page.dayLabel()->text(), "Every 28 days");
    page.fullSwitch()->click();
    EXPECT_TRUE(library->verificationFull());

    // The switch writes the systemd user units, then removes them.
    ASSERT_TRUE(page.scheduleButton()->isEnabled());
    page.scheduleButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !library->isScheduling(); }));
    EXPECT_TRUE(library->scheduleEnabled()) << library->scheduleStatus();
    EXPECT_TRUE(fs::exists(agent->serviceURL()));
    EXPECT_TRUE(fs::exists(agent->timerURL()));
    EXPECT_NE(test::slurp(agent->serviceURL()).find("--full"), std::string::npos);
    EXPECT_EQ(page.schedulePill()->text(), "Schedule enabled");
    EXPECT_EQ(page.scheduleButton()->text(), "Apply schedule changes");
    EXPECT_TRUE(page.unscheduleButton()->isEnabled());
    EXPECT_EQ(page.scheduleStatus()->text().toStdString(), library->scheduleStatus());
    test::saveScreenshot(page, "library-scheduled");
    page.unscheduleButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !library->isScheduling(); }));
    EXPECT_FALSE(library->scheduleEnabled());
    EXPECT_FALSE(fs::exists(agent->serviceURL()));
    EXPECT_FALSE(fs::exists(agent->timerURL()));
    EXPECT_EQ(page.schedulePill()->text(), "Schedule disabled");
    EXPECT_FALSE(page.unscheduleButton()->isEnabled());
    {
        std::lock_guard guard(systemctl->lock);
        EXPECT_FALSE(systemctl->calls.empty());
    }

    // Removing the last folder brings the hint back and disables what needs a folder.
    page.removeButtons()[0]->click();
    ASSERT_TRUE(test::waitUntil([&] { return page.emptyRootsHint()->isVisible(); }));
    EXPECT_TRUE(library->roots().empty());
    EXPECT_FALSE(page.checkAllButton()->isEnabled());
    EXPECT_FALSE(page.scheduleButton()->isEnabled());
    EXPECT_FALSE(page.searchButton()->isEnabled());
    ASSERT_TRUE(test::waitUntil([&] { return !library->isScanning(); }));
}

using test::clickAt;

QPoint centreIn(QWidget& window, QWidget* widget) { return widget->mapTo(&window, widget->rect().center()); }

// The schedule's controls stay where they were drawn while its status line
// changes between one and three lines and the agent's line comes and goes:
// clicks where "+" and "Turn off schedule" were seen land on them.
// The Archives page over recorded systemctl runs, its units in a scratch
// folder, with one empty folder registered and the schedule set to every 7
// days, not yet on.
struct SchedulePage {
    // units: where the units go within the scratch folder.
    SchedulePage(const std::string& label, QSize size, const fs::path& units = "units")
        : app(dir.path(), {}),
          systemctl(std::make_shared<test::RecordingSystemctl>()),
          agent(std::make_shared<LaunchAgentManager>(label, dir / units, dir / "logs", systemctl)),
          library(LibraryViewModel::create(app.model->jobService(), app.store, agent,
                                           app.model->startJobCallback(), QtMainQueue::shared())),
          page(*library, *app.model) {
        page.resize(size);
        page.show();
    }
    void addShelf() {
        fs::create_directories(dir / "shelf");
        bool added = false;
        library->addRootAwaiting((dir / "shelf").string(), [&] { added = true; });
        ASSERT_TRUE(test::waitUntil([&] { return added && !library->isScanning(); }));
        library->setVerificationEveryDays(7);
    }
    bool settled() const { return !library->isScheduling() && !library->isScanning(); }

    test::TempDir dir;
    App app;
    std::shared_ptr<test::RecordingSystemctl> systemctl;
    std::shared_ptr<LaunchAgentManager> agent;
    std::shared_ptr<LibraryViewModel> library;
    LibraryView page;
};

TEST(LibraryView, TheScheduleControlsStayWhereTheyWereDrawn) {
    // Tall enough to show the whole page: nothing scrolls to make up for a change.
    SchedulePage on("tolvane-steady-test", {800, 1150});
    ASSERT_NO_FATAL_FAILURE(on.addShelf());
    auto& library = on.library;
    auto& page = on.page;
    page.scheduleButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return on.settled(); }));
    ASSERT_TRUE(library->scheduleEnabled()) << library->scheduleStatus();
    test::settleLayouts();
    auto* scroller = page.findChild<PageContainer*>();
    ASSERT_NE(scroller, nullptr);
    ASSERT_EQ(scroller->verticalScrollBar()->maximum(), 0) << "the page scrolls";
    test::saveScreenshot(page, "library-schedule-applied");

    const QPoint plus = centreIn(page, page.moreDaysButton());
    for (int i = 0; i < 3; ++i) clickAt(page, plus);
    EXPECT_EQ(library->verificationEveryDays(), 10);
    EXPECT_EQ(page.dayLabel()->text().toStdString(), "Every 10 days");

    const QPoint apply = centreIn(page, page.scheduleButton());
    const QPoint turnOff = centreIn(page, page.unscheduleButton());
    const auto systemctlCalls = [&] {
        std::lock_guard guard(on.systemctl->lock);
        return on.systemctl->calls.size();
    };
    const std::size_t callsBefore = systemctlCalls();
    // The apply may already be over when the click returns: what it left is the proof.
    clickAt(page, apply);
    ASSERT_TRUE(test::waitUntil([&] { return on.settled(); }));
    EXPECT_GT(systemctlCalls(), callsBefore) << "Apply schedule changes was not where it was drawn";
    test::settleLayouts();
    EXPECT_EQ(on.app.store->settings().verificationEveryDays, 10);
    EXPECT_EQ(centreIn(page, page.unscheduleButton()), turnOff);
    clickAt(page, turnOff);
    ASSERT_TRUE(test::waitUntil([&] { return on.settled(); }));
    EXPECT_FALSE(library->scheduleEnabled()) << "Turn off schedule was not where it was drawn";
}

// Whatever the schedule section shows, none of its controls moves: over
// every interval the stepper allows, clicked at one spot as a user does, and
// over every kind of status a refusal brings, long ones included, at the
// page size a 1024x700 window gives and at the window's smallest. Each row is
// a page drawn afresh, the schedule every 7 days and not yet on.
TEST(LibraryView, NoScheduleControlMovesWhateverItShows) {
    using Change = std::function<void(SchedulePage&, const std::function<void(const std::string&)>&)>;
    const auto apply = [](SchedulePage& on) {
        on.page.scheduleButton()->click();
        ASSERT_TRUE(test::waitUntil([&] { return on.settled(); }));
    };
    const std::vector<std::string> everyVerb = {"daemon-reload", "show",  "stop",
                                                "enable",        "start", "disable"};
    // Where the units of a user with a long name (as a directory service gives) go.
    const fs::path home = "home/a.person.with.a.long.name@example.org/.config/systemd/user";
    // A configuration folder set elsewhere, deep in a shared drive.
    const fs::path elsewhere =
        "media/a.person.with.a.long.name/Shared drive of the family/Settings kept for this computer/"
        "configuration/systemd/user";
    const struct {
        std::string name;
        fs::path units;
        Change change;
    } rows[] = {
        {"every interval, clicked at one spot", home,
         [](SchedulePage& on, const auto& check) {
             auto* scroller = on.page.findChild<PageContainer*>();
             scroller->ensureWidgetVisible(on.page.unscheduleButton());
             test::settleLayouts();
             const QPoint more = centreIn(on.page, on.page.moreDaysButton());
             const QPoint fewer = centreIn(on.page, on.page.fewerDaysButton());
             check("drawn in sight");
             for (std::int64_t days = 8; days <= LibraryViewModel::maxEveryDaysStep; ++days) {
                 clickAt(on.page, more);
                 ASSERT_EQ(on.library->verificationEveryDays(), days) << "a click where \"+\" was drawn";
                 check("every " + std::to_string(days) + " days");
             }
             for (std::int64_t days = LibraryViewModel::maxEveryDaysStep - 1; days >= 1; --days) {
                 clickAt(on.page, fewer);
                 ASSERT_EQ(on.library->verificationEveryDays(), days) << "a click where \"\u2212\" was drawn";
                 check("every " + std::to_string(days) + " days");
             }
         }},
        {"the unit folder cannot be made", elsewhere,
         [&](SchedulePage& on, const auto& check) {
             fs::create_directories(on.agent->serviceURL().parent_path().parent_path());
             test::writeText(on.agent->serviceURL().parent_path(), "not a folder");
             apply(on);
             check(on.library->scheduleStatus());
         }},
        {"no user manager at a turn-on, an Apply and a turn-off", home,
         [&](SchedulePage& on, const auto& check) {
             on.systemctl->failWithoutBus({everyVerb.begin(), everyVerb.end()});
             apply(on);
             check(on.library->scheduleStatus());
             on.systemctl->failWithoutBus({});
             apply(on);
             check(on.library->scheduleStatus());
             on.systemctl->failWithoutBus({everyVerb.begin(), everyVerb.end()});
             on.library->setVerificationEveryDays(28);
             apply(on);
             check(on.library->scheduleStatus());
             on.page.unscheduleButton()->click();
             ASSERT_TRUE(test::waitUntil([&] { return on.settled(); }));
             check(on.library->scheduleStatus());
         }},
        {"a long refusal from systemctl", home,
         [&](SchedulePage& on, const auto& check) {
             apply(on);
             on.systemctl->refuse({"enable"});
             on.systemctl->refusalMore =
                 "See system logs and 'systemctl --user status tolvane-scheduled-health.timer' for details.\n"
                 "Hint: Some lines were ellipsized, use -l to show in full.\nOne more line of what went "
                 "wrong.\nAnd yet another, longer than any status the section words itself: the unit file "
                 "is masked, linked elsewhere, or on a file system that cannot be read.\n";
             on.library->setVerificationEveryDays(28);
             on.library->setVerificationFull(true);
             apply(on);
             check(on.library->scheduleStatus());
             // Shortened to its room, and whole in its tooltip.
             const SteadyLabel* status = on.page.scheduleStatus();
             EXPECT_EQ(status->toolTip().toStdString(), on.library->scheduleStatus());
             EXPECT_TRUE(status->text().endsWith(QStringLiteral("\u2026"))) << status->text().toStdString();
         }},
    };
    for (const QSize size : {QSize(820, 681), QSize(620, 480)}) {
        for (const auto& row : rows) {
            const std::string where =
                row.name + " at " + std::to_string(size.width()) + "x" + std::to_string(size.height());
            SCOPED_TRACE(where);
            SchedulePage on(LaunchAgentManager::defaultLabel, size, row.units);
            ASSERT_NO_FATAL_FAILURE(on.addShelf());
            const auto controls = [&] {
                test::settleLayouts();
                std::vector<QPoint> at;
                for (QWidget* control : std::initializer_list<QWidget*>{
                         on.page.fewerDaysButton(), on.page.moreDaysButton(), on.page.fullSwitch(),
                         on.page.repairSwitch(), on.page.scheduleButton(), on.page.unscheduleButton()})
                    at.push_back(control->mapTo(&on.page, QPoint(0, 0)));
                return at;
            };
            std::vector<QPoint> drawn = controls();
            const auto check = [&](const std::string& shown) {
                // The first check of a row that scrolls the page to its controls draws them.
                if (shown == "drawn in sight") {
                    drawn = controls();
                    return;
                }
                EXPECT_EQ(controls(), drawn) << "moved, showing: " << shown;
            };
            row.change(on, check);
            on.page.findChild<PageContainer*>()->ensureWidgetVisible(on.page.unscheduleButton());
            test::saveScreenshot(on.page, "library-schedule-steady-" + std::to_string(&row - rows) + "-" +
                                              std::to_string(size.width()) + "x" +
                                              std::to_string(size.height()));
        }
    }
}

// At the page size a 1024x700 window gives, the schedule's controls stay put
// across turn on, a turn-off that systemd refuses, and turn off; after the
// refused turn-off the pill, status and agent's line agree with the unit
// files on disk and with whether systemd could be reached.
TEST(LibraryView, TheScheduleSectionShowsWhatIsOnDiskAndHoldsStill) {
    SchedulePage on("tolvane-on-disk-test", {820, 681});  // the Archives page in a 1024x700 main window
    ASSERT_NO_FATAL_FAILURE(on.addShelf());
    auto& library = on.library;
    auto& page = on.page;
    test::settleLayouts();
    auto* scroller = page.findChild<PageContainer*>();
    ASSERT_NE(scroller, nullptr);
    scroller->ensureWidgetVisible(page.unscheduleButton());
    test::settleLayouts();
    ASSERT_TRUE(page.moreDaysButton()->visibleRegion().boundingRect() == page.moreDaysButton()->rect())
        << "the stepper is not in sight with the buttons";

    const auto where = [&] {
        test::settleLayouts();
        return std::vector<QPoint>{centreIn(page, page.moreDaysButton()),
                                   centreIn(page, page.scheduleButton()),
                                   centreIn(page, page.unscheduleButton())};
    };
    const std::vector<QPoint> drawn = where();
    const auto settled = [&] { return on.settled(); };
    const std::string unreached = "Tolvane could not reach your systemd user session";

    clickAt(page, drawn[1]);
    ASSERT_TRUE(test::waitUntil(settled));
    ASSERT_TRUE(library->scheduleEnabled()) << library->scheduleStatus();
    EXPECT_EQ(page.agentState()->text().toStdString(), "systemd has the agent loaded.");
    EXPECT_EQ(where(), drawn) << "turning the schedule on moved its controls";
    test::saveScreenshot(page, "library-schedule-on-1024x700");

    const struct {
        std::set<std::string> refused;
        std::set<std::string> failing;
        std::string status;
        std::string agentLine;
    } refusals[] = {
        // The timer could not be disabled, but systemd still answers: it runs on.
        {{"disable"}, {}, "Failed to disable unit: Access denied", "systemd has the agent loaded."},
        // No user session at all: nothing can be asked, nothing advised that cannot work.
        {{},
         {"disable", "daemon-reload", "show", "stop", "enable", "start"},
         unreached,
         "systemd could not be asked whether it has the agent loaded."},
    };
    for (const auto& refusal : refusals) {
        on.systemctl->refuse(refusal.refused);
        on.systemctl->failWithoutBus(refusal.failing);
        clickAt(page, drawn[2]);
        ASSERT_TRUE(test::waitUntil(settled));
        const std::string label = std::to_string(refusal.failing.size()) + " verbs failing";
        EXPECT_TRUE(library->scheduleEnabled()) << label;
        EXPECT_TRUE(fs::exists(on.agent->timerURL())) << label << ": the schedule shown enabled has no timer";
        EXPECT_TRUE(fs::exists(on.agent->serviceURL())) << label;
        EXPECT_EQ(page.schedulePill()->text().toStdString(), "Schedule enabled") << label;
        EXPECT_TRUE(page.scheduleStatus()->text().toStdString().starts_with("Could not disable schedule: " +
                                                                            refusal.status))
            << label << ": " << page.scheduleStatus()->text().toStdString();
        EXPECT_EQ(page.agentState()->text().toStdString(), refusal.agentLine) << label;
        EXPECT_TRUE(page.agentState()->isVisible()) << label;
        EXPECT_EQ(where(), drawn) << label << ": the refused turn-off moved the controls";
    }

    on.systemctl->refuse({});
    on.systemctl->failWithoutBus({});
    clickAt(page, drawn[2]);
    ASSERT_TRUE(test::waitUntil(settled));
    EXPECT_FALSE(library->scheduleEnabled()) << library->scheduleStatus();
    EXPECT_FALSE(fs::exists(on.agent->timerURL()));
    EXPECT_FALSE(fs::exists(on.agent->serviceURL()));
    EXPECT_EQ(page.schedulePill()->text(), "Schedule disabled");
    EXPECT_EQ(where(), drawn) << "turning the schedule off moved its controls";
    clickAt(page, drawn[1]);
    ASSERT_TRUE(test::waitUntil(settled));
    EXPECT_TRUE(library->scheduleEnabled()) << "Turn on schedule was not where it was drawn";
    EXPECT_EQ(where(), drawn) << "turning the schedule on again moved its controls";
}

// At the page size a 1024x700 window gives, an Apply that systemd refuses,
// or cannot be asked about, leaves the earlier schedule running: the section
// shows that one (its interval, choices and sentence) and that the change
// was not applied, whole and in sight. Where the earlier timer could not
// start again either, pill and status say the schedule is not running.
TEST(LibraryView, ARefusedApplyShowsTheScheduleThatRuns) {
    SchedulePage on("tolvane-refused-apply-test", {820, 681});  // the Archives page in a 1024x700 main window
    ASSERT_NO_FATAL_FAILURE(on.addShelf());
    auto& library = on.library;
    auto& page = on.page;
    const auto settled = [&] { return on.settled(); };
    page.scheduleButton()->click();
    ASSERT_TRUE(test::waitUntil(settled));
    ASSERT_TRUE(library->scheduleEnabled()) << library->scheduleStatus();
    const std::string timer = test::slurp(on.agent->timerURL());
    const std::string running = LibraryViewModel::scheduleStatusText(true, 7, false);

    const std::string stopped = "The schedule is not running. The change was not applied: ";
    const struct {
        std::set<std::string> refused;
        std::set<std::string> failing;
        bool timerStopped;
        std::string status;
        std::string pill;
        std::string agentLine;
    } refusals[] = {
        {{"enable"},
         {},
         false,
         running + "\nThe change was not applied: Failed to enable unit: Access denied",
         "Schedule enabled",
         "systemd has the agent loaded."},
        {{},
         {"daemon-reload", "show", "stop", "enable", "start"},
         false,
         running + "\nThe change was not applied: Tolvane could not reach your systemd user session",
         "Schedule enabled",
         "systemd could not be asked whether it has the agent loaded."},
        {{"enable", "start"},
         {},
         true,
         stopped + "Failed to enable unit: Access denied",
         "Schedule not running",
         "systemd does not have the agent loaded \u2014 choose Apply schedule changes to reinstall it."},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.status);
        auto* scroller = page.findChild<PageContainer*>();
        ASSERT_NE(scroller, nullptr);
        scroller->ensureWidgetVisible(page.scheduleButton());
        test::settleLayouts();
        for (int i = 0; i < 3; ++i) clickAt(page, centreIn(page, page.moreDaysButton()));
        clickAt(page, centreIn(page, page.fullSwitch()));
        ASSERT_EQ(page.dayLabel()->text().toStdString(), "Every 10 days");
        ASSERT_TRUE(page.fullSwitch()->isChecked());
        on.systemctl->refuse(refusal.refused);
        on.systemctl->failWithoutBus(refusal.failing);
        on.systemctl->timerStopped = refusal.timerStopped;
        clickAt(page, centreIn(page, page.scheduleButton()));
        ASSERT_TRUE(test::waitUntil(settled));
        test::settleLayouts();

        EXPECT_EQ(page.dayLabel()->text().toStdString(), "Every 7 days");
        EXPECT_FALSE(page.fullSwitch()->isChecked());
        EXPECT_EQ(page.schedulePill()->text().toStdString(), refusal.pill);
        const std::string status = page.scheduleStatus()->text().toStdString();
        EXPECT_TRUE(status.starts_with(refusal.status)) << status;
        EXPECT_EQ(page.scheduleStatus()->fullText().toStdString(), library->scheduleStatus()) << "shortened";
        EXPECT_EQ(page.agentState()->text().toStdString(), refusal.agentLine);
        EXPECT_EQ(test::slurp(on.agent->timerURL()), timer) << "the timer on disk is not the one shown";
        EXPECT_EQ(on.app.store->settings().verificationEveryDays, 7);
        // The whole status is laid out and can be brought into sight.
        QLabel* label = page.scheduleStatus();
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << status;
        scroller->ensureWidgetVisible(label);
        test::settleLayouts();
        EXPECT_EQ(label->visibleRegion().boundingRect(), label->rect()) << "the status is cut off";
        test::saveScreenshot(page, "library-schedule-refused-1024x700");
        on.systemctl->refuse({});
        on.systemctl->failWithoutBus({});
        on.systemctl->timerStopped = false;
    }
}

TEST(LibraryView, ALongHistoryPathLeavesThePageItsWidth) {
    SchedulePage on("tolvane-long-history-test", {820, 681});  // the Archives page in a 1024x700 main window
    ASSERT_NO_FATAL_FAILURE(on.addShelf());
    std::string deep = (on.dir / "history").string();
    while (deep.size() < 400) deep += "/a-folder-of-a-long-home";
    const std::string history = deep + "/verification-history.ndjson";
    on.app.store->update([&](AppSettings& s) { s.verificationHistoryPath = history; });
    on.page.scheduleButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return on.settled(); }));
    test::settleLayouts();

    EXPECT_EQ(test::cutOffTexts(on.page), std::vector<std::string>{});
    QLabel* line = on.page.historyLine();
    EXPECT_EQ(line->toolTip().toStdString(), "History: " + history);
    // Both ends stay in sight: where the folder starts and the file's name.
    const std::string shown = line->text().toStdString();
    EXPECT_TRUE(shown.starts_with("History: ")) << shown;
    EXPECT_TRUE(shown.ends_with("history.ndjson")) << shown;
    EXPECT_LE(line->mapTo(&on.page, QPoint(line->width(), 0)).x(), on.page.width());
}

// ---------------------------------------------------------------- the real engine

// Three small FAT images archived once per build by the real engine (shared by
// every test process through a lock), each holding one named file. As root the
// engine runs as the test user, who alone gets a file catalogue.
struct ArchiveFixture {
    fs::path alpha, beta, gamma;
};

using test::ActAsInvokingUser;
using test::flipBytes;
using test::payloadOf;

const ArchiveFixture& archives() {
    static const ArchiveFixture fixture = [] {
        const fs::path ready = test::builtOnce(
            tvn::test::treeOutput(TVN_BUILD_DIR) / "engine/cli/library-page-fixture",
            [](const fs::path& work, const fs::path& into) {
                for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
                         {"alpha", "field-notes.txt"}, {"beta", "ledger.txt"}, {"gamma", "recipes.txt"}})
                    fs::copy(test::archiveFatImage(work, name, file, name), into / name,
                             fs::copy_options::recursive);
            });
        return ArchiveFixture{ready / "alpha", ready / "beta", ready / "gamma"};
    }();
    return fixture;
}

ArchiveCardView* cardNamed(const LibraryView& page, const std::string& name) {
    for (ArchiveCardView* card : page.cards())
        if (card->card().displayName() == name) return card;
    return nullptr;
}

bool showsText(QWidget* widget, const QString& text) {
    for (QLabel* label : widget->findChildren<QLabel*>())
        if (label->text() == text && label->isVisibleTo(widget)) return true;
    return false;
}

QMessageBox* messageBoxTitled(QWidget& owner, const QString& title) {
    for (QMessageBox* box : owner.findChildren<QMessageBox*>())
        if (box->text() == title && box->isVisible()) return box;
    return nullptr;
}

QAbstractButton* buttonOf(QMessageBox* box, const QString& text) {
    for (QAbstractButton* button : box->buttons())
        if (button->text() == text) return button;
    return nullptr;
}

std::string sha256Hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

// "shelf" holds alpha, beta (damaged) and gamma; "second" holds another copy of alpha.
TEST(LibraryViewEngine, CardsVerifyCheckAllSearchAndExtract) {
    const ArchiveFixture& fixture = archives();
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path shelf = dir / "shelf", second = dir / "second";
    fs::create_directories(shelf);
    fs::create_directories(second);
    fs::copy(fixture.alpha, shelf / "alpha", fs::copy_options::recursive);
    fs::copy(fixture.alpha, second / "alpha", fs::copy_options::recursive);
    fs::copy(fixture.beta, shelf / "beta", fs::copy_options::recursive);
    fs::copy(fixture.gamma, shelf / "gamma", fs::copy_options::recursive);
    for (const auto& entry : fs::directory_iterator(shelf / "beta"))
        if (entry.path().filename().string().ends_with(".part0001")) flipBytes(entry.path());

    AppSettings settings;
    settings.archiveRoots = {shelf.string(), second.string()};
    App app(dir.path(), settings);
    AppModel& model = *app.model;
    LibraryViewModel& library = model.library();
    auto panels = std::make_shared<ScriptedPanels>();
    library.setPanels(panels);
    LibraryView page(library, model);
    page.resize(1100, 1400);
    page.show();
    page.pageShown();
    ASSERT_TRUE(test::waitUntil([&] { return !library.isScanning() && page.cards().size() == 3; }))
        << library.scanMessage();

    // Three cards: alpha with both copies, all complete and never checked.
    ArchiveCardView* alpha = cardNamed(page, "alpha");
    ASSERT_NE(alpha, nullptr);
    std::vector<std::string> copies = alpha->card().replicaPaths;
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{(second / "alpha").string(), (shelf / "alpha").string()}));
    EXPECT_TRUE(showsText(alpha,
                          "Each copy can repair the others: a damaged piece is replaced from a copy that "
                          "still has a good one, and recovery data rebuilds anything none of them has."));
    EXPECT_EQ(alpha->button("Add a second copy\xE2\x80\xA6"), nullptr);
    ArchiveCardView* beta = cardNamed(page, "beta");
    ASSERT_NE(beta, nullptr);
    EXPECT_NE(beta->button("Add a second copy\xE2\x80\xA6"), nullptr);
    for (ArchiveCardView* card : page.cards()) {
        SCOPED_TRACE(card->card().displayName());
        EXPECT_TRUE(showsText(card, "Complete"));
        EXPECT_TRUE(showsText(card, "Not checked yet."));
        EXPECT_NE(card->button("Check this archive"), nullptr);
        EXPECT_EQ(card->menuButton()->accessibleName().toStdString(),
                  "More actions for " + card->card().displayName());
        EXPECT_TRUE(card->menu()->actions().back()->isEnabled());
    }
    // The first scan explains the copy memory once; "Got it" puts it away.
    ASSERT_NE(page.gotItButton(), nullptr);
    page.gotItButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return page.gotItButton() == nullptr; }));
    EXPECT_EQ(library.copyMemoryNotice(), "");
    test::saveScreenshot(page, "library-cards");

    // Verify each card from its own button: the damaged one asks for attention.
    std::int64_t finished = model.jobRevision();
    for (const std::string name : {"alpha", "beta", "gamma"}) {
        ArchiveCardView* card = cardNamed(page, name);
        ASSERT_NE(card, nullptr);
        card->button("Verify")->click();
        ASSERT_TRUE(test::waitUntil([&] { return model.jobRevision() == finished + 1; }));
        ++finished;
        // The card is refreshed after the job: wait for the redrawn card.
        ASSERT_TRUE(test::waitUntil([&] {
            ArchiveCardView* now = cardNamed(page, name);
            return now && now->card().everChecked;
        })) << name;
    }
    ASSERT_TRUE(test::waitUntil([&] { return cardNamed(page, "beta")->card().needsAttention; }));
    beta = cardNamed(page, "beta");
    EXPECT_TRUE(showsText(beta, "Some of this archive could not be verified."));
    EXPECT_FALSE(showsText(beta, "Not checked yet."));
    EXPECT_NE(beta->button("Fix this\xE2\x80\xA6"), nullptr);
    EXPECT_FALSE(cardNamed(page, "alpha")->card().needsAttention);
    EXPECT_FALSE(cardNamed(page, "gamma")->card().needsAttention);
    EXPECT_FALSE(showsText(cardNamed(page, "gamma"), "Not checked yet."));
    EXPECT_EQ(noticeTexts(page), std::vector<std::string>{library.attentionSummary()});
    test::saveScreenshot(page, "library-attention");

    // "Fix this…" asks first; "Cancel" starts nothing.
    beta->button("Fix this\xE2\x80\xA6")->click();
    ASSERT_NE(page.repairConfirmation(), nullptr);
    EXPECT_EQ(page.repairConfirmation()->text(), "Repair this archive?");
    EXPECT_EQ(page.repairConfirmation()->informativeText().toStdString(),
              LibraryViewModel::repairConfirmationText(beta->card()));
    buttonOf(page.repairConfirmation(), "Cancel")->click();
    ASSERT_TRUE(test::waitUntil([&] { return page.repairConfirmation() == nullptr; }));
    EXPECT_EQ(model.jobRevision(), finished);
    EXPECT_FALSE(model.jobs().isBusy());

    // Check all copies, after its question: every copy is checked and the damage rebuilt.
    page.checkAllButton()->click();
    ASSERT_NE(page.checkAllConfirmation(), nullptr);
    EXPECT_EQ(page.checkAllConfirmation()->text(), "Check and repair all copies?");
    test::clickOnceReady(buttonOf(page.checkAllConfirmation(), "Check all copies"));
    ASSERT_TRUE(test::waitUntil([&] { return page.checkAllResultAlert() != nullptr; }));
    EXPECT_EQ(model.jobRevision(), finished + 1);
    ++finished;
    const std::string result = page.checkAllResultAlert()->informativeText().toStdString();
    EXPECT_EQ(page.checkAllResultAlert()->text(), "Copies checked");
    EXPECT_TRUE(result.starts_with("Fixed. ")) << result;
    EXPECT_NE(result.find("All 4 copies of 3 archives were checked afterwards and are healthy."),
              std::string::npos)
        << result;
    test::saveScreenshot(page, "library-check-all");
    page.checkAllResultAlert()->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(
        test::waitUntil([&] { return !library.checkAllResult() && page.checkAllResultAlert() == nullptr; }));

    // Verifying the repaired archive again clears its attention.
    ASSERT_TRUE(test::waitUntil([&] { return !library.isScanning(); }));
    cardNamed(page, "beta")->button("Verify")->click();
    ASSERT_TRUE(test::waitUntil([&] { return model.jobRevision() == finished + 1; }));
    ASSERT_TRUE(test::waitUntil([&] { return !cardNamed(page, "beta")->card().needsAttention; }));
    EXPECT_TRUE(noticeTexts(page).empty() ||
                noticeTexts(page) == std::vector<std::string>{library.reassurance()});
    ++finished;

    // "Repair" on a card asks first; its "Repair" starts exactly that card's repair.
    // The cards may be drawn again while the box is open: what is asked of
    // gamma's is taken first.
    const std::string gammaId = cardNamed(page, "gamma")->card().id();
    cardNamed(page, "gamma")->button("Repair")->click();
    ASSERT_NE(page.repairConfirmation(), nullptr);
    EXPECT_NE(page.repairConfirmation()->informativeText().toStdString().find(gammaId), std::string::npos);
    test::clickOnceReady(buttonOf(page.repairConfirmation(), "Repair"));
    ASSERT_TRUE(test::waitUntil([&] { return model.jobRevision() == finished + 1; }));
    ++finished;
    EXPECT_EQ(model.activeJob()->title(), "Repair archive \xE2\x80\x94 gamma");
    // The check that ends the repair goes into the history the cards read.
    EXPECT_EQ(model.activeJob()->description(),
              "repair " + gammaId + " --history " + model.settings().settings().verificationHistoryPath);
    EXPECT_EQ(model.activeJob()->aggregator().exitCode(), std::optional<std::int64_t>(0))
        << model.activeJob()->outcomeText();

    // Search finds alpha's file by name.
    page.searchField()->setText("field-notes");
    emit page.searchField()->textEdited(page.searchField()->text());
    page.searchButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !library.isSearching(); }));
    ASSERT_EQ(library.searchResults().size(), 1u) << library.searchMessage();
    EXPECT_EQ(page.searchMessage()->text(), "1 matching file.");
    const SearchHit hit = library.searchResults()[0];
    ASSERT_EQ(page.searchResultPaths().size(), 1u);
    EXPECT_TRUE(page.searchResultPaths()[0]->text().endsWith("field-notes.txt"));
    EXPECT_EQ(hit.result.archiveId, cardNamed(page, "alpha")->card().archiveId);
    test::saveScreenshot(page, "library-search");

    // The file browser of alpha's card extracts it; closing the browser rescans.
    const passwd* user = tvn::test::runsAsRoot() ? ::getpwnam("tolvane-test") : nullptr;
    const ActAsInvokingUser invoking(user);
    const fs::path target = dir / "restore";
    fs::create_directories(target);
    if (user != nullptr) {
        ASSERT_EQ(::chown(target.c_str(), user->pw_uid, user->pw_gid), 0);
    }
    cardNamed(page, "alpha")->button("Extract files\xE2\x80\xA6")->click();
    FileBrowserSheet* sheet = page.findChild<FileBrowserSheet*>();
    ASSERT_NE(sheet, nullptr);
    sheet->setPanels(
        {[&] { return std::optional<fs::path>(target); }, [](const std::string&) { return false; }});
    ASSERT_TRUE(test::waitUntil([&] { return sheet->model() && !sheet->model()->running(); }));
    ASSERT_TRUE(sheet->model()->loaded()) << sheet->model()->status();
    QTreeWidgetItem* item = nullptr;
    for (int i = 0; i < sheet->entryList()->topLevelItemCount(); ++i)
        if (sheet->entryList()->topLevelItem(i)->text(0) == "field-notes.txt")
            item = sheet->entryList()->topLevelItem(i);
    ASSERT_NE(item, nullptr);
    sheet->entryList()->setCurrentItem(item);
    sheet->extractButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->model()->running(); }));
    EXPECT_EQ(sheet->model()->status().rfind("Extraction complete.", 0), 0u) << sheet->model()->status();
    fs::path extracted;
    for (const auto& entry : fs::recursive_directory_iterator(target))
        if (entry.path().filename() == "field-notes.txt") extracted = entry.path();
    ASSERT_FALSE(extracted.empty());
    // The extracted file's SHA-256, as sha256sum reads it, is the source file's.
    const auto summed = test::runProgram({"/usr/bin/sha256sum", extracted.string()}, dir.path());
    ASSERT_EQ(summed.status, 0) << summed.err;
    EXPECT_EQ(summed.out.substr(0, 64), sha256Hex(QByteArray::fromStdString(payloadOf("alpha"))));
    ASSERT_FALSE(library.isScanning());
    sheet->closeButton()->click();
    EXPECT_TRUE(library.isScanning());
    ASSERT_TRUE(test::waitUntil([&] { return !library.isScanning(); }));
    EXPECT_EQ(page.cards().size(), 3u);
}

// "Mount" on a card attaches the image; the Mounts page's model unmounts it.
TEST(LibraryViewEngine, MountsFromACardAndUnmounts) {
    if (const std::string missing = test::missingMountSupport(); !missing.empty()) GTEST_SKIP() << missing;
    test::TempDir dir;
    fs::create_directories(dir / "src");
    test::writeText(dir / "src" / "hello.txt", "mounted from a card\n");
    QProcess made;
    made.start("mkfs.ext4", {"-q", "-F", "-d", QString::fromStdString((dir / "src").string()),
                             QString::fromStdString((dir / "fs.img").string()), "4M"});
    ASSERT_TRUE(made.waitForFinished(60000));
    ASSERT_EQ(made.exitCode(), 0) << made.readAllStandardError().toStdString();
    QProcess archived;
    archived.start(TVN_CLI_PATH,
                   {"archive", "--from-image", QString::fromStdString((dir / "fs.img").string()), "--out",
                    QString::fromStdString((dir / "shelf").string()), "--zstd-level", "1", "--skip-par2",
                    "--label", "disk"});
    ASSERT_TRUE(archived.waitForFinished(300000));
    ASSERT_EQ(archived.exitCode(), 0) << archived.readAllStandardError().toStdString();

    AppSettings settings;
    settings.archiveRoots = {(dir / "shelf").string()};
    settings.copyMemoryExplained = true;
    App app(dir.path(), settings);
    AppModel& model = *app.model;
    model.library().setPanels(std::make_shared<ScriptedPanels>());
    LibraryView page(model.library(), model);
    page.resize(1000, 800);
    page.show();
    page.pageShown();
    ASSERT_TRUE(test::waitUntil([&] { return !model.library().isScanning() && page.cards().size() == 1; }));
    page.cards()[0]->button("Mount")->click();
    ASSERT_TRUE(test::waitUntil([&] { return model.jobRevision() == 1; }));
    ASSERT_EQ(model.activeJob()->aggregator().exitCode(), std::optional<std::int64_t>(0))
        << model.activeJob()->outcomeText();
    ASSERT_TRUE(test::waitUntil([&] { return page.cards()[0]->button("Verify")->isEnabled(); }));
    ASSERT_EQ(model.mounts().rows().size(), 1u);
    const MountRow row = model.mounts().rows()[0];
    const auto points = row.presentMountPoints();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(test::slurp(fs::path(points[0]) / "hello.txt"), "mounted from a card\n");
    model.mounts().unmount(row);
    ASSERT_TRUE(test::waitUntil([&] { return model.jobRevision() == 2; }));
    EXPECT_EQ(model.activeJob()->aggregator().exitCode(), std::optional<std::int64_t>(0));
    EXPECT_TRUE(model.mounts().rows().empty());
    EXPECT_FALSE(fs::exists(row.record.mountPath));
}

// ---------------------------------------------------------------- one card

ArchiveCard infoCard(const std::string& folder, const std::string& json) {
    return ArchiveCard({folder}, ResultEvent{"info", JSONValue::parse(json)});
}

QAction* menuEntry(ArchiveCardView* card, const QString& text) {
    for (QAction* action : card->menu()->actions())
        if (action->text() == text) return action;
    return nullptr;
}

TEST(ArchiveCardView, BusyDisablesOnlyTheActionRowAndResumableCardsOfferOnlyResume) {
    test::TempDir dir;
    App app(dir.path(), {});
    auto panels = std::make_shared<ScriptedPanels>();
    app.model->library().setPanels(panels);
    int repairAsked = 0;
    QWidget host;
    auto* card = new ArchiveCardView(
        infoCard("/shelf/disk/", R"({"archive_id":"id-7","status":"complete","read_errors":2})"), true,
        app.model->library(), [&] { ++repairAsked; }, *app.model, &host);
    host.resize(900, 500);
    host.show();
    // A folder name heading (no label), the read-errors badge, one copy's text and link.
    EXPECT_TRUE(showsText(card, "disk"));
    EXPECT_TRUE(showsText(card, "Read errors recorded"));
    EXPECT_TRUE(showsText(card,
                          "Keep a second copy somewhere else and the two can repair each other, piece by "
                          "piece, on top of the recovery data already here."));
    EXPECT_EQ(test::accessibleName(card->menuButton()), "More actions for disk");
    for (const char* action : {"Verify", "Full verify", "Health", "Repair", "Extract files\xE2\x80\xA6",
                               "Extract\xE2\x80\xA6", "Mount", "Index files\xE2\x80\xA6"}) {
        ASSERT_NE(card->button(action), nullptr) << action;
        EXPECT_FALSE(card->button(action)->isEnabled()) << action;
    }
    for (const char* link : {"Add a second copy\xE2\x80\xA6", "Check this archive"}) {
        ASSERT_NE(card->button(link), nullptr) << link;
        EXPECT_TRUE(card->button(link)->isEnabled()) << link;
    }
    EXPECT_TRUE(card->menuButton()->isEnabled());
    menuEntry(card, "Open RECOVERY.md")->trigger();
    EXPECT_EQ(panels->opened, std::vector<std::string>{"/shelf/disk/RECOVERY.md"});
    test::saveScreenshot(host, "archive-card-busy");

    // Not busy: "Repair" only asks the page.
    auto* idle = new ArchiveCardView(
        infoCard("/shelf/other", R"({"archive_id":"","status":"in_progress"})"), false, app.model->library(),
        [&] { ++repairAsked; }, *app.model, &host);
    EXPECT_TRUE(showsText(idle, "in_progress"));
    idle->button("Repair")->click();
    EXPECT_EQ(repairAsked, 1);
    EXPECT_FALSE(app.model->jobs().isBusy());
    EXPECT_FALSE(menuEntry(idle, "Preservation record\xE2\x80\xA6")->isEnabled());
    EXPECT_TRUE(menuEntry(idle, "Open folder")->isEnabled());

    auto* resumable = new ArchiveCardView(
        infoCard("/shelf/partial", R"({"archive_id":"id-8","status":"interrupted","resumable":true})"), false,
        app.model->library(), [] {}, *app.model, &host);
    EXPECT_TRUE(showsText(resumable, "Capture incomplete"));
    std::vector<QString> actions;
    for (QPushButton* button :
         resumable->findChild<QWidget*>(QStringLiteral("actionRow"))->findChildren<QPushButton*>())
        actions.push_back(button->text());
    EXPECT_EQ(actions, std::vector<QString>{"Resume capture"});
    EXPECT_EQ(resumable->menu()->actions().size(), 4);
}

// With a larger font in a narrow column, a card's two badges go on in a row
// below one another rather than past the card, one too wide for the column
// shows "…" and its whole text as tooltip, and the caption under them is as
// tall as its wrapped text, as on a card with one badge.
TEST(ArchiveCardView, ItsBadgesWrapAndAreShortenedOnlyWithTheirTooltip) {
    test::TempDir dir;
    App app(dir.path(), {});
    const test::ScaledAppFont larger(1.25);
    const QString caption =
        "Keep a second copy somewhere else and the two can repair each other, piece by piece, on top of "
        "the recovery data already here.";
    const auto captionOf = [&](QWidget* card) -> QLabel* {
        for (QLabel* label : card->findChildren<QLabel*>())
            if (label->text() == caption) return label;
        return nullptr;
    };
    for (const int width : {606, 520}) {
        const std::string at = "at " + std::to_string(width) + " px";
        QWidget host;
        auto* column = new QVBoxLayout(&host);
        auto* two = new ArchiveCardView(
            infoCard("/shelf/disk", R"({"archive_id":"id-7","status":"complete","read_errors":2})"), false,
            app.model->library(), [] {}, *app.model, &host);
        auto* one = new ArchiveCardView(
            infoCard("/shelf/disk", R"({"archive_id":"id-8","status":"complete"})"), false,
            app.model->library(), [] {}, *app.model, &host);
        column->addWidget(two);
        column->addWidget(one);
        column->addStretch(1);
        host.resize(width, 1600);
        host.show();
        test::settleLayouts();
        ASSERT_EQ(host.width(), width) << "the cards are wider than the column";
        test::saveScreenshot(host, "archive-card-larger-font-" + std::to_string(width));
        for (const std::string& cut : test::cutOffTexts(host)) ADD_FAILURE() << at << ": " << cut;
        const QList<Badge*> badges = two->findChildren<Badge*>();
        ASSERT_EQ(badges.size(), 2u) << at;
        for (Badge* badge : badges) {
            EXPECT_LE(badge->mapTo(two, QPoint(badge->width(), 0)).x(), two->width()) << at;
            if (badge->text() != badge->fullText()) {
                EXPECT_EQ(badge->toolTip(), badge->fullText()) << at;
            }
        }
        QLabel* twoCaption = captionOf(two);
        QLabel* oneCaption = captionOf(one);
        ASSERT_NE(twoCaption, nullptr) << at;
        ASSERT_NE(oneCaption, nullptr) << at;
        EXPECT_EQ(twoCaption->width(), oneCaption->width()) << at;
        EXPECT_EQ(twoCaption->height(), oneCaption->height()) << at;
        EXPECT_GE(twoCaption->height(), twoCaption->heightForWidth(twoCaption->width())) << at;
    }
    // A badge in a row narrower than its text says so with "…", and whole in its tooltip.
    QWidget narrow;
    auto* flow = new FlowLayout(&narrow, 8, 4);
    auto* errors = new Badge(QStringLiteral("Read errors recorded"), CheckTone::warning, &narrow);
    flow->addWidget(errors);
    narrow.setFixedWidth(errors->sizeHint().width() / 2);
    narrow.show();
    test::settleLayouts();
    EXPECT_LE(errors->width(), narrow.width());
    EXPECT_TRUE(errors->text().endsWith(QChar(0x2026))) << errors->text().toStdString();
    EXPECT_EQ(errors->toolTip(), "Read errors recorded");
    EXPECT_TRUE(test::cutOffTexts(narrow).empty());
}

// A card whose recovery data is not whole says so in its protection line, in
// the warning colour, names the folders that lack it in the command that
// builds it, and claims no recovery data anywhere else; a whole one keeps the
// neutral line and shows no command.
TEST(ArchiveCardView, SaysWhetherTheArchiveHasItsRecoveryData) {
    test::TempDir dir;
    App app(dir.path(), {});
    const struct {
        std::string name;
        std::vector<std::pair<std::string, std::string>> copies;  // folder, info
        std::string command;
    } cases[] = {
        {"whole", {{"/shelf/a", R"({"recovery":"complete","recovery_covered_chunks":2})"}}, ""},
        {"from an engine that does not say", {{"/shelf/a", "{}"}}, ""},
        {"none",
         {{"/shelf/a b", R"({"recovery":"pending","recovery_covered_chunks":0})"}},
         "tolvane-cli build-recovery '/shelf/a b'"},
        {"part, beside a whole copy",
         {{"/shelf/a", R"({"recovery":"complete","recovery_covered_chunks":2})"},
          {"/second/a", R"({"recovery":"partial","recovery_covered_chunks":1})"}},
         "tolvane-cli build-recovery /second/a"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, ResultEvent>> infos;
        for (const auto& [folder, json] : c.copies) {
            const std::string full = R"({"archive_id":"id-7","status":"complete","chunks":2)" +
                                     std::string(json.size() > 2 ? "," : "") + json.substr(1);
            infos.emplace_back(folder, ResultEvent{"info", JSONValue::parse(full)});
        }
        const auto cards = ArchiveCard::group(infos);
        ASSERT_EQ(cards.size(), 1u) << c.name;
        QWidget host;
        auto* column = new QVBoxLayout(&host);
        auto* view = new ArchiveCardView(
            cards[0], false, app.model->library(), [] {}, *app.model, &host);
        column->addWidget(view);
        host.resize(700, 1200);
        host.show();
        test::settleLayouts();
        const QList<Badge*> badges = view->findChildren<Badge*>();
        ASSERT_EQ(badges.size(), 1u) << c.name;
        EXPECT_EQ(badges[0]->fullText().toStdString(), cards[0].protectionText()) << c.name;
        const bool whole = c.command.empty();
        EXPECT_EQ(badges[0]->fullText().toStdString() == LibraryText::describeCopiesKnown(c.copies.size()),
                  whole)
            << c.name;
        auto* command = view->findChild<TextLabel*>(QStringLiteral("buildRecoveryCommand"));
        if (whole) {
            EXPECT_EQ(command, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(command, nullptr) << c.name;
        EXPECT_EQ(command->fullText().toStdString(), c.command) << c.name;
        // Nothing else on the card says recovery data rebuilds what is damaged.
        for (TextLabel* label : view->findChildren<TextLabel*>())
            EXPECT_FALSE(label->fullText().contains(QStringLiteral("recovery data rebuilds")) ||
                         label->fullText().contains(QStringLiteral("on top of the recovery data")))
                << c.name << ": " << label->fullText().toStdString();
    }
}

TEST(ArchiveCardView, PreservationRecordOpensTheEditorOrSaysWhyNot) {
    test::TempDir dir;
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    App app(dir.path(), {});
    QWidget host;
    auto* card = new ArchiveCardView(
        infoCard((dir / "disk").string(), R"({"archive_id":"id-9","status":"complete"})"), false,
        app.model->library(), [] {}, *app.model, &host);
    host.show();
    // A stored record that belongs to another archive: the alert, and no editor.
    PreservationRecord("id-other", "x").save(PreservationRecord::localURL("id-9"));
    menuEntry(card, "Preservation record\xE2\x80\xA6")->trigger();
    QMessageBox* alert = messageBoxTitled(host, "Preservation record");
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->informativeText(),
              "Could not open the preservation record: This record has an unsupported format or "
              "belongs to another archive.");
    EXPECT_EQ(host.findChild<PreservationView*>(), nullptr);
    alert->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(test::waitUntil([&] { return messageBoxTitled(host, "Preservation record") == nullptr; }));

    // Without it, the editor opens on a new draft naming this copy.
    fs::remove(PreservationRecord::localURL("id-9"));
    menuEntry(card, "Preservation record\xE2\x80\xA6")->trigger();
    auto* editor = host.findChild<PreservationView*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->draft().label, "disk");
    ASSERT_EQ(editor->draft().copies.size(), 1u);
    EXPECT_EQ(editor->draft().copies[0].path, (dir / "disk").string());
    EXPECT_EQ(editor->draft().copies[0].machine, LibraryViewModel::machineName());
    editor->reject();
    ::unsetenv("XDG_CONFIG_HOME");
}

// The main window shows the page in the Archives section, and each selection of
// the section scans again.
TEST(LibraryView, TheArchivesSectionShowsThePageAndScansOnEachSelection) {
    test::TempDir dir;
    fs::create_directories(dir / "shelf");
    AppSettings settings;
    settings.archiveRoots = {(dir / "shelf").string()};
    App app(dir.path(), settings);
    MainWindow window(*app.model);
    window.show();
    app.model->setSelection(AppSection::archives);
    auto* page = qobject_cast<LibraryView*>(window.currentPage());
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(app.model->library().isScanning());
    ASSERT_TRUE(test::waitUntil([&] { return !app.model->library().isScanning(); }));
    EXPECT_FALSE(app.model->library().scanMessage().empty());
    test::saveScreenshot(window, "main-window-archives");
    app.model->setSelection(AppSection::mounts);
    app.model->setSelection(AppSection::archives);
    EXPECT_EQ(window.currentPage(), page);
    EXPECT_TRUE(app.model->library().isScanning());
    ASSERT_TRUE(test::waitUntil([&] { return !app.model->library().isScanning(); }));
}

// The check-all question says what holds for the archives in the library:
// beside one made with --skip-par2 and one whose recovery data covers one
// piece of two, it names both and says that only another copy mends what
// their recovery data does not cover; where every archive's recovery data is
// whole, it says that recovery data rebuilds what no copy has.
TEST(LibraryViewEngine, TheCheckAllQuestionNamesTheCopiesWithoutWholeRecoveryData) {
    const std::string rebuilt = "Anything no copy has is rebuilt from the archive's own recovery data.";
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "all whole" : "two lacking");
        test::TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path shelf = dir / "shelf";
        fs::create_directories(shelf);
        fs::copy(archives().gamma, shelf / "gamma", fs::copy_options::recursive);
        if (!whole) {
            fs::copy(test::recoveryArchives().deferred, shelf / "deferred", fs::copy_options::recursive);
            fs::copy(test::recoveryArchives().twoPieces, shelf / "two-pieces", fs::copy_options::recursive);
            test::removeRecoveryOf(shelf / "two-pieces", {"part0002"});
        }
        AppSettings settings;
        settings.archiveRoots = {shelf.string()};
        settings.copyMemoryExplained = true;
        App app(dir.path(), settings);
        LibraryViewModel& library = app.model->library();
        LibraryView page(library, *app.model);
        page.resize(1100, 900);
        page.show();
        page.pageShown();
        const std::size_t cards = whole ? 1 : 3;
        ASSERT_TRUE(test::waitUntil([&] { return !library.isScanning() && page.cards().size() == cards; }))
            << library.scanMessage();
        page.checkAllButton()->click();
        QMessageBox* box = page.checkAllConfirmation();
        ASSERT_NE(box, nullptr);
        // The box breaks a long folder name where it meets its edge.
        const std::string asked = box->informativeText().remove(QChar(0x200B)).toStdString();
        EXPECT_EQ(asked, LibraryViewModel::checkAllConfirmationText(library.archives()));
        if (whole) {
            EXPECT_NE(asked.find(rebuilt), std::string::npos) << asked;
            EXPECT_EQ(asked.find("only another copy"), std::string::npos) << asked;
        } else {
            EXPECT_EQ(asked.find(rebuilt), std::string::npos) << asked;
            EXPECT_NE(asked.find("These 2 copies lack recovery data for some or all of their pieces, so only "
                                 "another copy can mend a damaged piece"),
                      std::string::npos)
                << asked;
            EXPECT_NE(asked.find("\n  " + (shelf / "deferred").string() + ", its only copy\n"),
                      std::string::npos)
                << asked;
            EXPECT_NE(asked.find("\n  " + (shelf / "two-pieces").string() + ", its only copy"),
                      std::string::npos)
                << asked;
            EXPECT_EQ(asked.find((shelf / "gamma").string()), std::string::npos) << asked;
        }
        buttonOf(box, "Cancel")->click();
        ASSERT_TRUE(test::waitUntil([&] { return page.checkAllConfirmation() == nullptr; }));
    }
}

// A double-click on a card's Repair, or on "Check all copies", at the
// window's smallest size and at the smallest screen's, starts nothing: its
// second click, 80 ms after the first, lands on the box's button that would
// start the job, which takes no click until the box could be read; the box
// stays open with Cancel as its default. Once it could be read, that button
// starts the repair.
TEST(LibraryViewEngine, ADoubleClickOnRepairOrCheckAllStartsNothing) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path shelf = dir / "shelf";
    fs::create_directories(shelf);
    fs::copy(archives().gamma, shelf / "gamma", fs::copy_options::recursive);
    AppSettings settings;
    settings.archiveRoots = {shelf.string()};
    settings.copyMemoryExplained = true;
    App app(dir.path(), settings);
    AppModel& model = *app.model;
    MainWindow window(model);
    window.resize(1, 1);
    ASSERT_TRUE(test::activate(window));
    test::settleLayouts();
    const QSize smallest = window.size();
    model.setSelection(AppSection::archives);
    auto* page = qobject_cast<LibraryView*>(window.currentPage());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return !model.library().isScanning() && page->cards().size() == 1; }))
        << model.library().scanMessage();
    const std::int64_t before = model.jobRevision();

    // A click where a widget is, as the pointer gives it.
    const auto clickOn = [](QWidget& widget) {
        QWidget& top = *widget.window();
        test::clickAt(top, widget.mapTo(&top, widget.rect().center()));
    };
    const struct {
        std::string name;
        std::function<QPushButton*()> opener;
        std::function<QMessageBox*()> box;
        QString act;
    } asks[] = {
        {"Repair", [&] { return cardNamed(*page, "gamma")->button("Repair"); },
         [&] { return page->repairConfirmation(); }, "Repair"},
        {"Check all copies", [&] { return page->checkAllButton(); },
         [&] { return page->checkAllConfirmation(); }, "Check all copies"},
    };
    for (const QSize size : {smallest, QSize(1024, 700)}) {
        window.resize(size);
        test::settleLayouts();
        for (const auto& ask : asks) {
            const std::string at =
                ask.name + " at " + std::to_string(size.width()) + "x" + std::to_string(size.height());
            QPointer<QMessageBox> box;
            QPointer<QAbstractButton> act;
            // A machine that stalls past the pause between the two clicks gave
            // no double-click: that try is called off and made again.
            for (int tries = 0; !act && tries < 5; ++tries) {
                QPushButton* opener = ask.opener();
                ASSERT_NE(opener, nullptr) << at;
                page->findChild<PageContainer*>()->ensureWidgetVisible(opener);
                test::settleLayouts();
                QElapsedTimer shown;
                shown.start();
                clickOn(*opener);
                box = ask.box();
                ASSERT_NE(box, nullptr) << at;
                act = buttonOf(box, ask.act);
                ASSERT_NE(act, nullptr) << at;
                QElapsedTimer apart;
                apart.start();
                while (apart.elapsed() < 80) QApplication::processEvents(QEventLoop::AllEvents, 5);
                if (shown.elapsed() < readingPauseMs * 3 / 4) {
                    clickOn(*act);
                    break;
                }
                act = nullptr;
                box->reject();
                ASSERT_TRUE(test::waitUntil([&] { return !box; })) << at;
            }
            ASSERT_NE(act, nullptr) << at << ": every try took longer than the pause";
            ASSERT_TRUE(test::waitUntil([&] { return !act || act->isEnabled(); })) << at;
            QApplication::processEvents();
            EXPECT_EQ(model.jobRevision(), before) << at;
            EXPECT_FALSE(model.jobs().isBusy()) << at;
            ASSERT_TRUE(box && box->isVisible()) << at << ": the box was closed";
            ASSERT_NE(box->defaultButton(), nullptr) << at;
            EXPECT_EQ(box->defaultButton()->text(), "Cancel") << at;
            buttonOf(box, "Cancel")->click();
            ASSERT_TRUE(test::waitUntil([&] { return !box; })) << at;
        }
    }

    // Read, the box's Repair repairs.
    clickOn(*cardNamed(*page, "gamma")->button("Repair"));
    test::clickOnceReady(buttonOf(page->repairConfirmation(), "Repair"));
    ASSERT_TRUE(test::waitUntil([&] { return model.jobRevision() == before + 1; }));
    EXPECT_EQ(model.activeJob()->title(), "Repair archive \xE2\x80\x94 gamma");
}

}  // namespace
}  // namespace tolvane
