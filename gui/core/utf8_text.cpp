/*
 * Copies a byte string while keeping its valid UTF-8 sequences and putting U+FFFD in place of
 * bytes that do not decode. The loop in replaceInvalidUtf8 asks validSequenceLength about the
 * bytes at its position, then moves on by the returned length or, when that is 0, by the consumed
 * count. That count is at least 1 on each failure, so the loop ends.
 */
#include "core/utf8_text.h"

#include <cstdint>

namespace tolvane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at bytes[i], or 0 with `consumed` set to the
// length of the maximal invalid subpart to replace.
std::size_t validSequenceLength(std::string_view bytes, std::size_t i, std::size_t& consumed) {
    const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t lead = at(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 with a low second byte would be overlong, and ED with a high one a surrogate. ED A0
        // 80 therefore fails at k = 1 and gives three replacements, one per byte.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        consumed = 1;
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= bytes.size()) {
            consumed = k;
            return 0;
        }
        const std::uint8_t c = at(i + k);
        const std::uint8_t lo = k == 1 ? low : 0x80;
        const std::uint8_t hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            // The offending byte is left for the next call, since it may start a sequence itself:
            // E2 82 41 gives one replacement, then the letter A.
            consumed = k;
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string replaceInvalidUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed = 0;
        const std::size_t length = validSequenceLength(bytes, i, consumed);
        if (length > 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append(kReplacement);
            i += consumed;
        }
    }
    return out;
}

}  // namespace tolvane
