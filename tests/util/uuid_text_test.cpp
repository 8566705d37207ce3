#include "util/uuid_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tvn {
namespace {

// The same 16 bytes read in the two layouts formats use; the mixed one is how
// GPT, VHDX and EWF store a GUID (sgdisk and blkid print these texts).
TEST(UuidText, FormatsBothLayoutsInLowerCase) {
    const std::uint8_t bytes[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                    0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
    EXPECT_EQ(uuidText(bytes, UuidLayout::mixedEndian), "c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
    EXPECT_EQ(uuidText(bytes, UuidLayout::textOrder), "28732ac1-1ff8-d211-ba4b-00a0c93ec93b");
    const std::uint8_t nil[16] = {};
    EXPECT_TRUE(uuidIsNil(nil));
    EXPECT_FALSE(uuidIsNil(bytes));
    EXPECT_EQ(uuidText(nil, UuidLayout::textOrder), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace tvn
