#pragma once

#include <cstddef>
#include <cstdint>

#include "par2/gf16.h"

namespace tvn::par2 {

// The vector backends of Gf16Accelerator. Each works on whole blocks of its
// granularity only (the accelerator does the tail in plain layout with scalar
// code). Every block holds granularity / 2 elements in working layout: first the
// low bytes of all its elements, then their high bytes. Each backend lives in a
// file of its own, compiled for its instruction set, and is called only after the
// processor was found to support it.
struct Gf16Tables {
    void (*prepare)(std::uint8_t* dst, const std::uint8_t* src, std::size_t blocks);
    void (*finish)(std::uint8_t* region, std::size_t blocks);
    // dst (=|^=) sum over k of factors[k] × sources[k]; accumulate false stores the
    // sum instead of adding it. Factors are nonzero.
    void (*multiplyAddMany)(const Field& field, std::uint8_t* dst, const std::uint8_t* const* sources,
                            const std::uint16_t* factors, std::size_t count, std::size_t blocks,
                            bool accumulate);
};

const Gf16Tables& ssse3Backend();
const Gf16Tables& avx2Backend();
const Gf16Tables& avx512GfniBackend();

// The sixteen products factor × 2^b (b = 0..15) of a nonzero factor, the columns
// of multiplication by it seen as a linear map on 16 bits.
inline const std::uint16_t* productBasis(const Field& field, std::uint16_t factor) {
    return &field.antilog[field.log[factor]];
}

// Split-nibble tables for a nonzero factor: table k, entry n is factor ×
// (n << 4k); out[2k] holds the low bytes of table k, out[2k + 1] its high bytes.
inline void buildNibbleTables(const Field& field, std::uint16_t factor, std::uint8_t (*out)[16]) {
    const std::uint16_t* basis = productBasis(field, factor);
    for (int k = 0; k < 4; ++k) {
        std::uint16_t table[16];
        table[0] = 0;
        for (int n = 1; n < 16; ++n) table[n] = table[n & (n - 1)] ^ basis[4 * k + __builtin_ctz(n)];
        for (int n = 0; n < 16; ++n) {
            out[2 * k][n] = static_cast<std::uint8_t>(table[n]);
            out[2 * k + 1][n] = static_cast<std::uint8_t>(table[n] >> 8);
        }
    }
}

}  // namespace tvn::par2
