/*
 * Writes exFAT images with a builder of its own or with mkfs.exfat and reads them back through the
 * reader, each in a temporary folder. One node tree serves as both the builder's input and the
 * source of the expected bytes, so the reader is held to what was asked for as well as to fls. The
 * build comes first, then a file source over the image, then a reader over that source, which must
 * stay in scope while the reader is used. The remaining tests pin single rules: zero tails, an
 * empty volume's allocation, the step budget and the path depth limit.
 */
#include "filesystems/fat/exfat_reader.h"

#include <gtest/gtest.h>

#include "filesystems/drivers.h"
#include "filesystems/fat/exfat_builder.h"
#include "filesystems/fat/fat_fixture.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::ExfatNode;
using test::FileImageSource;

// The tree the builder writes for the listing tests: long and non-ASCII names,
// deep folders, an empty file and folder, contiguous, chained and fragmented
// files, a directory of several clusters, and valid-data-length tails.
std::vector<ExfatNode> sampleTree() {
    std::vector<ExfatNode> many;
    // Names of 18 to 20 units need two name entries, so each file takes four 32-byte entries: 200
    // * 128 = 25,600 bytes, or seven clusters of 4 KiB.
    for (int i = 0; i < 200; ++i)
        many.push_back({.name = "entry number " + std::to_string(i) + ".txt", .data = std::to_string(i)});
    ExfatNode deep{.name = "leaf.txt", .data = "deep leaf\n"};
    // Wraps from the inside out: d8 takes the leaf first and d1 ends up outermost, giving
    // d1/d2/.../d8/leaf.txt.
    for (int d = 8; d >= 1; --d)
        deep = ExfatNode{.name = "d" + std::to_string(d), .directory = true, .children = {deep}};
    return {
        {.name = "A rather long file name, well past fifteen units.txt", .data = "long\n"},
        {.name = "Ünïcødé ñame — 日本 😀.txt", .data = "unicode\n"},
        {.name = "empty.dat"},
        {.name = "Empty Folder", .directory = true},
        {.name = "contiguous.bin", .data = test::patternBytes(20000, 1)},
        {.name = "chained.bin", .data = test::patternBytes(20000, 2), .fatChain = true},
        {.name = "fragmented.bin", .data = test::patternBytes(20000, 3), .reversed = true},
        {.name = "one-cluster.bin", .data = test::patternBytes(4096, 4)},
        {.name = "cluster-plus-one.bin", .data = test::patternBytes(4097, 5)},
        {.name = "tail.bin", .data = test::patternBytes(4096, 6), .size = 10000},
        {.name = "nothing valid.bin", .size = 5000, .fatChain = true},
        {.name = "100%.txt", .data = "percent\n"},
        {.name = "many", .directory = true, .children = many},
        deep,
    };
}

// Keeps the temporary folder together with the image inside it; hold on to this for as long as the
// image is being read.
struct Built {
    test::TempDir dir;
    fs::path image;
    test::ExfatBuilt layout;
};

std::unique_ptr<Built> buildSample(const test::ExfatOptions& options = {}) {
    auto b = std::make_unique<Built>();
    b->image = b->dir / "exfat.img";
    b->layout = test::buildExfat(b->image, sampleTree(), options);
    return b;
}

// The expected bytes of a node: its valid data, then zeros up to its size.
std::map<std::string, std::string> expectedContents(const std::vector<ExfatNode>& nodes,
                                                    const std::string& parent = "") {
    std::map<std::string, std::string> out;
    for (const ExfatNode& n : nodes) {
        const std::string path = parent.empty() ? n.name : parent + "/" + n.name;
        if (n.directory) {
            // Paths carry their parent's prefix, so merged keys from different folders do not
            // collide. An empty folder adds nothing, as the map holds files alone.
            out.merge(expectedContents(n.children, path));
        } else {
            std::string bytes = n.data;
            // The larger of the two lengths wins: tail.bin has 4096 bytes of data and size 10000,
            // so 5904 zeros are appended, while a node without a larger size keeps just its data.
            bytes.resize(std::max<std::uint64_t>(n.size, n.data.size()), '\0');
            out[path] = bytes;
        }
    }
    return out;
}

