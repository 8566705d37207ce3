/*
 * Holds the ddrescue map reader and writer against the real ddrescue tools and against fixed
 * texts. Maps go both ways: regions are written and read back, and maps made by ddrescue are read
 * and compared with what ddrescuelog lists for them. The remaining tests need no tools and pin the
 * exact layout, the spellings the parser accepts, the message for each malformed map and the size
 * limit. A readable map starts at offset 0 and its blocks follow each other without gap or
 * overlap.
 */
#include "sources/ddrescue_map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::errorOf;

// The byte ranges ddrescuelog lists for the given block types, from its 512-byte
// block numbers, merged into runs.
std::vector<BadRegion> ddrescuelogRegions(const std::filesystem::path& map, const std::string& types) {
    // A failed command is recorded without ending the helper, so the caller still compares
    // whatever was listed.
    const auto result = test::runCommand({"ddrescuelog", "-l" + types, map.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<BadRegion> regions;
    std::istringstream lines(result.out);
    // Block numbers are read until the output ends. For the 4608-byte fault at 65536, the nine
    // blocks 128 to 136 grow into the single region {65536, 4608}.
    std::uint64_t block;
    while (lines >> block) appendBadRegion(regions, block * 512, 512);
    return regions;
}

TEST(DdrescueMap, ReadsWhatDdrescueWritesForAFaultySource) {
    // A machine without these tools fails the test; it does not skip it.
    ASSERT_TRUE(test::haveTool("ddrescue") && test::haveTool("ddrescuelog"));
    test::TempDir dir;
    const std::uint64_t size = 4 << 20;
    test::writeFile(dir / "source.img", "");
    std::filesystem::resize_file(dir / "source.img", size);  // sparse
    // Our own writer describes the faults; ddrescue's test mode then fails reads
    // exactly there, as a dying disk would.
    const std::vector<BadRegion> faults{{0, 1024}, {65536, 4608}, {458752, 1024}, {size - 4096, 512}};
    writeDdrescueMap(dir / "faults.map", size, faults, "test");

    // Only the full rescue is sure to have settled every block, so '-' is enough there. The other
    // two runs can leave blocks untried, untrimmed or unscraped ('?', '*', '/'), and
    // unreadableRegions counts those as unreadable too.
    const struct {
        const char* name;
        std::vector<std::string> extra;
        std::string types;
    } runs[] = {{"full rescue", {}, "-"},
                {"no scraping", {"-n"}, "?*/-"},
                {"first 1 MiB only", {"-s", "1Mi"}, "?*/-"}};
    for (const auto& run : runs) {
        // Each run gets a map of its own: ddrescue would resume from an existing one. The map of
        // the full rescue is opened again by this name after the loop.
        const auto out = dir / (std::string("out-") + run.name + ".map");
        // -H hands ddrescue the map of simulated faults; the sparse source itself reads without
        // errors.
        std::vector<std::string> argv{"ddrescue", "-q", "-H", (dir / "faults.map").string()};
        argv.insert(argv.end(), run.extra.begin(), run.extra.end());
        argv.insert(argv.end(), {(dir / "source.img").string(), (dir / "copy.img").string(), out.string()});
        const auto result = test::runCommand(argv);
        // Stops the test here, since reading a map that a failed run did not write would only
        // throw.
        ASSERT_EQ(result.status, 0) << run.name << result.err;
        // The next run then starts without an earlier copy. The maps stay, as they are what is
        // compared.
        std::filesystem::remove(dir / "copy.img");

        const DdrescueMap map = readDdrescueMap(out);
        EXPECT_EQ(map.unreadableRegions(), ddrescuelogRegions(out, run.types)) << run.name;
        EXPECT_EQ(map.blocks.front().pos, 0u);
    }
    // ddrescue's own map of the full run marks exactly the faults we wrote.
    const DdrescueMap full = readDdrescueMap(dir / "out-full rescue.map");
    EXPECT_EQ(full.unreadableRegions(), faults);
    // Good and bad blocks together must account for the whole source.
    EXPECT_EQ(full.coveredBytes(), size);
}

TEST(DdrescueMap, WrittenMapsPassDdrescuelogAndMatchTheRegions) {
    ASSERT_TRUE(test::haveTool("ddrescuelog"));
    test::TempDir dir;
    // Regions may arrive in any order and may overlap. {0, 2048} and {1024, 2048} must give {0,
    // 3072}: the union, not the sum of the lengths. In the cut case the region starts 512 bytes
    // before the end, so 512 of its 4096 bytes remain.
    const struct {
        const char* name;
        std::uint64_t size;
        std::vector<BadRegion> regions;
        std::vector<BadRegion> listed;  // what ddrescuelog must list as bad
    } cases[] = {
        {"no regions", 1 << 20, {}, {}},
        {"unsorted", 1 << 20, {{8192, 512}, {0, 512}}, {{0, 512}, {8192, 512}}},
        {"overlapping regions keep every bad byte", 1 << 20, {{0, 2048}, {1024, 2048}}, {{0, 3072}}},
        {"touching regions", 1 << 20, {{512, 512}, {1024, 512}}, {{512, 1024}}},
        {"region past the end is cut", 1 << 20, {{(1 << 20) - 512, 4096}}, {{(1 << 20) - 512, 512}}},
        {"region beyond the end is skipped", 1 << 20, {{2 << 20, 512}, {0, 0}}, {}},
    };
    for (const auto& c : cases) {
        const auto path = dir / "rescue.map";
        writeDdrescueMap(path, c.size, c.regions, "tolvane-cli archive --drive 3");
        // A zero exit status shows that ddrescuelog can parse the map; the next check is about
        // what it says.
        const auto status = test::runCommand({"ddrescuelog", "-t", path.string()});
        EXPECT_EQ(status.status, 0) << c.name << status.err;
        EXPECT_EQ(ddrescuelogRegions(path, "?*/-"), c.listed) << c.name;
        const DdrescueMap back = readDdrescueMap(path);
        EXPECT_EQ(back.unreadableRegions(), c.listed) << c.name;
        // The space between the bad regions is written out as good blocks, so even a map without
        // regions covers the full size.
        EXPECT_EQ(back.coveredBytes(), c.size) << c.name;
        // The written position stands at the end, as for a finished run.
        EXPECT_EQ(back.currentPos, c.size) << c.name;
    }
}

TEST(DdrescueMap, RendersTheExactLayout) {
    // One region inside 0x100000 bytes splits it into three blocks. The bad one ends at 0x200 +
    // 0x400 = 0x600, which leaves 0x100000 - 0x600 = 0xFFA00 good bytes.
    const std::string text =
        renderDdrescueMap(0x100000, {{0x200, 0x400}}, "tolvane-cli archive --from-image");
    std::istringstream lines(text);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 9u) << text;
    EXPECT_EQ(got[0], "# Mapfile. Created by Tolvane 2.5.1");
    EXPECT_EQ(got[1], "# Command line: tolvane-cli archive --from-image");
    // The time differs on every run, so only the prefix and the length are compared. rfind from
    // position 0 can match nowhere but at the start.
    EXPECT_EQ(got[2].rfind("# Start time: ", 0), 0u);
    EXPECT_EQ(got[2].size(), std::string("# Start time: 2025-01-01T00:00:00Z").size());
    EXPECT_EQ(got[3], "# current_pos  current_status  current_pass");
    EXPECT_EQ(got[4], "0x100000     +               1");
    EXPECT_EQ(got[5], "#      pos        size  status");
    EXPECT_EQ(got[6], "0x0  0x200  +");
    EXPECT_EQ(got[7], "0x200  0x400  -");
    EXPECT_EQ(got[8], "0x600  0xFFA00  +");
    const std::string empty = renderDdrescueMap(0, {}, "x");  // size 0: no block line
    // The header line is 30 characters and a newline; finding it as the last 31 shows that nothing
    // follows it.
    EXPECT_EQ(empty.substr(empty.size() - 31), "#      pos        size  status\n");
}

TEST(DdrescueMap, AcceptsCommentsCrlfUpperCasePrefixesAndExtraFields) {
    // The sample mixes CRLF and LF, tabs and spaces, an indented status line, surplus words and a
    // last line with no newline. The long size has many digits but only leading zeros before 200,
    // so it still fits in 64 bits.
    const DdrescueMap map = parseDdrescueMap(
        "# Mapfile. Created by GNU ddrescue version 1.27\r\n"
        "\r\n"
        "  0X00010E00     +               1\r\n"
        "#      pos        size  status\r\n"
        "0x00000000\t0x00010000  +  extra words\r\n"
        "0x00010000  0x00001200  *\n"
        "0x11200  0X0000000000000000000000200  /\n"
        "0x11400  0x200  ?\n"
        "0x11600  0x200  -");
    EXPECT_EQ(map.currentPos, 0x10E00u);
    EXPECT_EQ(map.currentStatus, '+');
    ASSERT_EQ(map.blocks.size(), 5u);
    EXPECT_EQ(map.blocks[2], (DdrescueBlock{0x11200, 0x200, '/'}));
    // The four states '*', '/', '?' and '-' all count as unreadable and touch, so they merge:
    // 0x1200 + 3 * 0x200 = 0x1800 bytes from 0x10000.
    EXPECT_EQ(map.unreadableRegions(), (std::vector<BadRegion>{{0x10000, 0x1800}}));
    EXPECT_EQ(map.coveredBytes(), 0x11800u);
}

TEST(DdrescueMap, RefusesEveryMalformedMapWithItsMessage) {
    const std::string status = "0x0  +  1\n";
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"empty file", "", "not a ddrescue map: no status line"},
        {"comments only", "# nothing\n\n", "not a ddrescue map: no status line"},
        {"status line only", "# c\n" + status, "not a ddrescue map: no blocks"},
        {"filling pass status", "0x0  F  1\n0x0 0x200 +\n", "ddrescue map line 1: expected the status line"},
        {"block before status", "0x0  0x200  +\n", "ddrescue map line 1: expected the status line"},
        {"two-field block", status + "0x0  0x200\n", "ddrescue map line 2: expected 'pos size status'"},
        {"long status", status + "0x0  0x200  ++\n", "ddrescue map line 2: expected 'pos size status'"},
        {"decimal number", status + "0  0x200  +\n", "ddrescue map line 2: expected a 0x number, got '0'"},
        {"bare prefix", status + "0x  0x200  +\n", "ddrescue map line 2: expected a 0x number, got '0x'"},
        {"bad digit", "#\n" + status + "0x0  0x20g  +\n", "ddrescue map line 3: bad hexadecimal '0x20g'"},
        {"17 significant digits", status + "0x0  0x10000000000000000  +\n",
         "ddrescue map line 2: number too large"},
        {"gap", status + "0x0  0x200  +\n0x400  0x200  -\n",
         "ddrescue map line 3: blocks are not contiguous (expected offset 0x200, got 0x400)"},
        {"overlap", status + "0x0  0x400  +\n0x3fe  0x200  -\n",
         "ddrescue map line 3: blocks are not contiguous (expected offset 0x400, got 0x3FE)"},
        {"not from zero", status + "0x200  0x200  +\n",
         "ddrescue map line 2: blocks are not contiguous (expected offset 0x0, got 0x200)"},
        {"zero size", status + "0x0  0x0  +\n", "ddrescue map line 2: bad block size"},
        {"wraps 64 bits", status + "0x0  0xF000000000000000  +\n0xF000000000000000  0x1000000000000000  -\n",
         "ddrescue map line 3: bad block size"},
    };
    // In the wrapping case 0xF000000000000000 + 0x1000000000000000 is exactly 2^64, which no
    // longer fits, so the size is refused although the blocks are contiguous.
    for (const auto& c : cases) EXPECT_EQ(errorOf([&] { parseDdrescueMap(c.text); }), c.message) << c.name;
    // The last byte of the 64-bit space may be covered; a leading-zero number is fine.
    EXPECT_NO_THROW(parseDdrescueMap(status + "0x000000000000000000000  0xFFFFFFFFFFFFFFFF  +\n"));
}

