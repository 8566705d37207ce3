#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QClipboard>
#include <QDrag>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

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

// Texts with words no line can hold: the engine's own verify failure with
// both digests, a path, a label without blanks, and words of letters made of
// several characters (accents, emoji sequences) and of letters of scripts
// without blanks.
const QString kDigest = QStringLiteral("e5c77b96e7ada728535276a123cb1d1d229541c4ce472335b0250dd0798f3297");
const QStringList kLongWords = {
    QStringLiteral("SHA-256 mismatch for image.img.zst.part0001 (expected ") + kDigest +
        QStringLiteral(", got e6f19344c48e9d8d706de5eacab9ee455f5953964ad34b17940544fd648a3501)"),
    QStringLiteral("/srv/archives/Sicherungskopien_der_Familienarchive_vom_externen_Laufwerk_im_Keller/"
                   "archive-2024-05-01-host-Familienfotos_vom_grauen_Rechner"),
    QStringLiteral("Familienfotos_vom_grauen_Rechner_im_Arbeitszimmer_2009_bis_2021"),
    QString(40, QChar(u'e')).replace(QStringLiteral("e"), QStringLiteral("e\u0301")),
    QString::fromUtf8(QByteArray("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7").repeated(20)),
    QString::fromUtf8(
        QByteArray("\xE5\xAE\xB6\xE6\x97\x8F\xE3\x81\xAE\xE5\x86\x99\xE7\x9C\x9F").repeated(12)),
    QStringLiteral("its_own\u200Bbreak_") + kDigest,
};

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

// A box that asks before acting takes nothing given before it could be read:
// a click on its acting button and the Enter key meanwhile do not act (Enter
// answers its other button, the default); once it could be read, the button
// acts, and each time the box is shown again it waits again.
TEST(Components, ABoxThatAsksBeforeActingTakesNothingGivenBeforeItCouldBeRead) {
    for (const bool enter : {false, true}) {
        QMessageBox box;
        QAbstractButton* act = DesktopPanels::configureConfirm(box, "Remove?", "It goes.", "Remove", "Keep");
        box.show();
        ASSERT_NE(box.defaultButton(), nullptr);
        EXPECT_EQ(box.defaultButton()->text(), "Keep");
        if (enter) {
            test::pressKey(box, Qt::Key_Return);
            ASSERT_TRUE(test::waitUntil([&] { return !box.isVisible(); }));
            ASSERT_NE(box.clickedButton(), nullptr);
            EXPECT_EQ(box.clickedButton()->text(), "Keep");
            continue;
        }
        test::clickAt(box, act->mapTo(&box, act->rect().center()));
        EXPECT_TRUE(box.isVisible());
        EXPECT_EQ(box.clickedButton(), nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return act->isEnabled(); }));
        test::clickAt(box, act->mapTo(&box, act->rect().center()));
        EXPECT_FALSE(box.isVisible());
        EXPECT_EQ(box.clickedButton(), act);
        box.show();
        EXPECT_FALSE(act->isEnabled());
        ASSERT_TRUE(test::waitUntil([&] { return act->isEnabled(); }));
    }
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

// A message with words no line can hold (the engine's failure with both
// digests, a path) breaks them within the box, which stays narrower than a
// small screen; a selectable message copies as given.
TEST(Components, MessageBoxesBreakWordsTooWideForThemAndCopyThemAsGiven) {
    for (const QString& message : kLongWords) {
        QMessageBox box;
        setUpMessageBox(box, QMessageBox::Warning, kLongWords[1], message);
        box.setTextInteractionFlags(Qt::TextSelectableByMouse);
        box.show();
        test::settleLayouts();
        EXPECT_LT(box.width(), 1024) << message.toStdString();
        for (const std::string& cut : test::cutOffTexts(box)) ADD_FAILURE() << cut;
        auto* shown = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(test::accessibleName(shown), message.toStdString());
        shown->setSelection(0, static_cast<int>(shown->text().size()));
        test::pressKey(*shown, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QApplication::clipboard()->text(), message);
        // The desktop's selection after Ctrl+A.
        QClipboard* clipboard = QApplication::clipboard();
        if (!clipboard->supportsSelection() || shown->text() == message) continue;
        clipboard->clear(QClipboard::Selection);
        shown->setSelection(0, 0);
        test::pressKey(*shown, Qt::Key_A, Qt::ControlModifier);
        EXPECT_EQ(clipboard->text(QClipboard::Selection), message);
    }
}

