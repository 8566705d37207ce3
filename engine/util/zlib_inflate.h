#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvn {

// zlib streams (RFC 1950) decoded with hard size caps; safe to call from several
// threads at once. Failures throw ToolError with a bare reason; callers add their
// own context.

// Largest decompressed size either function will produce (256 MiB).
inline constexpr std::uint64_t kZlibExpansionLimit = 268435456;

// Adler-32 of RFC 1950; 1 for an empty input.
std::uint32_t adler32(const std::uint8_t* data, std::size_t length);

// Exactly expectedSize bytes from a stream that carries nothing after its trailer.
// `limit` is the expansion cap; tests pass a smaller one.
std::vector<std::uint8_t> inflateZlib(const std::uint8_t* stream, std::size_t length,
                                      std::uint64_t expectedSize, std::uint64_t limit = kZlibExpansionLimit);

// At most maxSize bytes; bytes after the stream's trailer are ignored.
std::vector<std::uint8_t> inflateZlibUpTo(const std::uint8_t* stream, std::size_t length,
                                          std::uint64_t maxSize, std::uint64_t limit = kZlibExpansionLimit);

}  // namespace tvn
