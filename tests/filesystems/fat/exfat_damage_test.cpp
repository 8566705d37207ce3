// exFAT volumes from the test builder, damaged in place: each damage gives the
// reader's own reason, never a crash, and layouts keep what is readable.
#include <gtest/gtest.h>

#include "filesystems/fat/exfat_builder.h"
#include "filesystems/fat/exfat_reader.h"
#include "filesystems/fat/fat_fixture.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::ExfatNode;
using test::FileImageSource;

std::vector<ExfatNode> tree() {
    return {
        {.name = "contiguous.bin", .data = test::patternBytes(20000, 1)},
        {.name = "chained.bin", .data = test::patternBytes(20000, 2), .fatChain = true},
        {.name = "empty.dat"},
        {.name = "folder", .directory = true, .children = {{.name = "inside.txt", .data = "inside\n"}}},
    };
}

struct Volume {
    test::TempDir dir;
    fs::path image = dir / "v.img";
    test::ExfatBuilt built;
    explicit Volume(const std::vector<ExfatNode>& nodes = tree(), const test::ExfatOptions& o = {})
        : built(test::buildExfat(image, nodes, o)) {}

    void patch(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
        test::patchFile(image, offset, bytes);
    }
    // Recomputes the checksum of the entry set of `path` after a patch inside it.
    void resumEntrySet(const std::string& path) {
        const std::uint64_t at = built.entrySet.at(path);
        const std::size_t entries = test::readBytesAt(image, at, 2)[1] + 1u;
        auto set = test::readBytesAt(image, at, entries * 32);
        std::uint16_t sum = 0;
        for (std::size_t k = 0; k < set.size(); ++k)
            if (k != 2 && k != 3)
                sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[k]);
        patch(at + 2, {std::uint8_t(sum), std::uint8_t(sum >> 8)});
    }
    void clearBitmapBit(std::uint64_t cluster) {
        const std::uint64_t at = built.clusterOffset(2) + (cluster - 2) / 8;
        const std::uint8_t byte = test::readBytesAt(image, at, 1)[0];
        patch(at, {static_cast<std::uint8_t>(byte & ~(1u << ((cluster - 2) % 8)))});
    }
    std::uint64_t fatEntry(std::uint64_t cluster) const { return built.fatOffset + cluster * 4; }
};

std::string openError(const fs::path& image) {
    FileImageSource source(image);
    return errorOf([&] { ExfatReader r(source, test::wholeImageVolume(source, "exFAT")); });
}

std::string listError(const fs::path& image, const std::string& path) {
    FileImageSource source(image);
    ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
    return errorOf([&] { reader.list(reader.find(path)); });
}

TEST(ExfatDamage, BootRegionChecks) {
    {
        Volume v;
        v.patch(200, {0x01});
        EXPECT_EQ(openError(v.image), "exFAT boot checksum mismatch");
    }
    {
        // Volume flags (dirty bit), and percent in use, are outside the checksum.
        Volume v;
        v.patch(106, {0x02});
        v.patch(107, {0x01});
        v.patch(112, {0x33});
        EXPECT_EQ(openError(v.image), "(no error)");
    }
    const struct {
        std::uint64_t offset;
        std::uint8_t value;
        const char* error;
    } cases[] = {
        {110, 2, "two-FAT transactional exFAT volumes are not supported"},
        {106, 1, "two-FAT transactional exFAT volumes are not supported"},
        {1, 0x3C, "invalid exFAT boot sector"},
        {20, 1, "invalid exFAT boot sector"},
        {108, 8, "invalid exFAT boot sector"},
        {105, 2, "invalid exFAT boot sector"},
    };
    for (const auto& c : cases) {
        Volume v;
        v.patch(c.offset, {c.value});
        EXPECT_EQ(openError(v.image), c.error) << c.offset;
    }
}

