/*
 * Checks the texts ByteFormat gives for byte counts and rates, first against hand-written tables
 * and then against python3 as an independent reference. For the second check, sampleCounts
 * supplies the counts, pythonTable prints one text per count in the same order, and
 * expectMatchesPython compares the two lists by index. This runs under the C locale and again with
 * the whole process switched to German, where a decimal comma could slip in.
 */
#include "core/byte_format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

#include "core/record_test_support.h"

namespace tolvane {
namespace {

using testing::runProgram;

TEST(ByteFormat, HumanMatchesHandCheckedTable) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {1048575, "1024.00 KiB"},  // below 1024 KiB before rounding: the unit stays
        {1048576, "1.00 MiB"},
        {1099511627776ULL, "1.00 TiB"},
        {500107862016ULL, "465.76 GiB"},
        {18446744073709551615ULL, "16.00 EiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(ByteFormat::human(c.bytes), c.text) << c.bytes;
}

// Fractions of a byte are cut off, not rounded: 1.9 gives 1 B/s, and 0.5 gives 0 B/s, not the dash
// that zero, negative and non-finite rates get. 1.0e30 exceeds any 64-bit count and gets the text
// of the largest one.
TEST(ByteFormat, RateTruncatesAndRefusesNonPositive) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double rate;
        const char* text;
    } cases[] = {
        {0.0, "\u2014"},  {-3.0, "\u2014"},          {inf, "\u2014"},
        {-inf, "\u2014"}, {std::nan(""), "\u2014"},  {0.5, "0 B/s"},
        {1.9, "1 B/s"},   {1572864.0, "1.50 MiB/s"}, {1.0e30, "16.00 EiB/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(ByteFormat::humanRate(c.rate), c.text) << c.rate;
}

// The same counts through Python's "%.2f", which rounds the exact binary value.
std::vector<std::string> pythonTable(const std::vector<std::uint64_t>& counts, const std::string& locale) {
    std::ostringstream script;
    // Scaling by 1/1024 is exact in binary, so digits are lost only in float(n) and in the final
    // %.2f. 1048575 becomes 1023.999 after one step, is below 1024 and prints as 1024.00 KiB.
    script << "import sys\n"
              "units=['B','KiB','MiB','GiB','TiB','PiB','EiB']\n"
              "for line in sys.stdin.read().split():\n"
              "    n=int(line); x=float(n)\n"
              "    if n<1024:\n"
              "        print('%.0f B' % x); continue\n"
              "    u=0\n"
              "    while True:\n"
              "        u+=1; x*=1.0/1024.0\n"
              "        if x<1024.0 or u==6: break\n"
              "    print('%.2f %s' % (x, units[u]))\n";
    std::string input;
    for (std::uint64_t n : counts) input += std::to_string(n) + "\n";
    const auto result = runProgram({"env", "LC_ALL=" + locale, "python3", "-c", script.str()}, input);
    EXPECT_EQ(result.status, 0) << result.output;
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    // A warning line kept here would push the later rows off their counts.
    for (std::string line; std::getline(in, line);)
        if (line.find("warning") == std::string::npos) lines.push_back(line);
    return lines;
}

// 1 MiB plus 1048576 / 200 = 5242 lies just below 1.005 MiB and prints 1.00; the nudge of 1 takes
// it just above, to 1.01. In the top unit, 1023 EiB wraps round in 64 bits, which still yields a
// usable count.
std::vector<std::uint64_t> sampleCounts() {
    std::vector<std::uint64_t> counts = {0,
                                         1,
                                         1023,
                                         1024,
                                         1536,
                                         1048575,
                                         1048576,
                                         500107862016ULL,
                                         1099511627776ULL,
                                         18446744073709551615ULL,
                                         5368709120ULL,
                                         1000000000000ULL,
                                         999999999999999ULL};
    // Values near rounding ties of every unit.
    for (std::uint64_t unit = 1024; unit != 0 && unit <= (1ULL << 60); unit <<= 10)
        for (std::uint64_t k : {1ULL, 5ULL, 1023ULL})
            for (std::uint64_t nudge : {0ULL, 1ULL}) counts.push_back(unit * k + unit / 200 * 1 + nudge);
    return counts;
}

void expectMatchesPython(const std::string& locale) {
    const auto counts = sampleCounts();
    const auto expected = pythonTable(counts, locale);
    // Has to stop here on a mismatch, because the loop indexes expected by positions in counts.
    ASSERT_EQ(expected.size(), counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i)
        EXPECT_EQ(ByteFormat::human(counts[i]), expected[i]) << counts[i] << " under " << locale;
}

TEST(ByteFormat, MatchesPythonPrintf) { expectMatchesPython("C"); }

// Makes the German locale when the system can (locales installed, running as
// root); true when it is usable afterwards.
bool germanLocaleAvailable() {
    // Asked in a child first: glibc remembers a missing locale archive once
    // this process has looked for one.
    const auto probe = runProgram({"env", "LC_ALL=de_DE.UTF-8", "sh", "-c", "locale charmap 2>&1"});
    if (probe.output.find("Cannot set") != std::string::npos && testing::programExists("localedef"))
        runProgram({"localedef", "-i", "de_DE", "-c", "-f", "UTF-8", "de_DE.UTF-8"});
    // On success this call also leaves the C library in German, which the caller relies on.
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(ByteFormat, IgnoresAGermanProcessLocale) {
    if (!germanLocaleAvailable())
        GTEST_SKIP()
            << "the de_DE.UTF-8 locale is missing and could not be generated (package locales, root)";
    // Shows that the comma is really in effect; without it the comparison below would prove
    // nothing about German.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", 42.5);
    ASSERT_STREQ(buffer, "42,5") << "the German locale is not in effect";
    // C++ streams take their format from std::locale, which setlocale alone does not change.
    std::locale::global(std::locale("de_DE.UTF-8"));
    expectMatchesPython("de_DE.UTF-8");
    EXPECT_EQ(ByteFormat::human(1536), "1.50 KiB");
    EXPECT_EQ(ByteFormat::humanRate(1572864.0), "1.50 MiB/s");
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace tolvane
