/*
 * Provides the shared building blocks of the pages: labels that wrap, shorten or keep their
 * height, styled buttons and boxes, the scrolling page and the checklist. Several labels hold
 * their full text apart from what is shown and work out the visible part anew on a resize, so
 * callers hand over whole texts and leave the cutting to the label. PageContainer watches events
 * to keep the last pressed control still while content around it changes. Colours come from Theme
 * or the palette, and sizes are mostly factors of the current font, so the parts follow the
 * desktop's settings.
 */
#include "app/components.h"

#include <QAccessible>
#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <cstdlib>

#include "core/checklist_presentation.h"

namespace tolvane {

namespace {

// The fixed size keeps a layout from stretching or squeezing the picture when the text beside it
// wraps.
QLabel* iconLabel(Symbol symbol, const QColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolIcon(symbol, color, size).pixmap(size, size));
    label->setFixedSize(size, size);
    // Decoration only: the text beside it says the same.
    label->setAccessibleName(QString());
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

// The rule is bound to an object name, so children of the card do not inherit its border and
// background. The caller must set that same name on the widget, or the style has no effect.
QString cardStyle(const QString& name, int radius, const QString& fill, bool border) {
    return QStringLiteral("#%1 { background-color: %2; border-radius: %3px; border: %4; }")
        .arg(name, fill)
        .arg(radius)
        .arg(border ? QStringLiteral("1px solid palette(mid)") : QStringLiteral("none"));
}

}  // namespace

// Focus comes by click and not by the Tab key: selecting needs it for copying, yet keyboard users
// are not made to stop at every text.
TextLabel* selectableLabel(const QString& text, QWidget* parent) {
    auto* label = new TextLabel(text, parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFocusPolicy(Qt::ClickFocus);
    return label;
}

QPushButton* accentButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QStringLiteral("accentButton"));
    const QColor accent = Theme::accent();
    // The border is 2px in every state and merely changes colour, so the button does not change
    // size when it gets the focus. The focus rule stands after hover and pressed and wins over
    // their border colours, since the rules are equally specific.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: white; border: 2px solid %1; "
                       "border-radius: 6px; padding: 4px 12px; }"
                       "QPushButton:hover { background-color: %2; border-color: %2; }"
                       "QPushButton:pressed { background-color: %3; border-color: %3; }"
                       "QPushButton:focus { border-color: palette(window-text); }"
                       "QPushButton:disabled { background-color: %4; border-color: %4; color: %5; }")
            .arg(Theme::css(accent), Theme::css(accent.lighter(112)), Theme::css(accent.darker(115)),
                 Theme::css(accent, 0.4), Theme::css(QColor(Qt::white), 0.85)));
    return button;
}

QPushButton* linkButton(const QString& label, QWidget* parent, double scale) {
    auto* button = new QPushButton(label, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // The scale is applied to the parent's font; without a parent the button keeps its default
    // font and the scale has no effect.
    if (parent) button->setFont(scaledFont(parent->font(), scale));
    // The transparent border holds the place of the dotted one, so the text does not shift by a
    // pixel when the link gets the focus.
    button->setStyleSheet(
        QStringLiteral("QPushButton { border: 1px solid transparent; padding: 0 1px; color: %1; "
                       "text-align: left; }"
                       "QPushButton:hover { text-decoration: underline; }"
                       "QPushButton:focus { border: 1px dotted %1; }"
                       "QPushButton:disabled { color: palette(mid); }")
            .arg(Theme::css(Theme::accent())));
    // Maximum keeps the clickable area from growing past the words when a layout has width to
    // spare.
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

void setUpMessageBox(QMessageBox& box, QMessageBox::Icon icon, const QString& title, const QString& message) {
    box.setIcon(icon);
    box.setWindowTitle(QStringLiteral("Tolvane"));
    // Set before the texts, so that names, paths and error messages with "<" or "&" in them are
    // shown as they are and not read as markup.
    box.setTextFormat(Qt::PlainText);
    setMessageBoxTexts(box, title, message);
    // Wide enough that a sentence reads as one, yet still wrapping a long one. The
    // first line gets no fixed minimum: with one, Qt judges it short enough not to
    // wrap and cuts it at that width.
    box.setStyleSheet(QStringLiteral("QLabel#qt_msgbox_informativelabel { min-width: 380px; }"));
}

namespace {

// Holds the acting button of a box back for a moment after each time it is shown.
class ReadingPause : public QObject {
public:
    // The box is the parent and so the owner: the pause lives as long as the box and needs no
    // other care.
    ReadingPause(QMessageBox& box, QAbstractButton* act) : QObject(&box), act_(act) {
        timer_.setSingleShot(true);
        timer_.setInterval(readingPauseMs);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (act_) act_->setEnabled(true);
        });
        box.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // A disabled button takes no click, no key and no default-button
        // press: none of them can reach it until the pause is over.
        if (event->type() == QEvent::Show && act_) {
            // Starting a running timer begins its interval afresh, so a box shown again soon gets
            // the full pause once more.
            act_->setEnabled(false);
            timer_.start();
        }
        // The event is only watched; returning true would keep the box from handling its own show
        // event.
        return false;
    }

private:
    // A QPointer turns null if the button is deleted while the box lives on, which both the timer
    // and the filter check for.
    QPointer<QAbstractButton> act_;
    QTimer timer_;
};

}  // namespace