TEST(ExfatDamage, SystemMetadataChecks) {
    {
        Volume v;
        v.clearBitmapBit(2);  // the bitmap's own first cluster
        EXPECT_EQ(openError(v.image), "unallocated cluster in exFAT stream");
    }
    {
        Volume v({}, {.identityUpcase = true});
        EXPECT_EQ(openError(v.image), "invalid mandatory exFAT case mapping");
    }
    {
        Volume v;
        // The up-case table's first unit, so its checksum no longer matches.
        v.patch(v.built.clusterOffset(3), {0x00});
        EXPECT_EQ(openError(v.image), "exFAT up-case table checksum mismatch");
    }
}

TEST(ExfatDamage, EntrySetDamageBeyondTheChecksumFailsTheListing) {
    {
        Volume v;
        v.patch(v.built.entrySet.at("contiguous.bin") + 70, {'X'});
        EXPECT_EQ(listError(v.image, ""), "exFAT file entry checksum mismatch");
    }
    {
        Volume v;
        v.patch(v.built.entrySet.at("contiguous.bin") + 36, {0x00, 0x00});
        v.resumEntrySet("contiguous.bin");
        EXPECT_EQ(listError(v.image, ""), "exFAT name hash mismatch");
    }
    {
        Volume v;
        v.patch(v.built.entrySet.at("empty.dat") + 33, {0x03});
        v.resumEntrySet("empty.dat");
        EXPECT_EQ(listError(v.image, ""), "invalid exFAT stream lengths");
    }
    {
        Volume v;
        v.patch(v.built.entrySet.at("folder/inside.txt") + 64, {0xC2});
        v.resumEntrySet("folder/inside.txt");
        EXPECT_EQ(listError(v.image, "folder"), "invalid exFAT filename entry");
        EXPECT_EQ(listError(v.image, ""), "(no error)");
    }
    {
        // A device name or a trailing dot is written portably rather than lost.
        Volume v({{.name = "aux.c", .data = "a"}, {.name = "ends with a dot.", .data = "b"}});
        FileImageSource source(v.image);
        ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
        std::set<std::string> names;
        for (const ImageFile& e : reader.list(reader.find("/"))) names.insert(e.path);
        EXPECT_EQ(names, (std::set<std::string>{"%61ux.c", "ends with a dot%2E"}));
    }
}

// An entry set whose checksum alone is wrong is listed with that reason and
// refused by name; its directory and everything beside it stay readable.
TEST(ExfatDamage, ChecksumMismatchStaysWithItsEntry) {
    Volume v;
    for (const char* damaged : {"contiguous.bin", "folder"}) {  // flip a timestamp byte
        const std::uint64_t at = v.built.entrySet.at(damaged) + 16;
        v.patch(at, {static_cast<std::uint8_t>(test::readBytesAt(v.image, at, 1)[0] ^ 0xFF)});
    }
    FileImageSource source(v.image);
    ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
    std::map<std::string, ImageFile> root;
    for (const ImageFile& e : reader.list(reader.find("/"))) root[e.path] = e;
    ASSERT_EQ(root.size(), 4u);
    for (const char* damaged : {"contiguous.bin", "folder"})
        EXPECT_EQ(root.at(damaged).unsupportedReason, "exFAT file entry checksum mismatch") << damaged;
    EXPECT_EQ(errorOf([&] { reader.layout(root.at("contiguous.bin")); }),
              "exFAT file entry checksum mismatch: contiguous.bin");
    EXPECT_EQ(errorOf([&] { reader.list(root.at("folder")); }), "exFAT file entry checksum mismatch: folder");
    EXPECT_EQ(errorOf([&] { reader.find("folder/inside.txt"); }),
              "exFAT file entry checksum mismatch: folder");
    const ImageFile chained = root.at("chained.bin");
    EXPECT_TRUE(chained.unsupportedReason.empty());
    EXPECT_EQ(test::fat::readThroughLayout(source, reader.layout(chained), chained.size),
              test::patternBytes(20000, 2));
}

