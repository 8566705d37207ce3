/*
 * Multiplies regions of 16-bit field elements by constants and XORs the products together with
 * AVX2, 32 elements per step. Data passes through prepareAvx2 into a layout with low and high
 * bytes apart, then through multiplyAddManyAvx2 as often as needed, and finishAvx2 restores plain
 * elements. The multiply understands the split layout alone, so a skipped or repeated conversion
 * gives wrong bytes. Nothing is kept between calls.
 */
#include <immintrin.h>

#include "par2/gf16_backends.h"

namespace tvn::par2 {

namespace {

// Blocks of 64 bytes: 32 low bytes, then the 32 high bytes of the same elements.
constexpr std::size_t kAvx2Block = 64;
// Upper limit for count in multiplyAddManyAvx2, whose stack tables take 32 × 8 × 16 = 4096 bytes.
constexpr std::size_t kAvx2MaxFactors = 32;

// Source bytes 34 12 78 56 (elements 0x1234, 0x5678) end up as 34 78 at the start of the block and
// 12 56 at the start of its second half. Both halves are read before either is written, so dst may
// equal src.
__attribute__((target("avx2"))) void prepareAvx2(std::uint8_t* dst, const std::uint8_t* src,
                                                 std::size_t blocks) {
    // Per 128-bit lane: the low bytes of its eight elements, then their high bytes.
    const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,  //
                                           0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    for (std::size_t b = 0; b < blocks; ++b, src += kAvx2Block, dst += kAvx2Block) {
        __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), split);
        __m256i c =
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32)), split);
        a = _mm256_permute4x64_epi64(a, 0xD8);  // low 0-7, low 8-15, high 0-7, high 8-15
        c = _mm256_permute4x64_epi64(c, 0xD8);
        // Selector 0x20 joins the lower lanes of a and c, the low bytes of elements 0-31; 0x31
        // joins the upper lanes.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute2x128_si256(a, c, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_permute2x128_si256(a, c, 0x31));
    }
}

// Undoes prepareAvx2 in place. Both loads must precede the first store, which overwrites low bytes
// that the second half still needs.
__attribute__((target("avx2"))) void finishAvx2(std::uint8_t* region, std::size_t blocks) {
    const __m256i interleave = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,  //
                                                0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    for (std::size_t b = 0; b < blocks; ++b, region += kAvx2Block) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(region));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(region + 32));
        // The byte shuffle cannot cross a 128-bit lane, so each lane first needs both bytes of the
        // same eight elements: 0x20 gives low 0-15, high 0-15, and 0xD8 swaps the middle quarters
        // to low 0-7, high 0-7, low 8-15, high 8-15.
        __m256i a = _mm256_permute4x64_epi64(_mm256_permute2x128_si256(lo, hi, 0x20), 0xD8);
        __m256i c = _mm256_permute4x64_epi64(_mm256_permute2x128_si256(lo, hi, 0x31), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(region), _mm256_shuffle_epi8(a, interleave));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(region + 32), _mm256_shuffle_epi8(c, interleave));
    }
}

// Puts the same 16 entries in both lanes, because the 256-bit shuffle looks up each lane
// separately. The load is aligned, so table must lie on a 16-byte boundary.
__attribute__((target("avx2"))) inline __m256i loadTable(const std::uint8_t* table) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}