// Makes the first push button other than act the default, so that Enter does not start the action.
// The buttons must have been added before this call, because the list is read once. If act is the
// sole button, the default is left alone.
void askBeforeActing(QMessageBox& box, QAbstractButton* act) {
    for (QAbstractButton* button : box.buttons())
        if (button != act)
            if (auto* other = qobject_cast<QPushButton*>(button)) {
                box.setDefaultButton(other);
                break;
            }
    new ReadingPause(box, act);
}

// The parent's screen goes first, because a new window has not been placed yet. Without any screen
// the wished sizes are used unchanged.
void fitToScreen(QWidget* window, QSize preferred, QSize minimum) {
    const QWidget* parent = window->parentWidget();
    const QScreen* screen = parent ? parent->screen() : window->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) {
        window->setMinimumSize(minimum);
        window->resize(preferred);
        return;
    }
    // A title bar and borders the window manager adds around the window.
    constexpr int kFrameWidth = 16;
    constexpr int kFrameHeight = 48;
    // With 1366 x 768 available the room is 1350 x 720, so a preferred 1400 x 700 becomes 1350 x
    // 700. The minimum is bounded as well; otherwise it would force the window past the edge of a
    // small screen.
    const QSize room = screen->availableGeometry().size() - QSize(kFrameWidth, kFrameHeight);
    window->setMinimumSize(minimum.boundedTo(room));
    window->resize(preferred.boundedTo(room));
}

QFont scaledFont(const QFont& base, double factor, QFont::Weight weight) {
    QFont font = base;
    // A font set in pixels reports a point size of -1. Scaling that would be meaningless, so such
    // a font keeps its size and takes just the weight.
    if (base.pointSizeF() > 0) font.setPointSizeF(base.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

// Fades the widget's own text colour instead of using a fixed grey, which suits light and dark
// palettes alike. The alpha is set, not multiplied, so a second call does not fade the text
// further.
void makeSecondary(QWidget* widget) {
    QPalette palette = widget->palette();
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.62f);
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

PageContainer::PageContainer(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // Not a stop of the Tab key: it would hold the focus without showing it;
    // Tab scrolls the page to each control it reaches.
    setFocusPolicy(Qt::NoFocus);
    // A page lays itself out within the window's smallest width; where a
    // larger font makes it wider still, it scrolls rather than cut it off.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* outer = new QWidget;
    outer_ = new QHBoxLayout(outer);
    outer_->setContentsMargins(28, 28, 28, 28);
    auto* column = new QWidget;
    column->setMaximumWidth(Theme::pageWidth);
    column_ = new QVBoxLayout(column);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(18);
    // This stretch stays the last item and takes the spare height, so the content gathers at the
    // top. addWidget relies on it being there.
    column_->addStretch(1);
    // No alignment flag on the column: it would lose the height-for-width of wrapped text.
    outer_->addWidget(column, 1);
    outer_->addStretch(0);
    setWidget(outer);
    // The three filters serve different ends: the scroll bar's showing and hiding changes the
    // margin, the content's layout events may move the pressed control, and the application's
    // filter sees presses on any widget.
    verticalScrollBar()->installEventFilter(this);
    outer->installEventFilter(this);
    // A press anywhere on the page reaches the widget under the pointer, not the page.
    qApp->installEventFilter(this);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        // The old value is kept by hand because the signal carries just the new one. It is updated
        // before any return, so the next comparison starts from the true position.
        const int before = shownValue_;
        shownValue_ = value;
        // Set while keepPressedInPlace scrolls; without it that move would count as the user's and
        // trim the very room that was just added.
        if (scrollingForPressed_) return;
        if (before > value && value == verticalScrollBar()->maximum()) {
            // The page got shorter below what is in sight and the scroll bar
            // gave way: that moved the page, not the user.
            if (pressed_ && !checkQueued_) {
                checkQueued_ = true;
                QMetaObject::invokeMethod(this, &PageContainer::keepPressedInPlace, Qt::QueuedConnection);
            }
            return;
        }
        // A scroll by the user moves the pressed control on purpose, so its new place becomes the
        // one to keep.
        notePressedPlace();
        trimRoomBelow();
    });
    keepBarRoom();
}

