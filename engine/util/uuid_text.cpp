#include "util/uuid_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tvn {

std::string uuidText(const void* bytes, UuidLayout layout) {
    std::uint8_t ordered[16];
    std::memcpy(ordered, bytes, sizeof ordered);
    if (layout == UuidLayout::mixedEndian) {
        std::reverse(ordered, ordered + 4);
        std::reverse(ordered + 4, ordered + 6);
        std::reverse(ordered + 6, ordered + 8);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[ordered[i] >> 4];
        text += kDigits[ordered[i] & 0x0F];
    }
    return text;
}

bool uuidIsNil(const void* bytes) {
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    return std::all_of(b, b + 16, [](std::uint8_t c) { return c == 0; });
}

}  // namespace tvn
