/*
 * Renders the 16 stored bytes of a UUID as text and tells whether they are all zero.
 */
#include "util/uuid_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/number_text.h"

namespace tvn {

std::string uuidText(const void* bytes, UuidLayout layout) {
    std::uint8_t ordered[16];
    std::memcpy(ordered, bytes, sizeof ordered);
    if (layout == UuidLayout::mixedEndian) {
        // Brings the 4-, 2- and 2-byte fields into text order: 78 56 34 12 prints as 12345678. The
        // last eight bytes are alike in both layouts.
        std::reverse(ordered, ordered + 4);
        std::reverse(ordered + 4, ordered + 6);
        std::reverse(ordered + 6, ordered + 8);
    }
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        appendHexByte(text, ordered[i]);
    }
    return text;
}

bool uuidIsNil(const void* bytes) {
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    return std::all_of(b, b + 16, [](std::uint8_t c) { return c == 0; });
}

}  // namespace tvn
