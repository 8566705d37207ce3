// The ext reader on volumes that lost part of themselves: cut short, with one
// damaged folder among good ones, or with entries mkfs never writes. What the
// volume still holds comes back with its source bytes; only the damage fails.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "filesystems/driver_probe.h"
#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/ext/ext_reader.h"
#include "util/bytes.h"
#include "util/crc32c.h"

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

// Every entry of the volume by path, every folder listed.
std::map<std::string, ImageFile> everyEntry(ExtReader& reader) {
    std::map<std::string, ImageFile> entries;
    std::map<std::string, std::string> failures;
    test::walkTree(reader, reader.find(""), entries, &failures);
    EXPECT_EQ(failures, (std::map<std::string, std::string>{}));
    return entries;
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

// The inode number debugfs gives a path, and where the inode lies.
std::uint64_t inodeNumber(const fs::path& image, const std::string& path) {
    std::smatch m;
    const std::string stat = mustRun({"debugfs", "-R", "stat " + path, image.string()});
    if (!std::regex_search(stat, m, std::regex("Inode: ([0-9]+)")))
        throw std::runtime_error("no inode " + path);
    return std::stoull(m[1]);
}

std::uint64_t inodeAt(const fs::path& image, const std::string& path, std::uint64_t blockSize = 4096) {
    std::smatch m;
    const std::string out = mustRun({"debugfs", "-R", "imap " + path, image.string()});
    if (!std::regex_search(out, m, std::regex(R"(located at block ([0-9]+), offset (0x[0-9a-f]+))")))
        throw std::runtime_error("no imap " + path);
    return std::stoull(m[1]) * blockSize + std::stoull(m[2], nullptr, 16);
}

// A small tree on ext4 with metadata checksums (csum.img) and with group
// descriptor CRC16s only (gdt.img): a file, a folder, and a file of twelve
// extents, which lie in an extent block of their own.
fs::path unverifiedFixture() {
    return test::sharedFixture("ext-unverified-v1", [](const fs::path& d) {
        const fs::path src = d / "src";
        fs::create_directories(src / "folder");
        test::writeFile(src / "a.txt", "a small file\n");
        test::writeFile(src / "folder" / "inner.txt", "inside a folder\n");
        // One block in every second: twelve extents, more than the inode holds,
        // so they lie in an extent block of their own.
        std::string holes(23 * 4096, '\0');
        for (std::size_t i = 0; i < holes.size(); ++i)
            if (i / 4096 % 2 == 0) holes[i] = static_cast<char>(i * 7 + i / 4096);
        test::writeFile(src / "holes.bin", holes);
        {
            // Keep the holes: a file written whole has none.
            const fs::path sparse = src / "holes.sparse";
            mustRun({"cp", "--sparse=always", (src / "holes.bin").string(), sparse.string()});
            fs::rename(sparse, src / "holes.bin");
        }
        mustRun(
            {"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", src.string(), (d / "csum.img").string(), "16M"});
        mustRun({"mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^metadata_csum,uninit_bg", "-d", src.string(),
                 (d / "gdt.img").string(), "16M"});
    });
}

// Structures that fail a check yet hold together are used to read what they
// place, as the peer reads it, but nothing they place is called intact: the
// file is partial without gaps, its detail says how it was read, and a line
// names the entry (or the damage, where the line already does). A folder's
// own damage leaves the files below it intact: their bytes are placed by
// their own inodes.
TEST(ExtDamage, StructuresThatFailTheirCheckAreUsedButNotCalledIntact) {
    const fs::path dir = unverifiedFixture();
    const fs::path csum = dir / "csum.img";
    std::smatch m;
    const std::string holesStat = mustRun({"debugfs", "-R", "stat /holes.bin", csum.string()});
    ASSERT_TRUE(std::regex_search(holesStat, m, std::regex(R"(\(ETB0\):([0-9]+))"))) << holesStat;
    const std::uint64_t extentBlock = std::stoull(m[1]);
    const std::string inodeLine = "ext inode " + std::to_string(inodeNumber(csum, "/a.txt")) +
                                  " of a.txt fails its checksum; it is used as its type, links and block map "
                                  "are consistent";
    const std::string folderLine =
        "ext inode " + std::to_string(inodeNumber(csum, "/folder")) +
        " of folder fails its checksum; it is used as its type, links and block map "
        "are consistent";
    const char* inodeDetail = "read through an ext inode that fails its checksum";
    const struct {
        const char* name;
        const char* image;
        std::uint64_t at;                               // a byte flipped
        std::map<std::string, std::string> unverified;  // path: detail; every other file is intact
        std::string issue;
    } cases[] = {
        // The inode's generation (no field the reader uses) and its mtime.
        {"file-inode-generation", "csum", inodeAt(csum, "/a.txt") + 100, {{"a.txt", inodeDetail}}, inodeLine},
        {"file-inode-mtime", "csum", inodeAt(csum, "/a.txt") + 16, {{"a.txt", inodeDetail}}, inodeLine},
        {"folder-inode-generation", "csum", inodeAt(csum, "/folder") + 100, {}, folderLine},
        // A byte of an unused slot of the extent block: covered by its checksum only.
        {"extent-block-slot",
         "csum",
         extentBlock * 4096 + 200,
         {{"holes.bin", "read through an ext extent block that fails its checksum"}},
         "ext entry holes.bin is read through ext extent block " + std::to_string(extentBlock) +
             ", which fails its checksum; it is not called intact"},
        // Group descriptor 0 (block 1), a byte of its free count: without
        // inode checksums nothing confirms the inode table it places.
        {"descriptor-crc16",
         "gdt",
         4096 + 12,
         {{"a.txt", "read through an ext inode placed by a group descriptor that fails its checksum"},
          {"folder/inner.txt",
           "read through an ext inode placed by a group descriptor that fails its checksum"},
          {"holes.bin", "read through an ext inode placed by a group descriptor that fails its checksum"}},
         "ext group descriptor CRC16 mismatch (group 0)"},
        // With inode checksums the inodes confirm it.
        {"descriptor-crc32c", "csum", 4096 + 12, {}, "ext group descriptor checksum mismatch (group 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir scratch;
        const fs::path image = scratch / "damaged.img";
        fs::copy_file(dir / (std::string(c.image) + ".img"), image);
        test::flipByte(image, c.at, 0x5A);
        FileImageSource source(image.string());
        ExtReader reader(source, test::wholeImage(image));
        const std::map<std::string, ImageFile> entries = everyEntry(reader);
        for (const std::string file : {"a.txt", "folder/inner.txt", "holes.bin"}) {
            ASSERT_TRUE(entries.contains(file)) << file;
            const FileLayout layout = reader.layout(entries.at(file));
            const auto unverified = c.unverified.find(file);
            EXPECT_EQ(layout.state, unverified == c.unverified.end() ? FileState::intact : FileState::partial)
                << file;
            EXPECT_EQ(layout.detail, unverified == c.unverified.end() ? "" : unverified->second) << file;
            EXPECT_EQ(layout.gaps, std::vector<BadRegion>{}) << file;
            // Byte for byte what the peer reads, and the source.
            const auto bytes = test::readThroughLayout(source, layout, entries.at(file).size);
            const std::string icat = mustRun({"icat", image.string(), std::to_string(entries.at(file).id)});
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), icat) << file;
            EXPECT_TRUE(test::holdsSourceBytes(source, layout, dir / "src" / file)) << file;
        }
        const auto issues = reader.volumeIssues();
        EXPECT_NE(std::find(issues.begin(), issues.end(), c.issue), issues.end())
            << ::testing::PrintToString(issues);
    }
}

