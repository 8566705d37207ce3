/*
 * Pins the byte loads and stores, the bounds-checked cursor and the CRC-32C functions to literal
 * values. The cases share nothing. Within the cursor case order matters, because its sequential
 * reads use up the buffer before the refusals are tried.
 */
#include "util/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/test_support.h"
#include "util/crc32c.h"

namespace tvn {
namespace {

TEST(ByteLoads, ReadBothOrdersAtAnyAlignment) {
    // The loads start at index 1, so a load that begins one byte early picks up 0xFF and shows in
    // the value.
    const std::array<unsigned char, 9> b{0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(loadLe16(b.data() + 1), 0x0201u);
    EXPECT_EQ(loadBe16(b.data() + 1), 0x0102u);
    EXPECT_EQ(loadLe32(b.data() + 1), 0x04030201u);
    EXPECT_EQ(loadBe32(b.data() + 1), 0x01020304u);
    EXPECT_EQ(loadLe64(b.data() + 1), 0x0807060504030201ull);
    EXPECT_EQ(loadBe64(b.data() + 1), 0x0102030405060708ull);
    std::array<unsigned char, 8> out{};
    storeBe32(out.data(), 0x0A0B0C0D);
    storeLe16(out.data() + 4, 0x1122);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[3], 0x0D);
    EXPECT_EQ(out[4], 0x22);
}

TEST(ByteCursor, RefusesEveryAccessPastTheEndWithItsOwnText) {
    const std::array<std::byte, 6> b{std::byte{1}, std::byte{0}, std::byte{2},
                                     std::byte{0}, std::byte{0}, std::byte{0}};
    ByteCursor c(b, "short record");
    EXPECT_EQ(c.le16(), 1u);
    EXPECT_EQ(c.le32(), 2u);
    EXPECT_TRUE(c.atEnd());
    EXPECT_EQ(test::errorOf([&] { c.u8(); }), "short record");
    EXPECT_EQ(test::errorOf([&] { c.le32At(3); }), "short record");
    // The largest offset plus 2 wraps round to 1, which a plain check of the sum against 6 would
    // accept.
    EXPECT_EQ(test::errorOf([&] { c.bytesAt(~std::size_t{0}, 2); }), "short record");
    EXPECT_EQ(test::errorOf([&] { c.seek(7); }), "short record");
    EXPECT_EQ(c.le16At(2), 2u);
    // Here too the sum wraps to 1. The next line holds the other edge: 4 + 2 ends exactly at 6 and
    // is still inside.
    EXPECT_FALSE(rangeInside(~0ull, 2, ~0ull));
    EXPECT_TRUE(rangeInside(4, 2, 6));
}

TEST(Crc32c, KnownValuesAndChainingAtEveryLength) {
    // Check value of the CRC-32C catalogue and the iSCSI test pattern of 32 zero bytes.
    EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
    const std::string zeros(32, '\0');
    EXPECT_EQ(crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
    std::string text;
    for (int i = 0; i < 100; ++i) text.push_back(static_cast<char>(i * 37));
    for (std::size_t split = 0; split <= text.size(); ++split) {
        // The update function works on the uninverted register, so the caller supplies the
        // starting ~0u and the final inversion. Splits 0 and 100 each chain an empty piece.
        const std::uint32_t chained =
            ~crc32cUpdate(crc32cUpdate(~0u, text.data(), split), text.data() + split, text.size() - split);
        ASSERT_EQ(chained, crc32c(text.data(), text.size())) << split;
    }
}

}  // namespace
}  // namespace tvn
