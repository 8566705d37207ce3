#include "app/drives_page.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "app/app_test_support.h"
#include "app/components.h"
#include "app/loop_disk.h"
#include "app/main_window.h"
#include "app/qt_main_queue.h"
#include "core/job_manager.h"

namespace tolvane {
namespace {

// An app model over the real engine, with its settings in a fresh folder.
class DrivesPageTest : public ::testing::Test {
protected:
    std::unique_ptr<AppModel> makeModel() {
        auto jobs = std::make_shared<JobManager>(CliRunner(TVN_CLI_PATH), nullptr);
        auto store = std::make_shared<SettingsStore>(AppSettings{}, dir_ / "gui-settings.json");
        return std::make_unique<AppModel>(
            AppModel::Services{jobs, store, AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}}, queue_);
    }
    test::TempDir dir_;
    QtMainQueue& queue_ = QtMainQueue::shared();
};

DriveRowView* rowOfDrive(DrivesPage& page, std::int64_t number) {
    for (auto* view : page.rowViews())
        if (view->row().id() == number) return view;
    return nullptr;
}

TEST_F(DrivesPageTest, ListsTheMachinesDrivesOnceAndOpensTheWizardForARow) {
    test::LoopDisk disk(4 << 20);
    auto model = makeModel();
    std::vector<DriveRow> opened;
    model->setWizardOpener([&](const DriveRow& row) { opened.push_back(row); });
    MainWindow window(*model);
    window.resize(1200, 900);
    window.show();
    auto* page = dynamic_cast<DrivesPage*>(window.currentPage());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return model->drives().hasRefreshed(); }));
    EXPECT_EQ(model->drives().errorText(), "");
    EXPECT_TRUE(page->lookAgainButton()->isEnabled());
    EXPECT_EQ(page->statusLabel()->text().toStdString(), model->drives().statusText());
    EXPECT_EQ(page->rowViews().size(), model->drives().drives().size());
    if (model->drives().drives().empty()) {
        ASSERT_EQ(page->notices().size(), 1u);
        EXPECT_TRUE(page->notices()[0]->text().startsWith("No physical drives were reported."));
    }
    if (disk.attached()) {
        DriveRowView* row = rowOfDrive(*page, disk.number());
        ASSERT_NE(row, nullptr) << "the loop device " << disk.device() << " is not listed";
        EXPECT_EQ(row->row().drive.bus, "Disk Image");
        EXPECT_EQ(test::accessibleName(row), row->row().accessibleLabel());
        EXPECT_NE(row->row().detailLine().find(" · " + disk.device().string() + " · serial "),
                  std::string::npos)
            << row->row().detailLine();
        ASSERT_TRUE(row->archiveButton()->isEnabled());
        EXPECT_EQ(row->archiveButton()->toolTip(), "Open the archive wizard for this drive");
        row->archiveButton()->click();
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].id(), disk.number());
    } else {
        std::cout << "[ SKIPPED ] the wizard button on a loop device: " << disk.why() << "\n";
    }
    test::saveScreenshot(window, "drives-page");

    // Coming back to the page shows the kept list without a new listing.
    model->setSelection(AppSection::about);
    model->setSelection(AppSection::drives);
    EXPECT_FALSE(model->drives().isRefreshing());

    // Look again: one listing however often it is pressed meanwhile.
    page->lookAgainButton()->click();
    EXPECT_TRUE(model->drives().isRefreshing());
    EXPECT_FALSE(page->lookAgainButton()->isEnabled());
    EXPECT_EQ(page->statusLabel()->text(), "Looking for connected drives…");
    model->drives().refresh();
    ASSERT_TRUE(test::waitUntil([&] { return !model->drives().isRefreshing(); }));
    EXPECT_TRUE(page->lookAgainButton()->isEnabled());
}

TEST_F(DrivesPageTest, TheReadinessCardRunsTheEngineChecksOnRequest) {
    auto model = makeModel();
    DrivesPage page(*model, nullptr);
    page.resize(1100, 1000);
    page.show();
    DoctorCard* card = page.doctorCard();
    EXPECT_EQ(card->runButton()->text(), "Run checks");
    EXPECT_EQ(card->verdict(), nullptr);  // never runs by itself
    card->runButton()->click();
    EXPECT_FALSE(card->runButton()->isEnabled());
    ASSERT_TRUE(test::waitUntil([&] { return model->doctor().hasRun(); }));
    EXPECT_EQ(card->runButton()->text(), "Run again");
    EXPECT_TRUE(card->runButton()->isEnabled());
    ASSERT_NE(card->verdict(), nullptr);
    EXPECT_EQ(card->verdict()->text().toStdString(), model->doctor().verdictText());
    EXPECT_EQ(model->doctor().failureText(), "");
    ASSERT_FALSE(model->doctor().rows().empty());
    EXPECT_EQ(model->doctor().rows().front().key, "admin");
    test::saveScreenshot(page, "drives-page-checked");
}

using ScreensDrivesFocus = DrivesPageTest;

// Run checks disables itself while the checks run; the focus must not pass to
// another control meanwhile (once, a drive's "Archive…", so Space opened a
// capture) and is on the button again when they end.
TEST_F(ScreensDrivesFocus, TheFocusStaysOnRunChecksThroughTheRun) {
    auto model = makeModel();
    MainWindow window(*model);
    window.resize(1100, 800);
    model->setSelection(AppSection::drives);
    ASSERT_TRUE(test::activate(window));
    auto* page = window.findChild<DrivesPage*>();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return !page->rowViews().empty(); }));
    QPushButton* run = page->doctorCard()->runButton();
    run->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(run->hasFocus());
    run->click();
    EXPECT_FALSE(run->isEnabled());
    QWidget* during = QApplication::focusWidget();
    EXPECT_TRUE(during == nullptr || during == run)
        << during->metaObject()->className() << " \"" << test::accessibleName(during) << "\"";
    ASSERT_TRUE(test::waitUntil([&] { return model->doctor().hasRun() && run->isEnabled(); }));
    EXPECT_EQ(QApplication::focusWidget(), run);
}

}  // namespace
}  // namespace tolvane