TEST(DdrescueMap, ReadsUpToSixtyFourMibAndRefusesMore) {
    test::TempDir dir;
    // The limit is checked with a smaller one passed in; the reader's own is 64 MiB.
    EXPECT_EQ(kDdrescueMapSizeLimit, 64u << 20);
    constexpr std::uint64_t kLimit = 200000;  // more than one read buffer
    const std::string body = "0x0  +  1\n0x0  0x200  -\n";
    std::string text = body;
    // Pads with one long comment line. The body has 24 bytes, so 199975 '#' characters and the
    // newline make exactly 200000, and the map still holds one block.
    text.append(kLimit - text.size() - 1, '#');
    text += '\n';
    ASSERT_EQ(text.size(), kLimit);
    test::writeFile(dir / "exact.map", text);
    EXPECT_EQ(readDdrescueMap(dir / "exact.map", kLimit).blocks.size(), 1u);
    // The extra '#' is just another comment, so the size alone can be the reason for the refusal.
    test::writeFile(dir / "over.map", text + "#");
    EXPECT_EQ(errorOf([&] { readDdrescueMap(dir / "over.map", kLimit); }),
              "ddrescue map is implausibly large: " + (dir / "over.map").string());
    EXPECT_EQ(errorOf([&] { readDdrescueMap(dir / "absent.map"); }),
              "cannot read ddrescue map: " + (dir / "absent.map").string());
    // A directory must be reported as unreadable, not taken for an empty map, which would give the
    // message about a missing status line.
    EXPECT_EQ(errorOf([&] { readDdrescueMap(dir.path()); }),
              "cannot read ddrescue map: " + dir.path().string());
}

}  // namespace
}  // namespace tvn
