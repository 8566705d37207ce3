/*
 * Sets the three signature keys in the text of a TOML manifest, and checks such a declaration
 * against the outcome of a signature check. The patch first scans the whole text into lines, each
 * carrying the string, bracket and brace state it starts in, then walks those lines to find the
 * signature table and its keys. Changes are gathered as byte ranges of the original text and
 * applied together at the end, so comments, spacing and line endings outside those ranges come
 * through unchanged. Text it finds malformed or ambiguous raises a ToolError before any result is
 * returned. Nothing is kept between calls.
 */
#include "archive/signature_declaration.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "util/errors.h"
#include "util/text.h"
#include "util/toml_text.h"

namespace tvn {
namespace {

// One line of the manifest as the scanner saw it.
struct TomlLine {
    std::size_t start = 0;          // offset of the first byte
    std::size_t end = 0;            // just past the content (a CR before the LF is not content)
    std::size_t next = 0;           // first byte of the following line
    std::uint32_t stringState = 0;  // multi-line string open at the start: 0 none, 1 basic, 2 literal
    std::int32_t bracketDepth = 0;  // open '[' and '{' outside strings and comments at the start
    std::int32_t braceDepth = 0;
    // Equal length means an index found here is also valid in the content: structure is searched
    // for in this copy, while key text is cut from the original, since quoted keys are blank here.
    std::string code;  // the content with string and comment bytes blanked; same length
};

// A change to the half-open byte range [begin, end) of the original text; begin equal to end
// inserts without removing anything. Offsets are not adjusted for other edits.
struct Edit {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string replacement;
};

// Values of the scanner state and of TomlLine::stringState. One-line strings need no state because
// they must close on the line that opens them.
constexpr std::uint32_t kNoString = 0;
constexpr std::uint32_t kMultilineBasic = 1;
constexpr std::uint32_t kMultilineLiteral = 2;

// Line ends are not blanks here: scanLines has already cut them off, so a carriage return
// elsewhere in a key is refused as an invalid byte.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The first test keeps the subtraction from wrapping and compare from throwing when `at` lies past
// the end.
bool startsWithAt(std::string_view text, std::size_t at, std::string_view what) {
    return at <= text.size() && text.size() - at >= what.size() && text.compare(at, what.size(), what) == 0;
}

std::size_t runLength(std::string_view text, std::size_t at, char c) {
    std::size_t n = 0;
    while (at + n < text.size() && text[at + n] == c) ++n;
    return n;
}

// Returns the text's size when it is empty or all blank, so callers compare with size() before
// indexing.
std::size_t firstNonBlank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    return i;
}

// Returns 0 for all-blank text. On a TomlLine's code this also drops a trailing comment, whose
// bytes are blanks there: "[a] # x" gives 3.
std::size_t trimmedLength(std::string_view text) {
    std::size_t n = text.size();
    while (n > 0 && isBlank(text[n - 1])) --n;
    return n;
}

// Index of the quote that closes a one-line basic string whose opening quote is
// at `open`, or npos. A backslash skips itself and the byte after it.
std::size_t closeOfBasicString(std::string_view content, std::size_t open) {
    // In "a\"b" with the opening quote at 0, the backslash at 2 moves i to 4, so the quote at 3 is
    // passed over and 5 is returned. A backslash as the last byte moves i past the end and gives
    // npos.
    for (std::size_t i = open + 1; i < content.size();) {
        if (content[i] == '\\') {
            i += 2;
            continue;
        }
        if (content[i] == '"') return i;
        ++i;
    }
    return std::string_view::npos;
}

// Replaced and inserted values both go through here, so they are written in one style whatever
// quotes the old value had.
std::string quotedTomlString(std::string_view bytes) {
    return tomlQuoted(bytes, {.shortBackspaceAndFormFeed = true, .lowerCaseHex = true});
}

// A basic-quoted key segment; `i` is just past the opening quote and ends just
// past the closing one.
std::string readQuotedKeySegment(std::string_view text, std::size_t& i) {
    TomlStringRead read = readTomlString(text.substr(std::min(i, text.size())), {.stopAtQuote = true});
    switch (read.error) {
        case TomlStringError::none:
            // read.end counts from the start of the substring, so it is added to i rather than
            // assigned.
            i += read.end;
            return std::move(read.text);
        case TomlStringError::unterminated:
            throw ToolError("manifest.toml contains an unterminated quoted key");
        case TomlStringError::incompleteEscape:
            throw ToolError("manifest.toml contains an invalid quoted key escape");
        case TomlStringError::shortUnicode:
            throw ToolError("manifest.toml contains a short Unicode key escape");
        case TomlStringError::badHexDigit:
            throw ToolError("manifest.toml contains an invalid Unicode key escape");
        case TomlStringError::notScalar:
            throw ToolError("manifest.toml contains an invalid Unicode key");
        default:
            throw ToolError("manifest.toml contains an unsupported quoted key escape");
    }
}

bool isBareKeyByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The segments of a TOML key: one for a plain key, several for a dotted one.
std::vector<std::string> parseTomlKeyPath(std::string_view text) {
    std::vector<std::string> segments;
    std::size_t i = 0;
    // Each round reads one segment and then needs either the end of the text or a dot. `a . "b.c"`
    // gives the two segments a and b.c, while "a." fails in the next round as an empty key. A
    // returned list therefore holds at least one segment, which lets callers use front().
    for (;;) {
        while (i < text.size() && isBlank(text[i])) ++i;
        if (i >= text.size()) throw ToolError("manifest.toml contains an empty TOML key");
        if (text[i] == '"') {
            ++i;
            segments.push_back(readQuotedKeySegment(text, i));
        } else if (text[i] == '\'') {
            // Literal keys have no escapes, so the next single quote closes the segment.
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos)
                throw ToolError("manifest.toml contains an unterminated literal key");
            segments.emplace_back(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            const std::size_t begin = i;
            while (i < text.size() && isBareKeyByte(text[i])) ++i;
            if (i == begin) throw ToolError("manifest.toml contains an invalid bare key");
            segments.emplace_back(text.substr(begin, i - begin));
        }
        while (i < text.size() && isBlank(text[i])) ++i;
        if (i >= text.size()) return segments;
        if (text[i] != '.') throw ToolError("manifest.toml contains an invalid dotted key");
        ++i;
    }
}

// Splits the text into lines and scans each for strings, comments and the
// bracket and brace depths, in document order.
std::vector<TomlLine> scanLines(std::string_view text) {
    std::vector<TomlLine> lines;
    // These three carry over from line to line; each line records their values before its own
    // bytes are scanned.
    std::uint32_t state = kNoString;
    std::int32_t brackets = 0;
    std::int32_t braces = 0;
    for (std::size_t start = 0; start < text.size();) {
        TomlLine line;
        line.start = start;
        const std::size_t feed = text.find('\n', start);
        line.next = feed == std::string_view::npos ? text.size() : feed + 1;
        line.end = feed == std::string_view::npos ? text.size() : feed;
        // The start check keeps an empty line from looking at the byte before it.
        if (line.end > start && text[line.end - 1] == '\r') --line.end;
        line.stringState = state;
        line.bracketDepth = brackets;
        line.braceDepth = braces;
        const std::string_view content = text.substr(start, line.end - start);
        line.code.assign(content.size(), ' ');

        for (std::size_t i = 0; i < content.size();) {
            if (state == kMultilineLiteral) {
                if (startsWithAt(content, i, "'''")) {
                    // TOML allows one or two quotes of content right against the closing three, so
                    // a run of up to five belongs to the string. Taking just three would leave the
                    // extra quotes to open a new string.
                    i += std::min<std::size_t>(runLength(content, i, '\''), 5);
                    state = kNoString;
                } else {
                    ++i;
                }
                continue;
            }
            if (state == kMultilineBasic) {
                // An odd number of backslashes before the quote escapes it, an even number is
                // itself made of escaped backslashes: \""" does not close here, \\""" does.
                std::size_t backslashes = 0;
                while (backslashes < i && content[i - 1 - backslashes] == '\\') ++backslashes;
                if (startsWithAt(content, i, "\"\"\"") && backslashes % 2 == 0) {
                    i += std::min<std::size_t>(runLength(content, i, '"'), 5);
                    state = kNoString;
                } else {
                    ++i;
                }
                continue;
            }
            const char c = content[i];
            if (c == '"') {
                // Tested before the one-line case, which would read the first two quotes as an
                // empty string.
                if (startsWithAt(content, i, "\"\"\"")) {
                    state = kMultilineBasic;
                    i += 3;
                    continue;
                }
                const std::size_t close = closeOfBasicString(content, i);
                if (close == std::string_view::npos)
                    throw ToolError("manifest.toml contains an unterminated basic string");
                i = close + 1;
            } else if (c == '\'') {
                if (startsWithAt(content, i, "'''")) {
                    state = kMultilineLiteral;
                    i += 3;
                    continue;
                }
                const std::size_t close = content.find('\'', i + 1);
                if (close == std::string_view::npos)
                    throw ToolError("manifest.toml contains an unterminated literal string");
                i = close + 1;
            } else if (c == '#') {
                // The rest of the line stays blank in `code`, so quotes, brackets and equals signs
                // in a comment have no effect.
                break;
            } else {
                line.code[i] = c;
                ++i;
            }
        }

        const std::size_t j = firstNonBlank(content);
        const std::size_t trimmed = trimmedLength(line.code);
        // A line counts as a header only when it starts outside strings, arrays and inline tables,
        // so a nested row such as "[1, 2]" inside an open array is still counted as brackets.
        // Whether the header is well formed is left to patchManifestSignatureDeclaration.
        const bool isHeader = line.stringState == kNoString && line.bracketDepth == 0 &&
                              line.braceDepth == 0 && j < content.size() && content[j] == '[' &&
                              trimmed > 0 && line.code[trimmed - 1] == ']';
        if (!isHeader) {
            // Counting over `code` ignores brackets in strings: x = "[" leaves the depth at 0.
            for (const char c : line.code) {
                if (c == '[') {
                    ++brackets;
                } else if (c == ']') {
                    if (brackets == 0) throw ToolError("manifest.toml contains an unmatched array bracket");
                    --brackets;
                } else if (c == '{') {
                    ++braces;
                } else if (c == '}') {
                    if (braces == 0)
                        throw ToolError("manifest.toml contains an unmatched inline-table brace");
                    --braces;
                }
            }
        }
        lines.push_back(std::move(line));
        start = lines.back().next;
    }
    // An unclosed string or array would make the lines after it look like continuations, which the
    // patch skips, so the scan refuses the text instead.
    if (state != kNoString) throw ToolError("manifest.toml contains an unterminated multiline string");
    if (brackets != 0 || braces != 0)
        throw ToolError("manifest.toml contains an unterminated array or inline table");
    return lines;
}

// One key the signature table must end up with. `present` is set once the key has been seen and
// its value replaced; keys still unset after the walk are inserted.
struct NewValue {
    const char* key;
    std::string quoted;
    bool present = false;
};

// The edit that replaces the string value of `key = value` (the '=' at `equals`).
Edit replaceValue(const TomlLine& line, std::string_view content, std::size_t equals,
                  const std::string& quoted) {
    std::size_t i = equals + 1;
    while (i < content.size() && isBlank(content[i])) ++i;
    if (i >= content.size() || (content[i] != '"' && content[i] != '\''))
        throw ToolError("manifest [signature] values must be single-line strings");
    const char quote = content[i];
    if (startsWithAt(content, i, std::string(3, quote)))
        throw ToolError("manifest [signature] values must not use multiline strings");
    // A backslash is an ordinary byte in a literal string, so only the double-quoted form needs
    // the escape-aware search.
    const std::size_t close = quote == '"' ? closeOfBasicString(content, i) : content.find('\'', i + 1);
    if (close == std::string_view::npos)
        throw ToolError("manifest [signature] contains an unterminated string value");
    std::size_t after = close + 1;
    while (after < content.size() && isBlank(content[after])) ++after;
    // Only a comment may follow the value, and it is kept because the edit stops at the closing
    // quote.
    if (after < content.size() && content[after] != '#')
        throw ToolError("manifest [signature] value has ambiguous trailing syntax");
    // The range includes both quotes, so a single-quoted value becomes a double-quoted one. For
    // file = "x" the equals sign is at 5, i is 7 and close is 9, giving bytes 7 to 10 from the
    // line start.
    return Edit{line.start + i, line.start + close + 1, quoted};
}

// Copies the text between edits and puts each replacement in its place. Sorting allows edits in
// any order; overlapping or out-of-range ones throw, while an insertion exactly where the previous
// edit ended is accepted, as when new keys follow a replaced value at the end of the text.
std::string applyEdits(std::string_view text, std::vector<Edit> edits) {
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t copied = 0;
    for (const Edit& edit : edits) {
        if (edit.begin < copied || edit.end < edit.begin || edit.end > text.size())
            throw ToolError("internal error while patching manifest [signature]");
        out.append(text.substr(copied, edit.begin - copied));
        out += edit.replacement;
        copied = edit.end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

// Returns the text with scheme, file and signer_fingerprint set in [signature]. Existing values
// are replaced where they stand, absent keys are added at the end of the table, and an absent
// table is appended. Other keys in the table are left alone.
std::string patchManifestSignatureDeclaration(std::string_view text, std::string_view fingerprint) {
    const std::string normalized = normalizeCertificateFingerprint(fingerprint);
    // Absent keys are written in this order.
    std::array<NewValue, 3> values{{{"scheme", quotedTomlString(kManifestSignatureScheme)},
                                    {"file", quotedTomlString(kManifestSignatureFilename)},
                                    {"signer_fingerprint", quotedTomlString(normalized)}}};

    const std::vector<TomlLine> lines = scanLines(text);

    bool atRoot = true;
    bool inSignature = false;
    bool found = false;
    // The text's size also means that no header after [signature] has been met yet; a line's start
    // is always smaller, so the two cannot be confused.
    std::size_t insertionOffset = text.size();
    std::string tableNewline;
    std::vector<Edit> edits;
    for (const TomlLine& line : lines) {
        // Lines that begin inside a multi-line string, array or inline table are continuations,
        // where a leading '[' or a '=' is neither a header nor an assignment.
        if (line.stringState != kNoString || line.bracketDepth != 0 || line.braceDepth != 0) continue;
        const std::string_view content = text.substr(line.start, line.end - line.start);
        const std::size_t j = firstNonBlank(content);
        if (j >= content.size()) continue;

        if (content[j] == '[') {
            const std::string_view code = line.code;
            const std::size_t k = firstNonBlank(code);
            const std::size_t v = trimmedLength(code);
            const bool isArray = k + 1 < v && code[k + 1] == '[';
            const std::size_t p = isArray ? 2 : 1;
            // The length test comes first: it keeps v - 2 and v - p from wrapping for short input
            // such as "[[]".
            if (v < k + 2 * p || code[v - 1] != ']' || (isArray && code[v - 2] != ']'))
                throw ToolError("manifest.toml contains an ambiguous table header");
            if (j + p > v - p || v - p > content.size())
                throw ToolError("manifest.toml contains an invalid table header");
            // For "[ signature ] # x", v is 13 and p is 1, so the 11 bytes between the brackets
            // are parsed and their blanks dropped.
            const std::vector<std::string> path = parseTomlKeyPath(content.substr(j + p, v - p - (j + p)));
            // Must run before inSignature is updated. Only the first header after the table sets
            // the offset, so new keys land just before that header and still belong to
            // [signature].
            if (inSignature && insertionOffset == text.size()) insertionOffset = line.start;
            atRoot = false;
            if (path.front() == "signature") {
                // Subtables and arrays of tables under this name are refused, so the three keys
                // have a single place to be.
                if (path.size() > 1 || isArray)
                    throw ToolError("manifest.toml contains an ambiguous [signature] namespace");
                if (found) throw ToolError("manifest.toml contains duplicate [signature] tables");
                // Empty when the header is the last line and has no line feed; the default line
                // ending is used then.
                tableNewline = std::string(text.substr(line.end, line.next - line.end));
                inSignature = true;
                found = true;
            } else {
                inSignature = false;
            }
            continue;
        }

        // Searching `code` passes over an equals sign inside a quoted key, as in "a=b" = 1.
        // Comment lines have none left and are skipped.
        const std::size_t equals = line.code.find('=');
        if (equals == std::string::npos) continue;
        if (j >= equals) throw ToolError("manifest.toml contains an empty assignment key");
        // Keys of every table are parsed, so a malformed key outside [signature] also stops the
        // patch.
        const std::vector<std::string> path = parseTomlKeyPath(content.substr(j, equals - j));
        // Before the first header, `signature.file = ...` or `signature = {...}` already defines
        // the table, and adding a [signature] header would define it twice.
        if (atRoot && path.front() == "signature")
            throw ToolError("manifest.toml contains an ambiguous dotted signature declaration");
        if (!inSignature) continue;
        for (NewValue& value : values) {
            if (path.front() != value.key) continue;
            if (path.size() > 1)
                throw ToolError("manifest.toml contains an ambiguous nested [signature] key");
            if (value.present)
                throw ToolError(std::string("manifest.toml contains a duplicate [signature].") + value.key);
            value.present = true;
            edits.push_back(replaceValue(line, content, equals, value.quoted));
        }
    }

    // The text's own line ending: CRLF when its first line feed follows a CR.
    const std::size_t firstFeed = text.find('\n');
    const std::string defaultNewline =
        firstFeed != std::string_view::npos && firstFeed > 0 && text[firstFeed - 1] == '\r' ? "\r\n" : "\n";
    if (!found || tableNewline.empty()) tableNewline = defaultNewline;

    if (found) {
        std::string insertion;
        for (const NewValue& value : values) {
            if (!value.present) insertion += std::string(value.key) + " = " + value.quoted + tableNewline;
        }
        if (!insertion.empty()) {
            // Text that ends without a line feed would otherwise have the first new key glued to
            // its last line.
            if (insertionOffset != 0 && text[insertionOffset - 1] != '\n') insertion.insert(0, tableNewline);
            edits.push_back(Edit{insertionOffset, insertionOffset, std::move(insertion)});
        }
    } else {
        std::string table;
        if (!text.empty() && text.back() != '\n') table += defaultNewline;
        table += "[signature]" + defaultNewline;
        for (const NewValue& value : values)
            table += std::string(value.key) + " = " + value.quoted + defaultNewline;
        // A table runs until the next header, so placing the new one at the end keeps it from
        // taking over keys of another table.
        edits.push_back(Edit{text.size(), text.size(), std::move(table)});
    }
    return applyEdits(text, std::move(edits));
}

// Returns normally when nothing is declared or the declaration agrees with `result`, and throws
// ToolError otherwise.
void validateManifestSignatureBinding(std::string_view declaredScheme, std::string_view declaredFile,
                                      std::string_view declaredFingerprint,
                                      const ManifestSignatureResult& result) {
    // With all three empty, `result` is not looked at. A partial declaration goes on and fails at
    // the first check it does not meet.
    if (declaredScheme.empty() && declaredFile.empty() && declaredFingerprint.empty()) return;
    if (declaredScheme != kManifestSignatureScheme)
        throw ToolError("manifest declares an unsupported signature scheme");
    if (declaredFile != kManifestSignatureFilename)
        throw ToolError("manifest declares an invalid detached signature file");
    if (declaredFingerprint.empty())
        throw ToolError("manifest signature declaration has no signer fingerprint");
    switch (result.verdict) {
        // Both verdicts pass alike: this function does not report whether the signer is trusted.
        case ManifestSignatureVerdict::ValidUntrusted:
        case ManifestSignatureVerdict::Trusted:
            break;
        case ManifestSignatureVerdict::Unsigned:
            throw ToolError("manifest declares a detached signature, but manifest.toml.p7s is missing");
        default:
            throw ToolError("manifest signature is invalid: " + result.detail);
    }
    // The declared value gets the same normalization the patch applies before writing. It may
    // match either the SHA-1 or the SHA-256 fingerprint of the signer.
    const std::string declared = normalizeCertificateFingerprint(declaredFingerprint);
    if (declared != result.signer_sha1 && declared != result.signer_sha256)
        throw ToolError("manifest signer fingerprint does not match the certificate in manifest.toml.p7s");
}

}  // namespace tvn
