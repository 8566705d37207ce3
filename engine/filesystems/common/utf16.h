#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tvn {

// Appends the UTF-8 form of UTF-16 code units to `out`. A high surrogate must be
// followed by a low one; a lone or unpaired surrogate makes it return false (out
// then holds a partial result). A unit 0 becomes a 0 byte.
bool appendUtf16AsUtf8(std::u16string_view units, std::string& out);

// UTF-16 code units (already in host order) as UTF-8; nullopt when a surrogate is
// unpaired, since a name holding one cannot be written back as it was stored.
std::optional<std::string> utf16ToUtf8(std::span<const std::uint16_t> units);

}  // namespace tvn
