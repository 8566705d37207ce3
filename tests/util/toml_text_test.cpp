#include "util/toml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tvn {
namespace {

// Each file keeps its byte rule: the journal and manifest spell every control
// byte but tab, line feed and carriage return as \u00XX; the drive-health file
// also uses \b and \f; the signature declaration writes lower-case digits.
TEST(TomlQuoted, EachRuleSpellsControlBytesItsWay) {
    const std::string text("a\b\f\t\n\r\"\\\x01\x1b\x7f\xC3\xA9\xFF\0", 15);
    EXPECT_EQ(tomlQuoted(text),
              std::string("\"a\\u0008\\u000C\\t\\n\\r\\\"\\\\\\u0001\\u001B\\u007F\xC3\xA9\xFF\\u0000\""));
    EXPECT_EQ(tomlQuoted(text, {.shortBackspaceAndFormFeed = true}),
              std::string("\"a\\b\\f\\t\\n\\r\\\"\\\\\\u0001\\u001B\\u007F\xC3\xA9\xFF\\u0000\""));
    EXPECT_EQ(tomlQuoted(text, {.shortBackspaceAndFormFeed = true, .lowerCaseHex = true}),
              std::string("\"a\\b\\f\\t\\n\\r\\\"\\\\\\u0001\\u001b\\u007f\xC3\xA9\xFF\\u0000\""));
    EXPECT_EQ(tomlQuoted(""), "\"\"");
}

}  // namespace
}  // namespace tvn
