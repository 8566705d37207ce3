/*
 * Builds small synthetic UDF images in memory, opens them with the reader and compares names,
 * contents, layouts, issues and error texts with exact expectations. A test describes a tree of
 * nodes and a spec, the builder turns them into bytes plus the block numbers of the main
 * structures, and the test may then patch those bytes before opening. Patches that should get past
 * the integrity checks are followed by a retag or relocate call, while damage is applied after it
 * or left without one. Lookups go from a path to a file record, then to a layout, and from there
 * to bytes in the image source. Expected strings are compared whole in most places, so a reworded
 * reader message needs a matching change here.
 */
#include "filesystems/udf/udf_reader.h"
#include "filesystems/udf/udf_internal.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/udf/udf_builder.h"
#include "util/bytes.h"

namespace tvn {
namespace {

using test::errorOf;
using test::MemoryImageSource;
using test::UdfImage;
using test::UdfNode;
using test::UdfSpec;

// Fills a string with bytes that depend on both position and seed. The i / 977 term matters: 2048
// * 131 is a multiple of 256, so without it each 2,048-byte block would hold the same bytes and a
// read from the wrong block would still compare equal. With it, bytes one block apart differ by 2
// or 3.
std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
    return s;
}

UdfNode file(const std::string& name, std::string data) {
    UdfNode n;
    n.name = name;
    n.data = std::move(data);
    return n;
}

// An empty name is what the tests pass for the root directory.
UdfNode dir(const std::string& name, std::vector<UdfNode> children) {
    UdfNode n;
    n.name = name;
    n.directory = true;
    n.children = std::move(children);
    return n;
}

// Covers the ways a file can be stored: plain, many blocks, embedded in its entry, with an
// unrecorded middle, empty, and nested in directories. The order of the children matters, because
// the partition kind test picks holes.bin as children[3].
UdfNode udfSampleTree() {
    UdfNode embedded = file("small.txt", "embedded bytes\n");
    embedded.alloc = UdfNode::Alloc::embedded;
    UdfNode holes = file("holes.bin", pattern(4096, 1) + std::string(4096, '\0') + pattern(3000, 2));
    // Each pair is an extent type and a byte length. Type 0 is recorded data; type 1 is allocated
    // but not recorded and reads as zeros. The lengths add up to the 11,192 bytes of the string
    // above, whose middle 4,096 bytes are zero to match the type 1 extent.
    holes.extents = {{0, 4096}, {1, 4096}, {0, 3000}};
    return dir("", {file("a.txt", "hello\n"), file("big.bin", pattern(300 * 1024 + 17, 3)), embedded, holes,
                    file("empty", ""), dir("sub", {file("inner.txt", "inner\n"), dir("deeper", {})})});
}

// Keeps an image source together with the reader built on it. The reader is given a reference to
// the source, so the source is declared first and destroyed last, and holding it by pointer keeps
// its address stable when the pair is returned or moved.
struct OpenedUdf {
    std::unique_ptr<MemoryImageSource> source;
    std::unique_ptr<udf::Filesystem> reader;
};

// Opens the image as one volume that spans the entire source. The gaps are byte ranges of the
// image that count as not captured. A volume that cannot be read makes the reader's constructor
// throw, which openError relies on.
OpenedUdf openImage(const UdfImage& image, std::vector<BadRegion> gaps = {}) {
    OpenedUdf o;
    o.source = std::make_unique<MemoryImageSource>(image.bytes, std::move(gaps));
    ImageVolume volume;
    volume.length = o.source->size();
    o.reader = std::make_unique<udf::Filesystem>(*o.source, volume);
    return o;
}

// Gives the message with which opening fails, or "opened" on success, so that one string
// comparison covers both outcomes. An exception of another type passes through and fails the test.
std::string openError(const UdfImage& image) {
    try {
        openImage(image);
    } catch (const ToolError& e) {
        return e.what();
    }
    return "opened";
}

std::string bytesText(const std::vector<std::byte>& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Reads a file the way an extraction would: path to record, record to layout, layout to bytes from
// the source. A failure in find or layout reaches the caller as an exception, so a comparison of
// content also proves that both steps worked.
std::string content(OpenedUdf& o, const std::string& path) {
    const ImageFile f = o.reader->find(path);
    const FileLayout l = o.reader->layout(f);
    return bytesText(test::readThroughLayout(*o.source, l, f.size));
}

TEST(UdfReader, ReadsEveryPartitionKindAndBlockSize) {
    const UdfNode tree = udfSampleTree();
    // The rows mix block size, revision and file entry format across the three partition kinds.
    // The revision is written with one decimal digit per nibble, so 0x0150 must come back from the
    // reader as "UDF 1.50".
    const struct {
        UdfSpec::Kind kind;
        std::uint32_t blockSize;
        std::uint16_t revision;
        bool extended;
        const char* name;
    } cases[] = {
        {UdfSpec::Kind::physical, 2048, 0x0102, false, "UDF 1.02"},
        {UdfSpec::Kind::physical, 512, 0x0201, true, "UDF 2.01"},
        {UdfSpec::Kind::sparable, 2048, 0x0150, false, "UDF 1.50"},
        {UdfSpec::Kind::metadata, 2048, 0x0250, true, "UDF 2.50"},
        {UdfSpec::Kind::metadata, 512, 0x0260, false, "UDF 2.60"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both block sizes give a 2 MiB image: 4096 * 512 equals 1024 * 2048. That leaves room for
        // big.bin, which is a little over 300 KiB.
        UdfSpec spec{.blockSize = c.blockSize,
                     .blocks = c.blockSize == 512 ? 4096u : 1024u,
                     .revision = c.revision,
                     .kind = c.kind,
                     .extendedEntries = c.extended};
        const UdfImage image = test::buildUdf(spec, tree);
        MemoryImageSource probeSource(image.bytes);
        EXPECT_EQ(udfDriver().probe(probeSource, 0, probeSource.size()), "UDF");
        OpenedUdf o = openImage(image);
        EXPECT_EQ(o.reader->name(), c.name);
        EXPECT_EQ(o.reader->blockSize(), c.blockSize);
        // The map sorts by path, so the list expected below is in byte order and says nothing
        // about the stored order, which has its own test.
        std::map<std::string, ImageFile> all;
        test::walkTree(*o.reader, o.reader->find(""), all);
        std::vector<std::string> paths;
        for (const auto& [p, f] : all) paths.push_back(p);
        EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "big.bin", "empty", "holes.bin", "small.txt",
                                                   "sub", "sub/deeper", "sub/inner.txt"}));
        EXPECT_EQ(content(o, "a.txt"), "hello\n");
        // 300 * 1024 is a whole number of blocks at either size, so the 17 extra bytes put the end
        // of the file inside a last, mostly unused block. A layout rounded up to blocks would give
        // the wrong length.
        EXPECT_EQ(content(o, "big.bin"), pattern(300 * 1024 + 17, 3));
        EXPECT_EQ(content(o, "sub/inner.txt"), "inner\n");
        EXPECT_EQ(content(o, "holes.bin"), tree.children[3].data);
        // 1,577,836,800 is 2020-01-01 00:00:00 UTC.
        EXPECT_EQ(all["big.bin"].modifiedUnixSeconds, 1'577'836'800);
        EXPECT_TRUE(all["sub"].directory);
        EXPECT_EQ(o.reader->layout(all["sub"]).extents.size(), 0u);
        EXPECT_EQ(
            o.reader->browseNote(),
            "UDF named streams and extended attributes are not listed; bridge discs are read through their "
            "UDF structures.");
    }
}

TEST(UdfReader, ListsInStoredOrderAndSkipsParentAndDeletedIdentifiers) {
    UdfNode deleted = file("gone", "x");
    // Bit 0x04 of the characteristics marks an identifier as deleted. It sits between two live
    // ones, and "b" is stored before "a", so sorting the list or stopping at the deleted
    // identifier would both show.
    deleted.characteristics = 0x04;
    const UdfImage image = test::buildUdf({}, dir("", {file("b", "1"), deleted, file("a", "2")}));
    OpenedUdf o = openImage(image);
    const auto listed = o.reader->list(o.reader->find(""));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].path, "b");
    EXPECT_EQ(listed[1].path, "a");
}

