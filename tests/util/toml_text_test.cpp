/*
 * Tests the TOML string writer and reader as a pair. Exact texts pin the writer's quoting options,
 * a round trip shows that the reader restores what the writer wrote, and a table pins the reader's
 * error or text for full, journal, key and lenient rules. The writer returns the string with its
 * quotes, while the reader takes the body without the opening one, so the tests strip quotes
 * between the two.
 */
#include "util/toml_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tvn {
namespace {

// Each file keeps its byte rule: the journal and manifest spell every control
// byte but tab, line feed and carriage return as \u00XX; the drive-health file
// also uses \b and \f; the signature declaration writes lower-case digits.
TEST(TomlQuoted, EachRuleSpellsControlBytesItsWay) {
    // The explicit length of 15 keeps the final NUL, at which a plain C string would end. The
    // bytes C3 A9 and the lone FF come out unescaped in the expected texts: the writer neither
    // escapes nor checks bytes above 0x7F.
    const std::string text("a\b\f\t\n\r\"\\\x01\x1b\x7f\xC3\xA9\xFF\0", 15);
    EXPECT_EQ(tomlQuoted(text),
              std::string("\"a\\u0008\\u000C\\t\\n\\r\\\"\\\\\\u0001\\u001B\\u007F\xC3\xA9\xFF\\u0000\""));
    EXPECT_EQ(tomlQuoted(text, {.shortBackspaceAndFormFeed = true}),
              std::string("\"a\\b\\f\\t\\n\\r\\\"\\\\\\u0001\\u001B\\u007F\xC3\xA9\xFF\\u0000\""));
    EXPECT_EQ(tomlQuoted(text, {.shortBackspaceAndFormFeed = true, .lowerCaseHex = true}),
              std::string("\"a\\b\\f\\t\\n\\r\\\"\\\\\\u0001\\u001b\\u007f\xC3\xA9\xFF\\u0000\""));
    EXPECT_EQ(tomlQuoted(""), "\"\"");
}

// Every string any rule set reads back equals what tomlQuoted wrote.
TEST(ReadTomlString, ReadsBackWhatEveryQuotingWrote) {
    std::string bytes;
    // Covers the ASCII bytes except NUL; the next line adds a two-byte and a four-byte UTF-8
    // character.
    for (int b = 1; b < 0x80; ++b) bytes += static_cast<char>(b);
    bytes += "\xC3\xA9\xF0\x9F\x98\x80";
    const TomlStringRules strict{.backspaceAndFormFeed = false, .longUnicode = false, .largestEscape = 0x7F};
    for (const TomlQuoting quoting : {TomlQuoting{}, TomlQuoting{true, true}}) {
        const std::string quoted = tomlQuoted(bytes, quoting);
        // Drops the opening and closing quotes. The view points into quoted, which must outlive
        // it.
        const std::string_view body = std::string_view(quoted).substr(1, quoted.size() - 2);
        EXPECT_EQ(readTomlString(body).text, bytes);
        // Quoting with the short forms writes \b and \f, which the strict rules refuse, so only
        // the default quoting is read back with them.
        if (!quoting.shortBackspaceAndFormFeed) {
            EXPECT_EQ(readTomlString(body, strict).text, bytes);
        }
        const TomlStringRead lenient = readTomlString(body, TomlStringRules{.lenient = true});
        EXPECT_EQ(lenient.text, bytes);
        // Puts back the closing quote and adds text after it, as on a key's line. The body also
        // holds an escaped quote, at which the reader must not stop.
        const std::string closed = std::string(body) + "\" = 1";
        const TomlStringRead key = readTomlString(closed, TomlStringRules{.stopAtQuote = true});
        EXPECT_EQ(key.text, bytes);
        // The end is the offset just past the closing quote: a body of n bytes has its quote at
        // offset n, so the end is n + 1 and a caller can go on parsing from there.
        EXPECT_EQ(key.end, body.size() + 1);
    }
}

TEST(ReadTomlString, EachRuleSetRefusesOrKeepsWhatItDoesNotKnow) {
    using E = TomlStringError;
    const TomlStringRules full{};
    // Escapes above 0x7F, the \U form, \b and \f, and raw control bytes are all refused here, each
    // with its own row below.
    const TomlStringRules journal{
        .backspaceAndFormFeed = false, .longUnicode = false, .largestEscape = 0x7F, .refuseControl = true};
    const TomlStringRules key{.stopAtQuote = true};
    const TomlStringRules lenient{.lenient = true};
    const struct {
        const char* name;
        std::string body;
        TomlStringRules rules;
        E error;
        std::string text;  // when it reads
    } cases[] = {
        {"escapes", R"(a\"b\\c\td\ne\rf\bg\fh)", full, E::none, "a\"b\\c\td\ne\rf\bg\fh"},
        {"unicode", R"(\u00e9\U0001F600\u0041)", full, E::none,
         "\xC3\xA9\xF0\x9F\x98\x80"
         "A"},
        {"final backslash", "ab\\", full, E::incompleteEscape, ""},
        {"unknown letter", R"(a\qb)", full, E::unsupportedEscape, ""},
        {"short \\u", R"(\u12)", full, E::shortUnicode, ""},
        {"short \\U", R"(\U0001F60)", full, E::shortUnicode, ""},
        {"bad digit", R"(\u12G4)", full, E::badHexDigit, ""},
        {"surrogate", R"(\uD800)", full, E::notScalar, ""},
        {"beyond U+10FFFF", R"(\U00110000)", full, E::notScalar, ""},
        {"raw control kept",
         "a\x01"
         "b",
         full, E::none,
         "a\x01"
         "b"},
        {"raw control refused",
         "a\x01"
         "b",
         journal, E::controlCharacter, ""},
        {"no \\b in journal", R"(\b)", journal, E::unsupportedEscape, ""},
        {"no \\U in journal", R"(\U00000041)", journal, E::unsupportedEscape, ""},
        {"ASCII only in journal", R"(\u0080)", journal, E::beyondLargest, ""},
        {"journal's largest", R"(\u007F)", journal, E::none, "\x7F"},
        {"key ends at its quote", R"(a\"b"c)", key, E::none, "a\"b"},
        {"key unterminated", R"(ab\")", key, E::unterminated, ""},
        {"key final backslash", "ab\\", key, E::incompleteEscape, ""},
        {"lenient unknown letter", R"(a\qb\"\\)", lenient, E::none, "aqb\"\\"},
        {"lenient final backslash", "ab\\", lenient, E::none, "ab\\"},
        {"lenient bad unicode", R"(\u12G4\uD800x)", lenient, E::none, R"(\u12G4\uD800x)"},
        {"lenient short unicode", R"(\U12)", lenient, E::none, R"(\U12)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TomlStringRead read = readTomlString(c.body, c.rules);
        EXPECT_EQ(read.error, c.error);
        // Rows that fail expect an empty text, so a refused string must not hand back the part
        // read before the error.
        EXPECT_EQ(read.text, c.text);
    }
}

}  // namespace
}  // namespace tvn
