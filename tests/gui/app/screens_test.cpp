// Every screen as its users see it, over the real engine and a small library:
// each page and sheet at 1440×900 and 1024×700 (each page also at the
// smallest size the window can be made) with no text cut off (the
// screenshots go to the test artefacts for a person to look at), the Tab key
// running down each page with the focus always visible, the mouse wheel
// scrolling the page rather than changing a picker or number under the
// pointer, and the page keeping its place when a job window closes or the
// schedule changes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QWheelEvent>
#include <mutex>

#include "app/about_page.h"
#include "app/app_test_support.h"
#include "app/components.h"
#include "app/drive_reading_page.h"
#include "app/file_browser_sheet.h"
#include "app/job_window.h"
#include "app/library_view.h"
#include "app/main_window.h"
#include "app/page.h"
#include "app/preservation_view.h"
#include "app/qt_main_queue.h"
#include "app/wizard_window.h"
#include "core/engine_archives.h"
#include "core/fake_engine.h"
#include "core/job_manager.h"
#include "core/job_view_model.h"
#include "core/test_process.h"
#include "support/runs_as_root.h"
#include "support/tree_output.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Texts with words no line can break: a label, a folder and a file name
// written without blanks, as people and disc makers write them.
const std::string kUnbrokenLabel = "Familienfotos_vom_grauen_Rechner_im_Arbeitszimmer_2009_bis_2021";
const std::string kUnbrokenFolder =
    "Sicherungskopien_der_Familienarchive_vom_externen_Laufwerk_im_Keller_2009_bis_2024";
const std::string kUnbrokenFile =
    "Briefe_an_die_Familie_aus_dem_Sommer_am_Meer_1998_bis_2004_eingescannt.txt";

// Three archives made once per build by the engine: one with a long label,
// kept in two folders (the second with a long name); one with a damaged piece,
// which the engine's own verify found twice (its history is kept beside); and
// one made with --skip-par2, labelled without a blank, holding a file with a
// long name.
struct Library {
    fs::path shelf, second, history;
};

const Library& library() {
    static const Library made = [] {
        const fs::path ready = test::builtOnce(
            tvn::test::treeOutput(TVN_BUILD_DIR) / "engine/cli/screens-library",
            [](const fs::path& work, const fs::path& into) {
                const fs::path photos =
                    test::archiveFatImage(work, "photos", "holiday.txt",
                                          "Family photos from the grey computer in the study, 2009 to 2021");
                const fs::path ledger = test::archiveFatImage(work, "ledger", "ledger.txt", "Ledger disk");
                const fs::path deferred =
                    test::archiveFatImage(work, "letters", kUnbrokenFile, kUnbrokenLabel, {"--skip-par2"});
                fs::create_directories(into / "shelf");
                fs::create_directories(into / kUnbrokenFolder);
                fs::copy(photos, into / "shelf" / "photos", fs::copy_options::recursive);
                fs::copy(photos, into / kUnbrokenFolder / "photos", fs::copy_options::recursive);
                fs::copy(ledger, into / "shelf" / "ledger", fs::copy_options::recursive);
                fs::copy(deferred, into / "shelf" / "letters", fs::copy_options::recursive);
                for (const auto& entry : fs::directory_iterator(into / "shelf" / "ledger"))
                    if (entry.path().filename().string().ends_with(".part0001"))
                        test::flipBytes(entry.path());
                for (int i = 0; i < 2; ++i) {
                    const auto run =
                        test::runProgram({TVN_CLI_PATH, "verify", (into / "shelf" / "ledger").string(),
                                          "--history", (into / "history.jsonl").string()},
                                         work);
                    if (run.status != 2) throw std::runtime_error("verify of the damaged ledger: " + run.err);
                }
            });
        return Library{ready / "shelf", ready / kUnbrokenFolder, ready / "history.jsonl"};
    }();
    return made;
}