// A word wider than its line gets breaks between its letters, never inside
// a letter; a word that fits gets none; taking the breaks out gives the text.
TEST(FittingText, OnlyWordsWiderThanTheLineGetBreaksAndNeverInsideALetter) {
    const QFontMetrics metrics(QApplication::font());
    for (const QString& text : kLongWords) {
        for (const int width : {60, 200, 400}) {
            QList<int> added;
            const QString shown = breakableAt(text, metrics, width, &added);
            QString back = shown;
            for (auto at = added.crbegin(); at != added.crend(); ++at) {
                ASSERT_EQ(back.at(*at), QChar(0x200B));
                back.remove(*at, 1);
            }
            EXPECT_EQ(back, text) << width;
            QTextBoundaryFinder letters(QTextBoundaryFinder::Grapheme, text);
            for (qsizetype i = 0; i < added.size(); ++i) {
                letters.setPosition(added[i] - i);
                EXPECT_TRUE(letters.isAtBoundary()) << text.toStdString() << " at " << added[i];
            }
        }
        // Words that fit are left whole.
        EXPECT_EQ(breakableAt(text, metrics, metrics.horizontalAdvance(text) + 1), text);
    }
    const QString words = QStringLiteral("Nothing was changed.");
    EXPECT_EQ(breakableAt(words, metrics, metrics.horizontalAdvance(QStringLiteral("changed."))), words);
}

// A label every window shows engine texts in never asks for more width than
// an ordinary word, whatever words its text holds; at any width it lays its
// text out whole within it; copying, from the keyboard or the desktop's
// selection, and a screen reader get the text as given.
TEST(FittingText, ALabelFitsAnyWidthAndCopiesItsTextAsGiven) {
    QClipboard* clipboard = QApplication::clipboard();
    for (const QString& text : kLongWords) {
        QWidget host;
        auto* column = new QVBoxLayout(&host);
        column->setContentsMargins(0, 0, 0, 0);
        QLabel* label = selectableLabel(text, &host);
        column->addWidget(label);
        EXPECT_LT(label->minimumSizeHint().width(), 160) << text.toStdString();
        for (const int width : {140, 260, 500}) {
            host.resize(width, host.heightForWidth(width));
            host.show();
            test::settleLayouts();
            EXPECT_EQ(label->width(), width);
            for (const std::string& cut : test::cutOffTexts(host)) ADD_FAILURE() << width << ": " << cut;
            EXPECT_EQ(test::accessibleName(label), text.toStdString()) << width;
            label->setFocus();
            label->setSelection(0, static_cast<int>(label->text().size()));
            test::pressKey(*label, Qt::Key_C, Qt::ControlModifier);
            EXPECT_EQ(clipboard->text(), text) << width;
            // The desktop's selection, where the label shows breaks of its own:
            // made by Ctrl+A, and by the mouse from corner to corner.
            if (clipboard->supportsSelection() && label->text() != text) {
                clipboard->clear(QClipboard::Selection);
                label->setSelection(0, 0);
                test::pressKey(*label, Qt::Key_A, Qt::ControlModifier);
                EXPECT_EQ(clipboard->text(QClipboard::Selection), text) << width << ", Ctrl+A";
                clipboard->clear(QClipboard::Selection);
                label->setSelection(0, 0);
                test::selectWithMouse(*label, QPoint(0, 0), QPoint(label->width() - 1, label->height() - 1));
                EXPECT_EQ(clipboard->text(QClipboard::Selection), text) << width << ", the mouse";
            }
        }
    }
    // A text given through QLabel's own setText is taken up as well.
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    QLabel* label = selectableLabel(QString(), &host);
    column->addWidget(label);
    label->setText(kLongWords.front());
    host.resize(200, host.heightForWidth(200));
    host.show();
    test::settleLayouts();
    EXPECT_EQ(qobject_cast<TextLabel*>(label)->fullText(), kLongWords.front());
    EXPECT_NE(label->text(), kLongWords.front());
    for (const std::string& cut : test::cutOffTexts(host)) ADD_FAILURE() << cut;
}

