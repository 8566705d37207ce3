/*
 * Turns UTF-16 into UTF-8 with one strict decoder; the other functions reduce its status to a yes
 * or no, or to an empty optional.
 */
#include "util/utf16.h"

namespace tvn {

Utf16Status appendUtf16(std::u16string_view units, std::string& out) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= units.size()) return Utf16Status::truncated;
            const char32_t low = units[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return Utf16Status::invalid;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Utf16Status::invalid;
        }
        appendUtf8(out, cp);
    }
    return Utf16Status::ok;
}

bool appendUtf16AsUtf8(std::u16string_view units, std::string& out) {
    return appendUtf16(units, out) == Utf16Status::ok;
}

std::optional<std::string> utf16ToUtf8(std::span<const std::uint16_t> units) {
    // uint16_t and char16_t are distinct types, so the units are copied rather than viewed through
    // a cast.
    const std::u16string copy(units.begin(), units.end());
    std::string out;
    out.reserve(units.size());
    if (!appendUtf16AsUtf8(copy, out)) return std::nullopt;
    return out;
}

}  // namespace tvn