// The app model over the real engine, its settings in a fresh folder, the
// library registered, a mount remembered and a wizard whose check answers at once.
class Screens : public ::testing::Test {
protected:
    Screens() {
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        AppSettings settings;
        settings.archiveRoots = {library().shelf.string(), library().second.string()};
        settings.verificationHistoryPath = (dir_ / "history.jsonl").string();
        settings.copyMemoryExplained = true;
        settings.mounts.push_back(MountRecord{(library().shelf / "photos").string(),
                                              "/tmp/tolvane-image.img",
                                              "/dev/loop7",
                                              {"/tmp/tolvane-mount-photos/part1"},
                                              {}});
        store_ = std::make_shared<SettingsStore>(std::move(settings), dir_ / "gui-settings.json");
        AppModel::Services services{std::make_shared<JobManager>(CliRunner(TVN_CLI_PATH), nullptr), store_,
                                    AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}};
        services.wizardPreflight = [](const std::vector<std::string>&,
                                      std::function<void(WizardPreflightOutcome)> done) {
            done(WizardPreflightOutcome{
                {CheckRow("admin", "Administrator", false, false, "sudo is needed"),
                 CheckRow("par2", "Recovery data engine", true, false, "built in"),
                 CheckRow("destination:destination-disk-unknown", "Destination disk", true, true,
                          "Linux could not tell which physical disk holds the folder.")},
                true,
                std::nullopt});
        };
        model_ = std::make_unique<AppModel>(std::move(services), QtMainQueue::shared());
    }

    // The library's cards, with the history the engine wrote of the ledger failing twice.
    void scanLibrary() {
        LibraryViewModel& lib = model_->library();
        fs::copy_file(library().history, dir_ / "history.jsonl", fs::copy_options::overwrite_existing);
        bool done = false;
        lib.scan([&] { done = true; });
        ASSERT_TRUE(test::waitUntil([&] { return done; }));
        ASSERT_EQ(lib.archives().size(), 3u) << lib.scanMessage();
    }

    // The card of the archive whose display name is name.
    ArchiveCard card(const std::string& name) {
        for (const ArchiveCard& each : model_->library().archives())
            if (each.displayName() == name) return each;
        ADD_FAILURE() << "no card named " << name;
        return model_->library().archives().front();
    }

    // Waits until the shown page has what it asked the engine for.
    void settle(AppSection section) {
        switch (section) {
            case AppSection::drives:
                ASSERT_TRUE(test::waitUntil([&] { return model_->drives().hasRefreshed(); }));
                break;
            case AppSection::archives:
                ASSERT_TRUE(test::waitUntil([&] { return !model_->library().isScanning(); }));
                break;
            case AppSection::inspect:
                ASSERT_TRUE(test::waitUntil([&] { return !model_->inspect().isRefreshingDrives(); }));
                break;
            case AppSection::about:
                ASSERT_TRUE(test::waitUntil(
                    [&] { return model_->about().engineVersionText() != AboutViewModel::checkingText; }));
                break;
            case AppSection::mounts:
                break;
        }
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }

    // The wizard over window for a drive with a long model name and every
    // notice, the startup disk or not, once its check has run.
    WizardWindow* openWizard(MainWindow& window, bool startupDisk) {
        model_->openWizard(
            ArchiveWizardDrive{9,
                               "Samsung SSD 870 EVO 2TB with a model name longer than most",
                               "SATA",
                               2000398934016ull,
                               startupDisk,
                               false,
                               {"Removable media: the medium may change while it is read."},
                               "Drives of this age are best copied soon: read errors tend to grow.",
                               "This drive sits behind a USB adapter that may hide its health data."});
        auto* wizard = window.findChild<WizardWindow*>();
        if (!wizard) return nullptr;
        auto& wizardModel = dynamic_cast<ArchiveWizardViewModel&>(*model_->wizard());
        EXPECT_TRUE(test::waitUntil([&] { return wizardModel.preflightRan(); }));
        return wizard;
    }

    // Saves what the widget shows and expects every text on it to fit.
    static void expectFits(QWidget& widget, const std::string& name) {
        test::saveScreenshot(widget, name);
        for (const std::string& cut : test::cutOffTexts(widget)) ADD_FAILURE() << name << ": " << cut;
    }

    test::TempDir dir_;
    std::shared_ptr<SettingsStore> store_;
    std::unique_ptr<AppModel> model_;
};

const struct Size {
    int width, height;
    std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
} kSizes[] = {{1440, 900}, {1024, 700}};