// A directory of the entry limit's size lists (identifiers that name no entry
// do not count); one entry more ends the listing, not only that record.
TEST(UdfReader, TheEntryLimitEndsTheListing) {
    constexpr std::size_t kLimit = 100'000;
    // 38 + 1 + 7 is 46, and identifiers are padded to a multiple of 4, which gives 48.
    constexpr std::size_t kIdentifier = 48;  // 38 fixed bytes, then "\x08" and a 7-character name
    const struct {
        const char* what;
        std::size_t named;
        std::size_t deleted;  // after the named ones
        std::string error;    // or empty when the listing succeeds
    } cases[] = {
        {"the limit, then a deleted identifier", kLimit, 1, ""},
        {"one past the limit", kLimit + 1, 0, "UDF directory exceeds the entry limit"},
    };
    for (const auto& c : cases) {
        const std::size_t count = c.named + c.deleted;
        // A file entry of directory type over a data extent the test fills with
        // identifiers that all name one file.
        UdfNode big = file("big", std::string(count * kIdentifier, '\0'));
        // File type 4 makes the entry a directory, and 0x02 marks the identifier that names it as
        // one too. The zero bytes given as its data are replaced below by identifiers.
        big.fileType = 4;
        big.characteristics = 0x02;
        UdfSpec spec;
        // The identifiers alone need about 2,343 blocks (100,001 * 48 / 2048), far more than the
        // 1,024 of a default image. The 400 on top covers the structures around them.
        spec.blocks = 400 + count * kIdentifier / 2048;
        UdfImage image = test::buildUdf(spec, dir("", {file("target", "t\n"), big}));
        const std::uint64_t first = image.dataBlock.at("big");
        // The builder reports block numbers counted from the start of the image, while descriptors
        // inside the partition store them relative to its start, hence the subtraction here and in
        // the tag location below.
        const auto target = static_cast<std::uint32_t>(image.entryBlock.at("target") - image.partitionStart);
        for (std::size_t i = 0; i < count; ++i) {
            // Identifiers are packed without regard to block borders: number 42 starts at byte
            // 2016 and runs into the next block. Fields not written here, such as the partition
            // reference and the implementation use length, keep the zero they had.
            std::byte* f = image.at(first) + i * kIdentifier;
            // The descriptor tag: identifier 257 for a file identifier, version 3, then the count
            // of bytes its CRC covers and the block it lies in. That block is the one where the
            // identifier starts, so number 42 gives 0 and number 43, at byte 2064, gives 1.
            storeLe16(f, 257);
            storeLe16(f + 2, 3);
            storeLe16(f + 10, kIdentifier - 16);
            storeLe32(f + 12,
                      static_cast<std::uint32_t>(first - image.partitionStart + i * kIdentifier / 2048));
            storeLe16(f + 16, 1);
            f[18] = i < c.named ? std::byte{0} : std::byte{0x04};
            f[19] = std::byte{8};
            storeLe32(f + 20, 2048);
            storeLe32(f + 24, target);
            // Starting at 1,000,000 keeps each number at seven digits up to the last, 1,100,000,
            // so the names are distinct and the fixed record size holds. The leading 8 says one
            // byte per character.
            const std::string name = "\x08" + std::to_string(1'000'000 + i);
            std::memcpy(f + 38, name.data(), name.size());
            // The CRC has to be stored before the checksum is computed, because the checksum
            // covers the tag bytes that hold it. The CRC itself covers the 32 bytes after the tag.
            storeLe16(f + 8, udf::crcItu(f + 16, kIdentifier - 16));
            unsigned sum = 0;
            // The tag checksum is the sum of the 16 tag bytes modulo 256, leaving out byte 4,
            // where it is stored.
            for (int k = 0; k < 16; ++k)
                if (k != 4) sum += static_cast<std::uint8_t>(f[k]);
            f[4] = static_cast<std::byte>(sum & 0xFF);
        }
        OpenedUdf o = openImage(image);
        const ImageFile listed = o.reader->find("big");
        ASSERT_TRUE(listed.directory) << c.what;
        if (c.error.empty()) {
            EXPECT_EQ(o.reader->list(listed).size(), kLimit) << c.what;
            EXPECT_TRUE(o.reader->issues().empty()) << c.what;
        } else {
            // Compares just the start of the message, so text the reader adds after it does not
            // matter.
            EXPECT_EQ(errorOf([&] { o.reader->list(listed); }).rfind(c.error, 0), 0u) << c.what;
        }
    }
}