// The stretch is the last item, so count - 1 places the widget just before it: the first widget
// goes to index 0, the second to 1.
void PageContainer::addWidget(QWidget* widget) { column_->insertWidget(column_->count() - 1, widget); }

bool PageContainer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == verticalScrollBar() && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
        keepBarRoom();
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        auto* target = static_cast<QWidget*>(watched);
        // The application's filter also sees presses in other pages, dialogs and menus.
        // isAncestorOf leaves those out, as well as the content widget itself.
        if (widget()->isAncestorOf(target)) {
            pressed_ = target;
            notePressedPlace();
        }
    }
    // After the page's layout has placed everything anew.
    if (watched == widget() && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize) &&
        pressed_ && !checkQueued_) {
        // One layout change can bring several events; the flag folds them into one check. The call
        // is queued because the layout does its work after this filter returns, and measuring now
        // would give the old place.
        checkQueued_ = true;
        QMetaObject::invokeMethod(this, &PageContainer::keepPressedInPlace, Qt::QueuedConnection);
    }
    // The filter swallows nothing: presses still reach their widgets, and the base class does its
    // own work with the content's events.
    return QScrollArea::eventFilter(watched, event);
}

// Measured from the top of the visible area, so it changes with scrolling as well as with the
// layout. Callers must check pressed_ first.
int PageContainer::pressedTop() const { return pressed_->mapTo(viewport(), QPoint(0, 0)).y(); }

void PageContainer::notePressedPlace() {
    // A hidden control has no place worth keeping, so the last one noted while it was visible
    // stands.
    if (pressed_ && pressed_->isVisible()) pressedTop_ = pressedTop();
}

void PageContainer::keepPressedInPlace() {
    // Cleared first, so that a layout change brought about below can queue another check.
    checkQueued_ = false;
    if (!pressed_ || !pressed_->isVisible()) return;
    // If the control was noted at 200 and a notice of 60 appears above it, it is now at 260 and
    // moved is 60. Scrolling from 100 to 160 puts it back at 200. Something removed above gives a
    // negative number, and the position stops at 0.
    const int moved = pressedTop() - pressedTop_;
    if (moved == 0) return;
    QScrollBar* bar = verticalScrollBar();
    const int wanted = std::max(0, bar->value() + moved);
    // With the position wanted at 160 and a maximum of 130, 30 is added to the room below and the
    // maximum can grow to 160.
    if (wanted > bar->maximum()) {
        // The page ends too soon to scroll that far: room below makes up for it.
        roomBelow_ += wanted - bar->maximum();
        keepBarRoom();
        // The new margin is only a posted layout request so far. It is carried out here because
        // setValue would otherwise be cut off at the old maximum.
        QApplication::sendPostedEvents(widget(), QEvent::LayoutRequest);
    }
    scrollingForPressed_ = true;
    bar->setValue(wanted);
    scrollingForPressed_ = false;
    // Notes the place actually reached. Where the scroll could not go far enough, the rest is
    // accepted and not tried again at the next check.
    notePressedPlace();
}

void PageContainer::trimRoomBelow() {
    if (roomBelow_ == 0) return;
    // Room the present position does not reach is given up; what is in sight stays.
    const QScrollBar* bar = verticalScrollBar();
    // The maximum less the room is where the page would end by itself. With a maximum of 160, a
    // room of 30 and a value of 145, that end is 130 and 15 is still needed; at 130 or above in
    // the page, all of it goes.
    const int needed = std::clamp(bar->value() - (bar->maximum() - roomBelow_), 0, roomBelow_);
    if (needed == roomBelow_) return;
    roomBelow_ = needed;
    keepBarRoom();
}