// The engine's own verify failure on the damaged archive's card, at the
// window's smallest size with text a quarter larger, breaks both SHA-256
// digests where they meet the card's edge; selected with Ctrl+A, it is what
// the engine wrote in the desktop's selection a middle-click pastes, in the
// clipboard after Ctrl+C, and to a screen reader.
TEST_F(Screens, ASelectedDigestIsTheDigestTheEngineWrote) {
    const test::ScaledAppFont larger(1.25);
    scanLibrary();
    const QString failure = QString::fromStdString(card("Ledger disk").lastOutcomeText);
    ASSERT_TRUE(failure.contains(QStringLiteral("(expected "))) << failure.toStdString();
    MainWindow window(*model_);
    window.resize(1, 1);
    ASSERT_TRUE(test::activate(window));
    model_->setSelection(AppSection::archives);
    settle(AppSection::archives);
    test::settleLayouts();
    TextLabel* line = nullptr;
    for (TextLabel* each : window.currentPage()->findChildren<TextLabel*>())
        if (each->fullText() == failure && each->isVisible()) line = each;
    ASSERT_NE(line, nullptr);
    ASSERT_NE(line->text(), failure) << "the digests are not broken at " << window.width() << "x"
                                     << window.height();
    QClipboard* clipboard = QApplication::clipboard();
    if (!clipboard->supportsSelection()) GTEST_SKIP() << "this platform has no selection clipboard";
    window.currentPage()->findChild<PageContainer*>()->ensureWidgetVisible(line);
    test::settleLayouts();
    line->setFocus(Qt::MouseFocusReason);
    clipboard->clear(QClipboard::Selection);
    test::pressKey(*line, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(QClipboard::Selection).toStdString(), failure.toStdString());
    test::pressKey(*line, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text().toStdString(), failure.toStdString());
    EXPECT_EQ(test::accessibleName(line), failure.toStdString());
}

// Each page at 1440x900, 1024x700 and the smallest size the window can be
// made: every text fits, and no page needs scrolling sideways there.
TEST_F(Screens, EveryPageFitsItsTextAtEachSize) {
    scanLibrary();
    model_->doctor().run();
    ASSERT_TRUE(test::waitUntil([&] { return model_->doctor().hasRun() && !model_->doctor().isRunning(); }));
    MainWindow window(*model_);
    window.resize(1, 1);
    ASSERT_TRUE(test::activate(window));
    test::settleLayouts();
    const Size smallest{window.width(), window.height()};
    ASSERT_LT(smallest.width, 1024) << "the window cannot be made smaller than the smallest screen";
    std::vector<Size> sizes(std::begin(kSizes), std::end(kSizes));
    sizes.push_back(smallest);
    for (const Size& size : sizes) {
        window.resize(size.width, size.height);
        ASSERT_TRUE(test::activate(window));
        for (AppSection section : AppSections::all()) {
            model_->setSelection(section);
            settle(section);
            const std::string name = "screen-" + AppSections::rawValue(section) + "-" + size.name();
            expectFits(window, name);
            for (PageContainer* scroll : window.currentPage()->findChildren<PageContainer*>()) {
                if (!scroll->isVisible()) continue;
                EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << name << ": scrolls sideways";
            }
        }
    }
}

// Each page at the window's smallest size with a larger application font:
// nothing is cut, but for texts shortened with "…" and their whole text as
// tooltip, and no page scrolls sideways.
TEST_F(Screens, EveryPageFitsItsTextAtTheSmallestSizeWithALargerFont) {
    const test::ScaledAppFont larger(1.25);
    scanLibrary();
    MainWindow window(*model_);
    window.resize(1, 1);
    ASSERT_TRUE(test::activate(window));
    test::settleLayouts();
    const Size smallest{window.width(), window.height()};
    for (AppSection section : AppSections::all()) {
        model_->setSelection(section);
        settle(section);
        const std::string name =
            "screen-larger-font-" + AppSections::rawValue(section) + "-" + smallest.name();
        expectFits(window, name);
        for (PageContainer* scroll : window.currentPage()->findChildren<PageContainer*>()) {
            if (!scroll->isVisible()) continue;
            EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << name << ": scrolls sideways";
        }
    }
}

// Shows a window at the smallest size it can be made.
void showSmallest(QWidget& window) {
    window.resize(1, 1);
    ASSERT_TRUE(test::activate(window));
    test::settleLayouts();
}

