#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QList>
#include <QString>

class QMessageBox;

namespace tolvane {

// Texts that fit whatever width their window gives them. A word wider than
// its line (a SHA-256 digest, a path, a label written without blanks) never
// sets a window's width: it breaks where it meets the edge, or the text ends
// in "…" with the whole of it in a tooltip.

// The text with a break opportunity (U+200B ZERO WIDTH SPACE) between the
// characters of every word wider than width, so that such a word breaks where
// a line ends and a word that fits moves to the next line whole. Words are
// the runs between the places a line may end; a character is a grapheme, never
// split. The positions of the breaks added, in the text returned, go to added.
QString breakableAt(const QString& text, const QFontMetrics& metrics, int width, QList<int>* added = nullptr);

// A wrapping plain-text label, never shown, made to lay a text out as label
// does; it is made on first use.
QLabel& probeLike(std::unique_ptr<QLabel>& probe, const QLabel& label);

// A label whose plain text wraps to any width: lines end between words, and a
// word wider than the label breaks where it meets the edge. Its least width is
// that of its longest word of ordinary length, so no text makes its window
// wider than the window can be made. Every way its text leaves it (the
// clipboard, the desktop's selection, a drag, a screen reader) gives the text
// as it is, without the breaks. A text given through QLabel::setText is taken
// up too. Told a most of lines, a longer text is shortened with "…", whole in
// its tooltip and to a screen reader.
class TextLabel : public QLabel {
    Q_OBJECT
public:
    explicit TextLabel(const QString& text = {}, QWidget* parent = nullptr);
    ~TextLabel() override;
    void setText(const QString& text);
    // The text as given.
    QString fullText() const;
    // Shows at most lines lines (0: as many as the text needs), shortening a
    // longer text at its end, or in its middle (a path keeps both its ends).
    void setMaximumLines(int lines, Qt::TextElideMode mode = Qt::ElideRight);
    // Whether the text is shown shortened.
    bool shortened() const { return shortened_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Takes a text given through QLabel::setText as the text.
    void adopt() const;
    // The width the text is laid out in, in a label this wide.
    int textWidth(int labelWidth) const;
    // Shows the text broken for the present width, shortened to its lines.
    void showBroken();
    // How tall text is in a label this wide, and the most lines are.
    int heightOf(const QString& text, int labelWidth) const;
    int roomAt(int labelWidth) const;
    // The longest form of the text, shortened with "…", that fits room.
    QString shortenedFor(int labelWidth, int room) const;
    bool hasAddedBreaks() const { return !added_.isEmpty(); }
    // A label like this one, never shown, that lays out a text as this one would.
    QLabel& measure() const;
    void forgetMeasures() const;

    mutable QString full_;
    mutable QString shown_;
    mutable QList<int> added_;
    mutable bool stale_ = false;  // shown as given, not yet broken for its width
    int maxLines_ = 0;
    Qt::TextElideMode elideMode_ = Qt::ElideRight;
    bool shortened_ = false;
    QString tipGiven_;    // the tooltip this label gave itself
    QString spokenName_;  // the accessible name this label gave itself
    mutable std::unique_ptr<QLabel> measure_;
    mutable std::map<int, int> heights_;  // by width; a few entries
    mutable std::optional<QSize> least_;
    mutable std::optional<QSize> preferred_;
};

// A picker whose chosen text ends in "…" where the box is narrower than the
// text, with the whole text as its tooltip; it can be made as narrow as a few
// letters, so a long choice never widens its window. Its list shows every
// choice whole.
class ElidedComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ElidedComboBox(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The chosen text as the box shows it now.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int textRoom() const;
    void updateTip();
};

// The message box's first line and message, with breaks where a word is too
// wide for the box (the box is as wide as its widest word). Copying them, and
// a screen reader, get them as given.
void setMessageBoxTexts(QMessageBox& box, const QString& title, const QString& message);
// A new message for a box set up by setMessageBoxTexts.
void setMessageBoxMessage(QMessageBox& box, const QString& message);

}  // namespace tolvane