TEST(UdfReader, LaysOutEmbeddedUnrecordedAndShortFiles) {
    UdfNode shortFile = file("short", pattern(4096, 5));
    // The entry claims 10,000 bytes while its extents hold 4,096, so the reader has to account for
    // the missing 10,000 - 4,096 = 5,904.
    shortFile.informationLength = 10'000;
    UdfNode noData = file("nodata", "");
    noData.informationLength = 10;
    UdfNode partialFirst = file("partial", pattern(6096, 6));
    // 2,000 is not a whole number of 2,048-byte blocks. Such an extent may end a file but not be
    // followed by another, since the position of the next byte would be ambiguous.
    partialFirst.extents = {{0, 2000}, {0, 4096}};
    const UdfImage image =
        test::buildUdf({}, dir("", {[] {
                                        UdfNode n = file("emb", std::string(100, 'e'));
                                        n.alloc = UdfNode::Alloc::embedded;
                                        return n;
                                    }(),
                                    file("five", pattern(5000, 4)), shortFile, noData, partialFirst,
                                    [] {
                                        UdfNode n = file("hole", std::string(8192, '\0'));
                                        n.extents = {{1, 8192}};
                                        return n;
                                    }()}));
    OpenedUdf o = openImage(image);
    const FileLayout emb = o.reader->layout(o.reader->find("emb"));
    // Embedded bytes come with the layout as resident data, so there is no image extent to read.
    EXPECT_EQ(emb.residentData.size(), 100u);
    EXPECT_TRUE(emb.extents.empty());
    EXPECT_EQ(emb.state, FileState::intact);

    const FileLayout five = o.reader->layout(o.reader->find("five"));
    ASSERT_EQ(five.extents.size(), 1u);
    // The extent is cut to the file's 5,000 bytes, not rounded up to the 6,144 of its three
    // blocks.
    EXPECT_EQ(five.extents[0].length, 5000u);
    EXPECT_EQ(five.extents[0].imageOffset, image.dataBlock.at("five") * 2048);
    EXPECT_EQ(five.state, FileState::intact);
    EXPECT_EQ(five.detail, "");

    const FileLayout shortLayout = o.reader->layout(o.reader->find("short"));
    ASSERT_EQ(shortLayout.extents.size(), 2u);
    // The missing tail shows up twice: as an unavailable extent, so that the extents still add up
    // to the file size, and as a gap that names the lost range.
    EXPECT_TRUE(shortLayout.extents[1].unavailable);
    EXPECT_EQ(shortLayout.extents[1].length, 5904u);
    ASSERT_EQ(shortLayout.gaps.size(), 1u);
    EXPECT_EQ(shortLayout.gaps[0].offset, 4096u);
    EXPECT_EQ(shortLayout.gaps[0].length, 5904u);
    EXPECT_EQ(shortLayout.state, FileState::partial);
    EXPECT_EQ(shortLayout.detail, "UDF allocation descriptors cover less than the file's information length");

    const FileLayout none = o.reader->layout(o.reader->find("nodata"));
    EXPECT_EQ(none.state, FileState::metadataOnly);
    EXPECT_EQ(none.detail, "UDF file entry has no allocation descriptors");
    ASSERT_EQ(none.gaps.size(), 1u);
    EXPECT_EQ(none.gaps[0].length, 10u);

    const FileLayout hole = o.reader->layout(o.reader->find("hole"));
    ASSERT_EQ(hole.extents.size(), 1u);
    // An unrecorded extent is known to read as zeros, so it is no loss: no gap, and the file stays
    // intact.
    EXPECT_TRUE(hole.extents[0].zero);
    EXPECT_TRUE(hole.gaps.empty());
    EXPECT_EQ(hole.state, FileState::intact);

    EXPECT_EQ(errorOf([&] { o.reader->layout(o.reader->find("partial")); }),
              "UDF allocation descriptors continue after a partial extent")
        << "a partial extent followed by another was accepted";
    // A file whose data cannot be located is a loss, named beside its detail.
    EXPECT_EQ(
        o.reader->issues(),
        (std::vector<std::string>{
            "the data of UDF file /nodata cannot be located (UDF file entry has no allocation descriptors)",
            "the data of UDF file /partial cannot be located (UDF allocation descriptors continue after a "
            "partial extent)"}));
}

TEST(UdfReader, FreeBlocksAndUncleanVolumesAreReported) {
    const UdfNode tree = dir("", {file("data", pattern(3 * 2048, 7))});
    {
        UdfImage image = test::buildUdf({}, tree);
        // Mark the file's second block free in the space bitmap.
        const std::uint64_t logical = image.dataBlock.at("data") + 1 - image.partitionStart;
        // The bits follow a 24-byte header, lowest bit first, and a set bit means the block is
        // free. Partition block 10, for example, is bit 2 of byte 1.
        std::byte* bits = image.at(image.spaceBlock) + 24;
        bits[logical / 8] |= static_cast<std::byte>(1u << (logical % 8));
        OpenedUdf o = openImage(image);
        const FileLayout l = o.reader->layout(o.reader->find("data"));
        EXPECT_EQ(l.state, FileState::partial);
        // The file's three blocks are all readable, but a free block may since have been reused,
        // so its range is reported as a gap and not passed off as file data.
        EXPECT_EQ(l.detail, "UDF data references unallocated blocks");
        ASSERT_EQ(l.gaps.size(), 1u);
        EXPECT_EQ(l.gaps[0].offset, 2048u);
        EXPECT_EQ(l.gaps[0].length, 2048u);
        // A file entry in a free block is refused on a volume closed cleanly.
        const std::uint64_t entry = image.entryBlock.at("data") - image.partitionStart;
        bits[entry / 8] |= static_cast<std::byte>(1u << (entry % 8));
        // A new reader is opened so that it sees the changed bitmap. The listing keeps the entry
        // and carries the reason in it, and does not fail as a whole.
        OpenedUdf again = openImage(image);
        const auto listed = again.reader->list(again.reader->find(""));
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].unsupportedReason, "UDF metadata references an unallocated block");
    }
    {
        UdfImage image = test::buildUdf({.closed = false}, tree);
        const std::uint64_t entry = image.entryBlock.at("data") - image.partitionStart;
        // The same mark on a volume left open must change nothing, because its bitmap may be out
        // of date. The file stays intact, and the detail and the browse note say why the bitmap
        // was ignored.
        image.at(image.spaceBlock)[24 + entry / 8] |= static_cast<std::byte>(1u << (entry % 8));
        OpenedUdf o = openImage(image);
        EXPECT_FALSE(o.reader->closedCleanly());
        const FileLayout l = o.reader->layout(o.reader->find("data"));
        EXPECT_EQ(l.state, FileState::intact);
        EXPECT_EQ(l.detail, "UDF volume was not closed cleanly; its space bitmap was not consulted");
        EXPECT_NE(o.reader->browseNote().find("The volume was not closed cleanly"), std::string::npos);
    }
}