// Every window and sheet at the smallest size it can be made, with the
// default font and with text a quarter larger, over the texts the engine
// writes: its own verify failure, with both SHA-256 digests, on the card and
// in the job window; a folder, a label and a file name no line can break; an
// archive without recovery data. Nothing is cut but for a text ending in "…"
// with the whole as its tooltip, and no page scrolls sideways.
TEST_F(Screens, EveryWindowFitsItsTextAtItsSmallestSizeInBothFonts) {
    scanLibrary();
    ASSERT_NE(card("Ledger disk").lastOutcomeText.find("(expected "), std::string::npos)
        << "the engine's own failure, with both digests: " << card("Ledger disk").lastOutcomeText;
    for (const double scale : {1.0, 1.25}) {
        const test::ScaledAppFont font(scale);
        const std::string named = scale == 1.0 ? "smallest-" : "smallest-larger-font-";
        const auto expectWhole = [&](QWidget& window, const std::string& name) {
            expectFits(window, named + name);
            for (const std::string& wide : test::sidewaysPages(window))
                ADD_FAILURE() << named + name << ": " << wide;
        };
        MainWindow::Sheets sheets;
        sheets.wizard = &WizardWindow::make;
        sheets.job = &JobWindow::make;
        MainWindow window(*model_, sheets);
        showSmallest(window);
        for (AppSection section : AppSections::all()) {
            model_->setSelection(section);
            settle(section);
            expectWhole(window, AppSections::rawValue(section));
            // The whole page too, for a person to read what scrolling shows.
            if (auto* page = window.currentPage()->findChild<PageContainer*>())
                test::saveScreenshot(*page->widget(), named + AppSections::rawValue(section) + "-whole-page");
        }

        // The wizard, saving into a long folder under a label without blanks.
        WizardWindow* wizard = openWizard(window, false);
        ASSERT_NE(wizard, nullptr);
        auto& wizardModel = dynamic_cast<ArchiveWizardViewModel&>(*model_->wizard());
        wizardModel.setOutputDirectory((library().second / kUnbrokenFolder).string());
        wizardModel.setText(&ArchiveWizardViewModel::label, kUnbrokenLabel);
        wizardModel.runPreflight();
        ASSERT_TRUE(test::waitUntil([&] { return !wizardModel.preflightRunning(); }));
        wizardModel.setAdvancedOptionsExpanded(true);
        showSmallest(*wizard);
        EXPECT_EQ(wizard->size(), wizard->minimumSize());
        expectWhole(*wizard, "wizard");
        model_->setWizard(nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return window.findChild<WizardWindow*>() == nullptr; }));

        // The job window over the engine's verify of the damaged ledger.
        model_->setSelection(AppSection::archives);
        settle(AppSection::archives);
        model_->library().startArchiveJob(card("Ledger disk"), "verify", "Verify archive");
        ASSERT_TRUE(test::waitUntil(
            [&] { return model_->activeJob() && model_->activeJob()->aggregator().exitCode().has_value(); }));
        auto* job = window.findChild<JobWindow*>();
        ASSERT_NE(job, nullptr);
        showSmallest(*job);
        expectWhole(*job, "job-verify-failed");
        const std::string failure = model_->activeJob()->outcomeText();
        model_->closeJob();
        ASSERT_TRUE(test::waitUntil([&] { return window.findChild<JobWindow*>() == nullptr; }));
        ASSERT_TRUE(test::waitUntil([&] { return !model_->library().isScanning(); }));

        // An alert with the engine's failure in it.
        model_->raiseAlert("Could not start the job", failure + " " + card("Ledger disk").lastOutcomeText);
        ASSERT_TRUE(test::waitUntil([&] { return window.alertBox() && window.alertBox()->isVisible(); }));
        expectWhole(*window.alertBox(), "message-alert");
        model_->dismissAlert();

        // The confirmations the Archives page asks: repair of the archive kept
        // in the long folder, and check all copies.
        auto* page = dynamic_cast<LibraryView*>(window.currentPage());
        ASSERT_NE(page, nullptr);
        for (const std::string& confirm : {std::string("Repair"), std::string("Check all copies")}) {
            QPushButton* button = nullptr;
            for (QPushButton* each : page->findChildren<QPushButton*>())
                if (each->text().toStdString() == confirm && each->isVisible()) {
                    button = each;
                    break;
                }
            ASSERT_NE(button, nullptr) << confirm;
            button->click();
            QMessageBox* box = nullptr;
            ASSERT_TRUE(test::waitUntil([&] {
                for (QMessageBox* each : window.findChildren<QMessageBox*>())
                    if (each->isVisible()) box = each;
                return box != nullptr;
            }));
            expectWhole(*box, "message-" + confirm);
            box->reject();
            ASSERT_TRUE(test::waitUntil([&] { return !box || !box->isVisible(); }));
            QApplication::processEvents();
        }

        // The file browser over the archive without recovery data, at its long-named file.
        {
            const test::ActAsInvokingUser invoking(tvn::test::runsAsRoot() ? ::getpwnam("tolvane-test")
                                                                           : nullptr);
            const ArchiveCard letters = card(kUnbrokenLabel);
            FileBrowserSheet* browser = FileBrowserSheet::present(
                *model_, letters.id(), QString::fromStdString(letters.displayName()), &window);
            ASSERT_TRUE(test::waitUntil([&] { return browser->model() && browser->model()->loaded(); }))
                << (browser->model() ? browser->model()->status() : std::string("no model"));
            showSmallest(*browser);
            expectWhole(*browser, "file-browser");
            browser->close();
        }

        // The preservation record of the archive kept in two folders, each of its tabs.
        const ArchiveCard photos = card("Family photos from the grey computer in the study, 2009 to 2021");
        PreservationRecord record(photos.archiveId, photos.displayName());
        record.rememberCopies(photos.replicaPaths, "study-pc");
        PreservationView* editor = PreservationView::present(
            record, "Capture completed. No unreadable regions were reported.", photos.id(), &window);
        showSmallest(*editor);
        auto* tabs = editor->findChild<QTabWidget*>();
        ASSERT_NE(tabs, nullptr);
        for (int tab = 0; tab < tabs->count(); ++tab) {
            tabs->setCurrentIndex(tab);
            expectWhole(*editor, "preservation-" + tabs->tabText(tab).toStdString());
        }
        editor->close();

        // The window shown when the engine cannot be found.
        StartupErrorView error(
            "The engine tolvane-cli was not found beside the app, in the development tree "
            "or on the PATH. Searched:\n  " +
            (library().second / kUnbrokenFolder / "tolvane-cli").string() +
            "\n  /home/anna/src/tolvane/build/engine/cli/tolvane-cli");
        showSmallest(error);
        expectWhole(error, "startup-error");
    }
}

