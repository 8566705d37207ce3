// The capture wizard as a keyboard user meets it (Tab down the page, Return
// for Create archive) and on a 1024×700 screen, where its footer must
// stay in sight. The keyboard tests need their window active and run on the
// screens display; the small-screen ones on a display of that size.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <set>

#include "app/app_test_support.h"
#include "app/job_window.h"
#include "app/main_window.h"
#include "app/qt_main_queue.h"
#include "app/wizard_window.h"
#include "core/fake_engine.h"
#include "core/job_view_model.h"
#include "core/test_process.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Records heavy starts; each runs engine, /bin/true unless a test sets a
// script, so nothing is read.
class RecordingJobs : public JobService {
public:
    const fs::path& cliPath() const override { return path_; }
    bool isBusy() const override { return false; }
    std::shared_ptr<CliJob> startHeavy(const std::vector<std::string>& words) override {
        heavy.push_back(words);
        return CliJob::start(engine, words);  // a capture that reads nothing
    }
    fs::path engine = "/bin/true";
    std::shared_ptr<CliJob> startQuery(const std::vector<std::string>&) override {
        throw std::runtime_error("no engine in this test");
    }
    std::vector<std::vector<std::string>> heavy;

private:
    fs::path path_ = "/nonexistent/tolvane-cli";
};

class WizardSheet : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings settings;
        settings.lastOutputDirectory = (dir_ / "archives").string();  // a reopened wizard remembers it
        fs::create_directories(dir_ / "archives");
        AppModel::Services services{jobs_,
                                    std::make_shared<SettingsStore>(settings, dir_ / "gui-settings.json"),
                                    AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}};
        // Every check passes at once, so the gate is open.
        services.wizardPreflight = [](const std::vector<std::string>&,
                                      std::function<void(WizardPreflightOutcome)> done) {
            done(WizardPreflightOutcome{{CheckRow("admin", "", false, false, "")}, true, std::nullopt});
        };
        model_ = std::make_unique<AppModel>(std::move(services), QtMainQueue::shared());
        MainWindow::Sheets sheets;
        sheets.wizard = &WizardWindow::make;
        sheets.job = &JobWindow::make;
        window_ = std::make_unique<MainWindow>(*model_, sheets);
    }
    WizardWindow* openWizard() {
        model_->openWizard(ArchiveWizardDrive{9, "Old Disk", "USB", 1 << 30, false, false, {}, "", ""});
        WizardWindow* wizard = nullptr;
        EXPECT_TRUE(
            test::waitUntil([&] { return (wizard = window_->findChild<WizardWindow*>()) != nullptr; }));
        if (!wizard) return nullptr;
        auto& state = dynamic_cast<ArchiveWizardViewModel&>(*model_->wizard());
        EXPECT_TRUE(test::waitUntil([&] { return state.preflightRan() && !state.preflightRunning(); }));
        EXPECT_TRUE(test::activate(*wizard));
        return wizard;
    }

    test::TempDir dir_;
    std::shared_ptr<RecordingJobs> jobs_ = std::make_shared<RecordingJobs>();
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<MainWindow> window_;
};

// Which part of the sheet a control is in (0 above the scrolling page or the
// page's own frame, 1 on the page, 2 below it), and its top on the page.
std::pair<int, int> placeOnSheet(QScrollArea* page, QWidget* widget) {
    if (page->widget()->isAncestorOf(widget)) return {1, widget->mapTo(page->widget(), QPoint(0, 0)).y()};
    const int top = widget->mapTo(page->window(), QPoint(0, 0)).y();
    return {top > page->mapTo(page->window(), QPoint(0, 0)).y() ? 2 : 0, top};
}

using ScreensWizard = WizardSheet;

// Tab runs from the folder down the page to the footer, then wraps once to
// the top; it never jumps back up while the page scrolls under it.
TEST_F(ScreensWizard, TabRunsTopToBottomThenWrapsOnce) {
    WizardWindow* wizard = openWizard();
    ASSERT_NE(wizard, nullptr);
    wizard->resize(1000, 640);  // shorter than the page: Tab must scroll it
    QApplication::processEvents();
    wizard->folderField()->setFocus(Qt::TabFocusReason);
    QScrollArea* page = wizard->findChild<QScrollArea*>();
    ASSERT_NE(page, nullptr);
    // From the folder: down the page, the footer, then around to the top of the
    // sheet and down the page again to the folder; never back up within a part.
    std::vector<int> parts{1};
    int lastTop = placeOnSheet(page, wizard->folderField()).second;
    bool reachedCreate = false;
    for (int i = 0; i < 300; ++i) {
        test::pressTab();
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        if (focus == wizard->folderField()) break;
        reachedCreate = reachedCreate || focus == wizard->createButton();
        const auto [part, top] = placeOnSheet(page, focus);
        const std::string name = test::accessibleName(focus);
        if (part != parts.back()) {
            parts.push_back(part);
        } else {
            EXPECT_GE(top + focus->height(), lastTop) << "Tab went back up to " << name;
        }
        lastTop = top;
        if (part == 1) {
            EXPECT_TRUE(test::waitUntil([&] { return !focus->visibleRegion().isEmpty(); })) << name;
        }
    }
    EXPECT_EQ(parts, (std::vector<int>{1, 2, 0, 1}));
    EXPECT_TRUE(reachedCreate);
}

