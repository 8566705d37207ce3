#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// One inline element of Markdown text. Strong runs and links hold nested
// elements; text and code spans hold their characters.
struct MarkdownInline {
    enum class Kind { text, strong, codeSpan, link };

    Kind kind = Kind::text;
    std::string text;                     // text, codeSpan
    std::vector<MarkdownInline> content;  // strong, link
    std::string target;                   // link

    static MarkdownInline makeText(std::string text);
    static MarkdownInline makeStrong(std::vector<MarkdownInline> content);
    static MarkdownInline makeCodeSpan(std::string code);
    static MarkdownInline makeLink(std::vector<MarkdownInline> content, std::string target);

    bool operator==(const MarkdownInline&) const = default;
};

using MarkdownInlines = std::vector<MarkdownInline>;

struct MarkdownListItem {
    MarkdownInlines content;
    bool operator==(const MarkdownListItem&) const = default;
};

// One block of a document; only the members of its kind are filled.
struct MarkdownBlock {
    enum class Kind { heading, paragraph, codeBlock, list, table };

    Kind kind = Kind::paragraph;
    int level = 0;                                   // heading: 1 to 6
    MarkdownInlines content;                         // heading, paragraph
    std::string code;                                // codeBlock: the lines joined with line feeds
    std::string language;                            // codeBlock: empty when none was given
    bool ordered = false;                            // list
    std::vector<MarkdownListItem> items;             // list
    std::vector<MarkdownInlines> headers;            // table: one cell each
    std::vector<std::vector<MarkdownInlines>> rows;  // table: cells as their lines split

    static MarkdownBlock makeHeading(int level, MarkdownInlines content);
    static MarkdownBlock makeParagraph(MarkdownInlines content);
    static MarkdownBlock makeCodeBlock(std::string code, std::string language);
    static MarkdownBlock makeList(bool ordered, std::vector<MarkdownListItem> items);
    static MarkdownBlock makeTable(std::vector<MarkdownInlines> headers,
                                   std::vector<std::vector<MarkdownInlines>> rows);

    bool operator==(const MarkdownBlock&) const = default;
};

// The fixed Markdown subset of the built-in help documents: headings, fenced
// code, one-level lists, pipe tables and paragraphs; inside text escapes, code
// spans, strong runs, links and bare web addresses. Never fails: whatever
// matches no rule is plain text. Ill-formed UTF-8 is read as U+FFFD.
namespace MarkdownParser {
std::vector<MarkdownBlock> parse(std::string_view document);
MarkdownInlines parseInline(std::string_view text);
}  // namespace MarkdownParser

}  // namespace tolvane
