// The ext reader on volumes that lost part of themselves: cut short, with one
// damaged folder among good ones, or with entries mkfs never writes. What the
// volume still holds comes back with its source bytes; only the damage fails.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/ext/ext_reader.h"
#include "util/bytes.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;
using test::mustRun;

constexpr std::uint64_t kVolumeBytes = 16ull << 20;

void writePattern(const fs::path& p, std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
    test::writeFile(p, s);
}

// mkfs.ext4 fills the volume in name order, so a-docs lies near the start,
// b-big.bin runs across the last tenth and c-tail.bin and d-dir lie inside it.
fs::path truncationFixture() {
    return test::sharedFixture("ext-truncation-v2", [](const fs::path& dir) {
        const fs::path src = dir / "src";
        fs::create_directories(src / "a-docs");
        fs::create_directories(src / "d-dir");
        for (unsigned i = 0; i < 3; ++i)
            writePattern(src / "a-docs" / ("f" + std::to_string(i)), 3000 + i, i);
        test::writeFile(src / "a-docs" / "caf\xC3\xA9.txt", "utf-8 name\n");
        writePattern(src / "b-big.bin", 10'000'000, 7);
        writePattern(src / "c-tail.bin", 100'000, 8);
        test::writeFile(src / "d-dir" / "inner.txt", "inside the lost tail\n");
        mustRun(
            {"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", src.string(), (dir / "whole.img").string(), "16M"});
        for (const auto& [name, size] : {std::pair{"sector", kVolumeBytes - 512},
                                         std::pair{"tenth", kVolumeBytes - kVolumeBytes / 10}}) {
            const fs::path cut = dir / (std::string(name) + ".img");
            fs::copy_file(dir / "whole.img", cut);
            fs::resize_file(cut, size);
        }
    });
}

TEST(ExtTruncated, AVolumeCutShortKeepsEveryFileItStillHolds) {
    const fs::path dir = truncationFixture();
    const struct {
        const char* image;
        std::map<std::string, FileState> states;  // the rest are intact
        std::map<std::string, std::string> failures;
        std::vector<std::string> issues;
    } cases[] = {
        {"sector.img",
         {},
         {},
         {"the image ends 512 bytes before the end of the ext volume; what lies past it reads as unreadable "
          "sectors"}},
        {"tenth.img",
         {{"b-big.bin", FileState::partial}, {"c-tail.bin", FileState::missing}},
         {{"d-dir", "ext directory has missing metadata: d-dir"}},
         {"the image ends " + std::to_string(kVolumeBytes / 10) +
              " bytes before the end of the ext volume; what lies past it reads as unreadable sectors",
          "ext folder d-dir is not listed (ext directory has missing metadata)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        const fs::path image = dir / c.image;
        FileImageSource source(image.string());
        ImageVolume volume = test::wholeImage(image);
        ExtReader reader(source, volume);
        std::map<std::string, ImageFile> entries;
        std::map<std::string, std::string> failures;
        test::walkTree(reader, reader.find(""), entries, &failures);
        EXPECT_EQ(failures, c.failures);
        EXPECT_EQ(reader.volumeIssues(), c.issues);

        std::set<std::string> names;
        for (const auto& [path, entry] : entries) names.insert(path);
        EXPECT_EQ(names, test::flsPaths(image));

        for (const auto& [path, entry] : entries) {
            if (entry.directory || path.starts_with("lost+found")) continue;
            const FileLayout layout = reader.layout(entry);
            const auto state = c.states.find(path);
            EXPECT_EQ(layout.state, state == c.states.end() ? FileState::intact : state->second) << path;
            EXPECT_TRUE(test::holdsSourceBytes(source, layout, dir / "src" / path)) << path;
            EXPECT_TRUE(test::gapsEndTheFile(layout, entry.size)) << path;
            if (layout.state != FileState::intact) {
                EXPECT_EQ(layout.detail, "ext data lies beyond the end of the volume") << path;
            }
        }
        EXPECT_TRUE(entries.count("a-docs/caf\xC3\xA9.txt"));

        const auto ranges = reader.allocatedRanges();
        ASSERT_FALSE(ranges.empty());
        EXPECT_LE(ranges.back().offset + ranges.back().length, source.size());
    }
}

// The first block of a folder's data, from debugfs.
std::uint64_t firstBlock(const fs::path& image, const std::string& path) {
    return std::stoull(mustRun({"debugfs", "-R", "blocks " + path, image.string()}));
}

// A damaged record loses that record: its sibling in the block and the other
// folders are listed, as the peer lists them, and the damage is named.
TEST(ExtDamage, ADamagedFolderLosesOnlyItsBadRecordAndNamesIt) {
    test::TempDir dir;
    const fs::path src = dir / "src";
    for (const char* folder : {"good", "bad", "also-good"}) {
        fs::create_directories(src / folder / "sub");
        test::writeFile(src / folder / "file.txt", std::string(folder) + "\n");
        test::writeFile(src / folder / "sub" / "deeper.txt", "deeper\n");
    }
    const fs::path image = dir / "ext4.img";
    mustRun({"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", src.string(), image.string(), "8M"});
    // The name length of the first entry after "." and "..": that record no
    // longer fits, and the block's checksum no longer matches.
    test::flipByte(image, firstBlock(image, "/bad") * 4096 + 30, 0x5A);

    FileImageSource source(image.string());
    ExtReader reader(source, test::wholeImage(image));
    EXPECT_EQ(reader.list(reader.find("")).size(), 4u);  // lost+found and the three folders
    for (const char* folder : {"good", "also-good"}) {
        EXPECT_EQ(reader.list(reader.find(folder)).size(), 2u) << folder;
        const ImageFile file = reader.find(std::string(folder) + "/sub/deeper.txt");
        EXPECT_EQ(reader.layout(file).state, FileState::intact) << folder;
    }
    std::map<std::string, ImageFile> entries;
    std::map<std::string, std::string> failures;
    test::walkTree(reader, reader.find(""), entries, &failures);
    EXPECT_TRUE(failures.empty());
    std::set<std::string> listed;
    for (const auto& [path, entry] : entries)
        if (!path.starts_with("lost+found")) listed.insert(path);
    std::set<std::string> peer = test::flsPaths(image);
    std::erase_if(peer, [](const std::string& p) { return p.starts_with("lost+found"); });
    EXPECT_EQ(listed, peer);
    EXPECT_EQ(listed.count("bad/file.txt"), 0u);
    EXPECT_EQ(reader.layout(reader.find("bad/sub/deeper.txt")).state, FileState::intact);
    EXPECT_EQ(
        reader.volumeIssues(),
        (std::vector<std::string>{
            "ext directory checksum mismatch in bad (directory block 0; its entries are listed as found)",
            "invalid ext directory record in bad (directory block 0, bytes 24 to 40 skipped)"}));
}

// Renames the entry `from` of a directory block in place (same length), so a
// folder can carry a name mkfs never writes. The volume has no metadata
// checksums, so nothing else needs to change.
void renameEntry(const fs::path& image, std::uint64_t blockOffset, std::size_t blockSize,
                 const std::string& from, const std::string& to) {
    std::string bytes = test::readFile(image);
    std::size_t at = 0;
    while (at + 8 <= blockSize) {
        auto* r = reinterpret_cast<std::byte*>(bytes.data() + blockOffset + at);
        const std::uint16_t length = loadLe16(r + 4);
        const std::uint8_t nameLength = static_cast<std::uint8_t>(r[6]);
        if (std::string(reinterpret_cast<const char*>(r + 8), nameLength) == from) {
            std::copy(to.begin(), to.end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(blockOffset + at + 8));
            test::writeFile(image, bytes);
            return;
        }
        if (length < 8) break;
        at += length;
    }
    throw std::runtime_error("no entry " + from);
}

TEST(ExtDamage, EntriesNamedDotOrDotDotAreListedUnderEscapedNames) {
    test::TempDir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src / "x");
    fs::create_directories(src / "yy");
    test::writeFile(src / "x" / "inner.txt", "under a folder named .\n");
    test::writeFile(src / "yy" / "f.txt", "under a folder named ..\n");
    const fs::path image = dir / "dots.img";
    mustRun({"mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^metadata_csum", "-d", src.string(),
             image.string(), "8M"});
    const std::uint64_t root = firstBlock(image, "/") * 4096;
    renameEntry(image, root, 4096, "x", ".");
    renameEntry(image, root, 4096, "yy", "..");

    FileImageSource source(image.string());
    ExtReader reader(source, test::wholeImage(image));
    std::vector<std::string> names;
    for (const ImageFile& f : reader.list(reader.find(""))) names.push_back(f.path);
    EXPECT_EQ(names, (std::vector<std::string>{"%2E", ".%2E", "lost+found"}));
    const std::map<std::string, std::string> files{{"%2E/inner.txt", "under a folder named .\n"},
                                                   {".%2E/f.txt", "under a folder named ..\n"}};
    for (const auto& [path, text] : files) {
        const ImageFile f = reader.find(path);
        const auto bytes = test::readThroughLayout(source, reader.layout(f), f.size);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), text) << path;
    }
}

