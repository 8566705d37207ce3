/*
 * Turns Markdown text into a flat list of blocks whose text holds nested inline elements. The
 * document is decoded once and cut into lines; parse then walks them with one index, tests the
 * current line against the block kinds in a fixed order, and lets the matching branch consume its
 * lines and move the index past them. Text collected for a block goes through the inline parser,
 * which calls itself for the inside of strong text and link labels. The line tests are free
 * functions without shared state, so the paragraph and list loops reuse them to see where a block
 * must stop.
 */
#include "core/markdown_parser.h"

#include <optional>
#include <utility>

#include "core/unicode_text.h"

namespace tolvane {

// The factories set the fields their kind uses and leave the others as default construction left
// them, so a reader has to look at kind first.
MarkdownInline MarkdownInline::makeText(std::string text) {
    MarkdownInline element;
    element.kind = Kind::text;
    element.text = std::move(text);
    return element;
}

MarkdownInline MarkdownInline::makeStrong(std::vector<MarkdownInline> content) {
    MarkdownInline element;
    element.kind = Kind::strong;
    element.content = std::move(content);
    return element;
}

// The code goes into text, the field plain text uses too; kind alone tells the two apart. It is
// stored as given, so markers inside code are not parsed.
MarkdownInline MarkdownInline::makeCodeSpan(std::string code) {
    MarkdownInline element;
    element.kind = Kind::codeSpan;
    element.text = std::move(code);
    return element;
}

MarkdownInline MarkdownInline::makeLink(std::vector<MarkdownInline> content, std::string target) {
    MarkdownInline element;
    element.kind = Kind::link;
    element.content = std::move(content);
    element.target = std::move(target);
    return element;
}

MarkdownBlock MarkdownBlock::makeHeading(int level, MarkdownInlines content) {
    MarkdownBlock block;
    block.kind = Kind::heading;
    block.level = level;
    block.content = std::move(content);
    return block;
}

MarkdownBlock MarkdownBlock::makeParagraph(MarkdownInlines content) {
    MarkdownBlock block;
    block.kind = Kind::paragraph;
    block.content = std::move(content);
    return block;
}

MarkdownBlock MarkdownBlock::makeCodeBlock(std::string code, std::string language) {
    MarkdownBlock block;
    block.kind = Kind::codeBlock;
    block.code = std::move(code);
    block.language = std::move(language);
    return block;
}

MarkdownBlock MarkdownBlock::makeList(bool ordered, std::vector<MarkdownListItem> items) {
    MarkdownBlock block;
    block.kind = Kind::list;
    block.ordered = ordered;
    block.items = std::move(items);
    return block;
}

// Rows are taken as they come: nothing here pads or cuts them to the number of headers, so a
// consumer must expect rows of differing length.
MarkdownBlock MarkdownBlock::makeTable(std::vector<MarkdownInlines> headers,
                                       std::vector<std::vector<MarkdownInlines>> rows) {
    MarkdownBlock block;
    block.kind = Kind::table;
    block.headers = std::move(headers);
    block.rows = std::move(rows);
    return block;
}

namespace {

using Line = std::u32string;
using LineView = std::u32string_view;

bool isBlank(LineView line) {
    for (char32_t c : line)
        if (!text::isWhitespace(c)) return false;
    return true;
}

// Returns a view into the caller's characters, valid only while they live; callers that keep the
// result copy it into a Line.
LineView trim(LineView s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && text::isHorizontalSpace(s[begin])) ++begin;
    while (end > begin && text::isHorizontalSpace(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

std::size_t skipWhitespace(LineView s, std::size_t i = 0) {
    while (i < s.size() && text::isWhitespace(s[i])) ++i;
    return i;
}

bool contains(LineView s, char32_t c) { return s.find(c) != LineView::npos; }

MarkdownInlines inlineOf(LineView s) { return MarkdownParser::parseInline(text::encodeUtf8(s)); }

// --- block tests -------------------------------------------------------------

struct Heading {
    int level;
    Line text;
};

// The hashes must start in the first column, number one to six and be followed by white space,
// otherwise the line is left for the later tests. "## Title ##" gives run 2 and content "Title
// ##", which the backward scan cuts to "Title". A line with nothing after the hashes is no
// heading.
std::optional<Heading> headingAt(LineView line) {
    std::size_t run = 0;
    while (run < line.size() && line[run] == U'#') ++run;
    if (run == 0 || run > 6) return std::nullopt;
    if (run >= line.size() || !text::isWhitespace(line[run])) return std::nullopt;
    const LineView content = trim(line.substr(run));
    if (content.empty()) return std::nullopt;
    // A closing sequence: trailing white space, then hashes, then white space.
    std::size_t end = content.size();
    while (end > 0 && text::isWhitespace(content[end - 1])) --end;
    while (end > 0 && content[end - 1] == U'#') --end;
    while (end > 0 && text::isWhitespace(content[end - 1])) --end;
    // When the content is nothing but hashes, as in "# ##", the scan reaches 0; the content is
    // then kept whole, so the heading does not end up empty.
    const LineView kept = end == 0 ? content : content.substr(0, end);
    return Heading{static_cast<int>(run), Line(kept)};
}

bool isFenceLine(LineView line) { return line.substr(skipWhitespace(line)).starts_with(U"```"); }

// The line without its leading and trailing white space and one outer pipe on each side.
LineView rowBody(LineView line) {
    LineView body = trim(line);
    if (body.starts_with(U'|')) body.remove_prefix(1);
    if (body.ends_with(U'|')) body.remove_suffix(1);
    return body;
}

// Accepts the line under a table's header. "|---|:---:|" loses its outer pipes, splits into "---"
// and ":---:", and both are three dashes once the colons are off. At least two pieces are
// required, so a plain "---" does not make a table. The colons are checked and dropped; no
// alignment is recorded.
bool isDivider(LineView line) {
    const LineView body = rowBody(line);
    std::vector<LineView> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = body.find(U'|', start);
        pieces.push_back(body.substr(start, bar == LineView::npos ? LineView::npos : bar - start));
        if (bar == LineView::npos) break;
        start = bar + 1;
    }
    if (pieces.size() < 2) return false;
    for (LineView piece : pieces) {
        piece = trim(piece);
        if (piece.starts_with(U':')) piece.remove_prefix(1);
        if (piece.ends_with(U':')) piece.remove_suffix(1);
        if (piece.size() < 3) return false;
        for (char32_t c : piece)
            if (c != U'-') return false;
    }
    return true;
}

// Needs one line of lookahead: a line with a pipe is ordinary text unless a divider follows. The
// column counts of the two lines are not compared.
bool isTableStart(const std::vector<Line>& lines, std::size_t i) {
    return i + 1 < lines.size() && contains(lines[i], U'|') && isDivider(lines[i + 1]);
}

std::vector<MarkdownInlines> splitRow(LineView line) {
    const LineView body = rowBody(line);
    std::vector<MarkdownInlines> cells;
    Line cell;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char32_t c = body[i];
        // An escaped pipe belongs to the cell instead of ending it: "a\|b | c" yields the cells
        // "a|b" and "c". A backslash at the very end has nothing to escape and is kept as a
        // character.
        if (c == U'\\' && i + 1 < body.size()) {
            cell.push_back(body[++i]);
        } else if (c == U'|') {
            cells.push_back(inlineOf(trim(cell)));
            cell.clear();
        } else {
            cell.push_back(c);
        }
    }
    // The last cell has no pipe after it, so it is added here; an empty row body therefore still
    // yields one empty cell.
    cells.push_back(inlineOf(trim(cell)));
    return cells;
}

struct ListItem {
    bool ordered;
    Line text;
};

// Accepts "-", "+" or "*", or digits and a full stop, with any indentation. The number itself is
// discarded, and because the indentation is too, an indented item joins the surrounding list as an
// equal.
std::optional<ListItem> listItemAt(LineView line) {
    std::size_t i = skipWhitespace(line);
    if (i >= line.size()) return std::nullopt;
    bool ordered;
    if (line[i] == U'-' || line[i] == U'+' || line[i] == U'*') {
        ordered = false;
        ++i;
    } else {
        const std::size_t digits = i;
        while (i < line.size() && text::isNumeric(line[i])) ++i;
        if (i == digits || i >= line.size() || line[i] != U'.') return std::nullopt;
        ordered = true;
        ++i;
    }
    // The white space after the marker keeps a line that opens with "**bold**" from being read as
    // a list item.
    if (i >= line.size() || !text::isWhitespace(line[i])) return std::nullopt;
    return ListItem{ordered, Line(line.substr(skipWhitespace(line, i)))};
}

std::vector<Line> splitLines(std::string_view document) {
    const std::u32string decoded = text::decodeUtf8Lenient(document);
    // Starting with one line means an empty document gives one empty line, and a final line break
    // leaves an empty last line; parse skips both as blank.
    std::vector<Line> lines(1);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const char32_t c = decoded[i];
        if (c == U'\r') {
            // Takes CR and LF together as one break, so "a\r\nb" gives two lines and not three. A
            // lone CR also ends a line.
            if (i + 1 < decoded.size() && decoded[i + 1] == U'\n') ++i;
            lines.emplace_back();
        } else if (c == U'\n') {
            lines.emplace_back();
        } else {
            lines.back().push_back(c);
        }
    }
    return lines;
}

// --- inline parsing ----------------------------------------------------------

bool startsWithIgnoringCase(std::u32string_view s, std::size_t at, std::u32string_view prefix) {
    // The subtraction is unsigned, so at must not exceed the size of s. The prefix has to be in
    // lower case, since only the text's ASCII capitals are folded.
    if (s.size() - at < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
        char32_t c = s[at + k];
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        if (c != prefix[k]) return false;
    }
    return true;
}

// The first occurrence of a needle at or after a position, remembering the
// last answer: positions only grow during a walk, so each search is amortised
// over the whole text instead of rescanning it from every marker.
class ForwardFinder {
public:
    ForwardFinder(std::u32string_view haystack, std::u32string_view needle)
        : haystack_(haystack), needle_(needle) {}

