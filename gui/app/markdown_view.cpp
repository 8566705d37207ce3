/*
 * Turns parsed Markdown blocks into a column of Qt widgets. Inline spans first become HTML strings
 * through the MarkdownText functions, and blockView then puts those strings into rich-text labels,
 * adding frames and sideways scrolling for code and tables. setBlocks clears the column and builds
 * the first batch at once; each batch that leaves blocks over queues the next on the event loop.
 * built_ is both the count of finished blocks and the index of the next one, while generation_
 * tells a queued batch whether its document is still the current one.
 */
#include "app/markdown_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/components.h"
#include "app/theme.h"

namespace tolvane {

namespace MarkdownText {

// A relative target such as docs/a.md can parse as a URL but has no scheme, so it does not count
// as a link.
bool isLinkTarget(const std::string& target) {
    const QUrl url(QString::fromStdString(target), QUrl::StrictMode);
    return url.isValid() && !url.scheme().isEmpty() && !target.empty();
}

// Recurses through strong and link spans, passing bold down, so strong text inside a link and a
// link inside strong text both come out semibold. Plain text gets no size of its own and follows
// the label's font, which is how it grows in a heading while strong and code text stay at
// bodyPointSize.
QString render(const MarkdownInline& span, bool bold, double bodyPointSize) {
    const QString body = QStringLiteral("font-size:%1pt;").arg(bodyPointSize);
    switch (span.kind) {
        case MarkdownInline::Kind::text: {
            const QString escaped = QString::fromStdString(span.text).toHtmlEscaped();
            if (!bold) return escaped;
            // Both values go into one arg call: with chained calls, a "%2" typed in the document's
            // text could be taken for a placeholder.
            return QStringLiteral("<span style=\"%1font-weight:600;\">%2</span>").arg(body, escaped);
        }
        case MarkdownInline::Kind::strong: {
            QString out;
            for (const auto& child : span.content) out += render(child, true, bodyPointSize);
            return out;
        }
        case MarkdownInline::Kind::codeSpan:
            // The weight is set to 400 explicitly, so code keeps its normal weight inside a
            // semibold heading. Font family and background are read now and fixed in the HTML.
            return QStringLiteral(
                       "<span style=\"%1font-family:'%2';font-weight:400;background-color:%3;\">%4</span>")
                .arg(body, QFontDatabase::systemFont(QFontDatabase::FixedFont).family(),
                     QPalette().color(QPalette::Base).name(),
                     QString::fromStdString(span.text).toHtmlEscaped());
        case MarkdownInline::Kind::link: {
            QString inner;
            for (const auto& child : span.content) inner += render(child, bold, bodyPointSize);
            const QString style =
                QStringLiteral("color:%1;text-decoration:underline;").arg(Theme::css(Theme::accent()));
            // The text keeps its link styling here but gets no anchor, so richLabel does not make
            // it a Tab stop on its account.
            if (!isLinkTarget(span.target))
                return QStringLiteral("<span style=\"%1\">%2</span>").arg(style, inner);
            // Escaping also covers double quotes, which keeps the target inside the href
            // attribute.
            return QStringLiteral("<a href=\"%1\" style=\"%2\">%3</a>")
                .arg(QString::fromStdString(span.target).toHtmlEscaped(), style, inner);
        }
    }
    return {};
}

QString renderAll(const MarkdownInlines& spans, double bodyPointSize) {
    QString out;
    for (const auto& span : spans) out += render(span, false, bodyPointSize);
    return out;
}

}  // namespace MarkdownText

namespace {

constexpr const char* kHeadingProperty = "tolvaneHeading";

// A Markdown heading is read by screen readers as a heading, named by its plain text.
class AccessibleHeading : public QAccessibleWidget {
public:
    explicit AccessibleHeading(QLabel* label) : QAccessibleWidget(label, QAccessible::Heading) {}
    QString text(QAccessible::Text kind) const override {
        if (kind != QAccessible::Name) return QAccessibleWidget::text(kind);
        // The label holds HTML, so the tags and entities are removed before the name is read out.
        return QTextDocumentFragment::fromHtml(static_cast<QLabel*>(widget())->text()).toPlainText();
    }
};

// Returning null for any other object lets Qt go on to its other factories, so ordinary labels
// keep their standard interface.
QAccessibleInterface* headingFactory(const QString&, QObject* object) {
    auto* label = qobject_cast<QLabel*>(object);
    if (label && label->property(kHeadingProperty).toBool()) return new AccessibleHeading(label);
    return nullptr;
}

// Expects HTML from MarkdownText. Document text is escaped there, so "<a " can occur in it only
// where render wrote a real anchor.
QLabel* richLabel(const QString& html, QWidget* parent, bool heading = false) {
    auto* label = new QLabel(parent);
    // Set before any text: a text change may already make the accessible interface.
    if (heading) label->setProperty(kHeadingProperty, true);
    label->setTextFormat(Qt::RichText);
    label->setText(html);
    label->setWordWrap(true);
    // Only a paragraph with a link is a stop of the Tab key.
    label->setTextInteractionFlags(html.contains(QStringLiteral("<a "))
                                       ? Qt::TextBrowserInteraction
                                       : Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    label->setOpenExternalLinks(true);
    return label;
}

// Takes ownership of content, which keeps its natural width and scrolls when the view is narrower.
// The fixed height always reserves room for the scroll bar: content 100 high with a bar of 14
// gives 116.
QScrollArea* sidewaysScroller(QWidget* content, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setWidget(content);
    scroll->setWidgetResizable(false);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    content->adjustSize();
    const int scrollbar = scroll->horizontalScrollBar()->sizeHint().height();
    scroll->setFixedHeight(content->sizeHint().height() + scrollbar + 2);
    return scroll;
}

QFrame* outlined(QWidget* inner, bool filled, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("mdFrame"));
    // The style sheet selects by object name, so the border stays on this frame and is not
    // repeated on the widgets inside it.
    frame->setAttribute(Qt::WA_StyledBackground, true);
    frame->setStyleSheet(QStringLiteral("#mdFrame { border: 1px solid palette(mid); border-radius: 6px; %1 }")
                             .arg(filled ? QStringLiteral("background-color: palette(base);") : QString()));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->addWidget(inner);
    return frame;
}

}  // namespace

MarkdownBlocksView::MarkdownBlocksView(QWidget* parent) : QWidget(parent) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(headingFactory);
        return true;
    }();
    (void)factoryInstalled;
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(12);
}

