#include "core/utf8_text.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(ReplaceInvalidUtf8, OneReplacementPerMaximalInvalidSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\x80", r},                          // stray continuation byte
        {"\xC0\xAF", r + r},                  // overlong lead bytes are invalid alone
        {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xE2\x82", r},                      // truncated at the end
        {"\xE2\x82"
         "x",
         r + "x"},  // truncated in the middle
        {"\xF0\x9F\x98", r},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(replaceInvalidUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolvane
