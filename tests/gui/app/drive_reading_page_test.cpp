/*
 * Drives the inspect page from listing to report over the real command-line engine, with a loop
 * device standing in as the drive. Control goes from a widget to the view model and back: the test
 * sets the picker, stepper and toggle, then reads the model and the labels. The order matters,
 * since a drive must be listed before it can be picked, and the run button is disabled until then.
 */
#include "app/drive_reading_page.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

#include "app/app_test_support.h"
#include "app/components.h"
#include "app/loop_disk.h"
#include "app/qt_main_queue.h"
#include "core/job_manager.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

TEST(InspectPage, ReadsALoopDeviceAndShowsTheReport) {
    // 8 << 20 is 8,388,608 bytes, which the picker's text shows as "8.00 MiB".
    test::LoopDisk disk(8 << 20);
    if (!disk.attached()) GTEST_SKIP() << disk.why();
    test::TempDir temp;
    auto jobs = std::make_shared<JobManager>(CliRunner(TVN_CLI_PATH), nullptr);
    InspectViewModel model(jobs, QtMainQueue::shared(), temp.path());
    InspectPage page(model, nullptr);
    page.resize(1000, 1100);
    page.show();
    EXPECT_EQ(page.drivePicker()->currentText(), "No drives found");
    EXPECT_FALSE(page.runButton()->isEnabled());
    page.pageShown();
    ASSERT_TRUE(test::waitUntil([&] { return !model.isRefreshingDrives(); }));
    // findData gives -1 when no item carries the number, so the index is asserted before use.
    const int index = page.drivePicker()->findData(QVariant::fromValue<qlonglong>(disk.number()));
    ASSERT_GE(index, 0) << "the loop device " << disk.device() << " is not offered";
    page.drivePicker()->setCurrentIndex(index);
    // Qt sends activated only for a user's own choice, not for setCurrentIndex, so the test sends
    // it.
    emit page.drivePicker()->activated(index);
    EXPECT_EQ(model.selectedDriveNumber(), disk.number());
    EXPECT_TRUE(page.drivePicker()->currentText().endsWith(" — 8.00 MiB · Disk Image · Disk " +
                                                           QString::number(disk.number())))
        << page.drivePicker()->currentText().toStdString();

    page.spotCheckStepper()->setValue(100);  // the stepper stops at 64
    EXPECT_EQ(model.spotCheck(), 64);
    page.spotCheckStepper()->setValue(3);
    EXPECT_EQ(page.spotCheckLabel()->text(), "Spot-check samples: 3");
    page.tailToggle()->setChecked(true);
    EXPECT_TRUE(model.readTail());
    EXPECT_TRUE(page.planLabel()->text().contains("3 additional 128 KiB samples"));
    EXPECT_TRUE(page.planLabel()->text().contains("The final 1 MiB will also be read."));

    ASSERT_TRUE(page.runButton()->isEnabled());
    page.runButton()->click();
    EXPECT_FALSE(page.runButton()->isEnabled());
    ASSERT_TRUE(test::waitUntil([&] { return !model.isRunning(); }));
    EXPECT_EQ(model.errorText(), "");
    ASSERT_NE(page.reportBox(), nullptr);
    EXPECT_EQ(page.reportBox()->toPlainText().toStdString(), model.reportText());
    EXPECT_FALSE(model.reportText().empty());
    EXPECT_EQ(page.errorNotice(), nullptr);
    // The model was given this folder to work in; a single entry left after the run fails the
    // test.
    for (const auto& entry : fs::directory_iterator(temp.path()))
        ADD_FAILURE() << "left behind: " << entry.path();
    test::saveScreenshot(page, "inspect-page");
}

}  // namespace
}  // namespace tolvane
