/*
 * Does the same split-nibble multiply-and-XOR on 16-bit field elements as the AVX2 code, but with
 * SSSE3 and 16 elements per step. prepareSsse3 separates low and high bytes, multiplyAddManySsse3
 * combines regions in that layout, and finishSsse3 brings the bytes back together, so the three
 * must run in that order on the same block size.
 */
#include <immintrin.h>

#include "par2/gf16_backends.h"

namespace tvn::par2 {

namespace {

// Blocks of 32 bytes: 16 low bytes, then the 16 high bytes of the same elements.
constexpr std::size_t kSsse3Block = 32;
constexpr std::size_t kSsse3MaxFactors = 32;

// After the shuffle, a holds low 0-7 and high 0-7, and c the same for elements 8-15. Joining their
// lower halves gives all sixteen low bytes, joining the upper halves the high bytes.
__attribute__((target("ssse3"))) void prepareSsse3(std::uint8_t* dst, const std::uint8_t* src,
                                                   std::size_t blocks) {
    const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    for (std::size_t b = 0; b < blocks; ++b, src += kSsse3Block, dst += kSsse3Block) {
        const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), split);
        const __m128i c =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)), split);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi64(a, c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi64(a, c));
    }
}

// Works in place because lo and hi are both loaded before the first store. With a single lane, the
// byte unpacks pair low byte i with high byte i directly: 34 78 and 12 56 become 34 12 78 56.
__attribute__((target("ssse3"))) void finishSsse3(std::uint8_t* region, std::size_t blocks) {
    for (std::size_t b = 0; b < blocks; ++b, region += kSsse3Block) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(region));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(region + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(region), _mm_unpacklo_epi8(lo, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(region + 16), _mm_unpackhi_epi8(lo, hi));
    }
}

// Starts each block from zero or from dst, then XORs in four lookups per source for each product
// byte. Even tables feed accLo and odd tables accHi, the order in which buildNibbleTables lays
// them out. A count above kSsse3MaxFactors would overrun tables.
__attribute__((target("ssse3"))) void multiplyAddManySsse3(const Field& field, std::uint8_t* dst,
                                                           const std::uint8_t* const* sources,
                                                           const std::uint16_t* factors, std::size_t count,
                                                           std::size_t blocks, bool accumulate) {
    // The 16-byte alignment is required: t[0] to t[7] below are read as aligned vectors.
    alignas(16) std::uint8_t tables[kSsse3MaxFactors][8][16];
    for (std::size_t k = 0; k < count; ++k) buildNibbleTables(field, factors[k], tables[k]);
    const __m128i mask = _mm_set1_epi8(0x0F);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t offset = b * kSsse3Block;
        __m128i accLo = _mm_setzero_si128();
        __m128i accHi = _mm_setzero_si128();
        if (accumulate) {
            accLo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + offset));
            accHi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + offset + 16));
        }
        for (std::size_t k = 0; k < count; ++k) {
            const __m128i* t = reinterpret_cast<const __m128i*>(tables[k]);
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sources[k] + offset));
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sources[k] + offset + 16));
            const __m128i n0 = _mm_and_si128(lo, mask);
            // The shift acts on 16-bit units, so the mask must remove the bits that cross over
            // from the next byte.
            const __m128i n1 = _mm_and_si128(_mm_srli_epi16(lo, 4), mask);
            const __m128i n2 = _mm_and_si128(hi, mask);
            const __m128i n3 = _mm_and_si128(_mm_srli_epi16(hi, 4), mask);
            accLo = _mm_xor_si128(
                accLo, _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(t[0], n0), _mm_shuffle_epi8(t[2], n1)),
                                     _mm_xor_si128(_mm_shuffle_epi8(t[4], n2), _mm_shuffle_epi8(t[6], n3))));
            accHi = _mm_xor_si128(
                accHi, _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(t[1], n0), _mm_shuffle_epi8(t[3], n1)),
                                     _mm_xor_si128(_mm_shuffle_epi8(t[5], n2), _mm_shuffle_epi8(t[7], n3))));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + offset), accLo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + offset + 16), accHi);
    }
}

}  // namespace

const Gf16Tables& ssse3Backend() {
    static const Gf16Tables tables{prepareSsse3, finishSsse3, multiplyAddManySsse3};
    return tables;
}

}  // namespace tvn::par2
