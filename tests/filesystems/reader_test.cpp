/*
 * Pins down the helpers that the filesystem readers build on: gap bookkeeping and bounded reads in
 * an image source, allocation range lists, and the rules that make stored names usable on a host.
 * Refusals are checked through errorOf against the exact message, so rewording an error breaks
 * these tests. Name cases sit in tables whose loops stream the input, which identifies a failing
 * row.
 */
#include "filesystems/reader.h"

#include <gtest/gtest.h>

#include "filesystems/common/portable_name.h"
#include "filesystems/file_image_source.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::errorOf;
using test::MemoryImageSource;

// Gaps may arrive unsorted. 100+10 ends at 110, where the next begins, so the two become {100,
// 15}, and the empty gap at 500 vanishes.
TEST(ImageSource, MergesTouchingGapsAndRefusesOnesOutside) {
    MemoryImageSource merged(std::vector<std::byte>(1000), {{110, 5}, {100, 10}, {500, 0}});
    EXPECT_EQ(merged.allGaps(), (std::vector<BadRegion>{{100, 15}}));
    // Byte 110 is readable and lies between the two gaps, so they must stay separate.
    MemoryImageSource apart(std::vector<std::byte>(1000), {{100, 10}, {111, 5}});
    EXPECT_EQ(apart.allGaps().size(), 2u);
    EXPECT_EQ(errorOf([] {
                  // An empty gap is still refused when it starts past the end, here 11 in a
                  // 10-byte image.
                  MemoryImageSource s(std::vector<std::byte>(10), {{11, 0}});
              }),
              "capture gap outside the image");
    EXPECT_EQ(errorOf([] {
                  MemoryImageSource s(std::vector<std::byte>(10), {{5, 6}});
              }),
              "capture gap outside the image");
}

TEST(ImageSource, GapWindowsAndReadBounds) {
    std::vector<std::byte> bytes(100);
    bytes[50] = std::byte{7};
    MemoryImageSource s(bytes, {{50, 1}});
    // Offset 100 equals the image size, so an empty window there is valid while a single byte is
    // not.
    EXPECT_TRUE(s.gaps(0, 0).empty());
    EXPECT_TRUE(s.gaps(100, 0).empty());
    EXPECT_EQ(errorOf([&] { s.gaps(100, 1); }), "image read outside its bounds");
    EXPECT_EQ(s.gaps(40, 20), (std::vector<BadRegion>{{50, 1}}));
    EXPECT_TRUE(s.read(100, 0, false).empty());
    EXPECT_EQ(errorOf([&] { s.read(49, 2, false); }), "filesystem metadata overlaps unreadable source bytes");
    // Passing true accepts the overlap with the gap at 50 and returns the stored byte, 7, instead
    // of failing.
    EXPECT_EQ(s.read(49, 2, true)[1], std::byte{7});
    EXPECT_EQ(errorOf([&] { s.read(99, 2, true); }), "invalid or oversized image read");
    // One byte larger than the limit, so the read stays in bounds and the size cap alone can
    // refuse it.
    MemoryImageSource big(std::vector<std::byte>(ImageSource::kMaxRead + 1));
    EXPECT_EQ(errorOf([&] { big.read(0, ImageSource::kMaxRead + 1, true); }),
              "invalid or oversized image read");
}

