/*
 * Tests the drives page, its readiness card and single drive rows, mostly over an app model that
 * runs the real engine. Listings and checks run asynchronously, so a test starts one, looks at the
 * disabled button straight away, then waits on the model's state before it reads the widgets. The
 * fixture supplies the model and a settings folder; the row test needs neither and builds its
 * drive by hand. Two layout tests measure line breaks and widget positions, and the last test
 * follows the keyboard focus through a run.
 */
#include "app/drives_page.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextLayout>
#include <QVBoxLayout>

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
    // Builds a new job manager, settings store and model on each call. The caller holds the model
    // as a local of the test body, so it is destroyed before the fixture's folder and other
    // members are.
    std::unique_ptr<AppModel> makeModel() {
        auto jobs = std::make_shared<JobManager>(CliRunner(TVN_CLI_PATH), nullptr);
        auto store = std::make_shared<SettingsStore>(AppSettings{}, dir_ / "gui-settings.json");
        return std::make_unique<AppModel>(
            AppModel::Services{jobs, store, AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}}, queue_);
    }
    test::TempDir dir_;
    // A reference to the process-wide queue, so tests share it and the fixture does not own it.
    QtMainQueue& queue_ = QtMainQueue::shared();
};

// Gives null when no listed row has this number, so a caller must check the result before using
// it.
DriveRowView* rowOfDrive(DrivesPage& page, std::int64_t number) {
    for (auto* view : page.rowViews())
        if (view->row().id() == number) return view;
    return nullptr;
}

TEST_F(DrivesPageTest, ListsTheMachinesDrivesOnceAndOpensTheWizardForARow) {
    test::LoopDisk disk(4 << 20);
    auto model = makeModel();
    std::vector<DriveRow> opened;
    // The opener only records the row, so a click can be counted without a wizard opening. The
    // window is declared after both the model and the list, and is therefore destroyed before
    // either.
    model->setWizardOpener([&](const DriveRow& row) { opened.push_back(row); });
    MainWindow window(*model);
    window.resize(1200, 900);
    window.show();
    // No section has been selected yet, so this also checks that the window starts on the drives
    // page; the cast gives null for any other page.
    auto* page = dynamic_cast<DrivesPage*>(window.currentPage());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return model->drives().hasRefreshed(); }));
    EXPECT_EQ(model->drives().errorText(), "");
    EXPECT_TRUE(page->lookAgainButton()->isEnabled());
    EXPECT_EQ(page->statusLabel()->text().toStdString(), model->drives().statusText());
    EXPECT_EQ(page->rowViews().size(), model->drives().drives().size());
    // A machine may report no drives at all. The page must then show exactly one notice, and the
    // count is asserted before the notice is indexed.
    if (model->drives().drives().empty()) {
        ASSERT_EQ(page->notices().size(), 1u);
        EXPECT_TRUE(page->notices()[0]->text().startsWith("No physical drives were reported."));
    }
    // The loop device is optional here: without it only the row checks are left out, and the
    // listing and refresh checks still run.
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
        // Exactly one entry is expected, so a click that reached the opener twice would fail too.
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].id(), disk.number());
    } else {
        std::cout << "[ SKIPPED ] the wizard button on a loop device: " << disk.why() << "\n";
    }
    test::saveScreenshot(window, "drives-page");

    // Coming back to the page shows the kept list without a new listing.
    model->setSelection(AppSection::about);
    model->setSelection(AppSection::drives);
    // Read at once, without waiting, so a listing started by the change of section would still
    // show as running.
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
    // Asserted first, because front() on an empty list is undefined.
    ASSERT_FALSE(model->doctor().rows().empty());
    EXPECT_EQ(model->doctor().rows().front().key, "admin");
    test::saveScreenshot(page, "drives-page-checked");
}

// A drive's note names an option the user may type: at no width does a line
// break inside it, and a screen reader reads it as written.
TEST(DriveRowView, AnOptionNamedInANoteStaysOnOneLine) {
    const std::string note =
        "system disk: hosts the running Linux or is its physical store (a device-mapper or RAID root device "
        "and the disks beneath it are the same drive); live imaging may not be application-consistent; use "
        "--allow-system-drive only intentionally";
    DriveRow row;
    row.drive.number = 9;
    row.drive.isSystemDrive = true;
    row.drive.notes = {note};
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* view = new DriveRowView(
        row, false, [] {}, &window);
    column->addWidget(view);
    QLabel* label = nullptr;
    // Searches by accessible name rather than by displayed text, as the two may differ: the name
    // has to equal the note exactly, while the line breaks below are measured on the displayed
    // text.
    for (QLabel* candidate : view->findChildren<QLabel*>())
        if (test::accessibleName(candidate) == note) label = candidate;
    ASSERT_NE(label, nullptr) << "no label reads the note as written";
    window.show();
    int broken = 0;
    // Steps through 260, 263 and so on up to 899, which makes 214 widths.
    for (int width = 260; width <= 900; width += 3) {
        window.resize(width, 600);
        test::settleLayouts();
        // Where the label's text breaks into lines at its width.
        const QString text = label->text();
        // QLabel does not tell where it breaks its lines, so the text is laid out again with the
        // label's own font and inner width.
        QTextLayout layout(text, label->font());
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(label->contentsRect().width());
            // A word split here: the option it is part of is broken.
            const qsizetype next = line.textStart() + line.textLength();
            // next is the index of the first character on the following line. The end of the text
            // and a break beside a space are ordinary, so they are passed over.
            if (next <= 0 || next >= text.size() || text[next - 1].isSpace() || text[next].isSpace())
                continue;
            // Walks back to the start of the split word. If "use --allow-system-drive" broke after
            // "--allow-", next would be 12 and start 4; the piece begins with a dash and counts as
            // broken. A break after "device-" in "device-mapper" begins with a letter and is
            // allowed.
            qsizetype start = next - 1;
            while (start > 0 && !text[start - 1].isSpace()) --start;
            if (text.mid(start, next - start).size() >= 2 && !text[start].isLetterOrNumber()) {
                ++broken;
                ADD_FAILURE() << "at " << width << " px a line ends in \""
                              << text.mid(start, next - start).toStdString() << "\"";
            }
        }
        layout.endLayout();
        // Stops after a width that brings the count above three, so one fault does not fill the
        // log with repeats.
        if (broken > 3) break;
    }
}

