/*
 * Pins down how the command line readers compare option names and take the value after an option.
 * Each reader gets the index of the option, moves it to the next word and returns that word
 * converted, or throws an error that names the option. The tests build a word list, start at the
 * option and check the value, the index or the exact error text.
 */
#include "cli/option_readers.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <functional>
#include <string>

#include "util/errors.h"
#include "util/text.h"

namespace tvn {
namespace {

// Two words stand in front of the items, so the first item has index 2, where the tests start.
Words wordsOf(std::initializer_list<const char*> items) {
    Words words{"tolvane-cli", "cmd"};
    for (const char* item : items) words.push_back(item);
    return words;
}

using test::errorOf;

TEST(OptionReaders, ArgEqComparesTheBytesExactly) {
    EXPECT_TRUE(argEq("--drive", "--drive"));
    EXPECT_FALSE(argEq("--Drive", "--drive"));
    EXPECT_FALSE(argEq("--drive ", "--drive"));
    EXPECT_TRUE(argEq("--label=\u00e9", "--label=\xc3\xa9"));
    // A byte that is not valid UTF-8 must not equal the replacement character, as it would if both
    // sides were converted to Unicode text first.
    EXPECT_FALSE(argEq("--out=\xff", "--out=\xef\xbf\xbd"));
}

TEST(OptionReaders, StringsTakeTheNextWordWhateverItIs) {
    const Words words = wordsOf({"--label", "--out", "--notes"});
    std::size_t i = 2;
    // The next word is taken even though it looks like an option, and the index ends on it, not
    // after it.
    EXPECT_EQ(requireString(i, words.size(), words), "--out");
    EXPECT_EQ(i, 3u);
    // Index 4 is the last of the five words, so no value follows.
    i = 4;
    EXPECT_EQ(errorOf([&] { requireString(i, words.size(), words); }), "missing value for --notes");
    const Words paths = wordsOf({"--out", "/tmp/caf\xc3\xa9 dir"});
    i = 2;
    EXPECT_EQ(requirePath(i, paths.size(), paths), std::filesystem::path("/tmp/caf\xc3\xa9 dir"));
}

// The accepted range is exactly that of a 32-bit int, with leading zeros allowed. A plus sign,
// spaces, trailing characters, hex and exponents are refused instead of being read in part.
TEST(OptionReaders, IntegersAreStrictDecimal) {
    const struct {
        const char* value;
        bool ok;
        int result;
    } cases[] = {{"0", true, 0},
                 {"007", true, 7},
                 {"-1", true, -1},
                 {"2147483647", true, 2147483647},
                 {"-2147483648", true, -2147483647 - 1},
                 {"2147483648", false, 0},
                 {"-2147483649", false, 0},
                 {"", false, 0},
                 {"+1", false, 0},
                 {" 1", false, 0},
                 {"1 ", false, 0},
                 {"3x", false, 0},
                 {"-", false, 0},
                 {"0x10", false, 0},
                 {"1e3", false, 0}};
    for (const auto& c : cases) {
        const Words words = wordsOf({"--drive", c.value});
        std::size_t i = 2;
        if (c.ok) {
            EXPECT_EQ(requireInt(i, words.size(), words), c.result) << c.value;
            EXPECT_EQ(i, 3u);
        } else {
            // The message repeats the value as given, so for an empty one it ends right after the
            // colon and space.
            EXPECT_EQ(errorOf([&] { requireInt(i, words.size(), words); }),
                      std::string("invalid integer for --drive: ") + c.value);
        }
    }
}

// The largest 64-bit value passes and one more is refused. "-1" must be refused explicitly,
// because strtoull would turn it into that largest value.
TEST(OptionReaders, UnsignedIntegersRefuseSignsAndOverflow) {
    const struct {
        const char* value;
        bool ok;
        std::uint64_t result;
    } cases[] = {{"0", true, 0},
                 {"18446744073709551615", true, 18446744073709551615ULL},
                 {"18446744073709551616", false, 0},
                 {"-1", false, 0},
                 {"+1", false, 0},
                 {"", false, 0},
                 {"12abc", false, 0}};
    for (const auto& c : cases) {
        const Words words = wordsOf({"--chunk-size-gib", c.value});
        std::size_t i = 2;
        if (c.ok) {
            EXPECT_EQ(requireU64(i, words.size(), words), c.result) << c.value;
        } else {
            EXPECT_EQ(errorOf([&] { requireU64(i, words.size(), words); }),
                      std::string("invalid integer for --chunk-size-gib: ") + c.value);
        }
    }
    // A missing value is reported differently from an empty one, which the cases above expect as
    // an invalid integer.
    const Words last = wordsOf({"--chunk-size-gib"});
    std::size_t i = 2;
    EXPECT_EQ(errorOf([&] { requireU64(i, last.size(), last); }), "missing value for --chunk-size-gib");
}

}  // namespace
}  // namespace tvn
