#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tvn {

// Numbers written as text: decimal parsing and hexadecimal digits. Nothing here
// skips blanks, reads an exponent or wraps around; a caller trims first.

// Whether a leading '+' is read as part of a number.
enum class PlusSign { refuse, accept };

// Decimal digits only, at least one, with a value at most `max`; empty otherwise
// (a sign, a blank, an empty text, overflow).
std::optional<std::uint64_t> parseDecimal(std::string_view text,
                                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                                          PlusSign plus = PlusSign::refuse);
// An optional '-' (and '+' when accepted), then decimal digits, within [min, max].
std::optional<std::int64_t> parseSignedDecimal(std::string_view text, std::int64_t min, std::int64_t max,
                                               PlusSign plus = PlusSign::refuse);

enum class HexCase { lower, upper, either };

// The value of one hexadecimal digit of either case, or -1.
int hexDigitValue(char c);
// The digit for the low four bits of value; `letters` is lower or upper.
inline char hexDigit(unsigned value, HexCase letters = HexCase::lower) {
    return (letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0x0F];
}
// Appends the byte as two hexadecimal digits, high first.
inline void appendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::lower) {
    out += hexDigit(byte >> 4, letters);
    out += hexDigit(byte, letters);
}
// Whether the text is `length` hexadecimal digits of the accepted case.
bool isHexDigits(std::string_view text, std::size_t length, HexCase accepted);
// Whether the text is a SHA-256 written out: 64 hexadecimal digits (lower-case unless asked).
inline bool isSha256Hex(std::string_view text, HexCase accepted = HexCase::lower) {
    return isHexDigits(text, 64, accepted);
}

}  // namespace tvn