TEST(UdfReader, CaptureGapsBecomeFileGaps) {
    const UdfImage image = test::buildUdf({}, dir("", {file("data", pattern(3 * 2048, 8))}));
    const std::uint64_t at = image.dataBlock.at("data") * 2048;
    // The gap covers all three blocks of the file, so nothing of it is left and the state is
    // missing. The second image loses 100 bytes at the start of the second block, which makes the
    // file partial with a gap starting at byte 2,048.
    OpenedUdf whole = openImage(image, {{at, 3 * 2048}});
    const FileLayout l = whole.reader->layout(whole.reader->find("data"));
    EXPECT_EQ(l.state, FileState::missing);
    ASSERT_EQ(l.gaps.size(), 1u);
    EXPECT_EQ(l.gaps[0].length, 3u * 2048);
    OpenedUdf part = openImage(image, {{at + 2048, 100}});
    const FileLayout p = part.reader->layout(part.reader->find("data"));
    EXPECT_EQ(p.state, FileState::partial);
    ASSERT_EQ(p.gaps.size(), 1u);
    EXPECT_EQ(p.gaps[0].offset, 2048u);
}

TEST(UdfReader, SparingTablesRelocatePackets) {
    UdfSpec spec{.kind = UdfSpec::Kind::sparable};
    // 80 blocks are enough to hold a whole aligned 32-block packet wherever the file starts: at
    // most 31 blocks are skipped, and 31 + 32 is 63.
    UdfImage image = test::buildUdf(spec, dir("", {file("data", pattern(80 * 2048, 9))}));
    const std::uint64_t first = image.dataBlock.at("data");
    const std::uint32_t logical = static_cast<std::uint32_t>(first - image.partitionStart);
    // Rounds up to a multiple of 32. A file at partition block 40 gives (40 + 31) / 32 * 32 = 64.
    const std::uint32_t packet = (logical + 31) / 32 * 32;  // the first whole packet inside the file
    const std::uint64_t packetVolume = image.partitionStart + packet;
    // Move the packet's bytes to the spare area and spoil the original place.
    for (std::uint32_t i = 0; i < 32; ++i) {
        std::memcpy(image.at(image.spareArea + i), image.at(packetVolume + i), 2048);
        std::memset(image.at(packetVolume + i), 0xEE, 2048);
    }
    // The first copy is damaged; the second one carries the relocation.
    for (std::uint64_t t : image.sparingTables) {
        // The first map entry follows a 56-byte header. The original packet is given relative to
        // the partition and its replacement as a block of the volume, which is why one is a
        // partition block and the other is not adjusted.
        storeLe32(image.at(t) + 56, packet);
        storeLe32(image.at(t) + 60, static_cast<std::uint32_t>(image.spareArea));
        image.retag(t);
    }
    // Flips a bit at byte 40 of the first table. This has to come after the loop, since retagging
    // would make the CRC match again.
    image.at(image.sparingTables[0])[100 - 60] ^= std::byte{1};
    OpenedUdf o = openImage(image);
    EXPECT_EQ(content(o, "data"), pattern(80 * 2048, 9));
    // Read through a copy of the table: named, and nothing called intact.
    EXPECT_EQ(o.reader->issues(), std::vector<std::string>{
                                      "UDF sparing table at block " + std::to_string(image.sparingTables[0]) +
                                      " cannot be used (UDF sparing table CRC mismatch); the volume is read "
                                      "through its copy at block " +
                                      std::to_string(image.sparingTables[1])});
    EXPECT_EQ(o.reader->layout(o.reader->find("data")).state, FileState::partial);
    // The position inside a packet is kept, so block packet + 6 maps to the spare area + 6. The
    // block just before the packet is not relocated and maps to the partition start plus its
    // number.
    const auto& map = o.reader->maps().at(0);
    EXPECT_EQ(map.sparing.at(packet), image.spareArea);
    const auto located = o.reader->physical(map, packet + 6);
    EXPECT_EQ(located.physicalBlock, image.spareArea + 6);
    EXPECT_EQ(o.reader->physical(map, packet - 1).physicalBlock, packetVolume - 1);
    const auto ranges = o.reader->allocatedRanges();
    // The spare packet lies in use although no file refers to it by that address, so all 32 of its
    // blocks must be inside one allocated range.
    const bool spareListed = std::any_of(ranges.begin(), ranges.end(), [&](const BadRegion& r) {
        return r.offset <= image.spareArea * 2048 && r.offset + r.length >= (image.spareArea + 32) * 2048;
    });
    EXPECT_TRUE(spareListed);

    // With both copies damaged no relocation can be trusted, so opening fails instead of reading
    // the spoiled blocks.
    image.at(image.sparingTables[1])[40] ^= std::byte{1};
    EXPECT_EQ(openError(image), "UDF sparing table CRC mismatch");
}

