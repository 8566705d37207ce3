#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/text.h"

namespace tvn {

// UTF-16 code units (already in host order) to UTF-8, for filesystem names,
// partition names and container texts alike. Surrogate pairs are joined.

enum class Utf16Status {
    ok,
    truncated,  // the units end in a high surrogate
    invalid,    // any other unpaired surrogate
};

// Appends the UTF-8 form of units to out, stopping at the first unpaired
// surrogate (out then holds what came before it). A unit 0 becomes a 0 byte.
Utf16Status appendUtf16(std::u16string_view units, std::string& out);

// appendUtf16 as a yes or no.
bool appendUtf16AsUtf8(std::u16string_view units, std::string& out);

// nullopt when a surrogate is unpaired, since a name holding one cannot be
// written back as it was stored.
std::optional<std::string> utf16ToUtf8(std::span<const std::uint16_t> units);

// For display texts: each code point in order, an unpaired surrogate given as
// U+FFFD (replace) or left out (skip).
enum class UnpairedSurrogate { replace, skip };
template <typename Emit>
void forEachUtf16CodePoint(std::u16string_view units, UnpairedSurrogate unpaired, Emit emit) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            const char32_t low = i + 1 < units.size() ? units[i + 1] : 0;
            if (cp <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else if (unpaired == UnpairedSurrogate::skip) {
                continue;
            } else {
                cp = 0xFFFD;
            }
        }
        emit(cp);
    }
}

}  // namespace tvn
