/*
 * Turns text into numbers under strict limits: the whole text has to fit the format, or the result
 * is empty, false or -1. parseSignedDecimal strips a minus sign and leaves digits and overflow to
 * parseDecimal, then applies the caller's range.
 */
#include "util/number_text.h"

namespace tvn {

std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max, PlusSign plus) {
    if (plus == PlusSign::accept && !text.empty() && text.front() == '+') text.remove_prefix(1);
    // Also refuses a lone '+', whose sign was removed above.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value never passes max: with max 255 and value 25, digit 5
        // passes as (255 - 5) / 10 is 25, and digit 6 fails as the quotient is 24. A digit above
        // max is caught first, or the subtraction would wrap.
        if (digit > max || value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view text, std::int64_t min, std::int64_t max,
                                               PlusSign plus) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The magnitude of the most negative value is one more than the largest positive one.
    const std::optional<std::uint64_t> magnitude =
        parseDecimal(text, negative ? kLargest + 1 : kLargest, negative ? PlusSign::refuse : plus);
    if (!magnitude) return std::nullopt;
    // The magnitude 2^63 has no positive int64 counterpart to negate, so it maps to the minimum
    // directly.
    const std::int64_t value = !negative               ? static_cast<std::int64_t>(*magnitude)
                               : *magnitude > kLargest ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(*magnitude);
    if (value < min || value > max) return std::nullopt;
    return value;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isHexDigits(std::string_view text, std::size_t length, HexCase accepted) {
    // An empty text passes when length is 0.
    if (text.size() != length) return false;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'f';
        const bool upper = c >= 'A' && c <= 'F';
        if (!(digit || (lower && accepted != HexCase::upper) || (upper && accepted != HexCase::lower)))
            return false;
    }
    return true;
}

}  // namespace tvn