TEST(UdfReader, MetadataPartitionFallsBackToItsMirror) {
    UdfSpec spec{.revision = 0x0250, .kind = UdfSpec::Kind::metadata, .extendedEntries = true};
    UdfImage image = test::buildUdf(spec, udfSampleTree());
    // Damages the entry of the metadata file itself, not the directories and entries stored
    // through it, so the reader must turn to the mirror while opening.
    image.at(image.metadataFile)[200] ^= std::byte{0x40};
    OpenedUdf o = openImage(image);
    EXPECT_EQ(content(o, "sub/inner.txt"), "inner\n");
    // Read through the mirror: named, and nothing called intact.
    EXPECT_EQ(o.reader->issues(),
              std::vector<std::string>{"UDF metadata file cannot be used (UDF metadata file "
                                       "entry CRC mismatch); the volume is read through its "
                                       "mirror"});
    // The doubt applies to whatever was found through the mirror, so a file, a directory and the
    // root all report partial with the same detail.
    for (const char* path : {"sub/inner.txt", "sub", ""}) {
        const FileLayout layout = o.reader->layout(o.reader->find(path));
        EXPECT_EQ(layout.state, FileState::partial) << path;
        EXPECT_EQ(
            layout.detail,
            "read through the UDF metadata mirror file (the metadata file cannot be used: UDF metadata file "
            "entry CRC mismatch)")
            << path;
    }
    const auto& md = o.reader->maps().at(1);
    ASSERT_EQ(md.metadataExtents.size(), 1u);
    // The host block is relative to the partition. The expected extent starts 2 + 64 = 66 blocks
    // after the metadata file's entry, which ties this line to the builder's layout.
    EXPECT_EQ(md.metadataExtents[0].hostBlock, image.metadataFile - image.partitionStart + 2 + 64);
    // When the mirror fails as well, the error given is the one for the main metadata file.
    image.at(image.mirrorFile)[200] ^= std::byte{0x40};
    EXPECT_EQ(openError(image), "UDF metadata file entry CRC mismatch");
}

TEST(UdfReader, DamageGivesTheReasonsNeverACrash) {
    const UdfNode tree = udfSampleTree();
    {
        UdfImage image = test::buildUdf({}, tree);
        image.at(image.mainLvd)[300] ^= std::byte{1};
        OpenedUdf o = openImage(image);  // the reserve sequence takes over
        EXPECT_EQ(content(o, "a.txt"), "hello\n");
        image.at(image.reserveLvd)[300] ^= std::byte{1};
        EXPECT_EQ(openError(image), "UDF volume descriptor CRC mismatch");
    }
    {
        // A file entry that fails only its CRC, its fields consistent (a byte
        // of its attribute time), is used and named, and what it places is not
        // called intact; one whose allocation descriptor leaves its partition
        // is not used.
        UdfImage image = test::buildUdf({}, tree);
        std::byte* entry = image.at(image.entryBlock.at("sub"));
        entry[100] ^= std::byte{1};
        {
            OpenedUdf o = openImage(image);
            EXPECT_EQ(content(o, "sub/inner.txt"), "inner\n");
            EXPECT_EQ(o.reader->issues(),
                      std::vector<std::string>{
                          "UDF entry /sub is read through a file entry that fails its CRC; it is not called "
                          "intact"});
        }
        {
            UdfImage damaged = test::buildUdf({}, tree);
            damaged.at(damaged.entryBlock.at("a.txt"))[100] ^= std::byte{1};
            OpenedUdf o = openImage(damaged);
            EXPECT_EQ(content(o, "a.txt"), "hello\n");
            // A disc with no ISO 9660 side: nothing confirms the entry.
            const FileLayout layout = o.reader->layout(o.reader->find("a.txt"));
            EXPECT_EQ(layout.state, FileState::partial);
            EXPECT_TRUE(layout.gaps.empty());
            EXPECT_EQ(layout.detail, "read through a UDF file entry that fails its CRC");
        }
        // Allocation descriptors start at byte 176 plus the length of the extended attributes,
        // which is stored at 168. Offset 4 in the first one is its block number, here set far
        // outside the partition. The CRC was already wrong, so now the fields contradict the
        // volume as well and the entry is refused.
        storeLe32(entry + 176 + loadLe32(entry + 168) + 4, 0xFFFFFF00);
        OpenedUdf o = openImage(image);
        const auto listed = o.reader->list(o.reader->find(""));
        const auto sub =
            std::find_if(listed.begin(), listed.end(), [](const ImageFile& f) { return f.path == "sub"; });
        ASSERT_NE(sub, listed.end());
        EXPECT_EQ(sub->unsupportedReason, "UDF file entry CRC mismatch");
        EXPECT_TRUE(sub->directory);
        EXPECT_EQ(sub->size, 0u);
        // The entry stays in the listing as a directory of size 0, and an attempt to list it
        // repeats the stored reason with the path added.
        EXPECT_EQ(errorOf([&] { o.reader->list(*sub); }), "UDF file entry CRC mismatch: sub");
        EXPECT_EQ(o.reader->issues(),
                  std::vector<std::string>{
                      "UDF file entry of /sub cannot be used (UDF file entry CRC mismatch); the "
                      "entry is listed and not read"});
    }
    {
        UdfNode looped = file("looped", pattern(3 * 2048, 3));
        looped.extents = {{0, 2048}, {0, 2048}, {0, 2048}};
        looped.continuationAfter = 1;
        looped.continuationLoop = true;
        // The same continued extents without the loop act as the control: "chained" must read in
        // full, so the error for "looped" comes from the cycle and not from continuation as such.
        UdfNode chained = looped;
        chained.name = "chained";
        chained.continuationLoop = false;
        const UdfImage image = test::buildUdf({}, dir("", {looped, chained}));
        OpenedUdf o = openImage(image);
        EXPECT_EQ(content(o, "chained"), pattern(3 * 2048, 3));
        EXPECT_EQ(errorOf([&] { o.reader->layout(o.reader->find("looped")); }),
                  "cyclic UDF allocation extent chain");
    }
    {
        UdfImage image = test::buildUdf({}, tree);
        // Offset 268 holds the number of partition maps. One copy gets too many and the other
        // none, and both are retagged, so their CRCs hold and it is the count that is refused.
        // Changing the main copy alone would leave the reserve one to fall back on.
        storeLe32(image.at(image.mainLvd) + 268, 65);
        image.retag(image.mainLvd);
        storeLe32(image.at(image.reserveLvd) + 268, 0);
        image.retag(image.reserveLvd);
        EXPECT_EQ(openError(image), "invalid UDF partition map table");
    }
}