    std::size_t from(std::size_t position) {
        // A remembered miss is final, because nothing found from an earlier position means nothing
        // from a later one. A remembered hit still ahead of position is still the first. Asking
        // for a smaller position than before would break both conclusions.
        if (!searched_ || (found_ != std::u32string_view::npos && found_ < position)) {
            found_ = haystack_.find(needle_, position);
            searched_ = true;
        }
        return found_;
    }

private:
    std::u32string_view haystack_;
    std::u32string_view needle_;
    std::size_t found_ = std::u32string_view::npos;
    bool searched_ = false;
};

MarkdownInlines parseInlineCodePoints(std::u32string_view s) {
    MarkdownInlines out;
    // The finders work on this call's s, and their positions are relative to it. A nested call
    // gets a shorter view and makes its own finders, so it does not disturb the ones here.
    ForwardFinder backtick(s, U"`"), stars(s, U"**"), bracketParen(s, U"]("), paren(s, U")");
    std::u32string buffer;
    // Has to run before an element is added, or the plain text collected so far would land behind
    // it. An empty buffer adds nothing, so adjacent elements have no empty text between them.
    auto flush = [&] {
        if (!buffer.empty()) out.push_back(MarkdownInline::makeText(text::encodeUtf8(buffer)));
        buffer.clear();
    };
    constexpr std::u32string_view kEscapable = U"\\`*[]";
    constexpr auto npos = std::u32string_view::npos;
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t c = s[i];
        if (c == U'\\' && i + 1 < s.size() && kEscapable.find(s[i + 1]) != npos) {
            buffer.push_back(s[i + 1]);
            i += 2;
            continue;
        }
        if (c == U'`') {
            const std::size_t close = backtick.from(i + 1);
            // An empty span or a missing closing mark is not an error: control falls through and
            // the marker is added to the buffer as plain text. The strong and link branches do the
            // same.
            if (close != npos && close > i + 1) {
                flush();
                out.push_back(MarkdownInline::makeCodeSpan(text::encodeUtf8(s.substr(i + 1, close - i - 1))));
                i = close + 1;
                continue;
            }
        }
        if (c == U'*' && i + 1 < s.size() && s[i + 1] == U'*') {
            // In "a **b** c" the opening stars are at 2, the search from 4 finds the closing pair
            // at 5, the content is the one character at 4, and the walk goes on at 7.
            const std::size_t close = stars.from(i + 2);
            if (close != npos && close > i + 2) {
                flush();
                out.push_back(
                    MarkdownInline::makeStrong(parseInlineCodePoints(s.substr(i + 2, close - i - 2))));
                i = close + 2;
                continue;
            }
        }
        if (c == U'[') {
            const std::size_t middle = bracketParen.from(i + 1);
            if (middle != npos && middle > i + 1) {
                // The target runs to the first closing parenthesis. For "[a](u)" middle is 2 and
                // close is 5, giving label "a" and target "u". The label is parsed for inline
                // elements, while the target is stored unparsed.
                const std::size_t close = paren.from(middle + 2);
                if (close != npos && close > middle + 2) {
                    flush();
                    out.push_back(
                        MarkdownInline::makeLink(parseInlineCodePoints(s.substr(i + 1, middle - i - 1)),
                                                 text::encodeUtf8(s.substr(middle + 2, close - middle - 2))));
                    i = close + 1;
                    continue;
                }
            }
        }
        if (startsWithIgnoringCase(s, i, U"https://") || startsWithIgnoringCase(s, i, U"http://")) {
            std::size_t end = i;
            while (end < s.size() && !text::isWhitespace(s[end])) ++end;
            // Punctuation that ends a sentence is given back to the text. The loop cannot go below
            // the scheme, whose last character is a slash, so end stays beyond i and the walk
            // moves forward.
            while (end > i) {
                const char32_t last = s[end - 1];
                if (last != U'.' && last != U',' && last != U';' && last != U':') break;
                --end;
            }
            const std::string address = text::encodeUtf8(s.substr(i, end - i));
            flush();
            out.push_back(MarkdownInline::makeLink({MarkdownInline::makeText(address)}, address));
            // Trailing punctuation stays in the text after the link.
            i = end;
            continue;
        }
        buffer.push_back(c);
        ++i;
    }
    flush();
    return out;
}

}  // namespace

