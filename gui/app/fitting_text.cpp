#include "app/fitting_text.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace tolvane {
namespace {

constexpr QChar kBreak(0x200B);

// A word of more average letters than this is not an ordinary word: the
// label's least width does not grow with it, it breaks instead.
constexpr int kOrdinaryWordLetters = 16;

// A word at most this wide is never broken in a message box: the box's
// message is at least 380 pixels wide.
constexpr int kMessageWordWidth = 360;

int ordinaryWordWidth(const QFontMetrics& metrics) {
    return metrics.averageCharWidth() * kOrdinaryWordLetters;
}

// The widths of the words of text, each at most cap wide.
int widestWord(const QString& text, const QFontMetrics& metrics, int cap) {
    int widest = 0;
    QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
    qsizetype start = 0;
    for (qsizetype end = lines.toNextBoundary(); end != -1 && start < text.size();
         end = lines.toNextBoundary()) {
        const QString word = text.mid(start, end - start).trimmed();
        start = end;
        if (!word.isEmpty()) widest = std::max(widest, std::min(cap, metrics.horizontalAdvance(word)));
    }
    return widest;
}

}  // namespace

QString breakableAt(const QString& text, const QFontMetrics& metrics, int width, QList<int>* added) {
    if (added) added->clear();
    if (width <= 0 || text.isEmpty()) return text;
    QString out;
    QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
    qsizetype start = 0;
    for (qsizetype end = lines.toNextBoundary(); end != -1 && start < text.size();
         end = lines.toNextBoundary()) {
        const QString run = text.mid(start, end - start);
        start = end;
        // Blanks after a word hang past the line's end: only the word is measured.
        qsizetype length = run.size();
        while (length > 0 && run.at(length - 1).isSpace()) --length;
        const QString word = run.left(length);
        if (metrics.horizontalAdvance(word) <= width) {
            out += run;
            continue;
        }
        QTextBoundaryFinder letters(QTextBoundaryFinder::Grapheme, word);
        qsizetype from = 0;
        for (qsizetype to = letters.toNextBoundary(); to != -1 && from < word.size();
             to = letters.toNextBoundary()) {
            if (from > 0) {
                if (added) added->append(static_cast<int>(out.size()));
                out += kBreak;
            }
            out += word.mid(from, to - from);
            from = to;
        }
        out += run.mid(length);
    }
    return out;
}

// ---------------------------------------------------------------- TextLabel

TextLabel::TextLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    QLabel::setTextFormat(Qt::PlainText);
    QLabel::setWordWrap(true);
    setText(text);
}

TextLabel::~TextLabel() = default;

void TextLabel::setText(const QString& text) {
    if (text == full_ && QLabel::text() == shown_ && !shown_.isNull()) return;
    full_ = text;
    forgetMeasures();
    showBroken();
    updateGeometry();
}

QString TextLabel::fullText() const {
    adopt();
    return full_;
}

void TextLabel::adopt() const {
    if (QLabel::text() == shown_) return;
    full_ = shown_ = QLabel::text();
    added_.clear();
    stale_ = true;
    forgetMeasures();
}

void TextLabel::forgetMeasures() const {
    heights_.clear();
    least_.reset();
    preferred_.reset();
}

int TextLabel::textWidth(int labelWidth) const {
    const QMargins margins = contentsMargins();
    return labelWidth - margins.left() - margins.right() - 2 * margin() - std::max(indent(), 0);
}

QLabel& probeLike(std::unique_ptr<QLabel>& probe, const QLabel& label) {
    if (!probe) {
        probe = std::make_unique<QLabel>();
        probe->setTextFormat(Qt::PlainText);
        probe->setWordWrap(true);
    }
    // A selectable text is laid out by a text control, not by the label.
    probe->setTextInteractionFlags(label.textInteractionFlags());
    probe->setFont(label.font());
    probe->setContentsMargins(label.contentsMargins());
    probe->setMargin(label.margin());
    probe->setIndent(label.indent());
    probe->setAlignment(label.alignment());
    return *probe;
}