// A job whose engine tells a verify's story and then waits to be cancelled.
std::shared_ptr<JobViewModel> storyJob(const fs::path& dir, const std::string& title) {
    const std::string lines[] = {
        R"({"e":"hello","tool":"tolvane-cli","version":"9.8.7","protocol":1})",
        R"({"e":"phase","name":"chunk-check","index":1,"total":3})",
        R"({"e":"phase","name":"verify-image","index":2,"total":3})",
        R"({"e":"progress","phase":"verify-image","pct":72.7,"done":727000000,"total":1000000000})",
        R"({"e":"log","level":"info","msg":"Checking image.img.zst.part0001 against its recorded SHA-256"})",
        R"({"e":"problem","code":"chunk-damaged","title":"A piece of this archive is damaged","detail":"image.img.zst.part0001 does not match the SHA-256 recorded when the archive was made.","steps":["Choose Repair on the card of this archive: it rebuilds the piece from recovery data or from another copy.","Keep the drive the copy is on connected until the repair has finished."]})",
    };
    std::string script = "#!/bin/sh\nctl=$3\ntrap 'exit 4' INT TERM\n";
    for (const std::string& line : lines) script += "printf '%s\\n' '" + line + "'\n";
    script += "while [ ! -e \"$ctl/cancel\" ]; do sleep 0.05; done\nexit 4\n";
    test::writeScript(dir / "story-engine", script);
    return JobViewModel::create(CliJob::start(dir / "story-engine", {"verify", "/srv/archives/photos"}),
                                title, false, QtMainQueue::shared());
}