// Names that clash, by case or exactly, are all listed; a repeat under an
// escaped spelling that still decodes to the stored name.
TEST(ExfatDamage, ClashingNamesAreAllListed) {
    Volume v({{.name = "Readme.txt", .data = "a"},
              {.name = "README.TXT", .data = "b"},
              {.name = "same", .data = "c"},
              {.name = "samf", .data = "d"}});
    // The second "same": its last name unit, the name hash and the set checksum.
    const std::uint64_t set = v.built.entrySet.at("samf");
    v.patch(set + 64 + 2 + 3 * 2, {'e', 0});
    std::uint16_t hash = 0;
    for (const char c : std::string("SAME"))
        for (const std::uint8_t byte : {static_cast<std::uint8_t>(c), std::uint8_t{0}})
            hash = static_cast<std::uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + byte);
    v.patch(set + 32 + 4, {std::uint8_t(hash), std::uint8_t(hash >> 8)});
    v.resumEntrySet("samf");
    FileImageSource source(v.image);
    ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
    std::map<std::string, std::string> contents;
    for (const ImageFile& e : reader.list(reader.find("/")))
        contents[e.path] = test::fat::readThroughLayout(source, reader.layout(e), e.size);
    EXPECT_EQ(contents, (std::map<std::string, std::string>{
                            {"Readme.txt", "a"}, {"README.TXT", "b"}, {"same", "c"}, {"%73ame", "d"}}));
}

TEST(ExfatDamage, BrokenChainsBecomeGapsWithTheirReason) {
    const std::uint64_t c = 4096;
    const std::string original = test::patternBytes(20000, 2);
    const struct {
        const char* what;
        std::int64_t value;  // written into chained.bin's first FAT entry; -1: clear its second bitmap bit
        const char* detail;
    } cases[] = {
        {"free entry", 0, "invalid exFAT cluster"},
        {"early end of chain", 0xFFFFFFFF, "invalid exFAT cluster"},
        {"cluster past the volume", 0x00FFFFFF, "invalid exFAT cluster"},
        {"cross-linked to itself", -2, "cyclic exFAT file chain"},
        {"second cluster not in use", -1, "unallocated cluster in exFAT stream"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Volume v;
        const std::uint64_t first = v.built.firstCluster.at("chained.bin");
        if (k.value == -1)
            v.clearBitmapBit(first + 1);
        else
            v.patch(v.fatEntry(first), test::le32Bytes(k.value == -2 ? static_cast<std::uint32_t>(first)
                                                                     : static_cast<std::uint32_t>(k.value)));
        FileImageSource source(v.image);
        ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
        const ImageFile file = reader.find("chained.bin");
        const FileLayout layout = reader.layout(file);
        EXPECT_EQ(layout.state, FileState::partial);
        EXPECT_EQ(layout.detail, k.detail);
        EXPECT_EQ(layout.gaps, (std::vector<BadRegion>{{c, file.size - c}}));
        ASSERT_EQ(layout.extents.size(), 2u);
        EXPECT_TRUE(layout.extents[1].unavailable);
        const std::string data = test::fat::readThroughLayout(source, layout, file.size);
        EXPECT_EQ(data.substr(0, c), original.substr(0, c));
        EXPECT_EQ(data.substr(c), std::string(file.size - c, '\0'));
        EXPECT_EQ(reader.layout(reader.find("contiguous.bin")).state, FileState::intact);
    }
    {
        Volume v;
        v.clearBitmapBit(v.built.firstCluster.at("contiguous.bin"));
        FileImageSource source(v.image);
        ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
        const FileLayout layout = reader.layout(reader.find("contiguous.bin"));
        EXPECT_EQ(layout.state, FileState::metadataOnly);
        EXPECT_EQ(layout.detail, "unallocated cluster in exFAT stream");
        EXPECT_EQ(layout.gaps, (std::vector<BadRegion>{{0, 20000}}));
    }
    {
        // Unreadable image bytes inside a file are gaps; the rest reads.
        Volume v;
        const std::uint64_t at = v.built.clusterOffset(v.built.firstCluster.at("contiguous.bin"));
        FileImageSource source(v.image, {{at + c, c}});
        ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
        const FileLayout layout = reader.layout(reader.find("contiguous.bin"));
        EXPECT_EQ(layout.state, FileState::partial);
        EXPECT_EQ(layout.detail, "");
        EXPECT_EQ(layout.gaps, (std::vector<BadRegion>{{c, c}}));
    }
}

}  // namespace
}  // namespace tvn
