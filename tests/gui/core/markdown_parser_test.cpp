/*
 * Checks the Markdown parser from two sides: block structure is boiled down to a text summary and
 * held against cmark-gfm's view of the same document, while inline content is compared with values
 * built by hand. structureOf writes the parser's summary, a Python script in cmarkStructures
 * writes the reference one, and expectStructuresMatchCmark pairs them by index, so both must use
 * the same wording to the byte. Where the subset departs from CommonMark, the expected summaries
 * are literals instead. The comparisons with cmark-gfm need python3 and cmark-gfm on the machine.
 */
#include "core/markdown_parser.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/record_test_support.h"

namespace tolvane {
namespace {

using testing::runProgram;
using Block = MarkdownBlock;
using Inline = MarkdownInline;

// These builders take their arguments by value and move them on, so an expected tree can be
// written as nested braces in the shape of the document.
Inline text(std::string s) { return Inline::makeText(std::move(s)); }
Inline code(std::string s) { return Inline::makeCodeSpan(std::move(s)); }
Inline strong(MarkdownInlines c) { return Inline::makeStrong(std::move(c)); }
Inline link(MarkdownInlines c, std::string target) {
    return Inline::makeLink(std::move(c), std::move(target));
}
Block paragraph(MarkdownInlines c) { return Block::makeParagraph(std::move(c)); }
Block heading(int level, MarkdownInlines c) { return Block::makeHeading(level, std::move(c)); }
MarkdownListItem item(MarkdownInlines c) { return MarkdownListItem{std::move(c)}; }

// One line per block: its kind and counts, and a code block's language and text.
std::string structureOf(const std::vector<Block>& blocks) {
    std::ostringstream out;
    for (const Block& b : blocks) {
        // Inline content stays out of the summary, so the tests that compare whole Block values
        // have to cover it. The switch has no default: a new block kind prints no line until it
        // gets a case here and matching wording in the Python script.
        switch (b.kind) {
            case Block::Kind::heading:
                out << "heading " << b.level << "\n";
                break;
            case Block::Kind::paragraph:
                out << "paragraph\n";
                break;
            case Block::Kind::codeBlock:
                // The size makes a trailing line feed visible: code "x" prints as 1:x, while "x"
                // plus a line feed prints as 2:x followed by an empty line. The script counts
                // encoded bytes, not characters, to agree with size() here.
                out << "code_block [" << b.language << "] " << b.code.size() << ":" << b.code << "\n";
                break;
            case Block::Kind::list:
                out << "list " << (b.ordered ? "ordered " : "bullet ") << b.items.size() << "\n";
                break;
            case Block::Kind::table:
                // The header row is counted apart from the body, so a table with only a header and
                // its delimiter line prints 0 rows.
                out << "table " << b.headers.size() << " " << b.rows.size() << "\n";
                break;
        }
    }
    return out.str();
}

// The same summary of cmark-gfm's document tree (with the table extension), for
// each document in turn: one interpreter for them all, as starting one costs far
// more than cmark-gfm's run. The documents go in and the summaries come out
// separated by NUL, which no document holds.
std::vector<std::string> cmarkStructures(const std::vector<std::string>& documents) {
    // ElementTree puts the XML namespace in braces before each tag, so tag() keeps what follows
    // the last brace. One final line feed is cut from code text, as cmark-gfm ends the last code
    // line with one and the parser leaves it out for a closed fence. check=True turns a failing
    // cmark-gfm into a Python exception, and so into a nonzero status below.
    const std::string script =
        "import sys, subprocess, xml.etree.ElementTree as ET\n"
        "tag = lambda e: e.tag.split('}')[-1]\n"
        "def summary(md):\n"
        "    xml = subprocess.run(['cmark-gfm', '-e', 'table', '-t', 'xml'], input=md,\n"
        "                         capture_output=True, check=True).stdout\n"
        "    out = []\n"
        "    for b in ET.fromstring(xml):\n"
        "        t = tag(b)\n"
        "        if t == 'heading': out.append('heading %s' % b.get('level'))\n"
        "        elif t == 'code_block':\n"
        "            c = (b.text or '')\n"
        "            c = c[:-1] if c.endswith('\\n') else c\n"
        "            out.append('code_block [%s] %d:%s' % (b.get('info') or '', len(c.encode()), c))\n"
        "        elif t == 'list': out.append('list %s %d' % (b.get('type'), len(b)))\n"
        "        elif t == 'table':\n"
        "            rows = [r for r in b if tag(r) == 'table_row']\n"
        "            head = [r for r in b if tag(r) == 'table_header'][0]\n"
        "            out.append('table %d %d' % (len(head), len(rows)))\n"
        "        else: out.append(t)\n"
        "    return ''.join(l + '\\n' for l in out)\n"
        "docs = sys.stdin.buffer.read().split(b'\\0')\n"
        "sys.stdout.write('\\0'.join(summary(d) for d in docs))\n";
    std::string input;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        // The separator goes between documents only: three documents get two NULs and split into
        // three parts. One more at the end would give an extra, empty document and spoil the count
        // below.
        if (i > 0) input += '\0';
        input += documents[i];
    }
    const auto result = runProgram({"python3", "-c", script}, input);
    EXPECT_EQ(result.status, 0) << result.output;
    std::vector<std::string> summaries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = result.output.find('\0', start);
        // For the last summary end is npos, and npos minus start still exceeds what is left, so
        // substr takes the rest of the output.
        summaries.push_back(result.output.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    EXPECT_EQ(summaries.size(), documents.size()) << result.output;
    // ASSERT macros need a void function, so a wrong count is only recorded above and the run goes
    // on. Resizing keeps the caller's expected[i] in range, with empty strings for absent
    // summaries.
    summaries.resize(documents.size());
    return summaries;
}

// Each document's structure against cmark-gfm's; a mismatch names the document by
// its label, or by its text where it has none.
void expectStructuresMatchCmark(const std::vector<std::string>& documents,
                                const std::vector<std::string>& labels = {}) {
    const std::vector<std::string> expected = cmarkStructures(documents);
    for (std::size_t i = 0; i < documents.size(); ++i)
        EXPECT_EQ(structureOf(MarkdownParser::parse(documents[i])), expected[i])
            << (i < labels.size() ? labels[i] : documents[i]);
}

TEST(MarkdownParser, BlockStructureMatchesCmarkGfm) {
    ASSERT_TRUE(testing::programExists("cmark-gfm")) << "cmark-gfm is required (scripts/setup installs it)";
    // The cases mix line endings, closed and unclosed fences, near misses of a marker and lines
    // that interrupt a paragraph. Only a heading's level enters the summary, so "# C#" passes
    // whatever becomes of its last hash; the heading test below pins the text.
    const std::vector<std::string> cases = {
        "",
        "\n\n  \n",
        "## Word ##\n",
        "# #\n",
        "# C#\n",
        "#Heading\n",
        "####### seven\n",
        "Para one\nstill one\r\n\r\nPara two\rnext\n",
        "```sh\nline one\n  line two\n```\nafter\n",
        "```\n# not a heading\n- not a list",
        "```\n```\n",
        "| a | b |\n| --- | :---: |\n| 1 | 2 |\n",
        "| a | b |\n|---|---|\n| x \\| y | z |\n| 1 | 2 | 3 |\n",
        "a | b\n--- | ---\nno outer pipes | here\n\nafter\n",
        "1. one\n2. two\n- three\n",
        "- item\ncontinued here\n",
        "Paragraph line\n- list item\n",
        "Paragraph line\n# Heading\n",
        "- \n",
        "1.5 is not an item\n",
        "-not an item\n",
        "\\*\\*not strong\\*\\* and \\x stays\n",
        "**bold `code` run** and [link](https://example.org) word\n",
        "see https://example.org/a. and HTTP://EXAMPLE.ORG, done\n",
        "- a\n- b\n\nText\n\n| x | y |\n|:---|---:|\n",
    };
    expectStructuresMatchCmark(cases);
}

// Where the subset differs from CommonMark on purpose, the subset's own rules hold.
TEST(MarkdownParser, SubsetRulesWhereCommonMarkDiffers) {
    // The rows record the subset's choices: an indented or empty heading is a paragraph, a table's
    // delimiter cell needs three dashes and a single column is no table. A change of bullet sign
    // keeps the list whole, but a blank line splits it. A numbered item may interrupt a paragraph
    // whatever its number.
    const struct {
        const char* md;
        const char* structure;
    } cases[] = {
        {"  # indented\n", "paragraph\n"},
        {"# \n", "paragraph\n"},
        {"| a | b |\n| :--: | --- |\n", "paragraph\n"},
        {"| a | b |\n| -- | --- |\n", "paragraph\n"},
        {"|---|\n", "paragraph\n"},
        {"- a\n* b\n", "list bullet 2\n"},
        {"- a\n\n- b\n", "list bullet 1\nlist bullet 1\n"},
        {"```sh\nx\n``` trailing words\nafter\n", "code_block [sh] 1:x\nparagraph\n"},
        {"Intro\n2. two\n", "paragraph\nlist ordered 1\n"},
        // The last line after the final line feed belongs to an unclosed fence.
        {"```\nx\n", "code_block [] 2:x\n\n"},
        {"1) not a marker\n", "paragraph\n"},
        {"\u0663. Arabic-Indic three\n", "list ordered 1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(structureOf(MarkdownParser::parse(c.md)), c.structure) << c.md;
}

TEST(MarkdownParser, ProjectDocumentsMatchCmarkGfm) {
    const std::vector<std::string> names = {"README.md", "RECOVERY.md"};
    std::vector<std::string> documents;
    for (const std::string& name : names)
        documents.push_back(testing::readFile(std::filesystem::path(TVN_SOURCE_DIR) / name));
    // These files must stay within the ground that the subset shares with cmark-gfm: an indented
    // heading in one of them would fail here. The names serve as labels, so a failure does not
    // print a whole document as its label.
    expectStructuresMatchCmark(documents, names);
}

// Closing hashes go together with the space before them, and "### C#" loses its hash even without
// a space. In "# #" nothing else would remain, so the hash is the text. The last two inputs are no
// headings and become paragraphs with their outer spaces trimmed.
TEST(MarkdownParser, HeadingsKeepOrDropClosingHashes) {
    EXPECT_EQ(MarkdownParser::parse("## Word ##"), std::vector<Block>{heading(2, {text("Word")})});
    EXPECT_EQ(MarkdownParser::parse("# #"), std::vector<Block>{heading(1, {text("#")})});
    EXPECT_EQ(MarkdownParser::parse("### C#"), std::vector<Block>{heading(3, {text("C")})});
    EXPECT_EQ(MarkdownParser::parse("  # x"), std::vector<Block>{paragraph({text("# x")})});
    EXPECT_EQ(MarkdownParser::parse("# "), std::vector<Block>{paragraph({text("#")})});
}

// Indentation inside a fence is kept as written, and words after the closing fence are dropped. An
// unclosed fence runs to the end of the input, so "# h" and "- i" stay code.
TEST(MarkdownParser, CodeBlocksKeepTheirLines) {
    const auto blocks = MarkdownParser::parse("```swift\nlet a = 1\n    let b = 2\n``` ignored\nafter");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], Block::makeCodeBlock("let a = 1\n    let b = 2", "swift"));
    EXPECT_EQ(blocks[1], paragraph({text("after")}));
    EXPECT_EQ(MarkdownParser::parse("```\n```"), std::vector<Block>{Block::makeCodeBlock("", "")});
    EXPECT_EQ(MarkdownParser::parse("```\n# h\n- i"),
              std::vector<Block>{Block::makeCodeBlock("# h\n- i", "")});
}

TEST(MarkdownParser, TablesKeepEachRowsOwnCells) {
    // An escaped pipe stays in its cell as a plain pipe. The last row keeps three cells under two
    // headers, which the structure summary cannot show because it counts rows and not their cells.
    // The line "end" has no pipe and closes the table without a blank line.
    const auto blocks = MarkdownParser::parse("| a | b |\n|---|:---:|\n| x \\| y | z |\n| 1 | 2 | 3 |\nend");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0],
              Block::makeTable({{text("a")}, {text("b")}},
                               {{{text("x | y")}, {text("z")}}, {{text("1")}, {text("2")}, {text("3")}}}));
    EXPECT_EQ(blocks[1], paragraph({text("end")}));
}