namespace MarkdownParser {

MarkdownInlines parseInline(std::string_view text) {
    return parseInlineCodePoints(text::decodeUtf8Lenient(text));
}

std::vector<MarkdownBlock> parse(std::string_view document) {
    const std::vector<Line> lines = splitLines(document);
    std::vector<MarkdownBlock> blocks;
    std::size_t i = 0;
    while (i < lines.size()) {
        // The tests below run in order and the first match wins, so a line that looks like a list
        // item but has a divider under it becomes a table. Each branch has to leave i further on
        // than it found it, or the loop would not end.
        const Line& line = lines[i];
        if (isBlank(line)) {
            ++i;
            continue;
        }
        if (auto heading = headingAt(line)) {
            blocks.push_back(MarkdownBlock::makeHeading(heading->level, inlineOf(heading->text)));
            ++i;
            continue;
        }
        if (isFenceLine(line)) {
            const LineView afterIndent = LineView(line).substr(skipWhitespace(line));
            const std::string language = text::encodeUtf8(trim(afterIndent.substr(3)));
            Line code;
            std::size_t j = i + 1;
            bool first = true;
            while (j < lines.size() && !isFenceLine(lines[j])) {
                // The break goes between lines, with none after the last. A flag is used because
                // code may still be empty after a blank first line: the lines "" and "x" must give
                // a break followed by "x".
                if (!first) code.push_back(U'\n');
                code += lines[j];
                first = false;
                ++j;
            }
            blocks.push_back(MarkdownBlock::makeCodeBlock(text::encodeUtf8(code), language));
            // Steps over the closing fence; without one, the block has taken everything to the end
            // of the document and there is nothing to step over.
            i = j < lines.size() ? j + 1 : j;
            continue;
        }
        if (isTableStart(lines, i)) {
            std::vector<MarkdownInlines> headers = splitRow(line);
            std::vector<std::vector<MarkdownInlines>> rows;
            // Skips the header and the divider. Rows then go on until a blank line or a line
            // without a pipe.
            std::size_t j = i + 2;
            while (j < lines.size() && !isBlank(lines[j]) && contains(lines[j], U'|'))
                rows.push_back(splitRow(lines[j++]));
            blocks.push_back(MarkdownBlock::makeTable(std::move(headers), std::move(rows)));
            i = j;
            continue;
        }
        if (auto first = listItemAt(line)) {
            const bool ordered = first->ordered;
            std::vector<MarkdownListItem> items;
            std::size_t j = i;
            while (j < lines.size()) {
                const auto item = listItemAt(lines[j]);
                // A change between bullets and numbers ends the list, and the outer loop starts
                // another at that line: "- a", "- b", "1. c" give two lists. A blank line ends it
                // as well, since it is no item.
                if (!item || item->ordered != ordered) break;
                Line joined(trim(item->text));
                ++j;
                // Lines that start no block of their own continue the item, whatever their
                // indentation. These conditions mirror the tests of the outer loop, as do those of
                // the paragraph below; a new block kind must be added to both, or its lines would
                // be swallowed as text.
                while (j < lines.size() && !isBlank(lines[j]) && !listItemAt(lines[j]) &&
                       !headingAt(lines[j]) && !isFenceLine(lines[j]) && !isTableStart(lines, j)) {
                    const LineView more = trim(lines[j]);
                    // An item may be a bare marker with its text on the next line; the check keeps
                    // that text from starting with a space.
                    if (!joined.empty()) joined.push_back(U' ');
                    joined += more;
                    ++j;
                }
                items.push_back(MarkdownListItem{inlineOf(joined)});
            }
            blocks.push_back(MarkdownBlock::makeList(ordered, std::move(items)));
            i = j;
            continue;
        }
        // Reached when the other tests have failed for this line, so it is taken without testing
        // it again. Following lines are joined with one space, which turns the source's line
        // breaks into ordinary word gaps.
        Line joined(trim(line));
        std::size_t j = i + 1;
        while (j < lines.size() && !isBlank(lines[j]) && !headingAt(lines[j]) && !isFenceLine(lines[j]) &&
               !listItemAt(lines[j]) && !isTableStart(lines, j)) {
            joined.push_back(U' ');
            joined += trim(lines[j]);
            ++j;
        }
        blocks.push_back(MarkdownBlock::makeParagraph(inlineOf(joined)));
        i = j;
    }
    return blocks;
}

}  // namespace MarkdownParser
}  // namespace tolvane
