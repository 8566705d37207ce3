#include "app/fitting_text.h"

#include <QApplication>
#include <QChildEvent>
#include <QClipboard>
#include <QDrag>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPaintEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <functional>
#include <optional>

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

// Qt's plain-text copy of a label's selection: line and paragraph ends become
// line feeds and no-break spaces blanks.
QString asQtCopies(QString text) {
    for (QChar& c : text) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator || c == QChar(0xFDD0) ||
            c == QChar(0xFDD1))
            c = QLatin1Char('\n');
        else if (c == QChar::Nbsp)
            c = QLatin1Char(' ');
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------- copies as given

// Text leaves a label the ways Qt gives it (Ctrl+C, Ctrl+A and the mouse into
// the desktop's selection, the context menu, a drag) as the label shows it.
// Every time it leaves a label that shows breaks of its own making, the copy is
// replaced, at once, by the same selection without them; the label is found
// by its selection, which the copy must match exactly, so a text's own U+200B
// stays.
namespace {
class CopiesAsGiven : public QObject {
public:
    static CopiesAsGiven& instance() {
        static QPointer<CopiesAsGiven> one;
        if (!one) one = new CopiesAsGiven;
        return *one;
    }
    // Watches label, whose present text holds breaks at the positions added
    // gives (none when its text is not the one they were made for).
    void watch(QLabel* label, std::function<QList<int>()> added) {
        if (!labels_.contains(label)) {
            label->installEventFilter(this);
            connect(label, &QObject::destroyed, this, [this, label] { labels_.remove(label); });
        }
        labels_.insert(label, std::move(added));
    }
    void forget(QLabel* label) {
        if (labels_.remove(label)) label->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A drag's data is set after the drag is made and read only once it is
        // dropped: it is mended in between, as the drag's loop starts. (The
        // child is not yet whole when it is added.)
        if (event->type() == QEvent::ChildAdded) {
            const QPointer<QObject> child(static_cast<QChildEvent*>(event)->child());
            const QPointer<QLabel> label(static_cast<QLabel*>(watched));
            QMetaObject::invokeMethod(
                this, [this, child, label] { mendDrag(qobject_cast<QDrag*>(child.data()), label); },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    CopiesAsGiven() : QObject(QCoreApplication::instance()) {
        connect(QApplication::clipboard(), &QClipboard::changed, this, &CopiesAsGiven::mend);
    }

    // The label's selection as given, where it holds breaks the label added
    // and Qt copied it as copied.
    std::optional<QString> asGiven(QLabel* label, const QString& copied) const {
        const auto found = labels_.constFind(label);
        if (found == labels_.cend() || !label->hasSelectedText()) return std::nullopt;
        const QList<int> added = (*found)();
        const QString shown = label->text();
        const qsizetype start = label->selectionStart();
        const qsizetype end = start + label->selectedText().size();
        if (added.isEmpty() || start < 0 || end > shown.size()) return std::nullopt;
        QString given;
        bool broken = false;
        for (qsizetype i = start; i < end; ++i) {
            if (std::binary_search(added.begin(), added.end(), static_cast<int>(i)))
                broken = true;
            else
                given += shown.at(i);
        }
        if (!broken || asQtCopies(shown.mid(start, end - start)) != copied) return std::nullopt;
        return asQtCopies(given);
    }

    // The labels to ask, the one with the keyboard focus first.
    QList<QLabel*> candidates() const {
        QList<QLabel*> labels = labels_.keys();
        if (auto* focused = qobject_cast<QLabel*>(QApplication::focusWidget()); labels.removeOne(focused))
            labels.prepend(focused);
        return labels;
    }

    void mend(QClipboard::Mode mode) {
        QClipboard* clipboard = QApplication::clipboard();
        const bool ours = mode == QClipboard::Clipboard   ? clipboard->ownsClipboard()
                          : mode == QClipboard::Selection ? clipboard->ownsSelection()
                                                          : clipboard->ownsFindBuffer();
        if (mending_ || !ours) return;
        const QString copied = clipboard->text(mode);
        if (!copied.contains(kBreak)) return;
        for (QLabel* label : candidates())
            if (const auto given = asGiven(label, copied)) {
                mending_ = true;
                clipboard->setText(*given, mode);
                mending_ = false;
                return;
            }
    }

    void mendDrag(QDrag* drag, const QPointer<QLabel>& label) const {
        if (!drag || !label || !drag->mimeData() || !drag->mimeData()->hasText()) return;
        QMimeData* data = drag->mimeData();
        const auto given = asGiven(label, data->text());
        if (!given) return;
        // Only the plain text goes: the rich forms would carry the breaks.
        for (const QString& format : data->formats()) data->removeFormat(format);
        data->setText(*given);
    }

    QHash<QLabel*, std::function<QList<int>()>> labels_;
    bool mending_ = false;
};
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
    CopiesAsGiven::instance().watch(this, [this] {
        adopt();
        return added_;
    });
}

TextLabel::~TextLabel() { CopiesAsGiven::instance().forget(this); }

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
    // Ctrl+C with a selection is the label's own.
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

// A message box's two texts as shown, with the breaks added to them.
class MessageBoxTexts : public QObject {
public:
    explicit MessageBoxTexts(QMessageBox& box) : QObject(&box) { setObjectName(name()); }
    static QString name() { return QStringLiteral("tolvaneMessageBoxTexts"); }
    static MessageBoxTexts& of(QMessageBox& box) {
        if (auto* existing =
                dynamic_cast<MessageBoxTexts*>(box.findChild<QObject*>(name(), Qt::FindDirectChildrenOnly)))
            return *existing;
        return *new MessageBoxTexts(box);
    }
    // Shows text broken for the box in the label of that name, which copies
    // it, and says it to a screen reader, as given.
    void show(QMessageBox& box, const QString& labelName, const QString& text) {
        Shown& shown = shown_[labelName];
        shown.text = breakableAt(text, box.fontMetrics(), kMessageWordWidth, &shown.added);
        if (labelName == QLatin1String("qt_msgbox_label"))
            box.setText(shown.text);
        else
            box.setInformativeText(shown.text);
        auto* label = box.findChild<QLabel*>(labelName);
        if (!label) return;
        label->setAccessibleName(shown.added.isEmpty() ? QString() : text);
        const QPointer<MessageBoxTexts> self(this);
        CopiesAsGiven::instance().watch(label, [self, labelName, label]() -> QList<int> {
            if (!self) return {};
            const Shown& now = self->shown_[labelName];
            return label->text() == now.text ? now.added : QList<int>();
        });
    }

private:
    struct Shown {
        QString text;
        QList<int> added;
    };
    std::map<QString, Shown> shown_;
};

}  // namespace

void setMessageBoxTexts(QMessageBox& box, const QString& title, const QString& message) {
    MessageBoxTexts::of(box).show(box, QStringLiteral("qt_msgbox_label"), title);
    setMessageBoxMessage(box, message);
}

void setMessageBoxMessage(QMessageBox& box, const QString& message) {
    MessageBoxTexts::of(box).show(box, QStringLiteral("qt_msgbox_informativelabel"), message);
}

}  // namespace tolvane
