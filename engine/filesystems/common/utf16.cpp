#include "filesystems/common/utf16.h"

#include "util/text.h"

namespace tvn {

std::optional<std::string> utf16ToUtf8(std::span<const std::uint16_t> units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint16_t u = units[i];
        if (u < 0xD800 || u > 0xDFFF) {
            appendUtf8(out, u);
            continue;
        }
        if (u > 0xDBFF || i + 1 == units.size()) return std::nullopt;
        const std::uint16_t low = units[i + 1];
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        appendUtf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (low - 0xDC00));
        ++i;
    }
    return out;
}

}  // namespace tvn