QLabel& TextLabel::measure() const { return probeLike(measure_, *this); }

void TextLabel::setMaximumLines(int lines, Qt::TextElideMode mode) {
    maxLines_ = std::max(lines, 0);
    elideMode_ = mode;
    forgetMeasures();
    showBroken();
    updateGeometry();
}

int TextLabel::heightOf(const QString& text, int labelWidth) const {
    QLabel& probe = measure();
    probe.setText(text);
    return probe.heightForWidth(labelWidth);
}

int TextLabel::roomAt(int labelWidth) const {
    QStringList lines;
    for (int i = 0; i < maxLines_; ++i) lines << QStringLiteral("X");
    return heightOf(lines.join(QLatin1Char('\n')), labelWidth);
}

QString TextLabel::shortenedFor(int labelWidth, int room) const {
    const QString ellipsis = QStringLiteral("\u2026");
    const QFontMetrics metrics = fontMetrics();
    const int width = textWidth(labelWidth);
    // The text keeping `keep` of its characters, never half of a surrogate pair.
    const auto keeping = [&](qsizetype keep) {
        qsizetype head = elideMode_ == Qt::ElideMiddle ? keep - keep / 2 : keep;
        qsizetype tail = elideMode_ == Qt::ElideMiddle ? keep / 2 : 0;
        if (head > 0 && full_.at(head - 1).isHighSurrogate()) --head;
        if (tail > 0 && full_.at(full_.size() - tail).isLowSurrogate()) --tail;
        return full_.left(head) + ellipsis + full_.right(tail);
    };
    qsizetype fits = 0, over = full_.size();
    while (over - fits > 1) {
        const qsizetype middle = (fits + over) / 2;
        if (heightOf(breakableAt(keeping(middle), metrics, width), labelWidth) <= room)
            fits = middle;
        else
            over = middle;
    }
    return keeping(fits);
}

void TextLabel::showBroken() {
    const int width = textWidth(this->width());
    // Until a layout has given it a width, it shows its words as they come.
    added_.clear();
    shortened_ = false;
    if (testAttribute(Qt::WA_Resized) && width > 0) {
        shown_ = breakableAt(full_, fontMetrics(), width, &added_);
        if (maxLines_ > 0) {
            const int room = roomAt(this->width());
            if (heightOf(shown_, this->width()) > room) {
                shown_ = breakableAt(shortenedFor(this->width(), room), fontMetrics(), width, &added_);
                shortened_ = true;
            }
        }
    } else {
        shown_ = full_;
    }
    stale_ = false;
    if (QLabel::text() != shown_) QLabel::setText(shown_);
    // A screen reader reads the text as given, and a shortened one is whole
    // in its tooltip; a name or a tooltip given by the caller stays.
    const QString name = hasAddedBreaks() || shortened_ ? full_ : QString();
    if (accessibleName().isEmpty() || accessibleName() == spokenName_) {
        setAccessibleName(name);
        spokenName_ = name;
    }
    const QString tip = shortened_ ? full_ : QString();
    if (toolTip().isEmpty() || toolTip() == tipGiven_) {
        setToolTip(tip);
        tipGiven_ = tip;
    }
}

QSize TextLabel::minimumSizeHint() const {
    adopt();
    if (least_) return *least_;
    const QFontMetrics metrics = fontMetrics();
    const int chrome = width() - textWidth(width());
    const int least = widestWord(full_, metrics, ordinaryWordWidth(metrics)) + chrome;
    // As a label has it: as tall as its text on lines of any length; a layout
    // asks the height at the width it gives.
    QLabel& probe = measure();
    probe.setText(full_);
    least_ = QSize(least, probe.minimumSizeHint().height());
    return *least_;
}

