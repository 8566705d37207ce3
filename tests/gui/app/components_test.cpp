#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/app_test_support.h"
#include "app/components.h"
#include "app/desktop_panels.h"
#include "app/qt_main_queue.h"
#include "core/test_process.h"

namespace tolvane {
namespace {

std::vector<std::string> visibleLabelTexts(QWidget& widget) {
    std::vector<std::string> texts;
    for (auto* label : widget.findChildren<QLabel*>())
        if (!label->isHidden() && !label->text().isEmpty()) texts.push_back(label->text().toStdString());
    return texts;
}

TEST(Components, HeaderAndCardLeaveOutEmptyLines) {
    PageHeader bare(QStringLiteral("Drives"), QString());
    EXPECT_EQ(visibleLabelTexts(bare), std::vector<std::string>{"Drives"});
    EXPECT_EQ(test::accessibleName(&bare), "Drives");
    PageHeader full(QStringLiteral("Drives"), QStringLiteral("Connected disks"), QStringLiteral("Capture"));
    EXPECT_EQ(visibleLabelTexts(full), (std::vector<std::string>{"CAPTURE", "Drives", "Connected disks"}));
    EXPECT_EQ(test::accessibleName(&full), "Capture, Drives, Connected disks");

    CardView untitled;
    EXPECT_TRUE(visibleLabelTexts(untitled).empty());
    EXPECT_EQ(untitled.contentLayout()->count(), 0);
    CardView titled(QStringLiteral("Updates"));
    EXPECT_EQ(visibleLabelTexts(titled), std::vector<std::string>{"Updates"});
}

TEST(Components, PillsFactsAndNoticesSpeakAsOneElement) {
    StatusPill pill(QStringLiteral("Passed"), CheckTone::success);
    EXPECT_EQ(test::accessibleName(&pill), "Status: Passed");
    FactRow fact(QStringLiteral("Serial"), QStringLiteral("WD-123"));
    EXPECT_EQ(test::accessibleName(&fact), "Serial: WD-123");
    auto labels = fact.findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 2);
    EXPECT_TRUE(labels[1]->textInteractionFlags() & Qt::TextSelectableByMouse);

    // No tone and the info tone draw alike, in the accent colour.
    Badge plain(QStringLiteral("New")), info(QStringLiteral("New"), CheckTone::info);
    EXPECT_EQ(plain.styleSheet(), info.styleSheet());
    EXPECT_NE(plain.styleSheet().indexOf(Theme::css(Theme::accent())), -1);

