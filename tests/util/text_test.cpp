/*
 * Pins the exact output of the text helpers: hex, human-readable sizes, UTF-8 to wide conversion
 * and back, case folding and the UTC timestamp. The UTF-8 table runs each input through decoding,
 * validation and display text, so the three must agree on what is malformed. Failing rows print
 * their bytes in hex, because malformed input may not print.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tvn {
namespace {

TEST(ToHex, LowercaseTwoDigitsPerByte) {
    const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
    EXPECT_EQ(toHex(bytes, 3), "00abff");
    EXPECT_EQ(toHex(bytes, 0), "");
}

TEST(HumanSize, ChoosesUnitBeforeRounding) {
    // The unit comes from the unrounded count: 1048575 is one byte short of 1 MiB, so it stays in
    // KiB, and 1048575 / 1024 = 1023.999 then rounds to 1024.00. UINT64_MAX reaches 16.00 EiB the
    // same way and checks the top of the range.
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {{0, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1.00 KiB"},
                 {1536, "1.50 KiB"},
                 {1048575, "1024.00 KiB"},
                 {4ULL << 30, "4.00 GiB"},
                 {UINT64_MAX, "16.00 EiB"}};
    for (const auto& c : cases) EXPECT_EQ(humanSize(c.bytes), c.text) << c.bytes;
}

TEST(Utf8, MalformedSequencesBecomeOneReplacementPerByte) {
    // A bad sequence costs one U+FFFD per byte that cannot be used, and decoding resumes at the
    // next byte: C3 28 gives U+FFFD and then the plain "(", while the cut-off E2 82 gives two.
    const struct {
        std::string bytes;
        std::wstring wide;
        bool valid;
    } cases[] = {
        {"", L"", true},
        {"abc", L"abc", true},
        {"\xC3\xA9", L"\u00E9", true},
        {"\xF0\x9F\x98\x80", L"\U0001F600", true},
        {"\xC3\x28", L"\uFFFD(", false},
        {"\xE2\x82", L"\uFFFD\uFFFD", false},
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD", false},            // encoded surrogate
        {"\xC0\xAF", L"\uFFFD\uFFFD", false},                      // overlong
        {"\x80x", L"\uFFFDx", false},                              // lone continuation
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToWide(c.bytes), c.wide) << toHex(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << toHex(c.bytes.data(), c.bytes.size());
        // The display form of bytes is the same decoding, kept as UTF-8.
        EXPECT_EQ(displayText(c.bytes), wideToUtf8(c.wide)) << toHex(c.bytes.data(), c.bytes.size());
    }
}

TEST(Utf8, WideRoundTripAndInvalidCodePoints) {
    const std::string text = "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(wideToUtf8(utf8ToWide(text)), text);
    // A lone surrogate and a value above U+10FFFF have no UTF-8 form, so both become EF BF BD,
    // which is U+FFFD. The second value needs a wchar_t of 32 bits, as on Linux.
    EXPECT_EQ(wideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(wideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
}

TEST(FoldCaseInvariant, LowersWithoutLocale) {
    EXPECT_EQ(foldCaseInvariant(L""), L"");
    EXPECT_EQ(foldCaseInvariant(L"README.TXT"), L"readme.txt");
    // U+0130 folds to two code points, i and U+0307, so the result can be longer than the input
    // and must not be written into a buffer of the same length.
    EXPECT_EQ(foldCaseInvariant(L"\u00C4RGER \u0130"), L"\u00E4rger i\u0307");  // dotted I grows
}

TEST(IsoTimestampUtc, HasTheFixedShape) {
    const std::string t = isoTimestampUtc();
    // Ten characters of date, the T, eight of time and the Z make 20.
    ASSERT_EQ(t.size(), 20u);
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], 'Z');
}

}  // namespace
}  // namespace tvn
