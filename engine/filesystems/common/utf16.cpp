/*
 * Decodes UTF-16 one code point at a time and writes each as one to four UTF-8 bytes; the
 * optional-returning form works on a fresh string, so a failure discards the partial text.
 */
#include "filesystems/common/utf16.h"

namespace tvn {

bool appendUtf16AsUtf8(std::u16string_view units, std::string& out) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= units.size()) return false;
            const char32_t low = units[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return false;
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the largest pair gives 0x10FFFF,
            // which fits four bytes.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            // Without this step the low half would be met again and rejected as unpaired.
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

std::optional<std::string> utf16ToUtf8(std::span<const std::uint16_t> units) {
    // uint16_t and char16_t are distinct types, hence the copy.
    const std::u16string copy(units.begin(), units.end());
    std::string out;
    // A lower bound: a unit outside a pair takes one to three bytes, a pair four.
    out.reserve(units.size());
    if (!appendUtf16AsUtf8(copy, out)) return std::nullopt;
    return out;
}

}  // namespace tvn