TEST_F(Screens, EverySheetAndMessageFitsItsTextAtBothSizes) {
    scanLibrary();
    MainWindow::Sheets sheets;
    sheets.wizard = &WizardWindow::make;
    sheets.job = &JobWindow::make;
    MainWindow window(*model_, sheets);
    for (const Size& size : kSizes) {
        window.resize(size.width, size.height);
        ASSERT_TRUE(test::activate(window));
        // The sheets never grow past the window they belong to.
        const auto fit = [&](QWidget& sheet, int width, int height) {
            sheet.resize(std::min(width, size.width), std::min(height, size.height));
            for (int i = 0; i < 5; ++i) QApplication::processEvents();
        };

        // The capture wizard for the startup disk, with its notices and advanced options.
        WizardWindow* wizard = openWizard(window, true);
        ASSERT_NE(wizard, nullptr);
        auto& wizardModel = dynamic_cast<ArchiveWizardViewModel&>(*model_->wizard());
        // Examples that name no real product.
        for (QLineEdit* field : wizard->findChildren<QLineEdit*>())
            for (const char* brand : {"Dell", "MacBook", "Lenovo", "iMac", "ThinkPad"})
                EXPECT_FALSE(field->placeholderText().contains(QString::fromLatin1(brand)))
                    << field->placeholderText().toStdString();
        wizardModel.setOutputDirectory("/srv/archives/a folder with a long name for the new archive");
        wizardModel.runPreflight();
        wizardModel.setAdvancedOptionsExpanded(true);
        wizardModel.setConsistencyMode("best-effort");
        fit(*wizard, 1000, 760);
        expectFits(*wizard, "sheet-wizard-" + size.name());
        model_->setWizard(nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return window.findChild<WizardWindow*>() == nullptr; }));

        // The job window, running and then ended, with a long title.
        auto job = storyJob(dir_.path(),
                            "Full verification \xE2\x80\x94 Family photos from the grey computer in "
                            "the study, 2009 to 2021");
        model_->presentJob(job);
        auto* sheet = window.findChild<JobWindow*>();
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return job->aggregator().problem().has_value(); }));
        fit(*sheet, 760, 640);
        expectFits(*sheet, "sheet-job-running-" + size.name());
        // Each phase of the stepper is its own element for a screen reader.
        std::vector<std::string> spoken;
        for (QWidget* item : sheet->phaseItems()) spoken.push_back(test::accessibleName(item));
        EXPECT_EQ(spoken, (std::vector<std::string>{"chunk-check: done", "verify-image: in progress"}));
        job->markCancelPending();
        job->job()->requestCancel();
        ASSERT_TRUE(test::waitUntil([&] { return job->completionObserved(); }));
        expectFits(*sheet, "sheet-job-ended-" + size.name());
        model_->closeJob();
        ASSERT_TRUE(test::waitUntil([&] { return window.findChild<JobWindow*>() == nullptr; }));

        // The file browser over the first archive; as root the reader runs as the test user.
        const test::ActAsInvokingUser invoking(tvn::test::runsAsRoot() ? ::getpwnam("tolvane-test")
                                                                       : nullptr);
        const ArchiveCard card = model_->library().archives().front();
        FileBrowserSheet* browser = FileBrowserSheet::present(
            *model_, card.id(), QString::fromStdString(card.displayName()), &window);
        ASSERT_TRUE(test::waitUntil([&] { return browser->model() && browser->model()->loaded(); }))
            << (browser->model() ? browser->model()->status() : std::string("no model"));
        fit(*browser, 820, 640);
        expectFits(*browser, "sheet-file-browser-" + size.name());
        browser->close();

        // The preservation record.
        PreservationRecord record(card.archiveId, card.displayName());
        record.rememberCopies(card.replicaPaths, "study-pc");
        PreservationView* editor = PreservationView::present(
            record, "Capture completed. No unreadable regions were reported.", card.id(), &window);
        fit(*editor, 760, 660);
        expectFits(*editor, "sheet-preservation-" + size.name());
        editor->close();

        // An alert and a confirmation.
        model_->raiseAlert("Could not start the job",
                           "a job is already running: Full verification \xE2\x80\x94 Family photos from the "
                           "grey computer in the study, 2009 to 2021");
        ASSERT_NE(window.alertBox(), nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return window.alertBox()->isVisible(); }));
        expectFits(*window.alertBox(), "message-alert-" + size.name());
        EXPECT_EQ(window.alertBox()->text(), "Could not start the job");  // the title is in the box itself
        model_->dismissAlert();
    }

    StartupErrorView error(
        "The engine tolvane-cli was not found beside the app, in the development tree or on the PATH. "
        "Searched:\n"
        "  /opt/tolvane/bin/tolvane-cli\n  /home/anna/src/tolvane/build/engine/cli/tolvane-cli");
    error.resize(620, 420);
    ASSERT_TRUE(test::activate(error));
    expectFits(error, "startup-error-620x420");
    auto* box = error.findChild<QPlainTextEdit*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->horizontalScrollBar()->maximum(), 0)
        << "the first line is read without scrolling sideways";
}

// Tab from the sidebar runs down each page in reading order, and every
// control it reaches shows that it has the focus.
TEST_F(Screens, TabRunsDownEachPageAndEveryControlShowsFocus) {
    scanLibrary();
    MainWindow window(*model_);
    window.resize(1024, 700);
    ASSERT_TRUE(test::activate(window));
    for (AppSection section : AppSections::all()) {
        if (section == AppSection::about)
            continue;  // a long document of its own; its links are checked apart
        model_->setSelection(section);
        settle(section);
        window.sidebar()->setFocus(Qt::TabFocusReason);
        QWidget* page = window.currentPage();
        std::vector<QWidget*> reached;
        for (int i = 0; i < 200; ++i) {
            test::pressTab();
            QWidget* focus = QApplication::focusWidget();
            if (!focus || focus == window.sidebar()) break;
            if (std::find(reached.begin(), reached.end(), focus) != reached.end()) break;
            reached.push_back(focus);
        }
        ASSERT_FALSE(reached.empty()) << AppSections::rawValue(section);
        // Positions on the page's scrolling content, which Tab scrolls.
        QWidget* content = page->findChild<QScrollArea*>()->widget();
        int lastTop = -1;
        for (QWidget* widget : reached) {
            const std::string name = AppSections::rawValue(section) + ": " +
                                     widget->metaObject()->className() + " \"" +
                                     test::accessibleName(widget) + "\"";
            ASSERT_TRUE(content->isAncestorOf(widget)) << name;
            // Down the page: never back above a control already passed, beyond one row.
            const int top = widget->mapTo(content, QPoint(0, 0)).y();
            EXPECT_GE(top + widget->height(), lastTop) << name;
            lastTop = std::max(lastTop, top);
            EXPECT_TRUE(test::showsFocus(widget)) << name;
        }
    }
}