// Multiplication is linear over XOR, so a product is the XOR of one table entry per nibble. For
// 0x1234, n0 to n3 are 4, 3, 2, 1 and the low product byte is t[0][4] ^ t[2][3] ^ t[4][2] ^
// t[6][1]; the odd tables give the high byte. With count 0 the region is zeroed, or keeps its
// contents if accumulate is set.
__attribute__((target("avx2"))) void multiplyAddManyAvx2(const Field& field, std::uint8_t* dst,
                                                         const std::uint8_t* const* sources,
                                                         const std::uint16_t* factors, std::size_t count,
                                                         std::size_t blocks, bool accumulate) {
    // Each row is 16 bytes, so aligning the array also aligns every row for loadTable.
    alignas(32) std::uint8_t tables[kAvx2MaxFactors][8][16];
    for (std::size_t k = 0; k < count; ++k) buildNibbleTables(field, factors[k], tables[k]);
    const __m256i mask = _mm256_set1_epi8(0x0F);
    if (count == 1) {
        // One factor: its eight tables stay in registers for the whole region.
        const __m256i t0 = loadTable(tables[0][0]), t1 = loadTable(tables[0][1]);
        const __m256i t2 = loadTable(tables[0][2]), t3 = loadTable(tables[0][3]);
        const __m256i t4 = loadTable(tables[0][4]), t5 = loadTable(tables[0][5]);
        const __m256i t6 = loadTable(tables[0][6]), t7 = loadTable(tables[0][7]);
        const std::uint8_t* src = sources[0];
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t offset = b * kAvx2Block;
            const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + offset));
            const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + offset + 32));
            const __m256i n0 = _mm256_and_si256(lo, mask);
            // AVX2 has no 8-bit shift; the 16-bit one pulls in bits of the neighbouring byte, and
            // the mask drops them so that each index stays within 0-15.
            const __m256i n1 = _mm256_and_si256(_mm256_srli_epi16(lo, 4), mask);
            const __m256i n2 = _mm256_and_si256(hi, mask);
            const __m256i n3 = _mm256_and_si256(_mm256_srli_epi16(hi, 4), mask);
            __m256i pLo =
                _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t0, n0), _mm256_shuffle_epi8(t2, n1)),
                                 _mm256_xor_si256(_mm256_shuffle_epi8(t4, n2), _mm256_shuffle_epi8(t6, n3)));
            __m256i pHi =
                _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t1, n0), _mm256_shuffle_epi8(t3, n1)),
                                 _mm256_xor_si256(_mm256_shuffle_epi8(t5, n2), _mm256_shuffle_epi8(t7, n3)));
            if (accumulate) {
                pLo =
                    _mm256_xor_si256(pLo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + offset)));
                pHi = _mm256_xor_si256(
                    pHi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + offset + 32)));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + offset), pLo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + offset + 32), pHi);
        }
        return;
    }
    // The sums stay in registers across all factors, so dst is written once per block however many
    // sources there are.
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t offset = b * kAvx2Block;
        __m256i accLo = _mm256_setzero_si256();
        __m256i accHi = _mm256_setzero_si256();
        if (accumulate) {
            accLo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + offset));
            accHi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + offset + 32));
        }
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint8_t(*t)[16] = tables[k];
            const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sources[k] + offset));
            const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sources[k] + offset + 32));
            const __m256i n0 = _mm256_and_si256(lo, mask);
            const __m256i n1 = _mm256_and_si256(_mm256_srli_epi16(lo, 4), mask);
            const __m256i n2 = _mm256_and_si256(hi, mask);
            const __m256i n3 = _mm256_and_si256(_mm256_srli_epi16(hi, 4), mask);
            accLo = _mm256_xor_si256(
                accLo, _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(loadTable(t[0]), n0),
                                                         _mm256_shuffle_epi8(loadTable(t[2]), n1)),
                                        _mm256_xor_si256(_mm256_shuffle_epi8(loadTable(t[4]), n2),
                                                         _mm256_shuffle_epi8(loadTable(t[6]), n3))));
            accHi = _mm256_xor_si256(
                accHi, _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(loadTable(t[1]), n0),
                                                         _mm256_shuffle_epi8(loadTable(t[3]), n1)),
                                        _mm256_xor_si256(_mm256_shuffle_epi8(loadTable(t[5]), n2),
                                                         _mm256_shuffle_epi8(loadTable(t[7]), n3))));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + offset), accLo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + offset + 32), accHi);
    }
}

}  // namespace

// The table is a function-local static, so the returned reference stays valid after the call.
const Gf16Tables& avx2Backend() {
    static const Gf16Tables tables{prepareAvx2, finishAvx2, multiplyAddManyAvx2};
    return tables;
}

}  // namespace tvn::par2