void PageContainer::keepBarRoom() {
    // The page is as wide with the scroll bar as without: while it is hidden,
    // its room is margin, so nothing moves or wraps anew when it comes.
    const int bar = verticalScrollBar()->isVisibleTo(this) ? 0 : verticalScrollBar()->sizeHint().width();
    const QMargins margins(28, 28, 28 + bar, 28 + roomBelow_);
    // Setting equal margins would still ask for a new layout, which would queue another check for
    // the pressed control.
    if (outer_->contentsMargins() != margins) outer_->setContentsMargins(margins);
}

// Swaps the hyphens of option names for U+2011, at which a line does not break, so "--no-space" is
// never split over two lines. The result is for display: copied into a terminal, it is no longer
// the option.
QString unbrokenOptionNames(const QString& text) {
    // "--" and a letter start an option; its hyphens run to its last letter or digit.
    QString out = text;
    for (qsizetype i = 0; i + 2 < out.size(); ++i) {
        if (out[i] != QLatin1Char('-') || out[i + 1] != QLatin1Char('-') || !out[i + 2].isLetter()) continue;
        // An option starts the text or follows a space, "(" or a quotation mark. The hyphens in
        // "a--b" are left as they are.
        if (i > 0 && !out[i - 1].isSpace() && out[i - 1] != QLatin1Char('(') &&
            out[i - 1] != QLatin1Char('"'))
            continue;
        // In "use --full." the run starts at index 4 and ends at the full stop, index 10. The
        // outer loop goes on from there, so the same hyphens are not looked at twice.
        qsizetype j = i;
        while (j < out.size() && (out[j].isLetterOrNumber() || out[j] == QLatin1Char('-'))) {
            if (out[j] == QLatin1Char('-')) out[j] = QChar(0x2011);
            ++j;
        }
        i = j;
    }
    return out;
}

PageHeader::PageHeader(const QString& title, const QString& subtitle, const QString& eyebrow, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // The parts are gathered as they were given, before the eyebrow is put in capitals, so that a
    // screen reader gets ordinary words for the whole header.
    QStringList spoken;
    if (!eyebrow.isEmpty()) {
        auto* label = new TextLabel(eyebrow.toUpper(), this);
        label->setFont(scaledFont(font(), 0.85, QFont::DemiBold));
        label->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(Theme::accent())));
        layout->addWidget(label);
        spoken << eyebrow;
    }
    auto* heading = new TextLabel(title, this);
    QFont titleFont = font();
    // Twice the base size, as 26 is to 13; a base of 10 points gives 20. A font set in pixels has
    // no point size to double, so a fixed 20 is used.
    titleFont.setPointSizeF(font().pointSizeF() > 0 ? font().pointSizeF() * 26.0 / 13.0 : 20);
    titleFont.setWeight(QFont::DemiBold);
    heading->setFont(titleFont);
    heading->setObjectName(QStringLiteral("pageTitle"));
    layout->addWidget(heading);
    spoken << title;
    if (!subtitle.isEmpty()) {
        auto* sub = new TextLabel(subtitle, this);
        makeSecondary(sub);
        layout->addWidget(sub);
        spoken << subtitle;
    }
    setAccessibleName(spoken.join(QStringLiteral(", ")));
}

