/*
 * Updates a CRC-32C register with either the SSE4.2 instruction or lookup tables built at compile
 * time. The first call picks the path and later ones reuse it. Both take eight bytes a step and
 * the rest singly, and give the same result.
 */
#include "util/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

namespace tvn {

namespace {

using Update = std::uint32_t (*)(std::uint32_t, const unsigned char*, std::size_t);

// Row 0 holds the effect of one byte; row k holds that of the same byte followed by k zero bytes,
// made from row k - 1.
constexpr std::array<std::array<std::uint32_t, 256>, 8> makeTables() {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[0][i] = c;
    }
    for (std::size_t i = 0; i < 256; ++i)
        for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr auto kTables = makeTables();

// Slicing by eight: the portable path.
std::uint32_t updateTable(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    while (n >= 8) {
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        // The register meets only the first four bytes. The byte at p has seven behind it in the
        // block, hence row 7; the last byte uses row 0.
        lo ^= crc;
        crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
              kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
              kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(__x86_64__)
// Built for SSE4.2 on its own, so it may be called only after the CPU check in chooseUpdate.
__attribute__((target("sse4.2"))) std::uint32_t updateSse42(std::uint32_t crc, const unsigned char* p,
                                                            std::size_t n) {
    std::uint64_t c = crc;
    while (n >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        c = __builtin_ia32_crc32di(c, v);
        p += 8;
        n -= 8;
    }
    // The instruction leaves the upper half zero, so nothing is lost.
    auto c32 = static_cast<std::uint32_t>(c);
    while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}
#endif

Update chooseUpdate() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.2")) return updateSse42;
#endif
    return updateTable;
}

}  // namespace

std::uint32_t crc32cUpdate(std::uint32_t crc, const void* data, std::size_t length) {
    static const Update update = chooseUpdate();
    return update(crc, static_cast<const unsigned char*>(data), length);
}

}  // namespace tvn