QSize TextLabel::sizeHint() const {
    adopt();
    if (preferred_) return *preferred_;
    // As a label lays a long text out, about 80 letters wide.
    const QFontMetrics metrics = fontMetrics();
    QLabel& probe = measure();
    probe.setText(breakableAt(full_, metrics, metrics.averageCharWidth() * 80));
    QSize size = probe.sizeHint();
    size.setWidth(std::max(size.width(), minimumSizeHint().width()));
    preferred_ = size;
    return size;
}

int TextLabel::heightForWidth(int width) const {
    adopt();
    if (const auto found = heights_.find(width); found != heights_.end()) return found->second;
    int height = heightOf(breakableAt(full_, fontMetrics(), textWidth(width)), width);
    if (maxLines_ > 0) height = std::min(height, roomAt(width));
    if (heights_.size() > 32) heights_.clear();
    heights_[width] = height;
    return height;
}

bool TextLabel::event(QEvent* event) {
    // Ctrl+C with a selection is the label's own, copied as given.
    if (event->type() == QEvent::ShortcutOverride && hasAddedBreaks() && hasSelectedText() &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        event->accept();
        return true;
    }
    return QLabel::event(event);
}

void TextLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::ContentsRectChange) {
        forgetMeasures();
        adopt();
        showBroken();
    }
}

void TextLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    adopt();
    showBroken();
}

void TextLabel::paintEvent(QPaintEvent* event) {
    // A text given through QLabel::setText is broken before it is drawn.
    adopt();
    if (stale_) showBroken();
    QLabel::paintEvent(event);
}

QString TextLabel::selectedAsGiven() const {
    const int start = selectionStart();
    if (start < 0) return {};
    const int end =
        std::min<int>(start + static_cast<int>(selectedText().size()), static_cast<int>(shown_.size()));
    QString given;
    for (int i = start; i < end; ++i)
        if (!std::binary_search(added_.begin(), added_.end(), i)) given += shown_.at(i);
    return given;
}

void TextLabel::copySelection(bool toSelectionClipboard) const {
    QClipboard* clipboard = QApplication::clipboard();
    const QString given = selectedAsGiven();
    if (given.isEmpty()) return;
    if (!toSelectionClipboard)
        clipboard->setText(given, QClipboard::Clipboard);
    else if (clipboard->supportsSelection())
        clipboard->setText(given, QClipboard::Selection);
}

void TextLabel::keyPressEvent(QKeyEvent* event) {
    if (hasAddedBreaks() && hasSelectedText() && event->matches(QKeySequence::Copy)) {
        copySelection(false);
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}

void TextLabel::mousePressEvent(QMouseEvent* event) {
    // Dragging a selection would carry the breaks: a press starts a new selection instead.
    if (hasAddedBreaks() && hasSelectedText() && event->button() == Qt::LeftButton &&
        !(event->modifiers() & Qt::ShiftModifier))
        setSelection(0, 0);
    QLabel::mousePressEvent(event);
}

void TextLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // The selection the mouse made, as the desktop's selection to paste.
    if (hasAddedBreaks() && hasSelectedText()) copySelection(true);
}

void TextLabel::contextMenuEvent(QContextMenuEvent* event) {
    if (!hasAddedBreaks() || !(textInteractionFlags() & Qt::TextSelectableByMouse)) {
        QLabel::contextMenuEvent(event);
        return;
    }
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("&Copy"));
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(hasSelectedText());
    QAction* all = menu.addAction(tr("Select All"));
    QAction* chosen = menu.exec(event->globalPos());
    if (chosen == copy) {
        copySelection(false);
    } else if (chosen == all) {
        setSelection(0, static_cast<int>(shown_.size()));
        copySelection(true);
    }
    event->accept();
}

// ---------------------------------------------------------------- ElidedComboBox

ElidedComboBox::ElidedComboBox(QWidget* parent) : QComboBox(parent) {
    connect(this, &QComboBox::currentIndexChanged, this, &ElidedComboBox::updateTip);
}