TEST(AllocatedRanges, AppendAndUnion) {
    std::vector<BadRegion> r;
    appendAllocatedRange(r, 0, 10);
    appendAllocatedRange(r, 10, 5);
    EXPECT_EQ(r, (std::vector<BadRegion>{{0, 15}}));
    // 12 falls inside the merged range 0 to 15. The refusal must leave the list as it was, since
    // one entry is expected below.
    EXPECT_EQ(errorOf([&] { appendAllocatedRange(r, 12, 1); }), "overlapping allocation ranges");
    appendAllocatedRange(r, 20, 0);
    EXPECT_EQ(r.size(), 1u);
    // The end would wrap round to 1, so overflow has to be caught before ends are compared.
    EXPECT_EQ(errorOf([&] { appendAllocatedRange(r, ~0ull, 2); }), "allocation range overflow");
    // Unlike appending, the union takes unsorted and overlapping input: 0-10, 10-15 and 12-20
    // collapse to {0, 20}, and the empty range is dropped.
    EXPECT_EQ(unionAllocatedRanges({{10, 5}, {0, 10}, {30, 0}, {12, 8}}), (std::vector<BadRegion>{{0, 20}}));
    std::vector<BadRegion> many;
    // Starts two apart with length one leave a hole after each range, so nothing merges and the
    // list reaches 100,000 entries.
    for (std::uint64_t i = 0; i < 100'000; ++i) appendAllocatedRange(many, i * 2, 1);
    EXPECT_EQ(errorOf([&] { appendAllocatedRange(many, 300'000, 1); }), "allocation map exceeds range limit");
}

// Device names match in any case and with an extension, even with a space before the dot or a
// superscript digit, while longer words such as com10 pass. The length limit counts bytes: 1024
// passes, 1025 does not.
TEST(SafeFileComponent, RefusesNamesNoHostCanHold) {
    const struct {
        std::string name;
        bool ok;
    } cases[] = {{"COM1.txt", false},
                 {"lpt9", false},
                 {"aux", false},
                 {"Con", false},
                 {" ", false},
                 {".log", true},
                 {"com10", true},
                 {"console", true},
                 {"com1x", true},
                 {"a.", false},
                 {"a ", false},
                 {"", false},
                 {".", false},
                 {"..", false},
                 {"a:b", false},
                 {"a\x7f", false},
                 {"con .txt", false},
                 {"com\xc2\xb9", false},
                 {"r\xc3\xa9sum\xc3\xa9", true},
                 {std::string(1024, 'x'), true},
                 {std::string(1025, 'x'), false}};
    for (const auto& c : cases) EXPECT_EQ(safeFileComponent(c.name), c.ok) << c.name;
}

TEST(NormalizeImagePath, RootRelativeAndUnsafe) {
    EXPECT_EQ(normalizeImagePath("/"), "");
    EXPECT_EQ(normalizeImagePath(""), "");
    EXPECT_EQ(normalizeImagePath("a/b"), "a/b");
    // A leading or trailing slash gets its own message, distinct from the one for a bad component
    // inside the path.
    for (const char* p : {"/etc", "etc/"})
        EXPECT_EQ(errorOf([&] { normalizeImagePath(p); }), "use a relative image path, or / for the root")
            << p;
    for (const char* p : {"a//b", "a/../b", "a/nul"})
        EXPECT_EQ(errorOf([&] { normalizeImagePath(p); }), "unsafe image path") << p;
}

// Valid UTF-8 stays as it is, but one malformed sequence makes every non-ASCII byte in the name
// escaped, so C3 A9 FF loses its readable é too. For a device name, escaping the first letter is
// enough. A literal percent sign becomes %25, which keeps it distinct from an escape.
TEST(PortableName, EscapesWhatAHostWouldMisread) {
    const struct {
        std::string stored;
        std::string portable;
    } cases[] = {{"report.txt", "report.txt"},
                 {"r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt"},
                 {"a:b", "a%3Ab"},
                 {"100%", "100%25"},
                 {"a\tb", "a%09b"},
                 {std::string("a\0b", 3), "a%00b"},
                 {"caf\xe9", "caf%E9"},
                 {"\xc3\xa9\xff", "%C3%A9%FF"},
                 {"\xc0\xaf", "%C0%AF"},
                 {"\xed\xa0\x80", "%ED%A0%80"},
                 {"\xf4\x90\x80\x80", "%F4%90%80%80"},
                 {"a\xe2\x82", "a%E2%82"},
                 {"name.", "name%2E"},
                 {"name ", "name%20"},
                 {"a..", "a.%2E"},
                 {".", "%2E"},
                 {"..", ".%2E"},
                 {"con", "%63on"},
                 {"CON.txt", "%43ON.txt"},
                 {"con .txt", "%63on .txt"},
                 {"LPT9.log", "%4CPT9.log"},
                 {"com\xc2\xb9", "%63om\xc2\xb9"},
                 {"com10", "com10"},
                 {std::string(1024, 'a'), std::string(1024, 'a')}};
    for (const auto& c : cases)
        EXPECT_EQ(portableName(c.stored.data(), c.stored.size(), "bad name"), c.portable) << c.stored;
    // The limit also applies to the escaped result: 342 control bytes grow to 342 * 3 = 1026,
    // above 1024.
    for (const std::string& bad : {std::string(), std::string(1025, 'a'), std::string(342, '\x01')})
        EXPECT_EQ(errorOf([&] { portableName(bad.data(), bad.size(), "bad name"); }), "bad name");
}

}  // namespace
}  // namespace tvn
