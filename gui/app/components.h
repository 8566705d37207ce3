#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include "app/fitting_text.h"
#include "app/input_order.h"
#include "app/layouts.h"
#include "app/theme.h"
#include "core/busy_state.h"
#include "core/check_row.h"
#include "core/observable.h"

namespace tolvane {

// The pieces every page is built from. Texts a user may want to copy are
// selectable; an icon beside a text has no accessible name of its own, and the
// lines of one header, fact or row form one accessible element.

// The engine's and the core's texts are UTF-8.
inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// A wrapping label (a TextLabel) whose text can be selected with the mouse and
// copied; a click gives it the focus for copying, the Tab key passes it by (it
// is not a control).
TextLabel* selectableLabel(const QString& text, QWidget* parent = nullptr);

// The filled button in the accent colour. Its padding and border are the same
// in every state, so its size never depends on whether it was enabled when
// laid out, and the keyboard focus draws a ring around it.
QPushButton* accentButton(const QString& text, QWidget* parent = nullptr);
// A button drawn as a link; the keyboard focus draws a dotted frame.
QPushButton* linkButton(const QString& text, QWidget* parent = nullptr, double scale = 1.0);

// Sets a message box up the one way the app shows them: the title as its first
// line (never only in a narrow window's title bar), the message under it, and
// the app's name in the title bar.
void setUpMessageBox(QMessageBox& box, QMessageBox::Icon icon, const QString& title, const QString& message);
// Makes a box that asks before something is done (a job started, an archive
// or a setting changed, a job stopped) take nothing the user gave before it
// could be read: act, its button that does it, takes no click or key for
// readingPause after each time the box is shown (the second click of a
// double-click on what opened the box lands there), and the box's other
// button is its default, so a key held or pressed on meanwhile never acts.
void askBeforeActing(QMessageBox& box, QAbstractButton* act);
inline constexpr int readingPauseMs = 500;

// Sizes a window to preferred, and its minimum to minimum, each within the
// screen it opens on (its parent's), leaving room for the window frame.
void fitToScreen(QWidget* window, QSize preferred, QSize minimum);
// The platform's caption, callout, headline and title sizes, as points relative to the body font.
QFont scaledFont(const QFont& base, double factor, QFont::Weight weight = QFont::Normal);
// The secondary (dimmed) text colour of the palette.
void makeSecondary(QWidget* widget);

// The scrolling frame of one page: a left-aligned column at most Theme::pageWidth wide.
//
// What the pointer last pressed on the page stays where it is in the window when
// the page changes above it (a notice comes, goes or grows): the page scrolls
// by as much, with room added below where the page ends too soon for that.
class PageContainer : public QScrollArea {
    Q_OBJECT
public:
    explicit PageContainer(QWidget* parent = nullptr);
    void addWidget(QWidget* widget);
    QVBoxLayout* column() { return column_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Keeps the room of the vertical scroll bar whether it is shown or not.
    void keepBarRoom();
    // Scrolls the pressed control back to where it was seen.
    void keepPressedInPlace();
    // Notes where the pressed control is now, as the user sees it.
    void notePressedPlace();
    // Gives up room added below that the present scroll position does not need.
    void trimRoomBelow();
    int pressedTop() const;
    QVBoxLayout* column_;
    QHBoxLayout* outer_;
    QPointer<QWidget> pressed_;
    int pressedTop_ = 0;
    int roomBelow_ = 0;
    int shownValue_ = 0;
    bool checkQueued_ = false;
    bool scrollingForPressed_ = false;
};

// The text with each command-line option in it ("--allow-system-drive") kept
// whole when a line wraps: its hyphens become non-breaking ones. For a text
// that is not selectable, where a copy would carry them.
QString unbrokenOptionNames(const QString& text);

// Eyebrow, title and subtitle at the top of a page; empty lines are left out.
class PageHeader : public QWidget {
    Q_OBJECT
public:
    PageHeader(const QString& title, const QString& subtitle, const QString& eyebrow = {},
               QWidget* parent = nullptr);
};

// A titled card (the title is left out when empty); callers add to contentLayout().
class CardView : public QFrame {
    Q_OBJECT
public:
    explicit CardView(const QString& title = {}, QWidget* parent = nullptr);
    QVBoxLayout* contentLayout() { return layout_; }
    void addWidget(QWidget* widget) { layout_->addWidget(widget); }

private:
    QVBoxLayout* layout_;
};

// A label in capitals over a selectable, wrapping value.
class FactRow : public QWidget {
    Q_OBJECT
public:
    FactRow(const QString& label, const QString& value, QWidget* parent = nullptr);
};

// A selectable, wrapping label for a status line: at each width it is at
// least `lines` lines tall and keeps the height the texts it is told it may
// show need, so a change of its text never moves what is drawn below it
// under the pointer. A text taller than that room (one it was not told of)
// shows as many lines as fit, the last ending in "…", and whole in its
// tooltip. Told of no texts, it keeps the tallest height its texts have
// needed at each width instead.
class SteadyLabel : public QLabel {
    Q_OBJECT
public:
    explicit SteadyLabel(int lines, QWidget* parent = nullptr);
    ~SteadyLabel() override;
    // The texts it may show next; room is kept for the tallest at every width.
    void keepRoomFor(const QStringList& texts);
    // Shows text, shortened as above where it does not fit the room.
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int leastHeight() const;
    int roomAt(int width) const;
    // How tall text is at width, laid out as this label lays it out.
    int heightOf(const QString& text, int width) const;
    // Shows the full text, or as much as the room at the present width holds.
    void fit();
    int lines_;
    QString full_;
    bool fitting_ = false;  // its text comes through setFullText
    QStringList roomFor_;
    mutable std::map<int, int> tallest_;  // by width; a few entries
    mutable std::map<int, int> room_;     // by width, for roomFor_
    mutable std::unique_ptr<QLabel> measure_;
};

// One line of text that ends in "…" when the space is too narrow, never cut
// mid-letter; the whole text is its tooltip and its accessible name.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    // A path keeps both its ends in sight with Qt::ElideMiddle.
    explicit ElidedLabel(QWidget* parent = nullptr, Qt::TextElideMode mode = Qt::ElideRight);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_;
    Qt::TextElideMode mode_;
};

// A check box whose long text wraps under a narrow column instead of pushing
// it wider; a click on the text toggles it, as on a check box's own text.
class WrappingCheckBox : public QWidget {
    Q_OBJECT
public:
    explicit WrappingCheckBox(const QString& text, QWidget* parent = nullptr);
    QCheckBox* checkBox() const { return box_; }
    TextLabel* label() const { return label_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCheckBox* box_;
    TextLabel* label_;
};

// A capsule status label read as "Status: <text>".
class StatusPill : public QLabel {
    Q_OBJECT
public:
    StatusPill(const QString& text, CheckTone tone, QWidget* parent = nullptr);
};

// A small capsule tag; no tone draws in the accent colour. Narrower than its
// text (a large font in a narrow column), it shows the text shortened with "…"
// and the whole text as its tooltip.
class Badge : public QLabel {
    Q_OBJECT
public:
    Badge(const QString& text, std::optional<CheckTone> tone = std::nullopt, QWidget* parent = nullptr);
    // A new text in another colour, at the same size.
    void setTextAndColor(const QString& text, const QColor& color);
    const QString& fullText() const { return full_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showFullText(const QString& text);
    void fit();
    QString full_;
    QSize fullHint_;
};

// A tinted notice with the tone's symbol and a selectable, wrapping text.
class NoticeBox : public QFrame {
    Q_OBJECT
public:
    NoticeBox(const QString& text, CheckTone tone, QWidget* parent = nullptr);
    QString text() const;

private:
    TextLabel* text_;
};

// A small indeterminate spinner.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int size = 16, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void timerEvent(QTimerEvent*) override;

private:
    int size_;
    int angle_ = 0;
    int timer_ = 0;
};

// The line of work in progress: hidden (no space) while the busy state is idle.
class BusyRow : public QWidget {
    Q_OBJECT
public:
    explicit BusyRow(BusyState& busy, QWidget* parent = nullptr);
    void render();

private:
    BusyState& busy_;
    Observable::Subscription subscription_;
    TextLabel* label_;
    QLabel* elapsed_;
    TextLabel* detail_;
};

// The rows of a readiness check, each with its symbol, name, detail and pill.
class ChecklistView : public QWidget {
    Q_OBJECT
public:
    explicit ChecklistView(QWidget* parent = nullptr);
    void setRows(const std::vector<CheckRow>& rows);
    int dividerCount() const { return dividers_; }

private:
    QVBoxLayout* layout_;
    int dividers_ = 0;
};

// Framed, read-only, monospaced text that scrolls both ways and can be copied.
class MonospacedTextBox : public QPlainTextEdit {
    Q_OBJECT
public:
    MonospacedTextBox(const QString& text, int minHeight, QWidget* parent = nullptr);
};

// A thin horizontal line.
QFrame* dividerLine(QWidget* parent = nullptr);

}  // namespace tolvane
