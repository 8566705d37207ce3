/*
 * Checks how text read from a container is turned into printable form, and the error raised for a
 * container that cannot be opened. The two tests on character decoding run a table of inputs
 * through one function and compare the text that comes back, so a new rule can be pinned with a
 * new row. Characters that are refused vanish from the text; no substitute takes their place.
 */
#include <gtest/gtest.h>

#include <string>

#include "sources/container.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn::container {
namespace {

TEST(ContainerText, UuidsInStoredAndGuidOrder) {
    const std::uint8_t zero[16] = {};
    EXPECT_EQ(formatUuid(zero, false), "");
    EXPECT_EQ(formatUuid(zero, true), "");
    // Each byte tells its own position (0x11 is byte 1), so the output shows where it went. The
    // GUID order reverses the first four bytes and the next two pairs; the last eight bytes stay
    // put.
    const std::uint8_t bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(formatUuid(bytes, false), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(formatUuid(bytes, true), "33221100-5544-7766-8899-aabbccddeeff");
}

TEST(ContainerText, SanitizedUtf8DropsControlsThatDisguiseText) {
    // The rows sit on both sides of the range edges: 0x9F goes but 0xA0 stays, 0x2066 goes but
    // 0x2065 stays. Surrogates and values above 0x10FFFF have no valid UTF-8 form.
    const struct {
        std::uint32_t codePoint;
        const char* utf8;  // "" when dropped
    } cases[] = {{'A', "A"},
                 {0x09, "\t"},
                 {0x0A, "\n"},
                 {0x0D, "\r"},
                 {0x00, ""},
                 {0x1B, ""},
                 {0x7F, ""},
                 {0x85, ""},
                 {0x9F, ""},
                 {0xA0, "\xc2\xa0"},
                 {0xE9, "\xc3\xa9"},
                 {0x202A, ""},
                 {0x202E, ""},
                 {0x2066, ""},
                 {0x2069, ""},
                 {0x2065, "\xe2\x81\xa5"},
                 {0x20AC, "\xe2\x82\xac"},
                 {0x1F600, "\xf0\x9f\x98\x80"},
                 {0xD800, ""},
                 {0x110000, ""}};
    for (const auto& c : cases) {
        std::string text;
        appendSanitizedUtf8(text, c.codePoint);
        EXPECT_EQ(text, c.utf8) << std::hex << c.codePoint;
    }
}

TEST(ContainerText, Utf16StopsAtZeroAndSkipsLoneSurrogates) {
    auto units = [](std::initializer_list<std::uint16_t> list) {
        std::string bytes;
        // Low byte first. Appending a two-character string, not a C string, keeps zero bytes: 'Q'
        // gives 51 00.
        for (const std::uint16_t u : list)
            bytes += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
        return bytes;
    };
    // The pair 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Tabs and line breaks
    // depend on keepLines, while 0x202E is dropped even with it set.
    const struct {
        std::string bytes;
        bool keepLines;
        const char* text;
    } cases[] = {
        {units({'Q', 'E', 'M', 'U', 0, 'X'}), false, "QEMU"},
        {units({0xD83D, 0xDE00, '!'}), false, "\xf0\x9f\x98\x80!"},
        {units({'a', 0xDC00, 'b', 0xD800, 'c'}), false, "abc"},
        {units({'a', 0xD800}), false, "a"},  // a high surrogate in the last unit ends the text
        {units({'a', '\t', 'b', '\n'}), false, "ab"},
        {units({'a', '\t', 'b', '\n'}), true, "a\tb\n"},
        {units({'x', 0x202E, 'y'}), true, "xy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            decodeUtf16Le(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(), c.keepLines),
            c.text);
    }
}

// A container that cannot be opened is named, with the system's reason.
TEST(ContainerFile, NamesTheFileAndTheReasonWhenItCannotBeOpened) {
    test::TempDir dir;
    try {
        // The constructor itself must throw; there is no separate open call to check.
        const File file(dir / "absent.vhd");
        ADD_FAILURE() << "opened a missing file";
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()), "image container: cannot open " + (dir / "absent.vhd").string() +
                                                 " (errno 2: No such file or directory)");
    }
}

}  // namespace
}  // namespace tvn::container