    NoticeBox notice(QStringLiteral("Copied into every archive."), CheckTone::danger);
    EXPECT_EQ(notice.text(), "Copied into every archive.");
    EXPECT_NE(notice.styleSheet().indexOf(Theme::css(Theme::danger(), 0.08)), -1);
}

TEST(Components, BusyRowTakesNoSpaceWhileIdle) {
    QtMainQueue& queue = QtMainQueue::shared();
    BusyState busy(queue);
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* row = new BusyRow(busy, &host);
    layout->addWidget(row);
    host.show();
    EXPECT_FALSE(row->isVisible());
    busy.start("Checking for updates…", "");
    EXPECT_TRUE(row->isVisible());
    EXPECT_EQ(test::accessibleName(row), "Checking for updates…");
    busy.setDetail("second line");
    EXPECT_EQ(test::accessibleName(row), "Checking for updates…, second line");
    // The elapsed count appears once a whole second has passed.
    ASSERT_TRUE(test::waitUntil([&] { return !busy.elapsedText().empty(); }));
    EXPECT_EQ(test::accessibleName(row), "Checking for updates…, " + busy.elapsedText() + ", second line");
    busy.stop();
    EXPECT_FALSE(row->isVisible());
}

TEST(Components, ChecklistDividersAndTheAdminRow) {
    ChecklistView list;
    list.setRows({});
    EXPECT_EQ(list.dividerCount(), 0);
    list.setRows({CheckRow("par2", "Recovery engine", true, false, "ok")});
    EXPECT_EQ(list.dividerCount(), 0);
    list.setRows({CheckRow("admin", "Administrator", false, false, "root"),
                  CheckRow("temp_space", "Temporary space", true, false, "20 GiB"),
                  CheckRow("drives", "Drives", false, false, "none")});
    EXPECT_EQ(list.dividerCount(), 2);
    list.setRows({CheckRow("a", "A", true, false, ""), CheckRow("b", "B", true, false, ""),
                  CheckRow("b", "B again", true, false, "")});
    EXPECT_EQ(list.dividerCount(), 1);  // a row repeating the last id has none either

    list.setRows({CheckRow("admin", "Administrator", false, false, "root")});
    std::vector<std::string> spoken;
    for (auto* pill : list.findChildren<StatusPill*>()) spoken.push_back(test::accessibleName(pill));
    EXPECT_EQ(spoken, std::vector<std::string>{"Status: Password at start"});
}

TEST(Components, MonospacedTextBoxKeepsItsHeightAndScrollsSideways) {
    MonospacedTextBox box(QStringLiteral("one short line"), 200);
    box.resize(300, 100);
    box.show();
    EXPECT_GE(box.height(), 200);
    EXPECT_TRUE(box.isReadOnly());
    EXPECT_EQ(box.lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_TRUE(box.textInteractionFlags() & Qt::TextSelectableByMouse);
    box.setPlainText(QString(500, QLatin1Char('x')));
    QApplication::processEvents();
    EXPECT_GT(box.horizontalScrollBar()->maximum(), 0);
}

// A status line told the texts it may show keeps room for the tallest at
// each width, shown or hidden: a button below it stays where it was drawn
// whichever of them it shows, and with none.
TEST(Components, SteadyLabelKeepsRoomForTheTallestTextItMayShow) {
    const QString shortText = QStringLiteral("Automatic checks are off.");
    const QString longText = QStringLiteral(
        "Runs every 28 days at 3:00 AM with a standard integrity check. Runs fall on fixed days of the month "
        "(never closer together than 28 days).\nScheduled verification agent installed at "
        "/home/someone/.config/systemd/user/tolvane-scheduled-health.timer.");
    for (const int width : {160, 320, 640}) {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* label = new SteadyLabel(1, &window);
        QSizePolicy keepRoom = label->sizePolicy();
        keepRoom.setRetainSizeWhenHidden(true);
        label->setSizePolicy(keepRoom);
        label->keepRoomFor({shortText, longText});
        auto* below = new QPushButton(QStringLiteral("Turn off schedule"), &window);
        column->addWidget(label);
        column->addWidget(below);
        column->addStretch(1);
        window.resize(width, 900);
        window.show();
        const auto top = [&] {
            test::settleLayouts();
            return below->y();
        };
        label->setText(shortText);
        const int drawn = top();
        label->setText(longText);
        EXPECT_EQ(top(), drawn) << "the longer text moved the button at width " << width;
        EXPECT_GE(label->height(), label->QLabel::heightForWidth(label->width())) << width;
        label->setText(QString());
        label->hide();
        EXPECT_EQ(top(), drawn) << "hiding the line moved the button at width " << width;
    }
}

TEST(DesktopPanels, FolderAndSavePanelsAreSetUpAsAsked) {
    test::TempDir dir;
    QFileDialog choose;
    DesktopPanels::configureChooseDirectory(choose, "Choose archive folder", "", dir.path().string());
    EXPECT_EQ(choose.windowTitle(), "Choose archive folder");
    EXPECT_EQ(choose.labelText(QFileDialog::LookIn),
              "Choose archive folder");  // the title doubles as message
    EXPECT_EQ(choose.labelText(QFileDialog::Accept), "Choose");
    EXPECT_EQ(choose.fileMode(), QFileDialog::Directory);
    EXPECT_EQ(choose.directory().absolutePath().toStdString(), dir.path().string());

    QFileDialog gone;
    const QString before = gone.directory().absolutePath();
    DesktopPanels::configureChooseDirectory(gone, "T", "Pick one", (dir.path() / "no-such-folder").string());
    EXPECT_EQ(gone.directory().absolutePath(), before);  // left to the panel
    EXPECT_EQ(gone.labelText(QFileDialog::LookIn), "Pick one");

    QFileDialog save;
    DesktopPanels::configureSaveFile(save, "Save image", "disk4.img", dir.path().string());
    EXPECT_EQ(save.acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(save.windowTitle(), "Save image");
    EXPECT_EQ(save.labelText(QFileDialog::LookIn), "Save image");

    QMessageBox box;
    QAbstractButton* yes = DesktopPanels::configureConfirm(box, "Remove?", "It goes.", "Remove", "Keep");
    EXPECT_EQ(yes->text(), "Remove");
    EXPECT_EQ(box.buttons().size(), 2);
    EXPECT_EQ(box.text(), "Remove?");
    EXPECT_EQ(box.informativeText(), "It goes.");
}

// A long first line wraps within the box instead of running off its edge.
TEST(Components, MessageBoxesWrapALongFirstLine) {
    QMessageBox box;
    setUpMessageBox(
        box, QMessageBox::Warning,
        QStringLiteral("The engine at /tmp/tolvane-prefix/libexec/tolvane/tolvane-cli cannot run with "
                       "administrator rights: /tmp is writable by group or others"),
        QStringLiteral("Install it where only root can change it."));
    box.show();
    // The box takes its width from its layout, which settles after show().
    test::settleLayouts();
    EXPECT_LT(box.width(), 1024);
    for (const std::string& cut : test::cutOffTexts(box)) ADD_FAILURE() << cut;
    auto* first = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->wordWrap());
}

// Nothing opens without a word: an opener that fails, or that cannot be
// started, leads to a message naming the path; one that succeeds, to none.
TEST(DesktopPanels, OpeningWithTheDesktopSaysWhenNothingOpened) {
    test::TempDir dir;
    test::writeText(dir / "fails", "#!/bin/sh\nexit 3\n");
    test::writeText(dir / "opens", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(dir / "fails", std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir / "opens", std::filesystem::perms::owner_all);
    const std::string original = DesktopPanels::openerProgram;
    QWidget owner;
    owner.show();
    const auto failureShown = [&] {
        for (QMessageBox* box : owner.findChildren<QMessageBox*>())
            if (box->objectName() == "openFailed" && box->isVisible()) return box;
        return static_cast<QMessageBox*>(nullptr);
    };
    const struct {
        std::string program;
        bool told;
    } cases[] = {{(dir / "fails").string(), true},
                 {(dir / "no-such-opener").string(), true},
                 {(dir / "opens").string(), false}};
    for (const auto& c : cases) {
        DesktopPanels::openerProgram = c.program;
        const QPointer<QProcess> opener =
            DesktopPanels::openWithDesktop("/srv/archives/photos/RECOVERY.md", &owner);
        // Judged once it has ended: then it is gone.
        ASSERT_TRUE(test::waitUntil([&] { return opener.isNull(); })) << c.program;
        QMessageBox* box = failureShown();
        EXPECT_EQ(box != nullptr, c.told) << c.program;
        if (box) {
            EXPECT_EQ(box->text(), "Nothing opened /srv/archives/photos/RECOVERY.md");
            box->close();
            ASSERT_TRUE(test::waitUntil([&] { return failureShown() == nullptr; }));
        }
    }
    DesktopPanels::openerProgram = original;
}

}  // namespace
}  // namespace tolvane