// Going from numbers to bullets starts a new list, while going from "-" to "*" does not. A
// continuation line loses its indentation and joins with one space, but after an empty marker no
// space is added: the result is "tail", not " tail".
TEST(MarkdownParser, ListsJoinContinuationsAndSplitByKind) {
    EXPECT_EQ(MarkdownParser::parse("1. one\n2. two\n- three"),
              (std::vector<Block>{Block::makeList(true, {item({text("one")}), item({text("two")})}),
                                  Block::makeList(false, {item({text("three")})})}));
    EXPECT_EQ(MarkdownParser::parse("- a\n* b"),
              std::vector<Block>{Block::makeList(false, {item({text("a")}), item({text("b")})})});
    EXPECT_EQ(MarkdownParser::parse("  - item\n   more text"),
              std::vector<Block>{Block::makeList(false, {item({text("item more text")})})});
    EXPECT_EQ(MarkdownParser::parse("- \n  tail"),
              std::vector<Block>{Block::makeList(false, {item({text("tail")})})});
}

TEST(MarkdownParser, InlineElements) {
    // A backslash is dropped before an asterisk but kept before a letter. Bare addresses are found
    // in either letter case and in the middle of a word, and a closing full stop or comma is left
    // to the text after them. Markers that are empty or lack a partner fall back to literal text,
    // merged with their neighbours: "[](x) [a]()" is one text run.
    const struct {
        const char* in;
        MarkdownInlines out;
    } cases[] = {
        {"\\*\\*word\\*\\*", {text("**word**")}},
        {"a \\q b", {text("a \\q b")}},
        {"**a `b` c**", {strong({text("a "), code("b"), text(" c")})}},
        {"[site](https://x.org) word", {link({text("site")}, "https://x.org"), text(" word")}},
        {"[text] (not a link)", {text("[text] (not a link)")}},
        {"see https://x.org/a. next",
         {text("see "), link({text("https://x.org/a")}, "https://x.org/a"), text(". next")}},
        {"HTTPS://X.ORG,", {link({text("HTTPS://X.ORG")}, "HTTPS://X.ORG"), text(",")}},
        {"wordhttp://x.y", {text("word"), link({text("http://x.y")}, "http://x.y")}},
        {"``", {text("``")}},
        {"****", {text("****")}},
        {"**unclosed", {text("**unclosed")}},
        {"[](x) [a]()", {text("[](x) [a]()")}},
        {"`a` `", {code("a"), text(" `")}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(MarkdownParser::parseInline(c.in), c.out) << c.in;
}

// Many markers without partners must not make the walk quadratic.
TEST(MarkdownParser, UnmatchedMarkersStayLinear) {
    // About half a million markers: 200,000 brackets, 199,999 backticks and 100,000 asterisks. A
    // search to the end from each one would take on the order of 10^11 steps.
    const std::string hostile =
        std::string(200000, '[') + std::string(200000, '`').substr(1) + std::string(100000, '*');
    const auto inlines = MarkdownParser::parseInline(hostile);
    // Nothing measures time here: a quadratic walk would show as a test that drags on, and the
    // expectation only checks that the input did not vanish.
    ASSERT_FALSE(inlines.empty());
}

}  // namespace
}  // namespace tolvane
