/*
 * Checks how Markdown is displayed, in two layers. MarkdownText::render turns inline spans into
 * rich text, which the first test compares as strings. MarkdownBlocksView turns the parser's
 * blocks into child widgets, which the other tests find by searching the view for labels and
 * scroll areas. The view builds a first batch at once and the rest from the event loop, so a long
 * document needs waiting for.
 */
#include <gtest/gtest.h>
#include <QLabel>
#include <QScrollArea>

#include "app/app_test_support.h"
#include "app/markdown_view.h"
#include "core/markdown_parser.h"

namespace tolvane {
namespace {

TEST(MarkdownText, SpansBecomeStyledRuns) {
    const auto link = [](MarkdownInlines content, std::string target) {
        return MarkdownInline::makeLink(std::move(content), std::move(target));
    };
    // Strong inside a link: semibold, accent and underlined, clickable.
    const QString strongLink = MarkdownText::render(
        link({MarkdownInline::makeStrong({MarkdownInline::makeText("docs")})}, "https://e.org/x"), false, 10);
    EXPECT_TRUE(strongLink.startsWith("<a href=\"https://e.org/x\"")) << strongLink.toStdString();
    EXPECT_NE(strongLink.indexOf("font-weight:600"), -1);
    EXPECT_NE(strongLink.indexOf("text-decoration:underline"), -1);
    // A target that is no address is drawn alike but not clickable.
    const QString dead =
        MarkdownText::render(link({MarkdownInline::makeText("here")}, "not a url"), false, 10);
    // Without an href the label has nothing to open, while the underline keeps the look of a link.
    EXPECT_EQ(dead.indexOf("href"), -1);
    EXPECT_NE(dead.indexOf("text-decoration:underline"), -1);
    // A code span inside strong text is monospaced and not semibold.
    const QString code =
        MarkdownText::render(MarkdownInline::makeStrong({MarkdownInline::makeCodeSpan("a<b")}), false, 10);
    // The weight is stated outright because the span would otherwise inherit the semibold of the
    // strong text around it.
    EXPECT_NE(code.indexOf("font-weight:400"), -1);
    EXPECT_NE(code.indexOf("a&lt;b"), -1);
    // Plain text takes the label's font (so a heading's); strong text keeps the body size.
    EXPECT_EQ(MarkdownText::render(MarkdownInline::makeText("x & y"), false, 10), "x &amp; y");
    // The last argument is the body size in points, so 10 comes out as 10pt. The plain run above
    // carries no size and follows its label.
    EXPECT_NE(MarkdownText::render(MarkdownInline::makeText("x"), true, 10).indexOf("font-size:10pt"), -1);
}

TEST(MarkdownBlocksView, ListsNumberFromOneAndWideBlocksScrollSideways) {
    MarkdownBlocksView view;
    view.resize(400, 600);
    // The source list starts at 3 but is shown from 1. The 400 letters cannot fit a 400-pixel
    // view, and the table's last row is one cell short of its header.
    view.setBlocks(MarkdownParser::parse("3. first\n4. second\n\n- dot\n\n```\n" + std::string(400, 'w') +
                                         "\n```\n\n| A | B |\n|---|---|\n| 1 |\n"));
    view.show();
    std::vector<std::string> markers;
    for (auto* label : view.findChildren<QLabel*>())
        if (label->text() == "1." || label->text() == "2." || label->text() == QString(QChar(0x2022)))
            markers.push_back(label->text().toStdString());
    EXPECT_EQ(markers, (std::vector<std::string>{"1.", "2.", "\u2022"}));
    const auto scrollers = view.findChildren<QScrollArea*>();
    ASSERT_EQ(scrollers.size(), 2);  // the code block and the table
    QApplication::processEvents();
    EXPECT_LE(scrollers[0]->width(), 400);
    // The content is wider than its viewport, so the block scrolls inside its own area and does
    // not stretch the page.
    EXPECT_GT(scrollers[0]->widget()->width(), scrollers[0]->viewport()->width());
    for (auto* label : view.findChildren<QLabel*>()) {
        const std::string text = label->text().toStdString();
        if (std::find(markers.begin(), markers.end(), text) != markers.end()) continue;  // list markers
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse) << text;
    }
}

TEST(MarkdownBlocksView, HeadingsAreReadAsHeadings) {
    MarkdownBlocksView view;
    view.setBlocks(MarkdownParser::parse("# Recover **now**\n\nText.\n"));
    view.show();
    std::vector<std::string> headings;
    for (auto* label : view.findChildren<QLabel*>()) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(label);
        ASSERT_NE(face, nullptr);
        if (face->role() == QAccessible::Heading)
            headings.push_back(face->text(QAccessible::Name).toStdString());
    }
    // The accessible name is the plain text: neither the asterisks nor any markup of the strong
    // word may be read out.
    EXPECT_EQ(headings, std::vector<std::string>{"Recover now"});
}

TEST(MarkdownBlocksView, ALongDocumentIsBuiltInBatches) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "Paragraph " + std::to_string(i) + ".\n\n";
    MarkdownBlocksView view;
    view.setBlocks(MarkdownParser::parse(text));
    // setBlocks builds exactly one batch before it returns; the remaining paragraphs follow as
    // waitUntil runs the event loop.
    EXPECT_EQ(view.builtCount(), MarkdownBlocksView::kBatch);
    ASSERT_TRUE(test::waitUntil([&] { return view.builtCount() == 100; }));
}

}  // namespace
}  // namespace tolvane