// An entry whose inode is deleted or has no links (the inode bitmap still
// has it in use) is listed with its reason and named; its siblings are read.
TEST(ExtDamage, AnEntryNamingADeletedInodeIsNamed) {
    const fs::path clean = unverifiedFixture() / "csum.img";
    for (const char* command : {"sif /a.txt links_count 0", "sif /a.txt dtime 1000"}) {
        SCOPED_TRACE(command);
        test::TempDir scratch;
        const fs::path image = scratch / "damaged.img";
        fs::copy_file(clean, image);
        mustRun({"debugfs", "-w", "-R", command, image.string()});
        FileImageSource source(image.string());
        ExtReader reader(source, test::wholeImage(image));
        EXPECT_EQ(reader.find("a.txt").unsupportedReason, "ext inode is deleted or has no links");
        EXPECT_EQ(reader.volumeIssues(),
                  (std::vector<std::string>{"ext entry a.txt cannot be read (ext inode is deleted or has no "
                                            "links); it is listed and not read"}));
        EXPECT_EQ(reader.layout(reader.find("holes.bin")).state, FileState::intact);
    }
}

// One tree on ext3 in 2 KiB blocks and on ext4 with metadata checksums, and
// the ext3 volume again with the encryption feature set: a folder of two files
// among others.
fs::path inodeFlagsFixture() {
    return test::sharedFixture("ext-inode-flags-v1", [](const fs::path& d) {
        const fs::path src = d / "src";
        fs::create_directories(src / "two");
        fs::create_directories(src / "docs");
        test::writeFile(src / "two" / "a.txt", "first of two\n");
        test::writeFile(src / "two" / "b.txt", "second of two\n");
        for (unsigned i = 0; i < 5; ++i)
            writePattern(src / "docs" / ("f" + std::to_string(i)), 3000 + 977 * i, i);
        writePattern(src / "top.bin", 70'000, 9);
        mustRun({"mke2fs", "-q", "-F", "-t", "ext3", "-b", "2048", "-d", src.string(),
                 (d / "ext3.img").string(), "40M"});
        mustRun({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-d", src.string(),
                 (d / "ext4.img").string(), "16M"});
        fs::copy_file(d / "ext3.img", d / "encrypt.img");
        mustRun({"debugfs", "-w", "-R", "feature encrypt", (d / "encrypt.img").string()});
        mustRun({"debugfs", "-w", "-R", "sif /two flags 0x800", (d / "encrypt.img").string()});
    });
}

// Eight bytes of 0xFF over an inode's flags (and the four bytes after them):
// flags of features the volume does not have are damage, so the inode is read
// with them set aside (extents where its block area holds an extent root),
// named, and not called intact; a folder's files below it are listed and
// intact. A folder whose flags the volume allows but this reader cannot list
// is named, and with it what is lost below it.
TEST(ExtDamage, AnInodeWhoseFlagsTheVolumeCannotHaveIsReadAndNamed) {
    const fs::path dir = inodeFlagsFixture();
    const auto settledLine = [](const std::string& path, std::uint64_t number) {
        return "ext entry " + path + " is read through ext inode " + std::to_string(number) +
               ", whose flags name features the volume does not have; it is not called intact";
    };
    const auto settledDetail = [](std::uint64_t number) {
        return "read through ext inode " + std::to_string(number) +
               ", whose flags name features the volume does not have";
    };
    const auto checksumLine = [](const std::string& path, std::uint64_t number) {
        return "ext inode " + std::to_string(number) + " of " + path +
               " fails its checksum; it is used as its type, links and block map are consistent";
    };
    const std::string checksumDetail = "read through an ext inode that fails its checksum";
    const struct {
        const char* name;
        const char* image;
        std::uint64_t blockSize;
        const char* entry;  // whose inode's flags are overwritten, or none
        bool checksums;     // the inode then fails its checksum too
        const char* lost;   // a folder whose files are not listed, or none
    } cases[] = {
        {"ext3-folder", "ext3", 2048, "two", false, ""},
        {"ext3-file", "ext3", 2048, "docs/f3", false, ""},
        {"ext4-folder", "ext4", 4096, "two", true, ""},
        {"ext4-file", "ext4", 4096, "top.bin", true, ""},
        {"encrypted-folder", "encrypt", 2048, "", false, "two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir scratch;
        const fs::path image = scratch / "damaged.img";
        fs::copy_file(dir / (std::string(c.image) + ".img"), image);
        const std::string entry = c.entry;
        std::uint64_t number = 0;
        if (!entry.empty()) {
            number = inodeNumber(image, "/" + entry);
            const std::uint64_t at = inodeAt(image, "/" + entry, c.blockSize) + 32;
            std::string bytes = test::readFile(image);
            bytes.replace(at, 8, std::string(8, '\xFF'));
            test::writeFile(image, bytes);
        }
        FileImageSource source(image.string());
        ExtReader reader(source, test::wholeImage(image));
        const std::map<std::string, ImageFile> entries = everyEntry(reader);
        std::vector<std::string> lines;
        if (c.checksums) lines.push_back(checksumLine(entry, number));
        if (!entry.empty()) lines.push_back(settledLine(entry, number));
        const std::string lost = c.lost;
        // A copy that predates the feature stands in for a primary with one
        // this reader does not read; the feature still makes the flag possible.
        if (!lost.empty())
            lines.push_back(
                "ext primary superblock is unusable (ext filesystem uses unsupported incompatible "
                "features or bigalloc); the volume was read through its copy at byte " +
                std::to_string(16384 * 2048) + ", and no file on it is called intact");
        if (!lost.empty())
            lines.push_back(
                "ext entry " + lost +
                " cannot be read (ext compressed, encrypted, inline, verity or snapshot inode is not "
                "supported); it is listed and not read");
        EXPECT_EQ(reader.volumeIssues(), lines);
        const std::string detail = c.checksums ? checksumDetail : settledDetail(number);
        for (const auto& it : fs::recursive_directory_iterator(dir / "src")) {
            const std::string path = it.path().lexically_relative(dir / "src").string();
            if (!lost.empty() && path.starts_with(lost + "/")) {
                EXPECT_FALSE(entries.contains(path)) << path;
                continue;
            }
            if (!entries.contains(path)) {
                ADD_FAILURE() << path << " is not listed";
                continue;
            }
            const ImageFile& e = entries.at(path);
            if (path == lost) {
                EXPECT_NE(e.unsupportedReason, "") << path;
                EXPECT_EQ(reader.layout(e).state, FileState::partial) << path;
                continue;
            }
            const FileLayout layout = reader.layout(e);
            const std::string expected = path == entry   ? detail
                                         : !lost.empty() ? "read through a copy of the ext superblock"
                                                         : "";
            EXPECT_EQ(layout.state, expected.empty() ? FileState::intact : FileState::partial) << path;
            EXPECT_EQ(layout.detail, expected) << path;
            if (!it.is_directory()) {
                EXPECT_TRUE(test::holdsSourceBytes(source, layout, it.path())) << path;
            }
        }
    }
}

// One tree on volumes as mke2fs makes them: ext2 and ext4 (with a journal and
// metadata checksums) of three groups in 1 KiB blocks, whose group 1 holds a
// copy of the superblock; ext4 of three groups of 4,096 blocks of 4 KiB, whose
// copy lies where only that group size places it; and ext4 and ext2 of one
// group in 4 KiB blocks, which have no copy.
fs::path superblockFixture() {
    return test::sharedFixture("ext-superblock-fields-v2", [](const fs::path& d) {
        const fs::path src = d / "src";
        for (const char* folder : {"docs", "docs/deeper", "media"}) fs::create_directories(src / folder);
        for (unsigned i = 0; i < 12; ++i)
            writePattern(src /
                             (i % 3 == 0   ? "docs"
                              : i % 3 == 1 ? "docs/deeper"
                                           : "media") /
                             ("f" + std::to_string(i) + ".bin"),
                         1000 + 7919 * i, i);
        writePattern(src / "big.bin", 3'000'000, 99);
        for (const auto& [name, type, block] :
             {std::tuple{"three-groups", "ext2", "1024"}, std::tuple{"three-groups-csum", "ext4", "1024"},
              std::tuple{"one-group", "ext4", "4096"}, std::tuple{"one-group-ext2", "ext2", "4096"}})
            mustRun({"mke2fs", "-q", "-F", "-t", type, "-b", block, "-d", src.string(),
                     (d / (std::string(name) + ".img")).string(), "24M"});
        mustRun({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-g", "4096", "-d", src.string(),
                 (d / "three-small-groups.img").string(), "48M"});
    });
}

// A superblock field as debugfs shows it ("Inodes per group").
std::uint64_t superblockField(const fs::path& image, const std::string& name) {
    std::smatch m;
    const std::string stats = mustRun({"debugfs", "-R", "stats", image.string()});
    if (!std::regex_search(stats, m, std::regex(name + ":\\s+([0-9]+)")))
        throw std::runtime_error("no " + name);
    return std::stoull(m[1]);
}

// A primary superblock that cannot be used, whatever the reason, is stood in
// for by a copy that checks out, where the primary's own group size places it
// too (the volume is recognised by it when the primary lacks its magic): every
// file is read whole as the peer reads it through that copy, and nothing is
// called intact, as the copy may be older than the volume. Flags of a primary
// that fails its checksum are not taken: only the journal says whether it
// needs replaying. A needs-recovery flag the primary holds with its checksum
// good, or with none, refuses the volume. Without a copy, a field the volume cannot have is settled
// from what the volume itself shows; every file is read through it, byte for
// byte, but nothing, folders included, is called intact. A field that cannot
// be settled leaves the primary's fault as the refusal.
TEST(ExtDamage, AnUnusablePrimarySuperblockIsReadThroughACopyOrItsSettledFields) {
    const fs::path dir = superblockFixture();
    constexpr std::uint64_t kPrimary = 1024;
    constexpr std::uint64_t kCopy = 8193 * 1024;  // group 1 of 1 KiB blocks
    // Group 1 of groups of 4,096 blocks of 4 KiB.
    constexpr std::uint64_t kSmallGroupsCopy = 4096 * 4096;
    const auto unusableAt = [](const std::string& fault, std::uint64_t copy) {
        return "ext primary superblock is unusable (" + fault +
               "); the volume was read through its copy at byte " + std::to_string(copy) +
               ", and no file on it is called intact";
    };
    const auto unusable = [&](const std::string& fault) { return unusableAt(fault, kCopy); };
    const std::string copyDetail = "read through a copy of the ext superblock";
    const char* recovery = "ext journal recovery is required; this reader does not replay journals";
    // The peer: sleuthkit, or debugfs through the copy a row names.
    struct CopyPeer {
        const char* superblock;  // debugfs -s
        const char* blockSize;   // debugfs -b
    };
    const CopyPeer groupOne{"8193", "1024"}, smallGroupOne{"4096", "4096"};
    const std::string settledDetail = "read through an ext superblock with impossible fields settled";
    const std::string failsChecksum =
        "ext superblock fails its checksum and no copy of it checks out; the volume is read through it with "
        "its impossible fields settled, and no file on it is called intact";
    const std::string impossible =
        "ext superblock has impossible fields and no copy of it checks out; the volume is read through it "
        "with them settled, and no file on it is called intact";
    const auto settled = [](const std::string& field, std::uint64_t was, std::uint64_t now,
                            const std::string& from) {
        return "ext superblock field " + field + " (" + std::to_string(was) +
               ") is impossible; it is settled as " + std::to_string(now) + " from " + from;
    };
    const std::uint64_t perGroup = superblockField(dir / "one-group.img", "Inodes per group");
    const std::uint64_t perGroupExt2 = superblockField(dir / "one-group-ext2.img", "Inodes per group");
    const std::uint64_t inodesThree = superblockField(dir / "three-groups.img", "Inode count");
    const std::string ones(4, '\xFF'), zeros(4, '\0');
    const struct {
        const char* name;
        const char* image;
        std::vector<std::pair<std::uint64_t, std::string>> edits;  // volume offset: bytes
        std::vector<std::string> issues;                           // the volume's lines, in order
        std::string unverified;  // every file and folder partial with this detail, else intact
        std::string refusal;     // or this, and nothing read
        std::optional<CopyPeer> peer = std::nullopt;  // debugfs through this copy lists the tree, else fls
        bool needsRecovery = false;  // the primary's needs-recovery flag set, its checksum made good
    } cases[] = {
        // A copy stands in for a primary refused for any reason.
        {"blocks-per-group-ones",
         "three-groups",
         {{kPrimary + 32, ones}},
         {unusable("invalid ext filesystem geometry")},
         copyDetail,
         "",
         groupOne},
        {"blocks-per-group-zero",
         "three-groups",
         {{kPrimary + 32, zeros}},
         {unusable("invalid ext filesystem geometry")},
         copyDetail,
         "",
         groupOne},
        {"inodes-count-ones",
         "three-groups",
         {{kPrimary, ones}},
         {unusable("ext group count limit exceeded")},
         copyDetail,
         "",
         groupOne},
        {"inodes-count-zero",
         "three-groups",
         {{kPrimary, zeros}},
         {unusable("invalid ext filesystem geometry")},
         copyDetail,
         "",
         groupOne},
        {"blocks-count-ones",
         "three-groups",
         {{kPrimary + 4, ones}},
         {unusable("ext group count limit exceeded")},
         copyDetail,
         "",
         groupOne},
        {"magic-zeroed",
         "three-groups",
         {{kPrimary + 56, std::string(2, '\0')}},
         {unusable("ext superblock lacks its magic number")},
         copyDetail,
         "",
         groupOne},
        {"revision-ones",
         "three-groups",
         {{kPrimary + 76, ones}},
         {unusable("unsupported ext superblock or inode creator")},
         copyDetail,
         "",
         groupOne},
        // Flags of a primary that fails its checksum are not taken: the copy
        // has the volume's, and the journal is empty.
        {"incompat-ones-stale-checksum",
         "three-groups-csum",
         {{kPrimary + 96, ones}},
         {unusable("ext superblock checksum mismatch")},
         copyDetail,
         ""},
        // The copy where the primary's own group size places it.
        {"small-groups-magic-zeroed",
         "three-small-groups",
         {{kPrimary + 56, std::string(2, '\0')}},
         {unusableAt("ext superblock lacks its magic number", kSmallGroupsCopy)},
         copyDetail,
         "",
         smallGroupOne},
        // A needs-recovery flag the primary holds as its checksum vouches, or
        // with no checksum to vouch: refused whatever the copies say.
        {"needs-recovery-checksum-good", "three-groups-csum", {}, {}, "", recovery, std::nullopt, true},
        {"needs-recovery-no-checksum", "three-groups", {}, {}, "", recovery, std::nullopt, true},
        // No copy: the impossible field is settled.
        {"one-group-inodes-count",
         "one-group",
         {{kPrimary, std::string("\xFF\xFF\xFF\x7F", 4)}},
         {failsChecksum,
          settled("s_inodes_count", 0x7FFFFFFF, perGroup, "s_inodes_per_group and the group count")},
         settledDetail,
         ""},
        {"one-group-blocks-count",
         "one-group",
         {{kPrimary + 4, ones}},
         {failsChecksum, settled("s_blocks_count", 0xFFFFFFFF, 6144, "the volume's length")},
         settledDetail,
         ""},
        {"one-group-blocks-per-group",
         "one-group",
         {{kPrimary + 32, ones}},
         {failsChecksum, settled("s_blocks_per_group", 0xFFFFFFFF, 32768, "the block size")},
         settledDetail,
         ""},
        {"one-group-revision",
         "one-group",
         {{kPrimary + 76, ones}},
         {failsChecksum, settled("s_rev_level", 0xFFFFFFFF, 1, "the inode size it records")},
         settledDetail,
         ""},
        {"one-group-ext2-revision-zero",
         "one-group-ext2",
         {{kPrimary + 76, zeros}},
         {impossible, settled("s_rev_level", 0, 1, "the inode size and features it records")},
         settledDetail,
         ""},
        {"one-group-descriptor-size",
         "one-group",
         {{kPrimary + 254, std::string(2, '\0')}},
         {failsChecksum, settled("s_desc_size", 0, 64, "the 64-bit feature")},
         settledDetail,
         ""},
        {"one-group-ext2-inodes-count",
         "one-group-ext2",
         {{kPrimary, ones}},
         {impossible,
          settled("s_inodes_count", 0xFFFFFFFF, perGroupExt2, "s_inodes_per_group and the group count")},
         settledDetail,
         ""},
        {"one-group-ext2-inodes-per-group",
         "one-group-ext2",
         {{kPrimary + 40, zeros}},
         {impossible, settled("s_inodes_per_group", 0, perGroupExt2, "s_inodes_count and the group count")},
         settledDetail,
         ""},
        // Fields that hold, in a superblock that fails its checksum: read
        // through as they are, and not called intact either.
        {"one-group-unused-field",
         "one-group",
         {{kPrimary + 0x178, std::string("\x5A", 1)}},
         {"ext superblock fails its checksum and no copy of it checks out; the volume is read through it as "
          "its fields hold together, and no file on it is called intact"},
         "read through an ext superblock that fails its checksum",
         ""},
        // The copy too: the fields are settled all the same.
        {"every-copy-first-data-block",
         "three-groups",
         {{kPrimary + 20, zeros}, {kCopy + 20, zeros}},
         {impossible, settled("s_first_data_block", 0, 1, "the block size")},
         settledDetail,
         ""},
        {"every-copy-inodes-count",
         "three-groups",
         {{kPrimary, ones}, {kCopy, ones}},
         {impossible,
          settled("s_inodes_count", 0xFFFFFFFF, inodesThree, "s_inodes_per_group and the group count")},
         settledDetail,
         ""},
        // Two fields that could each settle the other: nothing to settle from.
        {"one-group-ext2-both-inode-counts",
         "one-group-ext2",
         {{kPrimary, ones}, {kPrimary + 40, zeros}},
         {},
         "",
         "invalid ext filesystem geometry"},
        // The block size settles nothing: the checksum's fault stands.
        {"one-group-block-size",
         "one-group",
         {{kPrimary + 24, std::string("\x09\0\0\0", 4)}},
         {},
         "",
         "ext superblock checksum mismatch"},
    };
    // Sleuthkit does not open these volumes.
    const std::set<std::string> peerRefuses{"one-group-ext2-inodes-count", "one-group-ext2-inodes-per-group",
                                            "every-copy-inodes-count"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir scratch;
        const fs::path image = scratch / "damaged.img";
        fs::copy_file(dir / (std::string(c.image) + ".img"), image);
        std::string bytes = test::readFile(image);
        for (const auto& [at, edit] : c.edits) bytes.replace(at, edit.size(), edit);
        if (c.needsRecovery) {
            auto* super = reinterpret_cast<std::byte*>(bytes.data() + kPrimary);
            storeLe32(super + 96, loadLe32(super + 96) | 0x4);
            if (loadLe32(super + 100) & 0x400) storeLe32(super + 1020, crc32cUpdate(~0u, super, 1020));
        }
        test::writeFile(image, bytes);
        FileImageSource source(image.string());
        if (!c.refusal.empty()) {
            EXPECT_EQ(test::errorOf([&] { ExtReader r(source, test::wholeImage(image)); }), c.refusal);
            continue;
        }
        EXPECT_EQ(test::recognisedBy(extDriver(), source, 0, source.size()), "ext2/3/4");
        ExtReader reader(source, test::wholeImage(image));
        const std::map<std::string, ImageFile> entries = everyEntry(reader);
        EXPECT_EQ(reader.volumeIssues(), c.issues);
        std::size_t files = 0;
        for (const auto& it : fs::recursive_directory_iterator(dir / "src")) {
            const std::string path = it.path().lexically_relative(dir / "src").string();
            ASSERT_TRUE(entries.contains(path)) << path;
            const FileLayout layout = reader.layout(entries.at(path));
            EXPECT_EQ(layout.state, c.unverified.empty() ? FileState::intact : FileState::partial) << path;
            EXPECT_EQ(layout.detail, c.unverified) << path;
            EXPECT_EQ(layout.gaps, std::vector<BadRegion>{}) << path;
            if (it.is_directory()) continue;
            EXPECT_TRUE(test::holdsSourceBytes(source, layout, it.path())) << path;
            ++files;
        }
        EXPECT_EQ(files, 13u);
        const FileLayout root = reader.layout(reader.find(""));
        EXPECT_EQ(root.state, c.unverified.empty() ? FileState::intact : FileState::partial);
        EXPECT_EQ(root.detail, c.unverified);
        // The peer: debugfs through the copy (its bitmaps aside, which the
        // copy's descriptors may no longer vouch for), or sleuthkit, which
        // reads past the fields settled here, lists the same tree.
        if (c.peer) {
            const std::string peer = mustRun({"debugfs", "-c", "-s", c.peer->superblock, "-b",
                                              c.peer->blockSize, "-R", "ls -p /docs/deeper", image.string()});
            for (unsigned i = 1; i < 12; i += 3)
                EXPECT_NE(peer.find("/f" + std::to_string(i) + ".bin/"), std::string::npos) << peer;
        } else if (!peerRefuses.contains(c.name)) {
            std::set<std::string> listed;
            for (const auto& [path, entry] : entries) listed.insert(path);
            EXPECT_EQ(listed, test::flsPaths(image));
        }
    }
    // Without the magic and without a copy, nothing says ext.
    test::TempDir scratch;
    const fs::path image = scratch / "no-magic.img";
    fs::copy_file(dir / "one-group.img", image);
    test::flipByte(image, kPrimary + 56, 0x53);
    FileImageSource source(image.string());
    EXPECT_EQ(extDriver().probe(source, 0, source.size()), "");
    // Its geometry still says what it was, and what failed.
    const CopyProbe copy = extDriver().probeCopy(source, 0, source.size());
    EXPECT_EQ(copy.name, "");
    EXPECT_EQ(copy.fault, "ext superblock lacks its magic number, and no copy of it could be read");
    EXPECT_EQ(test::errorOf([&] { ExtReader r(source, test::wholeImage(image)); }),
              "ext superblock lacks its magic number");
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
