#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::text {

// Unicode helpers for the app's texts. Every function takes and returns UTF-8;
// ill-formed input bytes are read as U+FFFD, never as an error.

// Decodes UTF-8 into code points, each ill-formed sequence becoming U+FFFD.
std::u32string decodeUtf8Lenient(std::string_view utf8);
// Encodes code points as UTF-8 (a surrogate or a value above U+10FFFF as U+FFFD).
std::string encodeUtf8(std::u32string_view codePoints);
// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Unicode White_Space: spaces, tabs and line breaks alike.
bool isWhitespace(char32_t c);
// Tab and the space separators (Zs); no line breaks.
bool isHorizontalSpace(char32_t c);
// Decimal digits, letter numbers and other numbers (Nd, Nl, No).
bool isNumeric(char32_t c);

// Removes white space and line breaks from both ends.
std::string trimWhitespace(std::string_view s);
// Removes tabs and space separators from both ends; line breaks stay.
std::string trimHorizontal(std::string_view s);
std::u32string trimHorizontal(std::u32string_view s);

// Full Unicode lower-casing with no locale.
std::string toLower(std::string_view s);
// The number of UTF-16 code units the text takes.
std::size_t utf16Length(std::string_view s);
// The number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view s);

}  // namespace tolvane::text