TEST(UdfReader, TagCheckRefusesInOrder) {
    UdfImage image = test::buildUdf({}, dir("", {}));
    const std::byte* good = image.at(256);
    // On success the check returns the tag identifier, which is 2 for an anchor.
    EXPECT_EQ(udf::checkTag(good, 2048, 256, "anchor"), 2);
    // Takes the bytes by value, so each case works on its own copy, and passes the size
    // separately, so a case can claim fewer bytes than the buffer holds.
    const auto fails = [&](std::vector<std::byte> d, std::uint32_t location,
                           std::size_t size) -> std::string {
        try {
            udf::checkTag(d.data(), size, location, "anchor");
        } catch (const ToolError& e) {
            return e.what();
        }
        return "accepted";
    };
    std::vector<std::byte> base(good, good + 2048);
    // 15 bytes is one less than the 16-byte tag.
    EXPECT_EQ(fails(base, 256, 15), "short UDF anchor");
    auto sum = base;
    sum[4] ^= std::byte{1};
    EXPECT_EQ(fails(sum, 256, 2048), "UDF anchor tag checksum mismatch");
    auto version = base;
    // The checksum is checked before the version, so it has to be recomputed for the changed
    // version. Otherwise the case would stop at the checksum mismatch tested above.
    storeLe16(version.data() + 2, 4);
    unsigned total = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) total += static_cast<std::uint8_t>(version[i]);
    version[4] = static_cast<std::byte>(total & 0xFF);
    EXPECT_EQ(fails(version, 256, 2048), "unknown UDF anchor descriptor version");
    auto crc = base;
    // Byte 20 lies after the tag, so the tag checksum still matches and the CRC is what fails.
    crc[20] ^= std::byte{1};
    EXPECT_EQ(fails(crc, 256, 2048), "UDF anchor CRC mismatch");
    EXPECT_EQ(fails(base, 257, 2048), "UDF anchor tag location mismatch");
    EXPECT_EQ(fails(base, 256, 100), "UDF anchor CRC length exceeds the descriptor");
    // The CRC of "123456789" in CRC-ITU-T with initial value 0.
    const char* check = "123456789";
    EXPECT_EQ(udf::crcItu(reinterpret_cast<const std::byte*>(check), 9), 0x31C3);
}