TEST(ExfatReader, BuilderOutputPassesFsckAndListsLikeFls) {
    // With 512-byte sectors these are clusters of 4096, 512 and 16384 bytes, so a 20,000-byte file
    // spans 5, 40 and 2 of them.
    for (const unsigned clusterShift : {3u, 0u, 5u}) {
        SCOPED_TRACE(clusterShift);
        auto b = buildSample({.clusterShift = clusterShift, .volumeBytes = 16ull << 20});
        // fsck.exfat judges the builder's output first, so that a later mismatch can be told apart
        // from a badly built volume.
        const auto fsck = test::runCommand({"fsck.exfat", "-n", b->image.string()});
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;

        FileImageSource source(b->image);
        ASSERT_EQ(exfatDriver().probe(source, 0, source.size()), "exFAT");
        // The FAT driver has to decline the same volume with an empty name, or two drivers would
        // claim it.
        EXPECT_EQ(fatDriver().probe(source, 0, source.size()), "");
        auto reader = exfatDriver().open(source, test::wholeImageVolume(source, "exFAT"));
        EXPECT_EQ(reader->name(), "exFAT");
        const auto entries = test::walkAll(*reader);
        EXPECT_EQ(test::readerListing(entries), test::flsListing(b->image));

        const auto expected = expectedContents(sampleTree());
        std::size_t files = 0;
        for (const ImageFile& e : entries) {
            if (e.directory) continue;
            ++files;
            const FileLayout layout = reader->layout(e);
            EXPECT_EQ(layout.state, FileState::intact) << e.path;
            ASSERT_TRUE(expected.contains(e.path)) << e.path;
            EXPECT_EQ(test::fat::sha256Hex(test::fat::readThroughLayout(source, layout, e.size)),
                      test::fat::sha256Hex(expected.at(e.path)))
                << e.path;
        }
        // The loop shows that each listed file is expected; the equal count shows that no expected
        // file is missing from the listing.
        EXPECT_EQ(files, expected.size());
        EXPECT_EQ(reader->list(reader->find("many")).size(), 200u);
        EXPECT_EQ(reader->find("d1/d2/d3/d4/d5/d6/d7/d8/leaf.txt").size, 10u);
        EXPECT_EQ(reader->volumeIssues(), std::vector<std::string>{});
    }
}

TEST(ExfatReader, ValidDataLengthTailIsAZeroExtent) {
    auto b = buildSample();
    FileImageSource source(b->image);
    ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
    const ImageFile tail = reader.find("tail.bin");
    EXPECT_EQ(tail.size, 10000u);
    EXPECT_EQ(tail.validDataLength, 4096u);
    const FileLayout layout = reader.layout(tail);
    EXPECT_EQ(layout.state, FileState::intact);
    // Stops here on a wrong count, since the lines below index both extents.
    ASSERT_EQ(layout.extents.size(), 2u);
    EXPECT_EQ(layout.extents[0].length, 4096u);
    EXPECT_FALSE(layout.extents[0].zero);
    EXPECT_TRUE(layout.extents[1].zero);
    EXPECT_EQ(layout.extents[1].fileOffset, 4096u);
    // 10000 - 4096 = 5904: the zero extent covers exactly what lies past the valid data.
    EXPECT_EQ(layout.extents[1].length, 5904u);

    const FileLayout none = reader.layout(reader.find("nothing valid.bin"));
    EXPECT_EQ(none.state, FileState::intact);
    // With no valid data at all there is no stored extent in front, just one zero extent, even
    // though the file has a FAT chain.
    ASSERT_EQ(none.extents.size(), 1u);
    EXPECT_TRUE(none.extents[0].zero);

    const ImageFile contiguous = reader.find("contiguous.bin");
    EXPECT_TRUE(contiguous.contiguous);
    EXPECT_FALSE(reader.find("chained.bin").contiguous);
    const auto fields = reader.receiptFields(contiguous);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].key, "fat_modified_date");
    // The receipt carries the raw packed number as decimal text, not a formatted date: 0x5B8E is
    // expected as "23438".
    EXPECT_EQ(fields[0].value, std::to_string(0x5B8E));
    EXPECT_EQ(fields[1].value, std::to_string(0x5A00));
    EXPECT_EQ(fields[2].key, "fat_attributes");
    EXPECT_EQ(fields[2].value, "32");
}