// The page is as wide with its scroll bar as without: when the checks'
// results make it scroll, nothing on it moves sideways or wraps anew.
TEST_F(DrivesPageTest, AScrollBarThatComesMovesNothingSideways) {
    auto model = makeModel();
    DrivesPage page(*model, nullptr);
    page.resize(820, 2000);
    page.show();
    // There is no main window around this page, so the test itself tells it that it is shown, and
    // then waits for the listing.
    page.pageShown();
    ASSERT_TRUE(test::waitUntil([&] { return model->drives().hasRefreshed(); }));
    test::settleLayouts();
    auto* scroller = page.findChild<PageContainer*>();
    ASSERT_NE(scroller, nullptr);
    // Just tall enough for the page before the checks run.
    page.resize(820, scroller->widget()->heightForWidth(scroller->viewport()->width()) + 8);
    test::settleLayouts();
    ASSERT_FALSE(scroller->verticalScrollBar()->isVisible());
    // The buttons, and the wrapped texts, which would wrap anew on a narrower page.
    std::vector<QPointer<QWidget>> shown = {page.lookAgainButton(), page.doctorCard()->runButton()};
    for (DriveRowView* view : page.rowViews()) shown.push_back(view->archiveButton());
    for (QLabel* label : page.findChildren<QLabel*>())
        if (label->isVisible() && label->wordWrap()) shown.push_back(label);
    // Records position and size, since a label that wraps anew can keep its corner and still grow
    // taller. A QPointer turns null when its widget is deleted; that entry is skipped, the others
    // keep their index, and the shorter list no longer equals the earlier one.
    const auto where = [&] {
        test::settleLayouts();
        std::vector<std::string> at;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            QWidget* widget = shown[i];
            if (!widget) continue;
            const QPoint corner = widget->mapTo(&page, QPoint(0, 0));
            at.push_back(std::to_string(i) + " " + widget->metaObject()->className() + " at " +
                         std::to_string(corner.x()) + "," + std::to_string(corner.y()) + " " +
                         std::to_string(widget->width()) + "x" + std::to_string(widget->height()));
        }
        return at;
    };
    const std::vector<std::string> before = where();
    page.doctorCard()->runButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return model->doctor().hasRun(); }));
    test::settleLayouts();
    // Without a visible bar the comparison below would prove nothing.
    ASSERT_TRUE(scroller->verticalScrollBar()->isVisible())
        << "the checks' results did not make the page scroll";
    EXPECT_EQ(where(), before);
    test::saveScreenshot(page, "drives-page-scroll-bar-came");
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
    // A widget has the keyboard focus only in the active window, so this must come before
    // setFocus.
    ASSERT_TRUE(test::activate(window));
    auto* page = window.findChild<DrivesPage*>();
    ASSERT_NE(page, nullptr);
    // Waits for at least one row, so that there is an archive button the focus could wrongly move
    // to.
    ASSERT_TRUE(test::waitUntil([&] { return !page->rowViews().empty(); }));
    QPushButton* run = page->doctorCard()->runButton();
    run->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(run->hasFocus());
    run->click();
    EXPECT_FALSE(run->isEnabled());
    QWidget* during = QApplication::focusWidget();
    // No focus at all is accepted while the button is disabled. The message is built only on
    // failure, when during cannot be null, so reading its class name there is sound.
    EXPECT_TRUE(during == nullptr || during == run)
        << during->metaObject()->className() << " \"" << test::accessibleName(during) << "\"";
    // Waits for the button as well as the result, because the focus is expected back only once the
    // button is enabled again.
    ASSERT_TRUE(test::waitUntil([&] { return model->doctor().hasRun() && run->isEnabled(); }));
    EXPECT_EQ(QApplication::focusWidget(), run);
}

}  // namespace
}  // namespace tolvane
