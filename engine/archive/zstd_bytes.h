#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tvn::zstdfmt {

// Little-endian loads and stores for the Zstandard and seekable-format fields.
// Callers check bounds first.

inline std::uint32_t loadLe32(const std::byte* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::little ? v : __builtin_bswap32(v);
}

inline std::uint32_t loadLe24(const std::byte* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16;
}

inline void storeLe32(std::byte* p, std::uint32_t v) {
    if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

// Skippable frames use the sixteen magic numbers 0x184D2A50 to 0x184D2A5F.
inline bool isSkippableFrameMagic(std::uint32_t magic) { return (magic & 0xFFFFFFF0u) == 0x184D2A50u; }

}  // namespace tvn::zstdfmt