QSize ElidedComboBox::minimumSizeHint() const {
    // A few letters and the arrow, as the box would be with its shortest text.
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QFontMetrics metrics = fontMetrics();
    QSize content(metrics.horizontalAdvance(QStringLiteral("\u2026")) * 4 + metrics.averageCharWidth() * 4,
                  metrics.height());
    if (!itemIcon(currentIndex()).isNull()) content.rwidth() += iconSize().width() + 4;
    return style()->sizeFromContents(QStyle::CT_ComboBox, &option, content, this);
}

int ElidedComboBox::textRoom() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    int room = field.width() - 2;
    if (!option.currentIcon.isNull()) room -= option.iconSize.width() + 4;
    return std::max(0, room);
}

QString ElidedComboBox::shownText() const {
    return fontMetrics().elidedText(currentText(), Qt::ElideRight, textRoom());
}

void ElidedComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    if (currentIndex() < 0 && !placeholderText().isEmpty()) {
        option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
        option.currentText = placeholderText();
    }
    option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideRight, textRoom());
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void ElidedComboBox::resizeEvent(QResizeEvent* event) {
    QComboBox::resizeEvent(event);
    updateTip();
}

void ElidedComboBox::updateTip() {
    const QString tip = shownText() == currentText() ? QString() : currentText();
    if (toolTip() != tip) setToolTip(tip);
}

// ---------------------------------------------------------------- message boxes

namespace {

// What is copied from a message box whose texts are selectable, by Ctrl+C or
// by the desktop's selection, is its texts as given, not as broken for the box.
class MessageBoxCopy : public QObject {
public:
    explicit MessageBoxCopy(QMessageBox& box) : QObject(&box), box_(box) { setObjectName(name()); }
    static QString name() { return QStringLiteral("tolvaneMessageBoxCopy"); }
    // Watches the box's labels, once they exist.
    void watchLabels() {
        for (QLabel* label : box_.findChildren<QLabel*>())
            if (!watched_.contains(label)) {
                label->installEventFilter(this);
                watched_.append(label);
            }
    }
    QString title, shownTitle, message, shownMessage;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (inside_) return false;
        const bool copy =
            event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy);
        const bool select = event->type() == QEvent::MouseButtonRelease;
        if (!copy && !select) return false;
        inside_ = true;
        QApplication::sendEvent(watched, event);
        inside_ = false;
        mend(copy ? QClipboard::Clipboard : QClipboard::Selection);
        return true;
    }

private:
    void mend(QClipboard::Mode mode) const {
        QClipboard* clipboard = QApplication::clipboard();
        if (mode == QClipboard::Selection && !clipboard->supportsSelection()) return;
        QString copied = clipboard->text(mode);
        // A part of a text: every break in it is one added for the box,
        // unless the texts hold some of their own.
        if (!copied.contains(kBreak) || title.contains(kBreak) || message.contains(kBreak)) return;
        copied.remove(kBreak);
        clipboard->setText(copied, mode);
    }
    QMessageBox& box_;
    QList<QObject*> watched_;
    bool inside_ = false;
};

MessageBoxCopy& copyOf(QMessageBox& box) {
    if (auto* existing = dynamic_cast<MessageBoxCopy*>(
            box.findChild<QObject*>(MessageBoxCopy::name(), Qt::FindDirectChildrenOnly)))
        return *existing;
    return *new MessageBoxCopy(box);
}

}  // namespace

void setMessageBoxTexts(QMessageBox& box, const QString& title, const QString& message) {
    MessageBoxCopy& copy = copyOf(box);
    copy.title = title;
    copy.shownTitle = breakableAt(title, box.fontMetrics(), kMessageWordWidth);
    box.setText(copy.shownTitle);
    copy.watchLabels();
    setMessageBoxMessage(box, message);
}

void setMessageBoxMessage(QMessageBox& box, const QString& message) {
    MessageBoxCopy& copy = copyOf(box);
    copy.message = message;
    copy.shownMessage = breakableAt(message, box.fontMetrics(), kMessageWordWidth);
    box.setInformativeText(copy.shownMessage);
    copy.watchLabels();
}

}  // namespace tolvane
