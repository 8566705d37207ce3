// Hand-made B-tree nodes and object maps placed in a small builder container: the
// node checks of the reader, the transaction an object-map lookup picks, and
// cycles in an object map.
#include <gtest/gtest.h>

#include <array>

#include "filesystems/apfs/apfs_fixture.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::ApfsBuilder;
using test::errorOf;
using test::FileImageSource;

// A one-volume container of 2,048 blocks whose checkpoint carries transaction `xid`.
fs::path containerAt(const std::string& name, std::uint64_t xid) {
    // The image lives in a scratch folder of this test process, and a second call with the same
    // name formats the earlier image afresh.
    const auto dir = test::processScratch() / "apfs-btree";
    fs::create_directories(dir);
    const auto image = dir / name;
    { std::ofstream(image.string()).put('\0'); }
    // format resizes a file that must already exist, which is why a one-byte file was created and
    // closed just before.
    ApfsBuilder::format(image, 2048);
    ApfsBuilder b(image);
    b.addVolume("V");
    b.write();
    // Block 0, the checkpoint map in block 1 and the superblock copy in block 2 must agree on the
    // transaction, so the three are stamped alike. put computes their checksums again after the
    // change.
    for (const std::uint64_t block : {0, 1, 2}) {
        auto bytes = b.block(block);
        storeLe64(bytes.data() + 16, xid);
        b.put(block, bytes);
    }
    return image;
}

// An object-map node with 16-byte keys and values at `block`.
std::vector<std::byte> omapNode(std::uint64_t block, bool root, std::uint16_t level,
                                const std::vector<std::array<std::uint64_t, 3>>& entries) {
    // The checksum field stays zero here. put fills it when the node goes into an image, while
    // view is handed the bare buffer.
    std::vector<std::byte> b(4096);
    storeLe64(b.data() + 8, block);
    storeLe32(b.data() + 24, root ? 0x40000002 : 0x40000003);
    storeLe32(b.data() + 28, 11);
    // Flag 1 marks a root, 2 a leaf and 4 fixed-size keys and values, so a root leaf gets 7.
    storeLe16(b.data() + 32, static_cast<std::uint16_t>((root ? 1 : 0) | (level == 0 ? 2 : 0) | 4));
    storeLe16(b.data() + 34, level);
    storeLe32(b.data() + 36, static_cast<std::uint32_t>(entries.size()));
    storeLe16(b.data() + 42, 448);
    // The table of contents takes 448 bytes after the 56-byte header, room for 112 entries of 4
    // bytes, so keys start at 504. A root gives its last 40 bytes to the tree footer, so its
    // values end at 4056.
    const std::size_t keyStart = 56 + 448;
    const std::size_t valueEnd = root ? 4096 - 40 : 4096;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        storeLe16(b.data() + 56 + 4 * i, static_cast<std::uint16_t>(16 * i));
        // Value offsets count backwards from the end of the value area: in a root, entry 1 has its
        // key at 520 and its value at 4056 - 32 = 4024.
        storeLe16(b.data() + 58 + 4 * i, static_cast<std::uint16_t>(16 * (i + 1)));
        storeLe64(b.data() + keyStart + 16 * i, entries[i][0]);
        storeLe64(b.data() + keyStart + 16 * i + 8, entries[i][1]);
        std::byte* value = b.data() + valueEnd - 16 * (i + 1);
        // A leaf value holds the mapped size and block, an index value just the child's block.
        // Index values still sit 16 bytes apart, which works because the table gives their
        // offsets.
        if (level == 0) {
            storeLe32(value + 4, 4096);
            storeLe64(value + 8, entries[i][2]);
        } else {
            storeLe64(value, entries[i][2]);
        }
    }
    if (root) {
        storeLe32(b.data() + 4096 - 32, 16);
        storeLe32(b.data() + 4096 - 28, 16);
    }
    return b;
}

TEST(ApfsObjectMap, LookupTakesTheNewestMappingNotAfterTheCheckpoint) {
    // Object 5000 is mapped at transactions 5 and 9. Checkpoint 7 must therefore see block 100, 9
    // hits the second mapping exactly, and 12 falls back to it.
    for (const auto& [xid, block] :
         std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 100}, {9, 200}, {12, 200}}) {
        const auto image = containerAt("omap-" + std::to_string(xid) + ".img", xid);
        {
            ApfsBuilder b(image);
            b.put(1500, omapNode(1500, true, 0, {{5000, 5, 100}, {5000, 9, 200}, {5001, 1, 300}}));
        }
        // The builder went out of scope above, so its stream is closed and its writes are in the
        // file before the reader opens it.
        FileImageSource source(image.string());
        ImageVolume volume;
        volume.length = source.size();
        apfs::Filesystem reader(source, volume);
        EXPECT_EQ(reader.checkpointTransaction(), xid);
        EXPECT_EQ(reader.omapLookup(1500, 5000).block, block) << xid;
        // 4999 sorts before the first key, so there is no earlier entry that a search could settle
        // on.
        EXPECT_EQ(errorOf([&] { reader.omapLookup(1500, 4999); }),
                  "APFS object map has no mapping for an object");
    }
}