// Two entries of one name are both listed, the second under its first stored
// byte escaped (past an escape the name already starts with, so the spelling
// still decodes to the stored name), whether the folder is one linear block or
// a hashed index of thousands of names; each keeps its own inode.
TEST(ExtDamage, TwoEntriesOfOneNameAreBothListed) {
    test::TempDir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src / "many");
    for (const char* name : {"aa", "bb", "cc", "dd", ":x"})
        test::writeFile(src / name, std::string(name) + "\n");
    for (int i = 0; i < 3000; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "n%04d", i);
        test::writeFile(src / "many" / name, name);
    }
    const fs::path image = dir / "names.img";
    mustRun({"mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^metadata_csum", "-d", src.string(),
             image.string(), "32M"});
    mustRun({"e2fsck", "-fyD", image.string()});  // "many" gets its hashed index
    ASSERT_NE(mustRun({"debugfs", "-R", "htree many", image.string()}).find("Root node dump"),
              std::string::npos);
    FileImageSource originalSource(image.string());
    ExtReader original(originalSource, test::wholeImage(image));
    const struct {
        const char* folder;
        const char* from;
        const char* to;
        const char* listed;           // its path, `to` as listed
        const char* escaped;          // the other entry of that name
        std::set<std::string> texts;  // of the two files named `to`, in either order
    } cases[] = {
        {"", "bb", "aa", "aa", "%61a", {"aa\n", "bb\n"}},
        {"", "dd", ":x", "%3Ax", "%3A%78", {":x\n", "dd\n"}},
        {"many", "n1234", "n2345", "many/n2345", "many/%6E2345", {"n1234", "n2345"}},
    };
    for (const auto& c : cases) {
        const fs::path copy = dir / (std::string(c.from) + ".img");
        fs::copy_file(image, copy);
        std::istringstream blocks(
            mustRun({"debugfs", "-R", "blocks /" + std::string(c.folder), copy.string()}));
        bool renamed = false;
        for (std::uint64_t block = 0; !renamed && blocks >> block;) {
            try {
                renameEntry(copy, block * 4096, 4096, c.from, c.to);
                renamed = true;
            } catch (const std::runtime_error&) {
                // in another block of the folder
            }
        }
        ASSERT_TRUE(renamed) << c.from;
        FileImageSource source(copy.string());
        ExtReader reader(source, test::wholeImage(copy));
        const ImageFile folder = original.find(c.folder);
        const bool root = folder.path.empty();
        EXPECT_EQ(reader.list(folder).size(), root ? 7u : 3000u) << c.from;
        // Which of the two comes first, and keeps the name, follows the
        // directory's hash seed.
        std::set<std::string> texts;
        for (const std::string& path : {std::string(c.listed), std::string(c.escaped)}) {
            const ImageFile f = reader.find(path);
            const auto bytes = test::readThroughLayout(source, reader.layout(f), f.size);
            texts.insert(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
        EXPECT_EQ(texts, c.texts) << c.from;
        // The other folder still lists whole.
        EXPECT_EQ(reader.list(original.find(root ? "many" : "")).size(), root ? 3000u : 7u) << c.from;
    }
}

}  // namespace
}  // namespace tvn