// Return is the key of Create archive: it does nothing while the button is
// disabled, and starts the capture once the checks have passed.
TEST_F(ScreensWizard, ReturnPressesCreateArchiveOnlyWhileItIsEnabled) {
    WizardWindow* wizard = openWizard();
    ASSERT_NE(wizard, nullptr);
    auto& state = dynamic_cast<ArchiveWizardViewModel&>(*model_->wizard());
    QPointer<QCheckBox> box = wizard->findChild<QCheckBox*>();
    ASSERT_NE(box, nullptr);
    const auto pressReturn = [&](int key) {
        box->setFocus(Qt::TabFocusReason);
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(box, &press);
        QApplication::processEvents();
    };
    state.setOutputDirectory("");
    ASSERT_TRUE(test::waitUntil([&] { return !wizard->createButton()->isEnabled(); }));
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) pressReturn(key);
    EXPECT_TRUE(jobs_->heavy.empty()) << "a disabled Create archive takes no key";

    state.setOutputDirectory((dir_ / "archives").string());
    state.runPreflight();
    ASSERT_TRUE(test::waitUntil([&] { return wizard->createButton()->isEnabled(); }))
        << wizard->helpText()->text().toStdString();
    EXPECT_TRUE(wizard->createButton()->isDefault());
    pressReturn(Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&] { return !jobs_->heavy.empty(); }));
    EXPECT_EQ(jobs_->heavy.size(), 1u);
}

// An alert raised while the wizard is open (a capture that did not start)
// opens over the wizard and takes the keys at once: Escape answers it and
// leaves the wizard open.
TEST_F(ScreensWizard, AnAlertOverTheWizardTakesTheKeys) {
    window_->show();
    WizardWindow* wizard = openWizard();
    ASSERT_NE(wizard, nullptr);
    model_->raiseAlert("The capture did not start", "The administrator prompt was dismissed.");
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (alert = window_->alertBox()) && alert->isVisible(); }));
    EXPECT_EQ(alert->parentWidget(), wizard);
    ASSERT_TRUE(test::waitUntil([&] { return QApplication::activeWindow() == alert; }))
        << "the active window is "
        << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "none");
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : alert, &escape);
    ASSERT_TRUE(test::waitUntil([&] { return !model_->alert(); }));
    EXPECT_NE(window_->findChild<WizardWindow*>(), nullptr) << "the wizard is still open";
}

// A capture that finished into a folder no archive folder of the library
// holds: the footer has what a finished job has, and no button of its own.
TEST_F(WizardSheet, AFinishedCaptureOffersOnlyTheFinishedJobsButtons) {
    jobs_->engine = test::writeScript(
        dir_ / "engine",
        "#!/bin/sh\n"
        "printf '%s\\n' '{\"e\":\"hello\",\"tool\":\"tolvane-cli\",\"version\":\"1\",\"protocol\":1}' "
        "'{\"e\":\"result\",\"cmd\":\"archive\",\"archive_dir\":\"/srv/elsewhere/a1\"}'\n");
    window_->show();
    WizardWindow* wizard = openWizard();
    ASSERT_NE(wizard, nullptr);
    ASSERT_TRUE(wizard->createButton()->isEnabled()) << wizard->helpText()->text().toStdString();
    wizard->createButton()->click();
    JobWindow* sheet = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        sheet = window_->findChild<JobWindow*>();
        return sheet && sheet->closeButton()->isVisible();
    }));
    std::set<std::string> shown;
    for (QPushButton* button : sheet->findChildren<QPushButton*>())
        if (button->isVisibleTo(sheet)) shown.insert(button->text().toStdString());
    EXPECT_EQ(shown, (std::set<std::string>{"Copy diagnostic report", "Open folder", "Close"}));
}

using SmallScreen = WizardSheet;

// On a 1024×700 screen the wizard opens within the screen, with its footer
// (Cancel, Create archive) in sight; the page scrolls instead.
TEST_F(SmallScreen, TheWizardAndItsFooterFitTheScreen) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    if (screen.width() > 1024 || screen.height() > 700)
        GTEST_SKIP() << "needs a display of 1024x700 (the small-screen display fixture); this one is "
                     << screen.width() << "x" << screen.height();
    window_->show();
    WizardWindow* wizard = openWizard();
    ASSERT_NE(wizard, nullptr);
    test::settleLayouts();
    EXPECT_LE(wizard->height(), screen.height());
    EXPECT_LE(wizard->width(), screen.width());
    QPushButton* cancel = nullptr;
    for (QPushButton* button : wizard->findChildren<QPushButton*>())
        if (button->text() == "Cancel") cancel = button;
    ASSERT_NE(cancel, nullptr);
    for (QPushButton* button : {wizard->createButton(), cancel}) {
        const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
        EXPECT_TRUE(screen.contains(onScreen)) << button->text().toStdString() << " at " << onScreen.y();
    }
    for (const std::string& cut : test::cutOffTexts(*wizard)) ADD_FAILURE() << cut;
    test::saveScreenshot(*wizard, "small-screen-wizard-1024x700");
}

}  // namespace
}  // namespace tolvane