// A selection dragged out of a label whose text shows breaks of its own
// carries the text as given.
TEST(FittingText, ADraggedSelectionCarriesTheTextAsGiven) {
    const QString text = kLongWords.front();
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    TextLabel* label = selectableLabel(text, &host);
    column->addWidget(label);
    host.resize(200, host.heightForWidth(200));
    host.show();
    test::settleLayouts();
    ASSERT_NE(label->text(), text);
    label->setSelection(0, static_cast<int>(label->text().size()));
    // What the drag would drop, read while it is under way; then it is called off.
    std::optional<QString> dragged;
    int looks = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* drag = label->findChild<QDrag*>();
        if (!drag || !drag->mimeData()) return;
        // The data is mended as soon as the drag's loop runs: a few looks allow for that.
        if (drag->mimeData()->text().contains(QChar(0x200B)) && ++looks < 5) return;
        dragged = drag->mimeData()->text();
        watch.stop();
        // Letting go over the label, which takes no drop, ends the drag.
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(1, 1), host.mapToGlobal(QPointF(1, 1)),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(host.windowHandle(), &release);
    });
    watch.start(0);
    const QPoint from(label->width() / 2, label->fontMetrics().height() / 2);
    test::selectWithMouse(*label, from, from + QPoint(0, 3 * QApplication::startDragDistance()));
    watch.stop();
    ASSERT_TRUE(dragged.has_value()) << "no drag carried the text without its breaks";
    EXPECT_EQ(*dragged, text);
}

// A label told a most of lines shortens a longer text to them with "…", a
// path in its middle so that both its ends stay, and says it whole in its
// tooltip and to a screen reader; where the text fits, it shows it whole.
TEST(FittingText, ALabelOfAFewLinesShortensALongerTextWithItsTooltip) {
    const QString path = kLongWords[1];
    for (const int width : {160, 2000}) {
        QWidget host;
        auto* column = new QVBoxLayout(&host);
        column->setContentsMargins(0, 0, 0, 0);
        TextLabel* label = selectableLabel(path, &host);
        label->setMaximumLines(2, Qt::ElideMiddle);
        column->addWidget(label);
        host.resize(width, host.heightForWidth(width));
        host.show();
        test::settleLayouts();
        const int twoLines = 2 * label->fontMetrics().lineSpacing() + 2;
        EXPECT_LE(label->height(), twoLines) << width;
        for (const std::string& cut : test::cutOffTexts(host)) ADD_FAILURE() << width << ": " << cut;
        EXPECT_EQ(test::accessibleName(label), path.toStdString()) << width;
        if (width > 1000) {
            EXPECT_FALSE(label->shortened());
            EXPECT_EQ(label->text(), path);
            EXPECT_EQ(label->toolTip(), QString());
            continue;
        }
        ASSERT_TRUE(label->shortened());
        QString shown = label->text();
        shown.remove(QChar(0x200B));
        EXPECT_TRUE(shown.startsWith(QStringLiteral("/srv/"))) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(QStringLiteral("Rechner"))) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        EXPECT_EQ(label->toolTip(), path);
    }
}

// A choice too long for its picker ends in "…" with the whole as its tooltip;
// the picker can be made as narrow as a few letters.
TEST(FittingText, AChoiceTooLongForItsPickerEndsInAnEllipsisWithItsTooltip) {
    ElidedComboBox box;
    box.addItem(QStringLiteral("Careful: reads the good areas first, then goes back for the difficult ones"));
    EXPECT_LT(box.minimumSizeHint().width(), 120);
    for (const int width : {110, 2000}) {
        box.resize(width, box.sizeHint().height());
        box.show();
        test::settleLayouts();
        const bool fits = width > box.sizeHint().width();
        EXPECT_EQ(box.shownText() == box.currentText(), fits) << width;
        EXPECT_EQ(box.toolTip(), fits ? QString() : box.currentText()) << width;
        if (!fits) {
            EXPECT_TRUE(box.shownText().endsWith(QChar(0x2026))) << box.shownText().toStdString();
        }
    }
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
