/*
 * Holds the GF(2^16) arithmetic and its helpers to known results, from single products up to whole
 * regions. Field products, inverses and powers come first, then the per-slice constants, the MD5
 * and CRC-32 helpers and the aligned buffer. The scalar backend is matched to bytes worked out by
 * hand and then serves as the reference for each backend the machine supports. A region handed to
 * a backend goes through prepare, then the multiplications, then finish; its bytes are compared
 * with the scalar result only after finish.
 */
#include "par2/gf16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "par2/digest.h"
#include "util/errors.h"

namespace tvn::par2 {
namespace {

using Kind = Gf16Accelerator::Kind;

TEST(Field, ProductsAndInversesFollowThePolynomial) {
    const Field& field = Field::instance();
    EXPECT_EQ(fieldMultiply(field, 2, 0x8000), 4107);  // x^16 reduced by 0x1100B
    EXPECT_EQ(fieldMultiply(field, 0, 1234), 0);
    EXPECT_EQ(fieldMultiply(field, 1234, 0), 0);
    // Zero has no inverse, so the walk starts at 1. The counter is 32 bits wide because a 16-bit
    // one would wrap to 0 before reaching 65536 and the loop would not end.
    for (std::uint32_t x = 1; x < 65536; ++x)
        ASSERT_EQ(fieldMultiply(field, static_cast<std::uint16_t>(x),
                                fieldInverse(field, static_cast<std::uint16_t>(x))),
                  1)
            << x;
    // Powers of 2 repeat with period 65535, so entry 65535 is 2^0 again, and entry 131069 = 65535
    // + 65534 repeats entry 65534. With the table running on past one period, the sum of two
    // logarithms of at most 65534 each can index it without being reduced first.
    EXPECT_EQ(field.antilog[65535], 1);
    EXPECT_EQ(field.antilog[131069], field.antilog[65534]);
}

TEST(Field, PowersUseWideExponents) {
    const Field& field = Field::instance();
    // 2^(65535·k + 3) is 2^3 whatever k; an exponent near 2^32 must not wrap in 32 bits.
    EXPECT_EQ(fieldPower(field, 2, 65535ull * 65000 + 3), 8);
    // 0xFFFFFFFF is 65535 × 65537, so the reduced exponent is 0 and both sides must be 1. Since
    // 4107 is 2^16, a power taken through logarithms multiplies 16 by 0xFFFFFFFF, which needs more
    // than 32 bits.
    EXPECT_EQ(fieldPower(field, 4107, 0xFFFFFFFFull), fieldPower(field, 4107, 0xFFFFFFFFull % 65535));
    std::uint16_t stepped = 1;
    // At each check `stepped` is 32856 multiplied by itself e times, starting from 1, so exponent
    // 0 is covered as well.
    for (int e = 0; e < 20; ++e) {
        EXPECT_EQ(fieldPower(field, 32856, e), stepped) << e;
        stepped = fieldMultiply(field, stepped, 32856);
    }
}

TEST(SliceConstant, MatchesTheListedConstants) {
    // These are the powers of 2 whose exponents share no factor with 65535 = 3 × 5 × 17 × 257:
    // exponents 1, 2, 4, 7, 8, 11, 13, 14, 16 and 19. Exponents 3, 5, 6, 9, 10, 12, 15, 17 and 18
    // are passed over.
    const std::uint16_t first[] = {2, 4, 16, 128, 256, 2048, 8192, 16384, 4107, 32856};
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(sliceConstant(i), first[i]) << i;
    const Field& field = Field::instance();
    // Below 65535 there are 2 × 4 × 16 × 256 = 32768 usable exponents, so index 32767 is the last.
    // Its exponent is 65534, one short of the full period, which makes it the inverse of 2.
    EXPECT_EQ(sliceConstant(32767), field.antilog[65534]);
    EXPECT_EQ(sliceConstant(32767), fieldInverse(field, 2));
    try {
        sliceConstant(32768);
        // FAIL records a failure and returns from the test without throwing, so the handler below
        // sees nothing but the ToolError, whose exact text is part of the check.
        FAIL() << "constant 32768 accepted";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "PAR2 supports at most 32768 slices; asked for constant 32768");
    }
}

TEST(Digest, Md5AndCrcMatchKnownValues) {
    const Md5Digest empty = Md5::of(nullptr, 0);
    const std::uint8_t emptyExpected[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                            0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    EXPECT_EQ(0, std::memcmp(empty.data(), emptyExpected, 16));
    const std::string text = "The quick brown fox jumps over the lazy dog";
    Md5 incremental;
    // Feeding one byte at a time must give the digest of the whole text, so callers may cut their
    // input anywhere.
    for (char c : text) incremental.update(&c, 1);
    EXPECT_EQ(incremental.finalize(), Md5::of(text.data(), text.size()));

    EXPECT_EQ(crc32("abc", 3, 0), 0x352441C2u);
    // The third argument is the CRC of the bytes before, so a checksum can be carried from one
    // piece to the next; with no bytes to add, the next check gets the 77 back unchanged.
    EXPECT_EQ(crc32("bc", 2, crc32("a", 1, 0)), crc32("abc", 3, 0));
    EXPECT_EQ(crc32("abc", 0, 77), 77u);
    std::vector<std::uint8_t> padded(5000, 0);
    std::memcpy(padded.data(), "abc", 3);
    // Extending by a count must equal hashing the zeros themselves: 3 bytes of text and 4997 zeros
    // make the 5000-byte buffer.
    EXPECT_EQ(crc32ZeroExtend(crc32("abc", 3, 0), 4997), crc32(padded.data(), padded.size(), 0));
    EXPECT_EQ(crc32ZeroExtend(crc32("abc", 3, 0), 0), crc32("abc", 3, 0));
    // Counts near 2^64, as a forged slice size gives, split and join like any others.
    const std::uint32_t start = crc32("abc", 3, 0);
    const std::uint64_t huge = 0xFFFFFFFFFFFFFF00ull;
    // huge + 0xFF is exactly 2^64 − 1, the largest count that fits, so the sum itself does not
    // overflow.
    EXPECT_EQ(crc32ZeroExtend(crc32ZeroExtend(start, huge), 0xFF), crc32ZeroExtend(start, huge + 0xFF));
    // Both sides add up to 2^64 − 1 zeros, once as 2^63 + (2^63 − 1) and once as 2^62 + (3 × 2^62
    // − 1).
    EXPECT_EQ(crc32ZeroExtend(crc32ZeroExtend(start, 1ull << 63), (1ull << 63) - 1),
              crc32ZeroExtend(crc32ZeroExtend(start, 1ull << 62), 3 * (1ull << 62) - 1));
}

TEST(AlignedBuffer, IsZeroedAlignedAndMovable) {
    AlignedBuffer empty(0);
    EXPECT_EQ(empty.data, nullptr);
    AlignedBuffer buffer(1000);
    ASSERT_NE(buffer.data, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data) % 64, 0u);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(buffer.data[i], 0);
    buffer.data[5] = 9;
    AlignedBuffer moved(std::move(buffer));
    // The source must let go of its memory on a move, leaving `moved` as the one holder.
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(moved.data[5], 9);
    AlignedBuffer& self = moved;  // through a reference: compilers warn of a plain self-move
    // Moving a buffer onto itself must keep its contents; an assignment that released the target
    // first would lose them.
    moved = std::move(self);
    EXPECT_EQ(moved.size, 1000u);
    moved.zero();
    EXPECT_EQ(moved.data[5], 0);
}

TEST(Gf16Accelerator, ScalarFollowsTheRules) {
    const Gf16Accelerator scalar(Kind::scalar);
    // The scalar backend works on whole 16-bit elements, so an odd length is rounded up to the
    // next even one.
    EXPECT_EQ(scalar.paddedLength(4097), 4098u);
    EXPECT_EQ(scalar.name, "scalar");
    // Elements are little-endian: the source holds 0x8000 and 0x0001, the destination 0x0001 and
    // 0x0000, and each has one odd byte left over.
    std::vector<std::uint8_t> src = {0x00, 0x80, 0x01, 0x00, 0x55};
    std::vector<std::uint8_t> dst = {0x01, 0x00, 0x00, 0x00, 0x77};
    scalar.multiplyAdd(dst.data(), src.data(), 5, 2);
    // 2 × 0x8000 = 4107 = 0x100B, xor 0x0001; 2 × 1 = 2; the odd last byte is untouched.
    EXPECT_EQ(dst, (std::vector<std::uint8_t>{0x0A, 0x10, 0x02, 0x00, 0x77}));
    // Adding a zero product changes nothing, whereas multiply by 0 below overwrites the two whole
    // elements with zeros and still leaves the odd byte.
    scalar.multiplyAdd(dst.data(), src.data(), 5, 0);
    EXPECT_EQ(dst, (std::vector<std::uint8_t>{0x0A, 0x10, 0x02, 0x00, 0x77}));
    scalar.multiply(dst.data(), src.data(), 5, 0);
    EXPECT_EQ(dst, (std::vector<std::uint8_t>{0, 0, 0, 0, 0x77}));
}

// Every backend, applied to the same regions, must produce the scalar bytes: for
// lengths on and off its granularity and factors 0, 1 and random.
TEST(Gf16Accelerator, EveryBackendMatchesScalar) {
    const Gf16Accelerator scalar(Kind::scalar);
    // The seed is fixed, so a failing length and factor come up again on the next run.
    std::mt19937_64 random(20240611);
    const std::size_t lengths[] = {0, 1, 2, 30, 31, 32, 33, 64, 127, 128, 130, 200, 1000, 8192, 8193, 12345};
    const std::uint16_t fixedFactors[] = {0, 1, 2, 0x8000, 0xFFFF};
    for (Kind kind : Gf16Accelerator::supportedKinds()) {
        const Gf16Accelerator accel(kind);
        SCOPED_TRACE(accel.name);
        for (std::size_t n : lengths) {
            SCOPED_TRACE(n);
            const std::uint64_t padded = accel.paddedLength(n);
            ASSERT_GE(padded, n);
            ASSERT_EQ(padded % accel.granularity, 0u);
            std::vector<std::uint16_t> factors(std::begin(fixedFactors), std::end(fixedFactors));
            for (int r = 0; r < 6; ++r) factors.push_back(static_cast<std::uint16_t>(random()));

            // Several sources with their factors, summed into one destination.
            const std::size_t sourceCount = factors.size();
            std::vector<AlignedBuffer> plain, working;
            for (std::size_t k = 0; k < sourceCount; ++k) {
                // The extra byte past the padded length shows up a backend that writes too far.
                // Bytes from n on stay zero in the plain sources, since the buffer starts out
                // zeroed.
                plain.emplace_back(padded + 1);
                working.emplace_back(padded + 1);
                for (std::size_t i = 0; i < n; ++i) plain[k].data[i] = static_cast<std::uint8_t>(random());
                if (k == 1 && n >= 4) std::memset(plain[k].data, 0, 4);  // zero elements too
                accel.prepare(working[k].data, plain[k].data, n);
            }
            // The destination is random over its whole size, including the bytes past n, so a
            // change there cannot hide behind zeros.
            std::vector<std::uint8_t> initial(padded + 1);
            for (auto& b : initial) b = static_cast<std::uint8_t>(random());

            // multiplyAdd, one factor at a time.
            for (std::size_t k = 0; k < sourceCount; ++k) {
                std::vector<std::uint8_t> expected = initial;
                scalar.multiplyAdd(expected.data(), plain[k].data, n, factors[k]);
                AlignedBuffer region(padded + 1);
                std::memcpy(region.data, initial.data(), padded + 1);
                accel.prepare(region.data, region.data, n);
                accel.multiplyAdd(region.data, working[k].data, n, factors[k]);
                accel.finish(region.data, n);
                // Comparing padded + 1 bytes demands more than right products: the bytes past n,
                // and the last byte of an odd length, must come back as they were.
                ASSERT_EQ(0, std::memcmp(region.data, expected.data(), padded + 1))
                    << "factor " << factors[k];

                std::vector<std::uint8_t> product = initial;
                scalar.multiply(product.data(), plain[k].data, n, factors[k]);
                // The region still holds the multiplyAdd result, so it is loaded and prepared
                // afresh before multiply is tried.
                std::memcpy(region.data, initial.data(), padded + 1);
                accel.prepare(region.data, region.data, n);
                accel.multiply(region.data, working[k].data, n, factors[k]);
                accel.finish(region.data, n);
                ASSERT_EQ(0, std::memcmp(region.data, product.data(), padded + 1)) << "factor " << factors[k];
            }

            // multiplyAddMany over all sources at once.
            std::vector<std::uint8_t> expected = initial;
            // Addition in this field is xor, so summing the sources one by one gives the reference
            // whatever order a backend takes them in.
            for (std::size_t k = 0; k < sourceCount; ++k)
                scalar.multiplyAdd(expected.data(), plain[k].data, n, factors[k]);
            std::vector<const std::uint8_t*> sources;
            for (auto& w : working) sources.push_back(w.data);
            AlignedBuffer region(padded + 1);
            std::memcpy(region.data, initial.data(), padded + 1);
            accel.prepare(region.data, region.data, n);
            accel.multiplyAddMany(region.data, sources.data(), factors.data(), sourceCount, n);
            accel.finish(region.data, n);
            ASSERT_EQ(0, std::memcmp(region.data, expected.data(), padded + 1));

            // prepare then finish gives the plain bytes back.
            std::memcpy(region.data, plain[3].data, padded + 1);
            accel.prepare(region.data, region.data, n);
            accel.finish(region.data, n);
            ASSERT_EQ(0, std::memcmp(region.data, plain[3].data, padded + 1));
        }
    }
}

TEST(Gf16Accelerator, InstanceIsTheFastestSupportedKind) {
    // The list of kinds is expected to run from the scalar one to the fastest, which is why its
    // last entry names the chosen instance.
    EXPECT_EQ(Gf16Accelerator::instance().kind, Gf16Accelerator::supportedKinds().back());
    EXPECT_EQ(Gf16Accelerator::supportedKinds().front(), Kind::scalar);
}

}  // namespace
}  // namespace tvn::par2