// A wheel over an unfocused picker or number field scrolls the page; its
// value changes only once the user has given it the focus.
TEST_F(Screens, TheWheelScrollsThePageNotTheControlsUnderIt) {
    MainWindow::Sheets sheets;
    sheets.wizard = &WizardWindow::make;
    MainWindow window(*model_, sheets);
    window.resize(1024, 700);
    ASSERT_TRUE(test::activate(window));
    model_->openWizard(ArchiveWizardDrive{9, "Disk", "USB", 2000398934016ull, false, false, {}, "", ""});
    auto* wizard = window.findChild<WizardWindow*>();
    ASSERT_NE(wizard, nullptr);
    auto& wizardModel = dynamic_cast<ArchiveWizardViewModel&>(*model_->wizard());
    wizardModel.setAdvancedOptionsExpanded(true);
    wizard->resize(920, 640);
    ASSERT_TRUE(test::activate(*wizard));
    auto* scroll = wizard->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    const auto turn = [](QWidget* over) {
        const QPointF at(over->width() / 2.0, over->height() / 2.0);
        QWheelEvent wheel(at, over->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(over, &wheel);
        QApplication::processEvents();
    };
    std::vector<QWidget*> controls;
    for (QComboBox* box : wizard->findChildren<QComboBox*>()) controls.push_back(box);
    for (QSpinBox* spin : wizard->findChildren<QSpinBox*>()) controls.push_back(spin);
    ASSERT_GE(controls.size(), 7u);
    for (QWidget* control : controls) {
        scroll->ensureWidgetVisible(control);
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->value() - 40);
        QApplication::processEvents();
        const int before = scroll->verticalScrollBar()->value();
        const std::string level =
            std::to_string(wizardModel.zstdLevel()) + wizardModel.rescueMode() +
            wizardModel.consistencyMode() + std::to_string(wizardModel.par2Redundancy()) +
            std::to_string(wizardModel.chunkGib()) + std::to_string(wizardModel.frameSpanMib()) +
            std::to_string(wizardModel.zstdThreads());
        turn(control);
        const std::string after =
            std::to_string(wizardModel.zstdLevel()) + wizardModel.rescueMode() +
            wizardModel.consistencyMode() + std::to_string(wizardModel.par2Redundancy()) +
            std::to_string(wizardModel.chunkGib()) + std::to_string(wizardModel.frameSpanMib()) +
            std::to_string(wizardModel.zstdThreads());
        EXPECT_EQ(after, level) << test::accessibleName(control);
        EXPECT_GT(scroll->verticalScrollBar()->value(), before) << test::accessibleName(control);
    }
    // With the focus, the wheel is the control's own.
    auto* level = wizard->findChildren<QSpinBox*>().front();
    level->setFocus();
    const int value = level->value();
    turn(level);
    EXPECT_NE(level->value(), value);

    // The same on a page: Inspect's number of samples.
    model_->setWizard(nullptr);
    model_->setSelection(AppSection::inspect);
    settle(AppSection::inspect);
    auto* samples = window.currentPage()->findChild<QSpinBox*>();
    ASSERT_NE(samples, nullptr);
    window.sidebar()->setFocus();
    turn(samples);
    EXPECT_EQ(model_->inspect().spotCheck(), 0);
}

