/*
 * Tests UTF-16 decoding in two forms. The strict form appends UTF-8 and reports a status; the
 * display form calls back per code point and replaces or skips unpaired surrogates.
 */
#include "util/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace tvn {
namespace {

TEST(Utf16, PairsJoinAndUnpairedSurrogatesAreToldApart) {
    // A high surrogate at the end is truncated, since its partner may still follow; one followed
    // by another unit, or a low surrogate alone, is invalid. Output before the fault is kept, and
    // a zero unit is ordinary data.
    const struct {
        std::u16string units;
        Utf16Status status;
        std::string out;
    } cases[] = {
        {u"A\u00e9\u20ac", Utf16Status::ok, "A\xC3\xA9\xE2\x82\xAC"},
        {{u'x', 0xD83D, 0xDE00}, Utf16Status::ok, "x\xF0\x9F\x98\x80"},
        {{u'x', 0xD83D}, Utf16Status::truncated, "x"},
        {{u'x', 0xD83D, u'y'}, Utf16Status::invalid, "x"},
        {{0xDE00, u'y'}, Utf16Status::invalid, ""},
        {{u'a', 0, u'b'}, Utf16Status::ok, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(appendUtf16(c.units, out), c.status);
        EXPECT_EQ(out, c.out);
    }
}

TEST(Utf16, DisplayTextsReplaceOrSkipUnpairedSurrogates) {
    // Two unpaired units, then a pair: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, so replacing
    // yields two U+FFFD and skipping none.
    const std::u16string units{u'a', 0xD83D, u'b', 0xDE00, 0xD83D, 0xDE00};
    std::string replaced, skipped;
    forEachUtf16CodePoint(units, UnpairedSurrogate::replace, [&](char32_t cp) { appendUtf8(replaced, cp); });
    forEachUtf16CodePoint(units, UnpairedSurrogate::skip, [&](char32_t cp) { appendUtf8(skipped, cp); });
    EXPECT_EQ(replaced,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xF0\x9F\x98\x80");
    EXPECT_EQ(skipped, "ab\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace tvn
