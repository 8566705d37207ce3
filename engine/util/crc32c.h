#pragma once

#include <cstddef>
#include <cstdint>

namespace tvn {

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78). The register is passed
// in and returned without the final inversion, so callers chain pieces and
// choose their own seed and inversion as their format says:
//   crc32c(data, n) == ~crc32cUpdate(~0u, data, n).
// The SSE4.2 instruction is used when the CPU has it (chosen once per process).
std::uint32_t crc32cUpdate(std::uint32_t crc, const void* data, std::size_t length);

// The standard CRC-32C of a buffer (initial ~0, final inversion).
inline std::uint32_t crc32c(const void* data, std::size_t length) { return ~crc32cUpdate(~0u, data, length); }

}  // namespace tvn
