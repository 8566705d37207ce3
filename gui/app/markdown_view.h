#pragma once

#include <vector>

#include <QFont>
#include <QString>
#include <QWidget>

#include "core/markdown_parser.h"

class QVBoxLayout;

namespace tolvane {

// One inline span as styled rich text (HTML for Qt's text labels): strong text
// semibold, code spans monospaced on the text background, links in the accent
// colour and underlined, clickable only when the target is a web address.
namespace MarkdownText {
// bodyPointSize: the body font's size, which strong and code text keep inside
// a larger heading.
QString render(const MarkdownInline& span, bool bold, double bodyPointSize);
QString renderAll(const MarkdownInlines& spans, double bodyPointSize);
// True when target parses as an absolute address with a scheme.
bool isLinkTarget(const std::string& target);
}  // namespace MarkdownText

// A list of Markdown blocks drawn one under the other, 12 points apart; every
// text can be selected, and links open in the browser. Blocks are built a
// batch at a time on the event loop, so a long document shows its start at once.
class MarkdownBlocksView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBatch = 40;

    explicit MarkdownBlocksView(QWidget* parent = nullptr);
    void setBlocks(std::vector<MarkdownBlock> blocks);
    // Blocks built so far.
    int builtCount() const { return built_; }
    // Builds every remaining block now.
    void buildAll();

private:
    void buildBatch();
    QWidget* blockView(const MarkdownBlock& block);

    QVBoxLayout* layout_;
    std::vector<MarkdownBlock> blocks_;
    int built_ = 0;
    int generation_ = 0;
};

}  // namespace tolvane
