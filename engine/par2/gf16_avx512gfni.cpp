#include <immintrin.h>

#include "par2/gf16_backends.h"

#define TVN_GFNI_TARGET __attribute__((target("avx2,avx512f,avx512bw,avx512vl,gfni")))

namespace tvn::par2 {

namespace {

// Blocks of 128 bytes: 64 low bytes, then the 64 high bytes of the same elements.
// Multiplication by a constant is linear over GF(2), so with the bytes split it is
// four 8×8 bit matrices, one GF2P8AFFINEQB each:
//   low out = A00·low ⊕ A01·high,  high out = A10·low ⊕ A11·high.
constexpr std::size_t kGfniBlock = 128;
constexpr std::size_t kGfniMaxFactors = 32;

// Byte controls repeated in every 128-bit lane: gather the low then the high bytes
// of eight elements, and the reverse.
alignas(64) constexpr std::uint8_t kSplit[64] = {0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,
                                                 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,
                                                 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,
                                                 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15};
alignas(64) constexpr std::uint8_t kInterleave[64] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
                                                      0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
                                                      0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
                                                      0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};

TVN_GFNI_TARGET void prepareGfni(std::uint8_t* dst, const std::uint8_t* src, std::size_t blocks) {
    const __m512i split = _mm512_load_si512(kSplit);
    const __m512i lows = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    const __m512i highs = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    for (std::size_t b = 0; b < blocks; ++b, src += kGfniBlock, dst += kGfniBlock) {
        const __m512i a = _mm512_shuffle_epi8(_mm512_loadu_si512(src), split);
        const __m512i c = _mm512_shuffle_epi8(_mm512_loadu_si512(src + 64), split);
        _mm512_storeu_si512(dst, _mm512_permutex2var_epi64(a, lows, c));
        _mm512_storeu_si512(dst + 64, _mm512_permutex2var_epi64(a, highs, c));
    }
}

TVN_GFNI_TARGET void finishGfni(std::uint8_t* region, std::size_t blocks) {
    const __m512i interleave = _mm512_load_si512(kInterleave);
    const __m512i first = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
    const __m512i second = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    for (std::size_t b = 0; b < blocks; ++b, region += kGfniBlock) {
        const __m512i lo = _mm512_loadu_si512(region);
        const __m512i hi = _mm512_loadu_si512(region + 64);
        _mm512_storeu_si512(region,
                            _mm512_shuffle_epi8(_mm512_permutex2var_epi64(lo, first, hi), interleave));
        _mm512_storeu_si512(region + 64,
                            _mm512_shuffle_epi8(_mm512_permutex2var_epi64(lo, second, hi), interleave));
    }
}

// The four matrices of a nonzero factor, as GF2P8AFFINEQB wants them (row i of a
// matrix in byte 7 - i), in the order A00, A10, A01, A11. The columns of the
// 16×16 bit matrix are the products factor × 2^b; gathering one byte of eight
// columns gives a matrix stored column-wise, and one affine step with the
// anti-diagonal bytes 0x80, 0x40, … transposes it.
TVN_GFNI_TARGET inline __m256i factorMatrices(const Field& field, std::uint16_t factor) {
    const __m256i columns = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(productBasis(field, factor)));
    const __m256i gather = _mm256_setr_epi8(14, 12, 10, 8, 6, 4, 2, 0, 15, 13, 11, 9, 7, 5, 3, 1,  //
                                            14, 12, 10, 8, 6, 4, 2, 0, 15, 13, 11, 9, 7, 5, 3, 1);
    const __m256i transpose = _mm256_set1_epi64x(0x0102040810204080LL);
    return _mm256_gf2p8affine_epi64_epi8(transpose, _mm256_shuffle_epi8(columns, gather), 0);
}

// Up to four factors at a time: their sixteen matrices stay in registers while
// the blocks stream by, so each block costs two loads per source and four affine
// steps per source, and the destination is read and written once.
template <std::size_t Count>
TVN_GFNI_TARGET inline void multiplyAddGroup(const std::uint64_t (*matrices)[4], std::uint8_t* dst,
                                             const std::uint8_t* const* sources, std::size_t blocks,
                                             bool accumulate) {
    __m512i m[Count][4];
#pragma GCC unroll 4
    for (std::size_t k = 0; k < Count; ++k)
#pragma GCC unroll 4
        for (std::size_t q = 0; q < 4; ++q)
            m[k][q] = _mm512_set1_epi64(static_cast<long long>(matrices[k][q]));
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t offset = b * kGfniBlock;
        __m512i accLo = _mm512_setzero_si512();
        __m512i accHi = _mm512_setzero_si512();
        if (accumulate) {
            accLo = _mm512_loadu_si512(dst + offset);
            accHi = _mm512_loadu_si512(dst + offset + 64);
        }
#pragma GCC unroll 4
        for (std::size_t k = 0; k < Count; ++k) {
            const __m512i lo = _mm512_loadu_si512(sources[k] + offset);
            const __m512i hi = _mm512_loadu_si512(sources[k] + offset + 64);
            accLo = _mm512_ternarylogic_epi64(accLo, _mm512_gf2p8affine_epi64_epi8(lo, m[k][0], 0),
                                              _mm512_gf2p8affine_epi64_epi8(hi, m[k][2], 0), 0x96);
            accHi = _mm512_ternarylogic_epi64(accHi, _mm512_gf2p8affine_epi64_epi8(lo, m[k][1], 0),
                                              _mm512_gf2p8affine_epi64_epi8(hi, m[k][3], 0), 0x96);
        }
        _mm512_storeu_si512(dst + offset, accLo);
        _mm512_storeu_si512(dst + offset + 64, accHi);
    }
}

TVN_GFNI_TARGET void multiplyAddManyGfni(const Field& field, std::uint8_t* dst,
                                         const std::uint8_t* const* sources, const std::uint16_t* factors,
                                         std::size_t count, std::size_t blocks, bool accumulate) {
    alignas(32) std::uint64_t matrices[kGfniMaxFactors][4];
    for (std::size_t k = 0; k < count; ++k)
        _mm256_store_si256(reinterpret_cast<__m256i*>(matrices[k]), factorMatrices(field, factors[k]));
    for (std::size_t first = 0; first < count; first += 4, accumulate = true) {
        const std::uint64_t(*group)[4] = matrices + first;
        const std::uint8_t* const* groupSources = sources + first;
        switch (count - first) {
            case 1:
                multiplyAddGroup<1>(group, dst, groupSources, blocks, accumulate);
                break;
            case 2:
                multiplyAddGroup<2>(group, dst, groupSources, blocks, accumulate);
                break;
            case 3:
                multiplyAddGroup<3>(group, dst, groupSources, blocks, accumulate);
                break;
            default:
                multiplyAddGroup<4>(group, dst, groupSources, blocks, accumulate);
                break;
        }
    }
}

}  // namespace

const Gf16Tables& avx512GfniBackend() {
    static const Gf16Tables tables{prepareGfni, finishGfni, multiplyAddManyGfni};
    return tables;
}

}  // namespace tvn::par2