// A job starting and ending, or a schedule change, leaves the Archives page
// where the user had scrolled it, although the control the user pressed goes
// away or is disabled meanwhile and the keyboard focus moves on.
TEST_F(Screens, TheArchivesPageKeepsItsPlace) {
    // systemctl answers yes without touching this machine's services.
    fs::create_directories(dir_ / "bin");
    test::writeScript(dir_ / "bin" / "systemctl", "#!/bin/sh\nexit 0\n");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + path).c_str(), 1);
    scanLibrary();
    MainWindow window(*model_);
    window.resize(1024, 700);
    ASSERT_TRUE(test::activate(window));
    model_->setSelection(AppSection::archives);
    settle(AppSection::archives);
    auto* page = dynamic_cast<LibraryView*>(window.currentPage());
    ASSERT_NE(page, nullptr);
    auto* scroll = page->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    const auto place = [&] { return scroll->verticalScrollBar()->value(); };
    const auto press = [](QPushButton* button) {
        button->setFocus(Qt::MouseFocusReason);
        button->click();
    };

    // The last card's Verify: its action row is disabled while the job runs,
    // and the card is drawn anew when the job ends.
    // Near the foot, but not at it: a shorter page below may not move what is in sight
    // (the notice above the cards may lose a line once the archive has been checked).
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() - 200);
    QApplication::processEvents();
    const int kept = place();
    ASSERT_GT(kept, 0);
    QPushButton* verify = nullptr;
    for (QPushButton* button : page->findChildren<QPushButton*>())
        if (button->text() == "Verify" && button->isVisible()) verify = button;
    ASSERT_NE(verify, nullptr);
    press(verify);
    ASSERT_TRUE(model_->activeJob());
    ASSERT_TRUE(
        test::waitUntil([&] { return model_->jobRevision() > 0 && !model_->library().isScanning(); }));
    model_->closeJob();
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    EXPECT_EQ(place(), kept) << "after a job from the card";

    // The schedule switched on: the button is disabled while it applies, then a rescan follows.
    page->fullSwitch()->click();
    press(page->scheduleButton());
    ASSERT_TRUE(test::waitUntil(
        [&] { return !model_->library().isScheduling() && !model_->library().isScanning(); }));
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    EXPECT_TRUE(model_->library().scheduleEnabled()) << model_->library().scheduleStatus();
    EXPECT_EQ(place(), kept) << "after a schedule change";
    ::setenv("PATH", path.c_str(), 1);
}

// Turning the schedule on brings the notice of the archives that missed their
// check above the cards: the button the pointer pressed, now "Apply schedule
// changes", is still under the pointer, at the window's smallest size and at 1024x700.
TEST_F(Screens, TurningTheScheduleOnMovesNoControlUnderThePointer) {
    fs::create_directories(dir_ / "bin");
    test::writeScript(dir_ / "bin" / "systemctl", "#!/bin/sh\nexit 0\n");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + path).c_str(), 1);
    scanLibrary();
    MainWindow window(*model_);
    window.resize(1, 1);
    ASSERT_TRUE(test::activate(window));
    test::settleLayouts();
    const Size smallest{window.width(), window.height()};
    for (const Size& size : {smallest, Size{1024, 700}}) {
        window.resize(size.width, size.height);
        ASSERT_TRUE(test::activate(window));
        model_->setSelection(AppSection::archives);
        settle(AppSection::archives);
        auto* page = dynamic_cast<LibraryView*>(window.currentPage());
        ASSERT_NE(page, nullptr);
        ASSERT_FALSE(model_->library().scheduleEnabled()) << size.name();
        ASSERT_FALSE(model_->library().hasOverdue()) << size.name();
        page->findChild<QScrollArea*>()->ensureWidgetVisible(page->scheduleButton());
        test::settleLayouts();
        const QPoint at = page->scheduleButton()->mapTo(&window, page->scheduleButton()->rect().center());
        test::clickAt(window, at);
        ASSERT_TRUE(test::waitUntil(
            [&] { return !model_->library().isScheduling() && !model_->library().isScanning(); }));
        test::settleLayouts();
        ASSERT_TRUE(model_->library().scheduleEnabled()) << model_->library().scheduleStatus();
        ASSERT_TRUE(model_->library().hasOverdue()) << size.name() << ": no notice came";
        test::saveScreenshot(window, "screen-schedule-turned-on-" + size.name());
        EXPECT_EQ(page->scheduleButton()->mapTo(&window, page->scheduleButton()->rect().center()), at)
            << size.name();
        EXPECT_EQ(window.childAt(at), page->scheduleButton()) << size.name();
        EXPECT_EQ(page->scheduleButton()->text(), "Apply schedule changes") << size.name();
        // Off again for the next size.
        page->unscheduleButton()->click();
        ASSERT_TRUE(test::waitUntil(
            [&] { return !model_->library().isScheduling() && !model_->library().isScanning(); }));
        ASSERT_FALSE(model_->library().scheduleEnabled()) << size.name();
    }
    ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace tolvane