TEST(ApfsObjectMap, RefusesCyclesAndLevelMismatches) {
    const auto image = containerAt("omap-cycle.img", 1);
    {
        ApfsBuilder b(image);
        b.put(1500, omapNode(1500, true, 1, {{0, 0, 1500}}));  // points back at itself
        b.put(1501, omapNode(1501, true, 2, {{0, 0, 1502}}));  // a child two levels down
        b.put(1502, omapNode(1502, false, 0, {{5000, 1, 100}}));
    }
    FileImageSource source(image.string());
    ImageVolume volume;
    volume.length = source.size();
    apfs::Filesystem reader(source, volume);
    EXPECT_EQ(errorOf([&] { reader.omapLookup(1500, 5000); }), "cyclic APFS object map");
    EXPECT_EQ(errorOf([&] { reader.omapLookup(1501, 5000); }), "APFS object map levels are inconsistent");
}

TEST(ApfsBtree, NodeViewRefusesContradictoryNodes) {
    const auto image = containerAt("view.img", 1);
    FileImageSource source(image.string());
    ImageVolume volume;
    volume.length = source.size();
    apfs::Filesystem reader(source, volume);
    const auto good = omapNode(1500, true, 0, {{1, 1, 1}});
    // Passes a node straight to view as part of an object-map tree (subtype 11) with 16-byte
    // values, so a case can vary the bytes, the expected position and the key size.
    const auto viewOf = [&](std::vector<std::byte> node, bool root, std::uint32_t keySize) {
        reader.view(std::make_shared<const std::vector<std::byte>>(std::move(node)), 11, root, keySize, 16);
    };
    EXPECT_EQ(errorOf([&] { viewOf(good, true, 16); }), "(no error)");
    // Each case overwrites one 16-bit field of the good node. A table of 4001 bytes ends at 4057,
    // one byte into the footer, and 113 keys are one more than 448 / 4 = 112 entries. The case
    // with key size 0 leaves the node as it was and changes what the caller expects.
    const struct {
        std::size_t offset;
        std::uint16_t value;
        bool root;
        std::uint32_t keySize;
        std::string error;
    } cases[] = {
        {32, 0x1 | 0x2 | 0x4 | 0x8, true, 16, "APFS hashed B-tree nodes (sealed volumes) are not supported"},
        {28, 14, true, 16, "APFS B-tree node has an unexpected subtype"},
        {32, 0x2 | 0x4, true, 16, "APFS B-tree node flags contradict its position"},
        {34, 1, true, 16, "APFS B-tree node flags contradict its position"},
        {34, 17, true, 16, "APFS B-tree node flags contradict its position"},
        {42, 4001, true, 16, "APFS B-tree table of contents outside its node"},
        {42, 448, true, 0, "APFS B-tree node claims fixed keys in a variable-key tree"},
        {36, 113, true, 16, "APFS B-tree node key count exceeds its table of contents"},
    };
    for (const auto& c : cases) {
        auto node = good;
        storeLe16(node.data() + c.offset, c.value);
        EXPECT_EQ(errorOf([&] { viewOf(node, c.root, c.keySize); }), c.error) << c.offset << " " << c.value;
    }
    EXPECT_EQ(errorOf([&] { viewOf(good, false, 16); }), "APFS B-tree node flags contradict its position");
    // A key offset beyond the entry space is caught when the entry is taken.
    auto wild = good;
    storeLe16(wild.data() + 56, 4000);
    // view accepts this node because its header is sound, although its first key would start at
    // 504 + 4000 = 4504, past the block's end.
    const auto v = reader.view(std::make_shared<const std::vector<std::byte>>(wild), 11, true, 16, 16);
    EXPECT_EQ(errorOf([&] { reader.entry(v, 0); }), "APFS B-tree entry outside its node");
}

TEST(ApfsChecksum, MatchesTheFletcherValuesOfRealObjects) {
    // Block 0 of a fresh mkapfs container carries its checksum in its first 8 bytes.
    const auto& im = test::apfsImages();
    std::ifstream in(im.empty, std::ios::binary);
    std::vector<std::byte> block(4096);
    in.read(reinterpret_cast<char*>(block.data()), 4096);
    // The stored checksum is still in the buffer when the sum is taken, so the match also shows
    // that checksum leaves out the first 8 bytes. Byte 100, flipped next, lies in the covered
    // part.
    EXPECT_EQ(apfs::checksum(block.data(), block.size()), loadLe64(block.data()));
    block[100] ^= std::byte{1};
    EXPECT_NE(apfs::checksum(block.data(), block.size()), loadLe64(block.data()));
}

}  // namespace
}  // namespace tvn
