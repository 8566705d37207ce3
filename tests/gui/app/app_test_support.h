#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>
#include <vector>

#include "app/components.h"
#include "core/launch_agent.h"
#include "support/runs_as_root.h"
#include "support/tree_output.h"

// Points in failure messages as "x,y".
inline void PrintTo(const QPoint& point, std::ostream* out) { *out << point.x() << "," << point.y(); }

namespace tolvane::test {

// systemctl answering yes to everything, and that the timer runs, keeping
// what it was asked; this machine's services are not touched.
struct RecordingSystemctl : SystemctlRunner {
    std::mutex lock;
    std::vector<std::vector<std::string>> calls;
    // Verbs ("disable", "show") that fail as systemctl does when it reaches
    // no user session.
    std::set<std::string> noBusFor;
    // Verbs systemd refuses, and what it says after "Access denied" then.
    std::set<std::string> refusedFor;
    std::string refusalMore;
    // systemd shows the timer stopped.
    bool timerStopped = false;
    SystemctlResult run(const std::vector<std::string>& arguments) override {
        std::lock_guard guard(lock);
        calls.push_back(arguments);
        if (arguments.empty()) return {0, ""};
        if (noBusFor.count(arguments[0])) return {1, "Failed to connect to bus: No such file or directory\n"};
        if (refusedFor.count(arguments[0]))
            return {1, "Failed to " + arguments[0] + " unit: Access denied\n" + refusalMore};
        if (arguments[0] == "show")
            return {0, std::string("LoadState=loaded\nUnitFileState=enabled\nActiveState=") +
                           (timerStopped ? "inactive" : "active") + "\n"};
        return {0, ""};
    }
    void failWithoutBus(std::set<std::string> verbs) {
        std::lock_guard guard(lock);
        noBusFor = std::move(verbs);
    }
    void refuse(std::set<std::string> verbs) {
        std::lock_guard guard(lock);
        refusedFor = std::move(verbs);
    }
};

// Processes Qt events until condition holds; fails the test after a minute (a
// broken test, never a slow machine).
inline bool waitUntil(const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 60000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Why mounting an archived ext4 image cannot be tried here, or empty when it can.
inline std::string missingMountSupport() {
    if (!tvn::test::runsAsRoot()) return "mounting an archived image needs root on Linux";
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return "this machine offers no /dev/loop-control";
    ::close(control);
    std::ifstream in("/proc/filesystems");
    const std::string filesystems((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (filesystems.find("\text4\n") == std::string::npos) return "this kernel cannot mount ext4";
    return {};
}

// The name a screen reader reads for the widget.
inline std::string accessibleName(QWidget* widget) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name).toStdString() : std::string();
}

// Runs the layouts that text or visibility changes have asked for, so sizes
// read next are the ones the user would see. A layout run can ask for its
// children's, hence the few rounds.
inline void settleLayouts() {
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
    }
}

// Where screenshots go for a person to look at: test-artefacts in the build
// tree, or in the run's output folder for it.
inline std::filesystem::path artefactDir() { return tvn::test::treeOutput(TVN_BUILD_DIR) / "test-artefacts"; }

// Saves what the widget shows for a person to look at; not compared.
inline void saveScreenshot(QWidget& widget, const std::string& name) {
    settleLayouts();
    std::filesystem::create_directories(artefactDir());
    const std::string path = (artefactDir() / (name + ".png")).string();
    EXPECT_TRUE(widget.grab().save(QString::fromStdString(path), "PNG")) << path;
}

// The texts that do not fit where they are shown, each described for a failure
// message: a label, button or picker narrower than its text needs (or, wrapped,
// shorter), or one reaching past the edge of what holds it. Labels that end in
// "…" by design are not counted; widgets inside a sideways-scrolling area may
// be wider than it.
inline std::vector<std::string> cutOffTexts(QWidget& root) {
    // A label whose text just changed keeps its old size until its layout runs.
    settleLayouts();
    std::vector<std::string> found;
    const auto note = [&](QWidget* widget, const QString& text, const std::string& why) {
        found.push_back("\"" + text.left(60).toStdString() + "\" (" + widget->metaObject()->className() +
                        " " + std::to_string(widget->width()) + "x" + std::to_string(widget->height()) +
                        "): " + why);
    };
    for (QWidget* widget : root.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&root) || widget->width() <= 0) continue;
        // A text shortened by design ends in "…" and has the whole text as its tooltip.
        const auto checkShortened = [&](QLabel* label, const QString& full) {
            if (label->text() == full) return;
            if (!label->text().endsWith(QChar(0x2026)) && !label->text().contains(QChar(0x2026)))
                note(label, full, "shortened without \u2026");
            if (label->toolTip() != full) note(label, full, "shortened without its text as tooltip");
        };
        if (auto* elided = qobject_cast<ElidedLabel*>(widget)) {
            checkShortened(elided, elided->fullText());
            continue;
        }
        if (auto* badge = qobject_cast<Badge*>(widget)) {
            checkShortened(badge, badge->fullText());
            if (badge->width() + 1 < badge->minimumSizeHint().width())
                note(badge, badge->fullText(), "narrower than its shortest form");
            continue;
        }
        // A label told a most of lines ends in "…" where it shortens its text, whole in its tooltip.
        if (auto* fitted = qobject_cast<TextLabel*>(widget); fitted && fitted->shortened()) {
            if (!fitted->text().contains(QChar(0x2026)))
                note(fitted, fitted->fullText(), "shortened without \u2026");
            if (fitted->toolTip() != fitted->fullText())
                note(fitted, fitted->fullText(), "shortened without its text as tooltip");
        }
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            text = label->text();
            if (text.isEmpty()) continue;
            const QSize least = label->minimumSizeHint();
            if (label->width() + 1 < least.width()) note(label, text, "narrower than its text needs");
            if (label->wordWrap()) {
                const int need = label->heightForWidth(label->width());
                if (need > 0 && label->height() + 1 < need)
                    note(label, text, "shorter than its wrapped text");
            } else if (label->height() + 1 < least.height()) {
                note(label, text, "shorter than its text");
            }
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            text = button->text();
            if (text.isEmpty()) continue;
            if (button->width() + 1 < button->sizeHint().width())
                note(button, text, "narrower than its text needs");
        } else if (auto* picker = qobject_cast<QComboBox*>(widget)) {
            // A picker that shortens its choice says it whole in its tooltip; any other is as wide as it.
            text = picker->currentText();
            if (text.isEmpty()) continue;
            if (auto* elided = qobject_cast<ElidedComboBox*>(picker)) {
                if (elided->shownText() != text && picker->toolTip() != text)
                    note(picker, text, "shortened without its text as tooltip");
            } else if (picker->width() + 1 < picker->sizeHint().width()) {
                note(picker, text, "narrower than its text needs");
            }
        } else {
            continue;
        }
        // Nothing may reach past what holds it, unless that scrolls sideways
        // now: one that could but need not holds its content within its width.
        bool scrollsSideways = false;
        for (QWidget* up = widget->parentWidget(); up && up != &root; up = up->parentWidget())
            if (auto* area = qobject_cast<QAbstractScrollArea*>(up);
                area && area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff &&
                area->horizontalScrollBar()->maximum() > 0)
                scrollsSideways = true;
        if (scrollsSideways) continue;
        for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
            const QRect inside(widget->mapTo(up, QPoint(0, 0)), widget->size());
            if (inside.right() > up->width() + 1) {
                note(widget, text, std::string("reaches past the edge of ") + up->metaObject()->className());
                break;
            }
            if (up == &root || up->isWindow()) break;
        }
    }
    return found;
}

