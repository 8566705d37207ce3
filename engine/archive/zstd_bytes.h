#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/bytes.h"

namespace tvn::zstdfmt {

// Little-endian loads and stores for the Zstandard and seekable-format fields.
// Callers check bounds first.

using tvn::loadLe32;

inline std::uint32_t loadLe24(const std::byte* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16;
}

using tvn::storeLe32;

// Skippable frames use the sixteen magic numbers 0x184D2A50 to 0x184D2A5F.
inline bool isSkippableFrameMagic(std::uint32_t magic) { return (magic & 0xFFFFFFF0u) == 0x184D2A50u; }

}  // namespace tvn::zstdfmt