CardView::CardView(const QString& title, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("card"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(cardStyle(objectName(), 12, QStringLiteral("palette(base)"), true));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(18, 18, 18, 18);
    layout_->setSpacing(12);
    // An empty title makes no heading, so no gap is left above the content; ArchiveCardView uses
    // this to draw a heading of its own.
    if (!title.isEmpty()) {
        auto* heading = new TextLabel(title, this);
        heading->setFont(scaledFont(font(), 1.0, QFont::DemiBold));
        layout_->addWidget(heading);
    }
    setAccessibleName(title);
}

FactRow::FactRow(const QString& label, const QString& value, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* caption = new TextLabel(label.toUpper(), this);
    caption->setFont(scaledFont(font(), 0.85, QFont::DemiBold));
    makeSecondary(caption);
    layout->addWidget(caption);
    layout->addWidget(selectableLabel(value, this));
    // Joins the two as "label: value" in their given spelling; the capitals are for the eye alone.
    setAccessibleName(label + QStringLiteral(": ") + value);
}

namespace {
QString capsuleStyle(const QColor& color, double opacity) {
    return QStringLiteral("QLabel { color: %1; background-color: %2; border-radius: 9px; padding: 3px 8px; }")
        .arg(Theme::css(color), Theme::css(color, opacity));
}

// The fixed policy keeps the coloured shape tight around its text. Badge loosens the horizontal
// part again after calling this.
void styleCapsule(QLabel* label, const QColor& color, double opacity) {
    label->setFont(scaledFont(label->font(), 0.85, QFont::DemiBold));
    label->setStyleSheet(capsuleStyle(color, opacity));
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}
}  // namespace

// Keeps its height steady so that changing texts do not push the page about. It works in two ways:
// told through keepRoomFor which texts to expect, it reserves the tallest of them and shortens
// anything longer; without them, it remembers the greatest height needed at each width.
SteadyLabel::SteadyLabel(int lines, QWidget* parent) : QLabel(parent), lines_(std::max(lines, 1)) {
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFocusPolicy(Qt::ClickFocus);
    setWordWrap(true);
}

// The height of lines_ lines of text with the frame's and the label's own margins; the result
// never drops below this, even while the label is empty.
int SteadyLabel::leastHeight() const {
    const QMargins margins = contentsMargins();
    return lines_ * fontMetrics().lineSpacing() + margins.top() + margins.bottom() + 2 * margin();
}

SteadyLabel::~SteadyLabel() = default;

void SteadyLabel::keepRoomFor(const QStringList& texts) {
    if (texts == roomFor_) return;
    roomFor_ = texts;
    // The cached heights belong to the old texts. They go before updateGeometry, since the layout
    // may ask for the height again at any time after that.
    room_.clear();
    updateGeometry();
    fit();
}

void SteadyLabel::setFullText(const QString& text) {
    // Nothing to do when the whole text is already on show. A text that was shortened differs from
    // text(), so it is fitted again.
    if (fitting_ && text == full_ && text == this->text()) return;
    // Until the first call fit() leaves the label alone, so a text set by other means is not
    // overwritten by the empty full_.
    fitting_ = true;
    full_ = text;
    fit();
}

void SteadyLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        // Heights measured in the old font would reserve too little or too much, so they are
        // dropped before fitting.
        room_.clear();
        fit();
    }
    QLabel::changeEvent(event);
}

void SteadyLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

int SteadyLabel::heightOf(const QString& text, int width) const {
    // A label like this one, never shown, lays each text out as this one would.
    QLabel& probe = probeLike(measure_, *this);
    probe.setText(text);
    return probe.heightForWidth(width);
}

// The tallest of the expected texts at this width, or 0 when there are none or the width is not
// known. Measuring lays out every text, so results are kept by width; past 32 widths, as after a
// long drag of the window's edge, the cache starts over.
int SteadyLabel::roomAt(int width) const {
    if (roomFor_.isEmpty() || width <= 0) return 0;
    if (const auto found = room_.find(width); found != room_.end()) return found->second;
    int room = 0;
    for (const QString& text : roomFor_) room = std::max(room, heightOf(text, width));
    if (room_.size() > 32) room_.clear();
    room_[width] = room;
    return room;
}

void SteadyLabel::fit() {
    if (!fitting_) return;
    QString shown = full_;
    const int width = this->width();
    const int room = std::max(leastHeight(), roomAt(width));
    if (!roomFor_.isEmpty() && width > 0 && !full_.isEmpty() && heightOf(full_, width) > room) {
        // The longest start of the text that fits with "…" after it, cut
        // after a word where one ends near enough.
        const QString ellipsis = QStringLiteral("\u2026");
        // A binary search that keeps two bounds: fits is the longest start known to fit, over the
        // shortest known not to. For 100 characters it tries 50, then 25 or 75, and ends when the
        // two are neighbours.
        qsizetype fits = 0, over = full_.size();
        while (over - fits > 1) {
            const qsizetype middle = (fits + over) / 2;
            if (heightOf(full_.left(middle) + ellipsis, width) <= room)
                fits = middle;
            else
                over = middle;
        }
        // Goes back at most 24 characters to a space. With fits at 60 and a space at index 54, cut
        // becomes 55 and trimming leaves 54 characters. With no space in reach, the cut stays at
        // 60, in the middle of a word.
        qsizetype cut = fits;
        while (cut > fits - 24 && cut > 0 && !full_.at(cut - 1).isSpace()) --cut;
        if (cut <= fits - 24 || cut <= 0) cut = fits;
        shown = full_.left(cut).trimmed() + ellipsis;
    }
    // The full text is offered as a tip, and to screen readers, when it had to be shortened;
    // otherwise both are cleared and the visible text speaks for itself.
    const QString tip = shown == full_ ? QString() : full_;
    if (toolTip() != tip) {
        setToolTip(tip);
        setAccessibleName(tip);
    }
    // Calls the base class directly, so full_ is untouched, and skips an unchanged text to avoid a
    // needless new layout.
    if (text() != shown) QLabel::setText(shown);
}