TEST(UdfReader, ProbeNeedsRecognitionAndAnAnchor) {
    const UdfImage image = test::buildUdf({}, dir("", {}));
    {
        // 34,815 is 32,768 + 2,047, one byte short of the end of the first recognition sector. The
        // probe answers with an empty name and does not throw.
        MemoryImageSource tiny(std::vector<std::byte>(34'815));
        EXPECT_EQ(udfDriver().probe(tiny, 0, tiny.size()), "");
    }
    {
        auto cdOnly = image.bytes;
        // Replaces the three sectors of the recognition sequence with a single ISO 9660
        // descriptor. The anchors stay in place, so this shows that they are not enough without
        // the UDF identifiers.
        std::memset(cdOnly.data() + 32'768, 0, 3 * 2048);
        std::memcpy(cdOnly.data() + 32'769, "CD001", 5);
        cdOnly[32'768] = std::byte{1};
        MemoryImageSource s(cdOnly);
        EXPECT_EQ(udfDriver().probe(s, 0, s.size()), "");
    }
    {
        auto early = image.bytes;  // NSR before BEA
        std::memcpy(early.data() + 32'769, "NSR02", 5);
        std::memcpy(early.data() + 34'817, "BEA01", 5);
        MemoryImageSource s(early);
        EXPECT_EQ(udfDriver().probe(s, 0, s.size()), "");
    }
    {
        // Hides both anchors, at block 256 and at the last block, 1,023. The recognition sequence
        // is readable, so the probe raises an error and does not say "not UDF". With one of them
        // hidden, the other is enough.
        MemoryImageSource gap(image.bytes, {{256 * 2048, 2048}, {(1024 - 1) * 2048, 2048}});
        EXPECT_EQ(errorOf([&] { udfDriver().probe(gap, 0, gap.size()); }),
                  "UDF anchor volume descriptor pointer not found outside capture gaps");
        MemoryImageSource oneGap(image.bytes, {{256 * 2048, 2048}});
        EXPECT_EQ(udfDriver().probe(oneGap, 0, oneGap.size()), "UDF");
    }
}

TEST(UdfReader, DecodesNamesAndTimes) {
    const auto name = [](std::string raw) {
        try {
            return udf::decodeName(reinterpret_cast<const std::byte*>(raw.data()), raw.size());
        } catch (const ToolError& e) {
            return std::string("error: ") + e.what();
        }
    };
    // The explicit lengths let the raw names below contain zero bytes, and the literals are split
    // because a hex escape would otherwise swallow a following letter such as c or a. The first
    // byte selects the character width: 8 for one byte each, 16 for two bytes each.
    EXPECT_EQ(name(std::string("\x08"
                               "caf\xE9",
                               5)),
              "caf\xC3\xA9");
    // The two units D83D and DE00 are a surrogate pair and combine to U+1F600, four bytes in
    // UTF-8. The next cases break the rule one at a time: a low surrogate alone, a high surrogate
    // at the end, and half a unit.
    EXPECT_EQ(name(std::string("\x10\xD8\x3D\xDE\x00", 5)), "\xF0\x9F\x98\x80");
    EXPECT_EQ(name(std::string("\x10\xDC\x00", 3)), "error: invalid UDF Unicode name");
    EXPECT_EQ(name(std::string("\x10\xD8\x3D", 3)), "error: truncated UDF Unicode name");
    EXPECT_EQ(name(std::string("\x10\x00", 2)), "error: odd UDF UCS-2 name length");
    EXPECT_EQ(name(std::string("\x07"
                               "a",
                               2)),
              "error: unknown UDF name compression");

    UdfNode colon;
    colon.rawName = std::string(
        "\x10\x00"
        "a\x00:\x00"
        "b",
        7);
    UdfNode con;
    con.rawName = std::string(
        "\x10\x00"
        "c\x00o\x00n",
        7);
    const UdfImage image = test::buildUdf({}, dir("", {colon, con}));
    OpenedUdf o = openImage(image);
    const auto listed = o.reader->list(o.reader->find(""));
    ASSERT_EQ(listed.size(), 2u);
    // A colon cannot appear in a Windows file name, so it becomes %3A. "con" is a reserved device
    // name there, so its first letter is escaped as %63.
    EXPECT_EQ(listed[0].path, "a%3Ab");
    EXPECT_EQ(listed[1].path, "%63on");
    EXPECT_EQ(o.reader->find("a%3Ab").path, "a%3Ab");
    // Paths are matched in the escaped spelling and by case: "A%3Ab" is not "a%3Ab".
    EXPECT_EQ(errorOf([&] { o.reader->find("A%3Ab"); }),
              "UDF path not found; use the spelling returned by browse: A%3Ab");
    std::string deep;
    // Builds 65 components. The root has no "d", so getting the depth error and not the not-found
    // one shows that the depth is checked before the lookup.
    for (int i = 0; i < 65; ++i) deep += (i ? "/d" : "d");
    EXPECT_EQ(errorOf([&] { o.reader->find(deep); }), "filesystem path is too deep");

    UdfNode one;
    // Just the width byte and no characters after it, which decodes to no usable name.
    one.rawName = std::string("\x08", 1);
    UdfNode dupA = file("a", "1");
    UdfNode dupB = file("x", "2");
    // The raw name is "a" in two-byte form, so it decodes to the same text as dupA although the
    // stored bytes differ. The later one is listed as %61, the code of "a", and that spelling
    // leads to its own content.
    dupB.rawName = std::string(
        "\x10\x00"
        "a",
        3);
    // An unreadable name loses its identifier, not the directory; two
    // identifiers under one name are both listed, the later one escaped.
    {
        OpenedUdf bad = openImage(test::buildUdf({}, dir("", {one, file("b", "2")})));
        const auto kept = bad.reader->list(bad.reader->find(""));
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].path, "b");
        EXPECT_NE(bad.reader->browseNote().find(": unrepresentable UDF filename)."), std::string::npos)
            << bad.reader->browseNote();
        OpenedUdf twice = openImage(test::buildUdf({}, dir("", {dupA, dupB})));
        std::vector<std::string> paths;
        for (const auto& f : twice.reader->list(twice.reader->find(""))) paths.push_back(f.path);
        EXPECT_EQ(paths, (std::vector<std::string>{"a", "%61"}));
        EXPECT_EQ(content(twice, "%61"), "2");
    }

    // Builds a 12-byte timestamp. The top four bits of the first field are the type, 1 meaning
    // local time, and the lower twelve are a signed offset from UTC in minutes.
    const auto stamp = [](std::uint16_t typeZone, std::uint16_t year, int month, int day, int hour) {
        std::byte t[12] = {};
        storeLe16(t, typeZone);
        storeLe16(t + 2, year);
        t[4] = static_cast<std::byte>(month);
        t[5] = static_cast<std::byte>(day);
        t[6] = static_cast<std::byte>(hour);
        return udf::timestampSeconds(t);
    };
    // 01:00 at an offset of +60 minutes is midnight UTC. In the next line the offset is -2047,
    // which stands for no zone given, so 01:00 is taken as UTC and the result is 3,600 larger. An
    // impossible month gives 0.
    EXPECT_EQ(stamp(0x1000 | 60, 2020, 1, 1, 1), 1'577'836'800);
    EXPECT_EQ(stamp(0x1000 | (0x1000 - 2047), 2020, 1, 1, 1), 1'577'840'400);
    EXPECT_EQ(stamp(0x1000, 2020, 13, 1, 1), 0);
    EXPECT_EQ(stamp(0x0000, 1969, 12, 31, 23), -3'600);
    // A time before 1970 is a real value and must reach the receipt with its sign.
    ImageFile f;
    f.modifiedUnixSeconds = -3'600;
    ImageVolume volume;
    volume.length = o.source->size();
    const auto fields = UdfReader(*o.source, volume).receiptFields(f);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].key, "modified_unix_seconds");
    EXPECT_EQ(fields[0].value, "-3600");
}

TEST(UdfReader, SpecialEntriesAreListedWithReasons) {
    UdfNode link = file("link", "target");
    // File type 12 is a symbolic link and 6 a block device. Both must appear in the listing, and
    // layout must refuse with the reason the listing gave, even though the link's bytes are
    // embedded and could be read.
    link.fileType = 12;
    link.alloc = UdfNode::Alloc::embedded;
    UdfNode device = file("dev", "");
    device.fileType = 6;
    device.alloc = UdfNode::Alloc::embedded;
    const UdfImage image = test::buildUdf({}, dir("", {link, device}));
    OpenedUdf o = openImage(image);
    const auto listed = o.reader->list(o.reader->find(""));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].unsupportedReason, "UDF symbolic links are not extracted");
    EXPECT_EQ(listed[1].unsupportedReason, "UDF special file (type 6) is not extracted");
    EXPECT_EQ(errorOf([&] { o.reader->layout(listed[0]); }), "UDF symbolic links are not extracted");
}

TEST(UdfReader, SpaceMapsGiveAllocatedRanges) {
    // The same expectations hold for both forms, because the reader turns a table of free extents
    // into a bitmap in which a set bit means free.
    for (const auto space : {UdfSpec::Space::bitmap, UdfSpec::Space::table}) {
        const UdfImage image =
            test::buildUdf({.space = space}, dir("", {file("data", pattern(10 * 2048, 1))}));
        OpenedUdf o = openImage(image);
        const auto* bits = o.reader->bitmap(0);
        ASSERT_NE(bits, nullptr);
        // The builder fills the partition from its start: the space map, the
        // entries, the data and the root directory, then free blocks.
        const auto bit = [&](std::uint64_t j) { return (*bits)[j / 8] >> (j % 8) & 1; };
        // Counts the used blocks at the start of the partition. The loop ends at the first free
        // block, so the image has to have one.
        std::uint64_t used = 0;
        while (bit(used) == 0) ++used;
        const std::uint64_t data = image.dataBlock.at("data") - image.partitionStart;
        EXPECT_GE(used, data + 10);
        const std::uint64_t length = o.reader->partitions().at(0).length;
        for (std::uint64_t j = used; j < length; ++j) EXPECT_EQ(bit(j), 1) << j;
        const auto ranges = o.reader->allocatedRanges();
        // Recognition area and sequences up to the integrity descriptor, the
        // anchor at 256 with the used start of the partition, the last anchor.
        ASSERT_GE(ranges.size(), 3u);
        EXPECT_EQ(ranges.front().offset, 0u);
        // The range may begin before the partition, since it can join the anchor in front of it,
        // but it has to end exactly at the first free block.
        const bool partitionStart = std::any_of(ranges.begin(), ranges.end(), [&](const BadRegion& r) {
            return r.offset <= image.partitionStart * 2048 &&
                   r.offset + r.length == (image.partitionStart + used) * 2048;
        });
        EXPECT_TRUE(partitionStart);
        EXPECT_EQ(ranges.back().offset, 1023u * 2048);
        EXPECT_EQ(ranges.back().length, 2048u);
    }
    {
        const UdfImage image = test::buildUdf({.space = UdfSpec::Space::none}, dir("", {}));
        OpenedUdf o = openImage(image);
        EXPECT_EQ(o.reader->bitmap(0), nullptr);
        // Having no space map is not an error for the reader, so the error text is empty. It is
        // asking for allocated ranges that fails, and the message tells the caller to sweep the
        // full volume.
        EXPECT_EQ(o.reader->bitmapError(0), "");
        EXPECT_EQ(errorOf([&] { o.reader->allocatedRanges(); }),
                  "UDF partition has neither a space bitmap nor an unallocated space table; using the full "
                  "sweep");
    }
    {
        UdfImage image = test::buildUdf({}, dir("", {file("a", "x")}));
        // 263 is the tag of an unallocated space entry, not of a bitmap. Retagging keeps the
        // descriptor consistent, so the wrong type is what gets reported, and files can still be
        // read.
        storeLe16(image.at(image.spaceBlock), 263);
        image.retag(image.spaceBlock);
        OpenedUdf o = openImage(image);
        EXPECT_EQ(content(o, "a"), "x");
        EXPECT_EQ(errorOf([&] { o.reader->allocatedRanges(); }),
                  "UDF space bitmap has the wrong tag; using the full sweep");
    }
}

TEST(UdfReader, PrevailingDescriptorsIntegrityAndAnchors) {
    const UdfNode tree = dir("", {file("a", "x")});
    // A second logical volume descriptor (claiming 4,096-byte blocks) in place of
    // the terminator: it wins only with a sequence number at least as large.
    for (const auto& [number, expected] :
         {std::pair{2u, "opened"}, std::pair{3u, "UDF logical block size contradicts the anchor"}}) {
        UdfImage image = test::buildUdf({}, tree);
        // Both sequences are changed alike, so the result does not depend on which of them is
        // read.
        for (const std::uint64_t lvd : {image.mainLvd, image.reserveLvd}) {
            // The terminator has to be copied before its block is overwritten by the second
            // descriptor. Each moved or edited block is then relocated, because its tag records
            // the block it lies in.
            std::memcpy(image.at(lvd + 2), image.at(lvd + 1), 2048);  // terminator moves one block on
            image.relocate(lvd + 2, static_cast<std::uint32_t>(lvd + 2));
            std::memcpy(image.at(lvd + 1), image.at(lvd), 2048);
            // Offset 16 is the sequence number and 212 the block size. With 2 the original stays
            // in force and the 4,096 is ignored; with 3 the later copy wins and its size clashes
            // with the 2,048-byte blocks at which the anchor was found.
            storeLe32(image.at(lvd + 1) + 16, number);
            storeLe32(image.at(lvd + 1) + 212, 4096);
            image.relocate(lvd + 1, static_cast<std::uint32_t>(lvd + 1));
        }
        EXPECT_EQ(openError(image), expected) << number;
    }
    // An open integrity descriptor followed by a close one leaves the volume
    // closed; the other way round leaves it open.
    for (const bool closeLast : {true, false}) {
        UdfImage image = test::buildUdf({}, tree);
        std::memcpy(image.at(image.lvid + 1), image.at(image.lvid), 2048);
        // Offset 28 is the integrity type: 0 for open, 1 for close. The last descriptor of the
        // sequence decides.
        storeLe32(image.at(image.lvid) + 28, closeLast ? 0 : 1);
        storeLe32(image.at(image.lvid + 1) + 28, closeLast ? 1 : 0);
        image.relocate(image.lvid, static_cast<std::uint32_t>(image.lvid));
        image.relocate(image.lvid + 1, static_cast<std::uint32_t>(image.lvid + 1));
        EXPECT_EQ(openImage(image).reader->closedCleanly(), closeLast);
    }
    // 512-byte blocks whose only anchor is the last block.
    UdfImage small = test::buildUdf({.blockSize = 512, .blocks = 4096}, tree);
    // Clears block 256, so the reader has to find the anchor at the last block, 4,095, and work
    // out the 512-byte block size from there.
    std::memset(small.at(256), 0, 512);
    OpenedUdf o = openImage(small);
    EXPECT_EQ(o.reader->blockSize(), 512u);
    EXPECT_EQ(content(o, "a"), "x");
}

TEST(UdfReader, SpaceMapFailuresFallBackToTheFullSweep) {
    const UdfNode tree = dir("", {file("a", "x")});
    {
        UdfImage image = test::buildUdf({.space = UdfSpec::Space::table}, tree);
        // Offset 40 is the length of the first free extent. 3,000 is not a multiple of 2,048, so
        // the table is refused as a whole. Unlike a missing map, this leaves a reason in
        // bitmapError, and file reading goes on without the map.
        storeLe32(image.at(image.spaceBlock) + 40, 3000);  // a free extent of part of a block
        image.retag(image.spaceBlock);
        OpenedUdf o = openImage(image);
        EXPECT_EQ(content(o, "a"), "x");
        EXPECT_EQ(o.reader->bitmap(0), nullptr);
        EXPECT_EQ(o.reader->bitmapError(0), "invalid UDF unallocated space extent");
        EXPECT_EQ(errorOf([&] { o.reader->allocatedRanges(); }),
                  "invalid UDF unallocated space extent; using the full sweep");
    }
    {
        UdfImage image = test::buildUdf({}, tree);
        for (const std::uint64_t lvd : {image.mainLvd, image.reserveLvd}) {
            // The partition descriptor lies one block before the logical volume descriptor, with
            // the partition length at offset 192. At one bit per block, 600,000,000 blocks need a
            // bitmap of 75,000,000 bytes, above the 67,108,864 of the 64 MiB limit. The volume
            // still opens, and just the allocated ranges are refused.
            storeLe32(image.at(lvd - 1) + 192, 600'000'000);
            image.retag(lvd - 1);
        }
        OpenedUdf o = openImage(image);
        EXPECT_EQ(content(o, "a"), "x");
        EXPECT_EQ(errorOf([&] { o.reader->allocatedRanges(); }),
                  "UDF space bitmap exceeds the 64 MiB reader limit; using the full sweep");
    }
}

}  // namespace
}  // namespace tvn