void MarkdownBlocksView::setBlocks(std::vector<MarkdownBlock> blocks) {
    while (QLayoutItem* item = layout_->takeAt(0)) {
        // A layout item does not own its widget, so both must be deleted.
        delete item->widget();
        delete item;
    }
    blocks_ = std::move(blocks);
    built_ = 0;
    // Makes a batch still queued for the previous blocks do nothing when it fires.
    ++generation_;
    buildBatch();
}

// Batches queued along the way still fire later, but find built_ at the end and add nothing.
void MarkdownBlocksView::buildAll() {
    while (built_ < static_cast<int>(blocks_.size())) buildBatch();
}

// With 100 blocks the batches are 40, 40 and 20; an empty list builds nothing and queues nothing.
void MarkdownBlocksView::buildBatch() {
    const int end = std::min<int>(built_ + kBatch, static_cast<int>(blocks_.size()));
    for (; built_ < end; ++built_) layout_->addWidget(blockView(blocks_[built_]));
    if (built_ < static_cast<int>(blocks_.size())) {
        const int generation = generation_;
        // Passing this as context drops the call if the view is destroyed first.
        QTimer::singleShot(0, this, [this, generation] {
            if (generation == generation_) buildBatch();
        });
    }
}

QWidget* MarkdownBlocksView::blockView(const MarkdownBlock& block) {
    // pointSizeF is -1 for a font sized in pixels, hence the fallback.
    const double body = font().pointSizeF() > 0 ? font().pointSizeF() : 10.0;
    switch (block.kind) {
        case MarkdownBlock::Kind::heading: {
            auto* label = richLabel(MarkdownText::renderAll(block.content, body), this, true);
            const double factors[] = {2.0, 1.55, 1.3};
            QFont f = font();
            if (block.level <= 3) {
                // With a 10 point body, levels 1 to 3 give 20, 15.5 and 13 points; a level below 1
                // is treated as 1. Deeper levels keep the body size.
                f.setPointSizeF(body * factors[std::max(block.level, 1) - 1]);
                f.setWeight(QFont::DemiBold);
            } else {
                f.setWeight(QFont::DemiBold);  // the headline style
            }
            label->setFont(f);
            label->setContentsMargins(0, block.level <= 2 ? 8 : 4, 0, 0);
            return label;
        }
        case MarkdownBlock::Kind::paragraph:
            return richLabel(MarkdownText::renderAll(block.content, body), this);
        case MarkdownBlock::Kind::list: {
            auto* list = new QWidget(this);
            auto* rows = new QVBoxLayout(list);
            rows->setContentsMargins(0, 0, 0, 0);
            rows->setSpacing(4);
            for (std::size_t i = 0; i < block.items.size(); ++i) {
                auto* row = new QHBoxLayout;
                row->setSpacing(6);
                // Numbering always starts at 1, whatever the source numbers were.
                auto* marker = new QLabel(
                    block.ordered ? QString::number(i + 1) + QLatin1Char('.') : QString(QChar(0x2022)), list);
                marker->setMinimumWidth(18);
                marker->setAlignment(Qt::AlignRight | Qt::AlignTop);
                marker->setAccessibleName(QString());
                row->addWidget(marker, 0, Qt::AlignTop);
                // The stretch gives the text all the width the marker leaves, so long items wrap
                // beside it.
                row->addWidget(richLabel(MarkdownText::renderAll(block.items[i].content, body), list), 1);
                rows->addLayout(row);
            }
            return list;
        }
        case MarkdownBlock::Kind::codeBlock: {
            // Made without a parent because the scroll area takes ownership. Plain text format
            // keeps markup in the code literal, and without word wrap long lines scroll sideways.
            auto* code = new QLabel(QString::fromStdString(block.code));
            code->setTextFormat(Qt::PlainText);
            code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            mono.setPointSizeF(body * 0.95);
            code->setFont(mono);
            code->setContentsMargins(10, 10, 10, 10);
            return outlined(sidewaysScroller(code, nullptr), true, this);
        }
        case MarkdownBlock::Kind::table: {
            auto* grid = new QWidget;
            auto* layout = new QGridLayout(grid);
            layout->setContentsMargins(8, 8, 8, 8);
            layout->setHorizontalSpacing(16);
            layout->setVerticalSpacing(6);
            layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
            for (std::size_t c = 0; c < block.headers.size(); ++c) {
                auto* header = richLabel(MarkdownText::renderAll(block.headers[c], body), grid);
                // Cells do not wrap, so the grid keeps its natural width and the scroller handles
                // the overflow.
                header->setWordWrap(false);
                QFont f = header->font();
                f.setWeight(QFont::DemiBold);
                header->setFont(f);
                layout->addWidget(header, 0, static_cast<int>(c), Qt::AlignTop | Qt::AlignLeft);
            }
            // The divider needs a span of at least one column even when there are no headers.
            const int columns = std::max<int>(1, static_cast<int>(block.headers.size()));
            layout->addWidget(dividerLine(grid), 1, 0, 1, columns);
            for (std::size_t r = 0; r < block.rows.size(); ++r) {
                for (std::size_t c = 0; c < block.rows[r].size(); ++c) {
                    auto* cell = richLabel(MarkdownText::renderAll(block.rows[r][c], body), grid);
                    cell->setWordWrap(false);
                    // Row 0 holds the headers and row 1 the divider, so the first body row lands
                    // in grid row 2.
                    layout->addWidget(cell, static_cast<int>(r) + 2, static_cast<int>(c),
                                      Qt::AlignTop | Qt::AlignLeft);
                }
            }
            return outlined(sidewaysScroller(grid, nullptr), false, this);
        }
    }
    // A kind outside the cases still yields a widget, so the layout keeps one entry per block.
    return new QWidget(this);
}

}  // namespace tolvane