// Also while empty or hidden (its room kept): the layout then asks it too.
bool SteadyLabel::hasHeightForWidth() const { return true; }

int SteadyLabel::heightForWidth(int width) const {
    // Told what it may show, it is as tall as the room: a longer text is shortened to it.
    if (!roomFor_.isEmpty()) return std::max(leastHeight(), roomAt(width));
    // The height recorded for a width can grow but not shrink: after a text of three lines, one of
    // a single line keeps the room of three. When the map gets too large, one entry is dropped,
    // but not that of the width just asked for.
    int& tallest = tallest_[width];
    tallest = std::max({tallest, QLabel::heightForWidth(width), leastHeight()});
    const int height = tallest;
    // Widths a window is no longer shown at; a few are kept.
    if (tallest_.size() > 32)
        tallest_.erase(tallest_.begin()->first == width ? std::next(tallest_.begin()) : tallest_.begin());
    return height;
}

QSize SteadyLabel::sizeHint() const {
    QSize size = QLabel::sizeHint();
    // The hints obey the same least height, for layouts that read them before asking
    // heightForWidth.
    size.setHeight(std::max(size.height(), leastHeight()));
    return size;
}

QSize SteadyLabel::minimumSizeHint() const {
    QSize size = QLabel::minimumSizeHint();
    size.setHeight(std::max(size.height(), leastHeight()));
    return size;
}

ElidedLabel::ElidedLabel(QWidget* parent, Qt::TextElideMode mode) : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Ignored lets the layout give the label any width, so a long path is shortened and does not
    // widen the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    // An empty text is not skipped, so a first call with one still sets the tip, the accessible
    // name and the geometry.
    if (text == full_ && !text.isEmpty()) return;
    full_ = text;
    setToolTip(text);
    setAccessibleName(text);
    elide();
    updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(QStringLiteral("\u2026")) * 4, metrics.height()};
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    // Measured from full_, not from the shortened text on show; otherwise the label would report
    // ever smaller sizes after each cut.
    return {metrics.horizontalAdvance(full_) + 2, metrics.height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    // Works from full_ each time, so a label made wider again gets its letters back. The width is
    // kept from going below 0, as it may before the first layout.
    const QString shown = fontMetrics().elidedText(full_, mode_, std::max(0, contentsRect().width()));
    if (shown != text()) QLabel::setText(shown);
}

// A QCheckBox does not wrap its text, so the box stays bare and a label beside it carries the
// words. The filter on the label makes a click on the words count as one on the box.
WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    box_ = new QCheckBox(this);
    box_->setAccessibleName(text);
    label_ = new TextLabel(text, this);
    label_->setAccessibleName(QString());  // the box says it
    label_->installEventFilter(this);
    row->addWidget(box_, 0, Qt::AlignTop);
    row->addWidget(label_, 1);
}