TEST(ExfatReader, OpensAnEmptyVolumeMadeByMkfsExfat) {
    for (const char* cluster : {"4096", "32768"}) {
        test::TempDir dir;
        const fs::path image = dir / "mkfs.img";
        test::writeFile(image, "");
        // The file has to exist before it can be resized, hence the empty write above.
        fs::resize_file(image, 64ull << 20);
        test::fat::runToolOrThrow({"mkfs.exfat", "-c", cluster, "-L", "CARD", image.string()});
        FileImageSource source(image);
        ASSERT_EQ(exfatDriver().probe(source, 0, source.size()), "exFAT");
        ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
        EXPECT_TRUE(reader.list(reader.find("/")).empty());
        EXPECT_EQ(reader.volumeIssues(), std::vector<std::string>{});
        const auto ranges = reader.allocatedRanges();
        ASSERT_FALSE(ranges.empty());
        // The volume's own structures count as allocated from its first byte, even with no files
        // on it.
        EXPECT_EQ(ranges.front().offset, 0u);
        std::uint64_t used = 0;
        for (const BadRegion& r : ranges) used += r.length;
        // Bounds the total from above: on this 64 MiB image less than 16 MiB may be reported in
        // use, so free space reported as allocated would fail here.
        EXPECT_LT(used, source.size() / 4) << cluster;
    }
}

// One reader lays out files over and over: the chain-step budget (2,000,000)
// holds per operation, so a volume with millions of clusters in use lists and
// lays out to the end.
TEST(ExfatReader, StepBudgetIsPerOperation) {
    test::TempDir dir;
    const fs::path image = dir / "chained.img";
    // 5,000,000 bytes in 512-byte clusters make a chain of 9,766 clusters, well within the budget
    // for one layout.
    test::buildExfat(image,
                     {{.name = "long chain.bin", .data = test::patternBytes(5'000'000, 9), .fatChain = true}},
                     {.clusterShift = 0, .volumeBytes = 6ull << 20});
    FileImageSource source(image);
    ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
    const ImageFile file = reader.find("long chain.bin");
    std::uint64_t steps = 0;
    for (int i = 0; i < 110; ++i) {
        const FileLayout layout = reader.layout(file);
        ASSERT_EQ(layout.state, FileState::intact) << "layout " << i << ": " << layout.detail;
        // Multiplies before dividing: 2 * 5,000,511 / 512 = 19,533 steps a round. This is the
        // test's own estimate, not a figure from the reader.
        steps += 2 * (file.size + 511) / 512;  // one-sector clusters; a chained one counts twice
    }
    // 110 rounds give 2,148,630 steps, so a budget shared between calls would have run out around
    // round 103. If the file or the round count shrinks, this fails rather than letting the test
    // prove nothing.
    EXPECT_GT(steps, 2'000'000u);
}

TEST(ExfatReader, PathsDeeperThanSixtyFourComponentsAreRefused) {
    ExfatNode node{.name = "leaf.txt", .data = "x"};
    std::string path = "leaf.txt";
    // 64 folders plus the leaf make 65 components, one past the limit.
    for (int d = 0; d < 64; ++d) {
        node = ExfatNode{.name = "d", .directory = true, .children = {node}};
        path = "d/" + path;
    }
    test::TempDir dir;
    const fs::path image = dir / "deep.img";
    test::buildExfat(image, {node}, {.clusterShift = 0, .volumeBytes = 1ull << 20});
    FileImageSource source(image);
    ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
    // Cutting "/leaf.txt" leaves the 64 folders alone, the deepest path still accepted.
    const std::string sixtyFour = path.substr(0, path.size() - std::string("/leaf.txt").size());
    EXPECT_TRUE(reader.find(sixtyFour).directory);
    EXPECT_EQ(errorOf([&] { reader.find(path); }), "filesystem path is too deep");
    // A missing name at a permitted depth gets a different message, so the depth refusal is not
    // just a failed lookup.
    EXPECT_EQ(errorOf([&] { reader.find("d/x"); }),
              "path not found; use the spelling returned by browse: d/x");
}

}  // namespace
}  // namespace tvn
