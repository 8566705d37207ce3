#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tvn {

// UTF-16 code units (already in host order) as UTF-8. A high surrogate followed
// by a low one becomes one code point; any other surrogate makes the whole text
// undecodable (nullopt), since a name holding one cannot be written back as it
// was stored.
std::optional<std::string> utf16ToUtf8(std::span<const std::uint16_t> units);

}  // namespace tvn