bool WrappingCheckBox::eventFilter(QObject* watched, QEvent* event) {
    // click() toggles the box and sends its signals as a real click does. While the box is
    // disabled the event goes on to the base class and nothing is toggled.
    if (watched == label_ && event->type() == QEvent::MouseButtonRelease && box_->isEnabled()) {
        box_->click();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

StatusPill::StatusPill(const QString& text, CheckTone tone, QWidget* parent) : QLabel(text, parent) {
    styleCapsule(this, Theme::toneColor(tone), 0.15);
    // The coloured pill has no context when read aloud, so the spoken name says that it is a
    // status.
    setAccessibleName(QStringLiteral("Status: ") + text);
}

Badge::Badge(const QString& text, std::optional<CheckTone> tone, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    styleCapsule(this, Theme::toneColor(tone), 0.12);
    // As wide as its text where there is room, narrower (shortened) where not.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    showFullText(text);
}

void Badge::setTextAndColor(const QString& text, const QColor& color) {
    setStyleSheet(capsuleStyle(color, 0.12));
    showFullText(text);
}

void Badge::showFullText(const QString& text) {
    full_ = text;
    setAccessibleName(text);
    // Applies the style sheet now, since its padding and font count in the measurement that
    // follows.
    ensurePolished();
    // The full text must be in the label while the hint is taken. fit() shortens it afterwards,
    // and fullHint_ keeps the wish for the full width so that the badge can grow again.
    QLabel::setText(text);
    fullHint_ = QLabel::sizeHint();
    updateGeometry();
    fit();
}

QSize Badge::sizeHint() const { return fullHint_; }

QSize Badge::minimumSizeHint() const {
    // The padding and a few letters' room.
    const QFontMetrics metrics(font());
    // What the hint holds beyond the letters, chiefly padding. With a hint of 100 and letters of
    // 76 it is 24, and an ellipsis 8 wide makes the least width 24 + 32 = 56.
    const int chrome = fullHint_.width() - metrics.horizontalAdvance(full_);
    return {std::min(fullHint_.width(), chrome + metrics.horizontalAdvance(QStringLiteral("\u2026")) * 4),
            fullHint_.height()};
}

void Badge::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

void Badge::fit() {
    const QFontMetrics metrics(font());
    const int chrome = fullHint_.width() - metrics.horizontalAdvance(full_);
    // Until a layout has given it a width, it has none of its own to fit.
    const QString shown = !testAttribute(Qt::WA_Resized) || width() >= fullHint_.width()
                              ? full_
                              : metrics.elidedText(full_, Qt::ElideRight, std::max(0, width() - chrome));
    // With the same numbers, a badge given 80 has 56 left for its letters. The tip carries the
    // full text exactly while it is shortened.
    if (shown != text()) QLabel::setText(shown);
    setToolTip(shown == full_ ? QString() : full_);
}

NoticeBox::NoticeBox(const QString& text, CheckTone tone, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("notice"));
    setAttribute(Qt::WA_StyledBackground, true);
    // Uses the name "notice" set above for its selector. The background is the tone's own colour
    // at 8 per cent, so the text stays readable on it.
    setStyleSheet(cardStyle(objectName(), 8, Theme::css(Theme::toneColor(tone), 0.08), false));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layout->addWidget(iconLabel(noticeSymbol(tone), Theme::toneColor(tone), 16, this), 0, Qt::AlignTop);
    text_ = selectableLabel(text, this);
    layout->addWidget(text_, 1);
    setAccessibleName(text);
}

// Returns what was passed in, through fullText(), and not the characters as the label may have
// laid them out.
QString NoticeBox::text() const { return text_->fullText(); }

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    setAccessibleName(QString());
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor color = palette().color(QPalette::WindowText);
    p.setPen(QPen(color, size_ / 8.0, Qt::SolidLine, Qt::RoundCap));
    const QRectF r(size_ * 0.15, size_ * 0.15, size_ * 0.7, size_ * 0.7);
    // Qt counts angles in sixteenths of a degree, anticlockwise: the arc spans 270 degrees, and
    // the minus sign makes it turn clockwise as angle_ grows.
    p.drawArc(r, -angle_ * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent*) {
    // The timer runs just while the spinner is shown, so hidden ones cost no wake-ups. The check
    // keeps a second show event from starting a timer whose id would replace the first.
    if (!timer_) timer_ = startTimer(80);
}

void Spinner::hideEvent(QHideEvent*) {
    if (timer_) killTimer(timer_);
    timer_ = 0;
}

void Spinner::timerEvent(QTimerEvent*) {
    // Twelve steps of 30 degrees at 80 ms make one turn in about a second; the remainder keeps the
    // angle below 360.
    angle_ = (angle_ + 30) % 360;
    update();
}

BusyRow::BusyRow(BusyState& busy, QWidget* parent)
    : QWidget(parent), busy_(busy), subscription_(busy.observe([this] { render(); })) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(new Spinner(16, this), 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* first = new QHBoxLayout;
    first->setSpacing(6);
    label_ = new TextLabel(QString(), this);
    label_->setFont(scaledFont(font(), 0.95, QFont::Medium));
    elapsed_ = new QLabel(this);
    QFont digits = scaledFont(font(), 0.95);
    digits.setStyleHint(QFont::Monospace);
    // Digits of equal width keep the elapsed time from jittering as it counts.
    digits.setFamily(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    elapsed_->setFont(digits);
    makeSecondary(elapsed_);
    first->addWidget(label_);
    first->addWidget(elapsed_);
    first->addStretch(1);
    lines->addLayout(first);
    detail_ = new TextLabel(QString(), this);
    detail_->setFont(scaledFont(font(), 0.95));
    makeSecondary(detail_);
    lines->addWidget(detail_);
    row->addLayout(lines, 1);
    // Comes last because render() writes to the labels made above. It also hides the row straight
    // away if nothing is running.
    render();
}

void BusyRow::render() {
    // An inactive row is hidden as a whole, and the spinner's timer stops with it. The labels are
    // updated all the same, so they are right when the row appears.
    setVisible(busy_.isActive());
    label_->setText(QString::fromStdString(busy_.label()));
    elapsed_->setText(QString::fromStdString(busy_.elapsedText()));
    elapsed_->setVisible(!busy_.elapsedText().empty());
    detail_->setText(QString::fromStdString(busy_.detail()));
    detail_->setVisible(!busy_.detail().empty());
    // Leaves out the empty parts, so that the spoken name has no stray commas.
    QStringList spoken{label_->fullText()};
    if (!busy_.elapsedText().empty()) spoken << elapsed_->text();
    if (!busy_.detail().empty()) spoken << detail_->fullText();
    setAccessibleName(spoken.join(QStringLiteral(", ")));
}

ChecklistView::ChecklistView(QWidget* parent) : QWidget(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
}

void ChecklistView::setRows(const std::vector<CheckRow>& rows) {
    // takeAt hands over the layout item without touching its widget, so both are deleted. Rows and
    // dividers go together; pointers to old rows must not be kept across this call.
    while (QLayoutItem* item = layout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    dividers_ = 0;
    for (const CheckRow& row : rows) {
        // Turns the raw row into its wording, tone and icon, so nothing here decides what a state
        // means.
        const auto shown = ChecklistRowPresentation::of(row);
        auto* line = new QWidget(this);
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 8, 0, 8);
        layout->setSpacing(12);
        // Indexed by the number of shown.icon, so the order must match that enumeration, and a
        // value added there needs an entry here.
        static constexpr Symbol symbols[] = {Symbol::lock, Symbol::warningTriangle,
                                             Symbol::checkmarkCircleFill, Symbol::xmarkCircleFill};
        layout->addWidget(
            iconLabel(symbols[static_cast<int>(shown.icon)], Theme::toneColor(shown.tone), 16, line), 0,
            Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* name = new TextLabel(QString::fromStdString(row.name), line);
        name->setFont(scaledFont(font(), 1.0, QFont::Medium));
        texts->addWidget(name);
        if (!shown.detail.empty()) {
            auto* detail = selectableLabel(QString::fromStdString(shown.detail), line);
            detail->setFont(scaledFont(font(), 0.95));
            makeSecondary(detail);
            texts->addWidget(detail);
        }
        layout->addLayout(texts, 1);
        layout->addSpacing(8);
        layout->addWidget(new StatusPill(QString::fromStdString(shown.pillText), shown.tone, line), 0,
                          Qt::AlignTop);
        // Sums up the line as name, state and detail in one phrase, so that it makes sense without
        // the icon or the colour.
        line->setAccessibleName(
            QString::fromStdString(row.name + ", " + shown.pillText + ", " + shown.detail));
        layout_->addWidget(line);
        // No divider under the last row, nor under a row repeating its id.
        if (row.id() != rows.back().id()) {
            layout_->addWidget(dividerLine(this));
            ++dividers_;
        }
    }
}

MonospacedTextBox::MonospacedTextBox(const QString& text, int minHeight, QWidget* parent)
    : QPlainTextEdit(text, parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Tab moves on to the next control; in a text that cannot be edited it has no other use and
    // would hold the keyboard user here.
    setTabChangesFocus(true);
    // Long lines scroll sideways, which keeps columns and commands in their original lines.
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setMinimumHeight(minHeight);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    document()->setDocumentMargin(10);
    setObjectName(QStringLiteral("textBox"));
    setStyleSheet(
        QStringLiteral("#textBox { background-color: palette(base); border: 1px solid palette(mid); "
                       "border-radius: 8px; }"));
}

QFrame* dividerLine(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    // A plain frame line is drawn in the text colour; this softens it to the shade used for the
    // cards' borders.
    line->setStyleSheet(QStringLiteral("color: palette(mid);"));
    return line;
}

}  // namespace tolvane
