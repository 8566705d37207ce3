/*
 * Pins down the byte layout of the seek table that ends a compressed chunk, and how the parser
 * treats tails that are valid, lack a table or are broken. Tables come either from
 * renderSeekTable, for round trips, or from handTable, which can hold contradictory fields. Three
 * outcomes are kept apart: parsed entries, an empty optional when no table is recognised, and a
 * ToolError when the footer is recognised but its contents do not hold together. The last test
 * repeats these outcomes through readSeekTable on real files.
 */
#include "archive/seek_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

std::vector<std::byte> bytesOf(std::initializer_list<unsigned> values) {
    std::vector<std::byte> out;
    for (const unsigned v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// Lowest byte first, whatever the host's byte order: 256 becomes 00 01 00 00. The cast keeps just
// the low eight bits of the shifted value.
void appendLe32(std::vector<std::byte>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}

// A table built field by field, so tests can break one field at a time.
std::vector<std::byte> handTable(std::uint32_t skippableMagic, std::uint32_t frameSize,
                                 const std::vector<std::uint32_t>& entryWords, std::uint32_t count,
                                 std::uint8_t descriptor) {
    // Nothing is derived or checked here. For a valid table the caller must pass a frameSize equal
    // to the entry bytes plus 9, the footer's count (4), descriptor (1) and magic (4).
    std::vector<std::byte> out;
    appendLe32(out, skippableMagic);
    appendLe32(out, frameSize);
    for (const std::uint32_t w : entryWords) appendLe32(out, w);
    appendLe32(out, count);
    out.push_back(static_cast<std::byte>(descriptor));
    appendLe32(out, kSeekableMagic);
    return out;
}

// "(accepted)" stands for any return without an exception, so a tail answered with "no table"
// gives it too. Exceptions other than ToolError pass through and fail the test.
std::string errorOf(std::span<const std::byte> tail) {
    try {
        parseSeekTable(tail);
    } catch (const ToolError& e) {
        return e.what();
    }
    return "(accepted)";
}

// The expected bytes are typed out instead of built from the header's constants, so a wrong
// constant cannot cancel itself out. With two entries the frame size is 2 * 8 + 9 = 25, or 0x19.
TEST(SeekTable, RendersTheSeekableFormatByteForByte) {
    EXPECT_EQ(renderSeekTable({}),
              bytesOf({0x5E, 0x2A, 0x4D, 0x18, 0x09, 0, 0, 0,  // skippable frame, 9 bytes
                       0, 0, 0, 0, 0,                          // 0 frames, descriptor 0
                       0xB1, 0xEA, 0x92, 0x8F}));
    const std::vector<SeekTableEntry> two = {{100, 256}, {50, 10}};
    EXPECT_EQ(renderSeekTable(two), bytesOf({0x5E, 0x2A, 0x4D, 0x18, 0x19, 0,    0,    0,  // 25 bytes follow
                                             100,  0,    0,    0,    0x00, 0x01, 0,    0,  // 100, 256
                                             50,   0,    0,    0,    10,   0,    0,    0,  // 50, 10
                                             2,    0,    0,    0,    0,    0xB1, 0xEA, 0x92, 0x8F}));
    EXPECT_EQ(parseSeekTable(renderSeekTable(two)), two);
    // A table with zero frames is still a table: the result must hold an empty vector, since an
    // empty optional would not compare equal to it.
    EXPECT_EQ(parseSeekTable(renderSeekTable({})), std::vector<SeekTableEntry>{});
}

TEST(SeekTable, FindsTheTableAtTheEndOfLongerTail) {
    std::vector<std::byte> tail(1000, std::byte{0x42});
    // The second entry shows that both sizes may use the full 32-bit range.
    const std::vector<SeekTableEntry> entries = {{7, 8}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    const std::vector<std::byte> table = renderSeekTable(entries);
    tail.insert(tail.end(), table.begin(), table.end());
    EXPECT_EQ(parseSeekTable(tail), entries);
}

TEST(SeekTable, AnswersNoTableOnlyWithoutTheSeekableMagic) {
    const std::vector<std::byte> table = renderSeekTable(std::vector<SeekTableEntry>{{1, 2}});
    // These 16 bytes still end in the magic, but the smallest table, one without entries, takes 8
    // + 9 = 17 bytes.
    EXPECT_FALSE(parseSeekTable(std::span(table).last(16)).has_value()) << "16 bytes are too few for a table";
    std::vector<std::byte> noMagic = table;
    noMagic.back() = std::byte{0};
    EXPECT_FALSE(parseSeekTable(noMagic).has_value());
}

TEST(SeekTable, AcceptsChecksummedEntriesAndUnusedDescriptorBits) {
    // Descriptor bit 7: 12-byte entries whose checksum words are skipped.
    const auto withChecksums =
        handTable(kSeekTableSkippableMagic, 2 * 12 + 9, {100, 256, 0xDEADBEEF, 50, 10, 0xCAFEF00D}, 2, 0x80);
    EXPECT_EQ(parseSeekTable(withChecksums), (std::vector<SeekTableEntry>{{100, 256}, {50, 10}}));
    // 0x03 sets bits 0 and 1, which the parser ignores; the entry size stays at 8 bytes.
    const auto unusedBits = handTable(kSeekTableSkippableMagic, 8 + 9, {3, 4}, 1, 0x03);
    EXPECT_EQ(parseSeekTable(unusedBits), (std::vector<SeekTableEntry>{{3, 4}}));
}

// The "one too many" and "checksum flag" cases also carry a frame size that disagrees with their
// footer, yet expect the frame count error, so the count has to be checked first.
TEST(SeekTable, RefusesBrokenTablesWithTheirReason) {
    // Each tail is 8 + 8 + 9 = 25 bytes long. Two plain entries would need 33 bytes and one
    // checksummed entry 29, so both are refused. For the count 0xFFFFFFFF with 12-byte entries,
    // 32-bit arithmetic would wrap the needed size round to 5 and let it through, so the sum needs
    // a wider type.
    const struct {
        const char* what;
        std::vector<std::byte> tail;
        std::string error;
    } cases[] = {
        {"reserved descriptor bit", handTable(kSeekTableSkippableMagic, 17, {1, 2}, 1, 0x04),
         "seek table descriptor has reserved bits set"},
        {"reserved bit 6", handTable(kSeekTableSkippableMagic, 17, {1, 2}, 1, 0x40),
         "seek table descriptor has reserved bits set"},
        // A count this large must be refused before anything of its size is allocated.
        {"frame count beyond the tail", handTable(kSeekTableSkippableMagic, 17, {1, 2}, 0xFFFFFFFFu, 0x80),
         "seek table claims more frames than the file holds"},
        {"frame count one too many", handTable(kSeekTableSkippableMagic, 17, {1, 2}, 2, 0),
         "seek table claims more frames than the file holds"},
        {"other skippable magic", handTable(0x184D2A50, 17, {1, 2}, 1, 0),
         "seek table is not inside a zstd skippable frame"},
        {"frame size disagrees", handTable(kSeekTableSkippableMagic, 25, {1, 2}, 1, 0),
         "seek table's frame size disagrees with its footer"},
        {"checksum flag on 8-byte entries", handTable(kSeekTableSkippableMagic, 17, {1, 2}, 1, 0x80),
         "seek table claims more frames than the file holds"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.tail), c.error) << c.what;
}

TEST(SeekTable, ReadsOnlyTheTailOfAChunkFile) {
    test::TempDir dir;
    const std::vector<SeekTableEntry> entries = {{12, 34}, {56, 78}, {9, 10}};
    const std::vector<std::byte> table = renderSeekTable(entries);
    std::string chunk(5000, 'z');
    chunk.append(reinterpret_cast<const char*>(table.data()), table.size());
    test::writeFile(dir / "with-table", chunk);
    EXPECT_EQ(readSeekTable(dir / "with-table"), entries);

    // The last 16 bytes of the table, magic included: a file too short for a table gives an empty
    // optional, not a read error.
    test::writeFile(dir / "short",
                    std::string(reinterpret_cast<const char*>(table.data()) + table.size() - 16, 16));
    EXPECT_FALSE(readSeekTable(dir / "short").has_value());
    test::writeFile(dir / "plain", std::string(5000, 'z'));
    EXPECT_FALSE(readSeekTable(dir / "plain").has_value());

    // The whole file is 41 bytes; a footer claiming 9 frames needs 89.
    std::string lying(reinterpret_cast<const char*>(table.data()), table.size());
    // The count's lowest byte lies 9 bytes before the end, at offset 32 of 41. Its other three
    // bytes are zero, so this one write turns 3 frames into 9.
    lying[table.size() - 9] = 9;
    test::writeFile(dir / "lying", lying);
    try {
        readSeekTable(dir / "lying");
        // Without this line a call that returns normally would skip the catch block and the test
        // would pass.
        ADD_FAILURE() << "footer claiming too many frames accepted";
    } catch (const ToolError& e) {
        // The reason is the one parseSeekTable gives, with the chunk's path added so that the
        // message names the file.
        EXPECT_EQ(std::string(e.what()),
                  "seek table claims more frames than the file holds: " + (dir / "lying").string());
    }
    try {
        // A file that cannot be opened must throw; an empty optional would make it look like a
        // chunk without a table.
        readSeekTable(dir / "missing");
        ADD_FAILURE() << "missing chunk accepted";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open chunk: " + (dir / "missing").string());
    }
}

}  // namespace
}  // namespace tvn
