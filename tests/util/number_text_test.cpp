// Decimal and hexadecimal text: the one parser every reader of counts and sizes uses.
#include "util/number_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tvn {
namespace {

// The limit for cases that are about syntax or 64-bit overflow rather than a smaller cap.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Overflow has to be noticed while digits are added up: in 64 bits 18446744073709551616 would wrap
// to 0 and 99999999999999999999 to 7766279631452241919, both ordinary-looking values. The length
// of the text is no substitute for that check, since leading zeros are allowed and a long text can
// still mean 42.
TEST(NumberText, DecimalTakesDigitsOnlyUpToItsLimit) {
    const struct {
        const char* text;
        // The largest value accepted, itself included: with 9, "10" is refused. The limit holds
        // for the first digit too, so "5" is refused with 3, and a limit of 0 still admits "0".
        std::uint64_t max;
        // Whether a single leading plus is allowed. It must be followed by a digit, so "+" alone
        // is refused even with accept.
        PlusSign plus;
        // nullopt means refused, which keeps a refusal apart from a valid 0.
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"0", kMax64, PlusSign::refuse, 0},
        {"007", kMax64, PlusSign::refuse, 7},
        {"18446744073709551615", kMax64, PlusSign::refuse, kMax64},
        {"18446744073709551616", kMax64, PlusSign::refuse, std::nullopt},
        {"99999999999999999999", kMax64, PlusSign::refuse, std::nullopt},
        {"000000000000000000000000000042", kMax64, PlusSign::refuse, 42},
        {"4294967295", 0xFFFFFFFF, PlusSign::refuse, 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFF, PlusSign::refuse, std::nullopt},
        {"10", 9, PlusSign::refuse, std::nullopt},
        {"5", 3, PlusSign::refuse, std::nullopt},
        {"0", 0, PlusSign::refuse, 0},
        {"", kMax64, PlusSign::refuse, std::nullopt},
        {"-1", kMax64, PlusSign::refuse, std::nullopt},
        {"+1", kMax64, PlusSign::refuse, std::nullopt},
        {"+1", kMax64, PlusSign::accept, 1},
        {"+", kMax64, PlusSign::accept, std::nullopt},
        {"++1", kMax64, PlusSign::accept, std::nullopt},
        {" 1", kMax64, PlusSign::refuse, std::nullopt},
        {"1 ", kMax64, PlusSign::refuse, std::nullopt},
        {"1e3", kMax64, PlusSign::refuse, std::nullopt},
        {"0x10", kMax64, PlusSign::refuse, std::nullopt},
        {"١", kMax64, PlusSign::refuse, std::nullopt},  // a digit of another script
    };
    for (const auto& c : cases) {
        // The quotes make an empty text or a stray space visible in a failure message.
        SCOPED_TRACE(std::string("'") + c.text + "' max " + std::to_string(c.max));
        EXPECT_EQ(parseDecimal(c.text, c.max, c.plus), c.expected);
    }
    // A text with a NUL inside is not a number that ends early.
    EXPECT_EQ(parseDecimal(std::string_view("12\0"
                                            "3",
                                            4)),
              std::nullopt);
}

// The two ends are not symmetric: 2147483648 is refused without a minus and accepted with one. A
// parser that read the digits into a signed value and negated it afterwards would fail on the
// minimum, whose magnitude is one more than the maximum. At most one sign may stand before the
// digits, with nothing between them.
TEST(NumberText, SignedDecimalKeepsToItsRangeAtBothEnds) {
    // The 32-bit bounds are kept in 64 bits, so -2147483649 is a representable value that must be
    // refused for its range.
    constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const struct {
        const char* text;
        // Both bounds are included. "-1" is well formed, yet refused where the range is 0 to 10.
        std::int64_t min;
        std::int64_t max;
        PlusSign plus;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"-2147483648", kMin32, kMax32, PlusSign::refuse, kMin32},
        {"-2147483649", kMin32, kMax32, PlusSign::refuse, std::nullopt},
        {"2147483647", kMin32, kMax32, PlusSign::refuse, kMax32},
        {"2147483648", kMin32, kMax32, PlusSign::refuse, std::nullopt},
        {"-9223372036854775808", kMin, kMax, PlusSign::refuse, kMin},
        {"-9223372036854775809", kMin, kMax, PlusSign::refuse, std::nullopt},
        {"9223372036854775807", kMin, kMax, PlusSign::refuse, kMax},
        {"9223372036854775808", kMin, kMax, PlusSign::refuse, std::nullopt},
        {"-0", kMin32, kMax32, PlusSign::refuse, 0},
        {"-1", 0, 10, PlusSign::refuse, std::nullopt},
        {"+5", kMin32, kMax32, PlusSign::refuse, std::nullopt},
        {"+5", kMin32, kMax32, PlusSign::accept, 5},
        {"-+5", kMin32, kMax32, PlusSign::accept, std::nullopt},
        {"+-5", kMin32, kMax32, PlusSign::accept, std::nullopt},
        {"--5", kMin32, kMax32, PlusSign::refuse, std::nullopt},
        {"-", kMin32, kMax32, PlusSign::refuse, std::nullopt},
        {"", kMin32, kMax32, PlusSign::refuse, std::nullopt},
        {"- 5", kMin32, kMax32, PlusSign::refuse, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseSignedDecimal(c.text, c.min, c.max, c.plus), c.expected);
    }
}

TEST(NumberText, HexDigitsBothWaysAndSha256Text) {
    for (unsigned v = 0; v < 16; ++v) {
        // hexDigitValue takes letters of either case, so both spellings lead back to the same
        // value.
        EXPECT_EQ(hexDigitValue(hexDigit(v)), static_cast<int>(v));
        EXPECT_EQ(hexDigitValue(hexDigit(v, HexCase::upper)), static_cast<int>(v));
    }
    // Pins lower case as the default, which the round trip above would not notice if it changed.
    EXPECT_EQ(hexDigit(10), 'a');
    EXPECT_EQ(hexDigit(10, HexCase::upper), 'A');
    // Mostly the neighbours of the valid ranges: '/' and ':' enclose the digits, '@' and 'G' the
    // upper-case letters, '`' and 'g' the lower-case ones. The explicit length keeps the NUL in
    // the string.
    for (const char c : std::string("gG/:@`\x7f \0", 10)) EXPECT_EQ(hexDigitValue(c), -1) << int(c);

    const std::string lower(64, 'a');
    const std::string upper(64, 'F');
    // A single upper-case letter in the last place shows that the case check reaches the 64th
    // character.
    const std::string mixed = std::string(63, '0') + "B";
    const struct {
        std::string text;
        // The answer expected from the default mode, which refuses upper-case letters.
        bool lowerOnly;
        bool eitherCase;
    } cases[] = {
        {lower, true, true},
        {upper, false, true},
        {mixed, false, true},
        {std::string(63, 'a'), false, false},
        {std::string(65, 'a'), false, false},
        {std::string(63, 'a') + "g", false, false},
        {std::string(63, 'a') + " ", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isSha256Hex(c.text), c.lowerOnly);
        EXPECT_EQ(isSha256Hex(c.text, HexCase::either), c.eitherCase);
    }
    EXPECT_TRUE(isSha256Hex(upper, HexCase::upper));
    EXPECT_FALSE(isSha256Hex(lower, HexCase::upper));
    // Empty text is accepted here, while isSha256Hex refuses it for want of 64 digits.
    EXPECT_TRUE(isHexDigits("", 0, HexCase::lower));
}

}  // namespace
}  // namespace tvn