// The scrolling pages of a window that reach wider than they show, so that
// some of the page is read only by scrolling sideways or not at all. A page is
// a scrolling area that sizes its content to itself; lists, text boxes and the
// help's code blocks and tables, which scroll sideways by design, are not counted.
inline std::vector<std::string> sidewaysPages(QWidget& root) {
    settleLayouts();
    std::vector<std::string> found;
    for (QScrollArea* area : root.findChildren<QScrollArea*>()) {
        if (!area->isVisibleTo(&root) || area->widget() == nullptr || !area->widgetResizable()) continue;
        const int shown = area->viewport()->width();
        const int content = area->widget()->width();
        if (area->horizontalScrollBar()->maximum() <= 0 && content <= shown + 1) continue;
        // What makes it so wide: the innermost widgets wider than the view.
        std::string widest;
        for (QWidget* inner : area->widget()->findChildren<QWidget*>()) {
            if (!inner->isVisibleTo(area->widget()) || inner->width() <= shown + 1) continue;
            bool innermost = true;
            for (QWidget* child : inner->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                if (child->isVisibleTo(area->widget()) && child->width() > shown + 1) innermost = false;
            if (!innermost) continue;
            QString text;
            if (auto* label = qobject_cast<QLabel*>(inner)) text = label->text();
            if (auto* button = qobject_cast<QAbstractButton*>(inner)) text = button->text();
            widest += std::string(" ") + inner->metaObject()->className() + " \"" +
                      text.left(40).toStdString() + "\" (least width " +
                      std::to_string(inner->minimumSizeHint().width()) + ")";
        }
        found.push_back(std::string(area->metaObject()->className()) + ": a page " + std::to_string(content) +
                        " wide in a view " + std::to_string(shown) + " wide:" + widest);
    }
    return found;
}

// The application's font made larger (or smaller) for the scope, as a
// desktop's text size setting makes it; windows made meanwhile take it.
class ScaledAppFont {
public:
    explicit ScaledAppFont(double factor) : before_(QApplication::font()) {
        QFont scaled = before_;
        scaled.setPointSizeF(before_.pointSizeF() * factor);
        QApplication::setFont(scaled);
    }
    ~ScaledAppFont() { QApplication::setFont(before_); }
    ScaledAppFont(const ScaledAppFont&) = delete;
    ScaledAppFont& operator=(const ScaledAppFont&) = delete;

private:
    QFont before_;
};

// A click of the pointer at a point of the window: whatever is drawn there
// gets it, as it would under a user's hand.
inline void clickAt(QWidget& window, QPoint at) {
    QWidget* target = window.childAt(at);
    ASSERT_NE(target, nullptr) << "nothing at " << at.x() << "," << at.y();
    const QPointF local = target->mapFrom(&window, at);
    const QPointF global = window.mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(target, &release);
    settleLayouts();
}

// Selects the text of a selectable label from one point to another with the
// mouse, as a user drags over it.
inline void selectWithMouse(QWidget& label, QPoint from, QPoint to) {
    const auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent event(type, QPointF(at), label.mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
        QApplication::sendEvent(&label, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

// Presses a key with modifiers on the widget.
inline void pressKey(QWidget& widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(&widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(&widget, &release);
}

// Clicks a box's button once it takes clicks: a box that asks before acting
// holds its acting button back until it could be read.
inline void clickOnceReady(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(waitUntil([&] { return button->isEnabled(); })) << button->text().toStdString();
    button->click();
}

// Whether the widget draws its keyboard focus: what it shows with the focus
// differs from what it shows without. The window must be active.
inline bool showsFocus(QWidget* widget) {
    widget->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    const QImage focused = widget->grab().toImage();
    widget->clearFocus();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    const QImage plain = widget->grab().toImage();
    widget->setFocus(Qt::TabFocusReason);
    return focused != plain;
}

// Presses Tab (or Shift-Tab) where the keyboard focus is.
inline void pressTab(bool forward = true) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return;
    QKeyEvent press(QEvent::KeyPress, forward ? Qt::Key_Tab : Qt::Key_Backtab,
                    forward ? Qt::NoModifier : Qt::ShiftModifier);
    QApplication::sendEvent(focus, &press);
    QApplication::processEvents();
}

// Makes window the active window, as a user's click would.
inline bool activate(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
    return waitUntil([&] { return window.isActiveWindow(); });
}

}  // namespace tolvane::test
