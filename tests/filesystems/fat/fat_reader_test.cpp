#include "filesystems/fat/fat_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "filesystems/drivers.h"
#include "filesystems/fat/fat_fixture.h"
#include "support/mtools_tree.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::FileImageSource;

using Geometry = test::FatGeometry;

// Offset of the first occurrence of a byte string in a file (a directory record).
std::uint64_t offsetOf(const fs::path& image, const std::string& needle) {
    const std::string bytes = test::readFile(image);
    const auto at = bytes.find(needle);
    if (at == std::string::npos) throw std::runtime_error("pattern not in image: " + needle);
    return at;
}

fs::path copyImage(const test::TempDir& dir, const test::FatImage& image) {
    const fs::path copy = dir / (image.label + ".img");
    test::fat::runToolOrThrow({"cp", "--sparse=always", image.image.string(), copy.string()});
    return copy;
}

// Every entry below the root, as its bytes; a folder as "directory", one
// listed as damaged as its reason (and not descended into).
std::map<std::string, std::string> fatEntries(ImageSource& source, FatReader& reader) {
    std::map<std::string, std::string> out;
    std::function<void(const ImageFile&)> walk = [&](const ImageFile& directory) {
        for (const ImageFile& e : reader.list(directory)) {
            if (!e.unsupportedReason.empty()) {
                out[e.path] = "damaged: " + e.unsupportedReason;
            } else if (e.directory) {
                out[e.path] = "directory";
                walk(e);
            } else {
                out[e.path] = test::fat::readThroughLayout(source, reader.layout(e), e.size);
            }
        }
    };
    walk(reader.find("/"));
    return out;
}

// Every entry of `copy` as it reads before `damage` (given a reader on it)
// patches it.
std::map<std::string, std::string> entriesBeforeDamage(const fs::path& copy,
                                                       const std::function<void(FatReader&)>& damage) {
    FileImageSource source(copy);
    FatReader reader(source, test::wholeImageVolume(source, "FAT"));
    auto intact = fatEntries(source, reader);
    damage(reader);
    return intact;
}

std::uint64_t firstClusterOffset(const fs::path& image, std::uint64_t cluster) {
    return Geometry::of(image).clusterOffset(cluster);
}

std::uint64_t recordOffset(const fs::path& image, unsigned bits, std::uint64_t first, std::uint64_t index) {
    return test::fat::folderRecordOffset(image, bits, first, index);
}

TEST(FatReader, ListsLikeFlsAndMdirAndReadsEveryFileIntact) {
    for (const test::FatImage& image : test::fatFixture().images()) {
        SCOPED_TRACE(image.label);
        FileImageSource source(image.image);
        ASSERT_EQ(fatDriver().probe(source, 0, source.size()), "FAT");
        auto reader = fatDriver().open(source, test::wholeImageVolume(source, "FAT"));
        EXPECT_EQ(reader->name(), "FAT" + std::to_string(image.bits));

        const auto entries = test::walkAll(*reader);
        // "100%.txt" fits 8.3 and is stored as a short name only; short names
        // write '%' as %25 so that their %XX escapes stay one-to-one.
        const auto shortPercent = [](std::string name) {
            if (const auto at = name.find("100%.txt"); at != std::string::npos)
                name.replace(at, 8, "100%25.txt");
            return name;
        };
        std::set<std::string> fls;
        for (const std::string& line : test::flsListing(image.image)) fls.insert(shortPercent(line));
        EXPECT_EQ(test::readerListing(entries), fls);

        std::set<std::string> mdir, ours;
        const auto listed = test::runCommand({"mdir", "-/", "-b", "-a", "-i", image.image.string(), "::/"},
                                             {}, {"MTOOLS_SKIP_CHECK=1"});
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) mdir.insert(shortPercent(line));
        for (const ImageFile& e : entries) ours.insert("::/" + e.path + (e.directory ? "/" : ""));
        EXPECT_EQ(ours, mdir);

        const auto sums = test::sha256sumTree(image.source);
        std::size_t files = 0;
        for (const ImageFile& e : entries) {
            if (e.directory) continue;
            ++files;
            const FileLayout layout = reader->layout(e);
            EXPECT_EQ(layout.state, FileState::intact) << e.path;
            EXPECT_TRUE(layout.gaps.empty()) << e.path;
            const std::string stored = e.path == "100%25.txt" ? "100%.txt" : e.path;
            ASSERT_TRUE(sums.contains(stored)) << e.path;
            EXPECT_EQ(test::fat::sha256Hex(test::fat::readThroughLayout(source, layout, e.size)),
                      sums.at(stored))
                << e.path;
        }
        EXPECT_EQ(files, sums.size());

        const ImageFile leaf = reader->find("d1/d2/d3/d4/d5/d6/d7/d8/leaf.txt");
        EXPECT_EQ(leaf.size, 10u);
        // mcopy writes each file in consecutive clusters: one extent each.
        EXPECT_EQ(reader->layout(reader->find("one-cluster.bin")).extents.size(), 1u);
        const FileLayout plusOne = reader->layout(reader->find("cluster-plus-one.bin"));
        ASSERT_EQ(plusOne.extents.size(), 1u);
        EXPECT_EQ(plusOne.extents[0].length, image.clusterBytes + 1u);
        EXPECT_TRUE(reader->list(reader->find("Empty Folder")).empty());
        EXPECT_EQ(reader->list(reader->find("many")).size(), 300u);
        // Nothing of the volume is taken for damage.
        EXPECT_EQ(reader->volumeIssues(), std::vector<std::string>{});
    }
}

TEST(FatReader, ReceiptFieldsAreTheStoredDosWords) {
    const test::FatImage& image = test::fatFixture().image("fat16-512x2");
    FileImageSource source(image.image);
    FatReader reader(source, test::wholeImageVolume(source, "FAT"));
    const struct {
        const char* path;
        const char* attributes;
    } cases[] = {{"readonly.txt", "33"}, {"hidden.txt", "34"}, {"system.txt", "36"}, {"lower.txt", "32"}};
    for (const auto& c : cases) {
        const ImageFile file = reader.find(c.path);
        const auto fields = reader.receiptFields(file);
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(fields[0].key, "fat_modified_date");
        EXPECT_EQ(fields[1].key, "fat_modified_time");
        EXPECT_EQ(fields[2].key, "fat_attributes");
        EXPECT_EQ(fields[2].value, c.attributes) << c.path;
        // The date word as stored: the year counts from 1980 in its top seven bits.
        const unsigned date = std::stoul(fields[0].value);
        EXPECT_GE((date >> 9) + 1980, 2024u) << c.path;
        EXPECT_EQ(fields[1].value, std::to_string(file.fatModifiedTime));
    }
    const auto root = reader.find("/");
    EXPECT_TRUE(root.directory);
    EXPECT_TRUE(root.path.empty());
    EXPECT_EQ(errorOf([&] { reader.find("nothing/here"); }),
              "path not found; use the spelling returned by browse: nothing");
    EXPECT_EQ(errorOf([&] { reader.find("LOWER.TXT"); }),
              "path not found; use the spelling returned by browse: LOWER.TXT");
    EXPECT_EQ(errorOf([&] { reader.find("lower.txt/x"); }), "path is not a directory");
    EXPECT_EQ(errorOf([&] { reader.find("/lower.txt"); }), "use a relative image path, or / for the root");
}

TEST(FatReader, AllocatedRangesCoverMetadataAndEveryFile) {
    for (const char* label : {"fat12-512x4", "fat32-512x1"}) {
        const test::FatImage& image = test::fatFixture().image(label);
        FileImageSource source(image.image);
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        const auto ranges = reader.allocatedRanges();
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges.front().offset, 0u);
        const auto covered = [&](std::uint64_t offset, std::uint64_t length) {
            for (const BadRegion& r : ranges)
                if (offset >= r.offset && offset + length <= r.offset + r.length) return true;
            return false;
        };
        std::uint64_t used = 0;
        for (const BadRegion& r : ranges) used += r.length;
        EXPECT_LT(used, source.size() / 2) << label;  // free clusters are left out
        for (const ImageFile& e : test::walkAll(reader))
            for (const FileExtent& x : reader.layout(e).extents)
                EXPECT_TRUE(covered(x.imageOffset, x.length)) << label << " " << e.path;
    }
}

// Damaged chains of big.bin (several clusters) on a FAT16 copy: each ends in
// the reader's reason and a trailing gap, and what is readable stays readable.
TEST(FatReader, DamagedFileChainsBecomeGapsWithTheirReason) {
    const test::FatImage& image = test::fatFixture().image("fat16-512x2");
    const std::string original = test::readFile(image.source / "big.bin");
    const std::uint64_t c = image.clusterBytes;
    std::uint32_t first = 0, otherFirst = 0;
    {
        FileImageSource source(image.image);
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        first = static_cast<std::uint32_t>(reader.find("big.bin").id);
        otherFirst = static_cast<std::uint32_t>(reader.find("cluster-plus-one.bin").id);
    }
    const struct {
        const char* what;
        std::uint16_t value;  // written into big.bin's first FAT entry
        const char* detail;
    } cases[] = {
        {"free cluster", 0x0000, "free, reserved or bad cluster in FAT chain"},
        {"bad cluster mark", 0xFFF7, "free, reserved or bad cluster in FAT chain"},
        {"reserved value", 0x0001, "free, reserved or bad cluster in FAT chain"},
        {"cluster past the volume", 0xFFEF, "invalid FAT cluster number"},
        {"loop to itself", static_cast<std::uint16_t>(first), "short or cyclic FAT file chain"},
        {"early end of chain", 0xFFFF, "short or cyclic FAT file chain"},
        // Cross-linked into another file's two-cluster chain, which ends too soon.
        {"cross-linked chain", static_cast<std::uint16_t>(otherFirst), "short or cyclic FAT file chain"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        test::TempDir dir;
        const fs::path copy = copyImage(dir, image);
        const Geometry g = Geometry::of(copy);
        test::patchFile(copy, g.entryOffset(16, first), {std::uint8_t(k.value), std::uint8_t(k.value >> 8)});
        {
            // Only the table in use was patched: the other copy's chain fits
            // the file's size, and the file is read whole through it.
            FileImageSource source(copy);
            FatReader reader(source, test::wholeImageVolume(source, "FAT"));
            const ImageFile file = reader.find("big.bin");
            const FileLayout layout = reader.layout(file);
            EXPECT_EQ(layout.state, FileState::partial);
            EXPECT_EQ(
                layout.detail,
                "read through the other FAT copy, whose chain fits its size where the chain of the FAT in "
                "use ends early");
            EXPECT_EQ(layout.gaps, std::vector<BadRegion>{});
            EXPECT_EQ(test::fat::readThroughLayout(source, layout, file.size), original);
        }
        test::patchFile(copy, g.entryOffset(16, first, 1),
                        {std::uint8_t(k.value), std::uint8_t(k.value >> 8)});
        FileImageSource source(copy);
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        const ImageFile file = reader.find("big.bin");
        const FileLayout layout = reader.layout(file);
        EXPECT_EQ(layout.state, FileState::partial);
        // Both copies agree on the damage: what lies past it is a gap.
        EXPECT_EQ(layout.detail, k.detail);
        const std::uint64_t readable = k.value == otherFirst ? 3 * c : c;
        ASSERT_EQ(layout.gaps.size(), 1u);
        EXPECT_EQ(layout.gaps[0], (BadRegion{readable, file.size - readable}));
        const std::string data = test::fat::readThroughLayout(source, layout, file.size);
        EXPECT_EQ(data.substr(0, c), original.substr(0, c));
        EXPECT_EQ(data.substr(readable), std::string(file.size - readable, '\0'));
        // The rest of the volume is untouched by one damaged file.
        EXPECT_EQ(reader.layout(reader.find("one-cluster.bin")).state, FileState::intact);
    }
}

TEST(FatReader, UnreadableBytesAndMissingClusters) {
    const test::FatImage& image = test::fatFixture().image("fat16-512x2");
    const std::uint64_t c = image.clusterBytes;
    std::uint64_t bigOffset = 0, oneOffset = 0;
    {
        FileImageSource source(image.image);
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        bigOffset = reader.layout(reader.find("big.bin")).extents[0].imageOffset;
        oneOffset = reader.layout(reader.find("one-cluster.bin")).extents[0].imageOffset;
    }
    FileImageSource source(image.image, {{bigOffset + 100, 10}, {oneOffset, c}});
    FatReader reader(source, test::wholeImageVolume(source, "FAT"));
    const FileLayout big = reader.layout(reader.find("big.bin"));
    EXPECT_EQ(big.state, FileState::partial);
    EXPECT_EQ(big.detail, "");
    EXPECT_EQ(big.gaps, (std::vector<BadRegion>{{100, 10}}));
    const FileLayout one = reader.layout(reader.find("one-cluster.bin"));
    EXPECT_EQ(one.state, FileState::missing);
    EXPECT_EQ(one.gaps, (std::vector<BadRegion>{{0, c}}));

    // A file whose directory record names cluster 0 has no data at all.
    test::TempDir dir;
    const fs::path copy = copyImage(dir, image);
    const std::uint64_t record = offsetOf(copy, "ONE-CL~1BIN");
    test::patchFile(copy, record + 26, {0, 0});
    FileImageSource patched(copy);
    FatReader zeroStart(patched, test::wholeImageVolume(patched, "FAT"));
    const FileLayout none = zeroStart.layout(zeroStart.find("one-cluster.bin"));
    EXPECT_EQ(none.state, FileState::metadataOnly);
    EXPECT_EQ(none.detail, "short or cyclic FAT file chain");
    EXPECT_EQ(none.gaps, (std::vector<BadRegion>{{0, c}}));
}

// An unreadable sector of a directory loses the records on it: the rest of the
// folder is listed and read, and its zeros never end the listing early.
TEST(FatReader, UnreadableDirectorySectorLosesOnlyItsRecords) {
    const test::FatImage& image = test::fatFixture().image("fat16-512x2");
    const Geometry g = Geometry::of(image.image);
    const std::uint64_t rootOffset = (g.reservedSectors + g.fatCount * g.sectorsPerFat) * g.bytesPerSector;
    std::uint64_t manyOffset = 0;
    std::map<std::string, std::string> intact;
    {
        FileImageSource source(image.image);
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        intact = fatEntries(source, reader);
        // The folder's first cluster: where its "." record points.
        const std::uint64_t cluster = reader.find("many").id;
        manyOffset = rootOffset + 512 * 32 + (cluster - 2) * image.clusterBytes;
    }
    {
        // ".", ".." and fourteen files of one short record each (their names fit
        // 8.3 with the lower-case flags) fill the first sector.
        FileImageSource source(image.image, {{manyOffset, 512}});
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        const auto listed = fatEntries(source, reader);
        auto expected = intact;
        std::size_t lost = 0;
        for (auto it = expected.begin(); it != expected.end();) {
            const bool inFirstSector =
                it->first.starts_with("many/") && listed.count(it->first) == 0 && ++lost != 0;
            it = inFirstSector ? expected.erase(it) : std::next(it);
        }
        EXPECT_EQ(lost, 14u);
        EXPECT_EQ(listed, expected);
        // The catalogue names the stretch it passed over, the entry that
        // follows it, whose long name may have been there (which file that is
        // follows the order the fixture's files were written in), and the
        // clusters of the lost files.
        const std::vector<std::string> issues = reader.volumeIssues();
        ASSERT_EQ(issues.size(), 3u);
        EXPECT_EQ(issues[0],
                  "unreadable FAT directory records in many (bytes 0 to 512 of the folder skipped)");
        std::smatch next;
        EXPECT_TRUE(
            std::regex_match(issues[1], next,
                             std::regex("FAT entry (many/file-[0-9]+\\.txt) follows unreadable directory "
                                        "records and has no long-name records of its own after them; its "
                                        "long name may have been in the unreadable records")))
            << issues[1];
        if (!next.empty()) {
            EXPECT_EQ(listed.count(next[1].str()), 1u) << next[1].str();
        }
        EXPECT_EQ(issues[2], "14 clusters in use by no listed entry: entries may be lost");
    }
    {
        // The root's first sector: the entries there (and what lies below them)
        // are lost, every other entry is listed as it was.
        FileImageSource source(image.image, {{rootOffset, 512}});
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        const auto listed = fatEntries(source, reader);
        const auto topLevel = [](const std::map<std::string, std::string>& entries) {
            return std::count_if(entries.begin(), entries.end(),
                                 [](const auto& e) { return e.first.find('/') == std::string::npos; });
        };
        EXPECT_GE(topLevel(listed), 1);
        EXPECT_LT(topLevel(listed), topLevel(intact));
        for (const auto& [path, bytes] : listed) EXPECT_EQ(intact.at(path), bytes) << path;
        const std::vector<std::string> issues = reader.volumeIssues();
        ASSERT_EQ(issues.size(), 3u);
        EXPECT_EQ(issues[0], "unreadable FAT directory records in / (bytes 0 to 512 of the folder skipped)");
        EXPECT_TRUE(issues[1].starts_with("FAT entry ")) << issues[1];
        EXPECT_TRUE(
            issues[1].ends_with(" follows unreadable directory records and has no long-name records "
                                "of its own after them; its long name may have been in the "
                                "unreadable records"))
            << issues[1];
        EXPECT_TRUE(issues[2].ends_with(" clusters in use by no listed entry: entries may be lost"))
            << issues[2];
    }
}

// Directory records patched in place: names as the short-name rules give them.
TEST(FatReader, ShortNamesLongNameRunsAndDirectoryDamage) {
    const test::FatImage& image = test::fatFixture().image("fat16-512x2");
    const auto patched = [&](const test::TempDir& dir, const std::string& needle, std::int64_t at,
                             const std::vector<std::uint8_t>& bytes) {
        const fs::path copy = copyImage(dir, image);
        test::patchFile(
            copy, static_cast<std::uint64_t>(static_cast<std::int64_t>(offsetOf(copy, needle)) + at), bytes);
        return copy;
    };
    const auto names = [](const fs::path& img) {
        FileImageSource source(img);
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        std::set<std::string> out;
        for (const ImageFile& e : reader.list(reader.find("/"))) out.insert(e.path);
        return out;
    };
    const struct {
        const char* what;
        const char* needle;
        std::int64_t at;
        std::vector<std::uint8_t> bytes;
        const char* listed;  // expected in the root listing
        const char* gone;    // expected absent
    } cases[] = {
        {"0x05 stands for 0xE5", "UPPER   TXT", 0, {0x05}, "%E5PPER.TXT", "UPPER.TXT"},
        {"high byte escaped", "UPPER   TXT", 1, {0xE9}, "U%E9PER.TXT", "UPPER.TXT"},
        {"device name gets its first byte escaped",
         "UPPER   TXT",
         0,
         {'A', 'U', 'X', ' ', ' '},
         "%41UX.TXT",
         "UPPER.TXT"},
        {"deleted record", "UPPER   TXT", 0, {0xE5}, "lower.txt", "UPPER.TXT"},
        // mcopy wrote both case flags for an all-lower-case 8.3 name.
        {"case flags cleared", "LOWER   TXT", 12, {0x00}, "LOWER.TXT", "lower.txt"},
        {"only the extension lower", "LOWER   TXT", 12, {0x10}, "LOWER.txt", "lower.txt"},
        // A long-name run whose checksum does not match its short record.
        {"long-name checksum",
         "LONGFI~1TXT",
         -32 + 13,
         {0x00},
         "LONGFI~1.TXT",
         "Long File Name with spaces.txt"},
        {"long-name record missing",
         "LONGFI~1TXT",
         -32,
         {0xE5},
         "LONGFI~1.TXT",
         "Long File Name with spaces.txt"},
        {"end of directory", "UPPER   TXT", 0, {0x00}, "", "UPPER.TXT"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        test::TempDir dir;
        const auto listed = names(patched(dir, k.needle, k.at, k.bytes));
        if (*k.listed) {
            EXPECT_TRUE(listed.contains(k.listed));
        }
        EXPECT_FALSE(listed.contains(k.gone));
    }

    // Names that only differ in case, an exact repeat and a byte no name may
    // hold: every entry stays listed, under a portable spelling where needed.
    test::TempDir dir;
    const struct {
        const char* what;
        const char* needle;
        std::vector<std::uint8_t> bytes;
        std::set<std::string> listed;
    } clashes[] = {
        {"case only", "UPPER   TXT", {'L', 'O', 'W', 'E', 'R'}, {"LOWER.TXT", "lower.txt"}},
        {"exact repeat", "HIDDEN  TXT", {'S', 'Y', 'S', 'T', 'E', 'M'}, {"system.txt", "%73ystem.txt"}},
        {"reserved character", "UPPER   TXT", {'A', '*'}, {"A%2APER.TXT"}},
    };
    for (const auto& c : clashes) {
        SCOPED_TRACE(c.what);
        const auto listed = names(patched(dir, c.needle, 0, c.bytes));
        for (const auto& name : c.listed) EXPECT_TRUE(listed.contains(name)) << name;
    }
}

// A name repeated past every escaped spelling leaves its entry out, and the
// catalogue counts it for its folder: "A" has one byte to escape, so a third
// "A" has no spelling left.
TEST(FatReader, NamesRepeatedPastEverySpellingAreCounted) {
    const test::FatImage& image = test::fatFixture().image("fat16-512x2");
    test::TempDir dir;
    const fs::path copy = copyImage(dir, image);
    std::vector<std::uint8_t> bareA(11, ' ');
    bareA[0] = 'A';
    for (const char* record : {"FILE-0  TXT", "FILE-1  TXT", "FILE-2  TXT"}) {
        const std::uint64_t at = offsetOf(copy, record);
        test::patchFile(copy, at, bareA);
        test::patchFile(copy, at + 12, {0});  // no lower-case flags
    }
    FileImageSource source(copy);
    FatReader reader(source, test::wholeImageVolume(source, "FAT"));
    std::set<std::string> listed;
    for (const ImageFile& e : reader.list(reader.find("many"))) listed.insert(e.path);
    EXPECT_EQ(listed.size(), 299u);  // of its 300 files
    EXPECT_TRUE(listed.contains("many/A"));
    EXPECT_TRUE(listed.contains("many/%41"));
    EXPECT_TRUE(listed.contains("many/file-3.txt"));
    EXPECT_EQ(reader.volumeIssues(),
              std::vector<std::string>{
                  "1 FAT entries in many share their name with too many others and are not shown"});
    // Listing the folder again does not count its entries twice.
    reader.list(reader.find("many"));
    EXPECT_EQ(reader.volumeIssues().size(), 1u);
}

// A folder record whose cluster holds no "." and ".." records (one naming the
// folder's parent) is file data, another folder or a table: the entry is listed
// as damaged and never read as a folder, so the walk over the rest stays whole
// and ends.
TEST(FatReader, FoldersThatDoNotStartWithTheirDotRecordsAreNotDescended) {
    const char* kReason = "FAT folder does not begin with its . and .. records";
    const struct {
        const char* what;
        const char* image;
        // Patches the copy; returns the damaged folder's path.
        std::function<std::string(const fs::path&, FatReader&)> damage;
    } cases[] = {
        {"file record turned folder", "fat16-512x2",
         [](const fs::path& copy, FatReader&) {
             test::patchFile(copy, offsetOf(copy, "BIG     BIN") + 11, {0x10});
             return std::string("big.bin");
         }},
        {"FAT32 folder redirected into file data", "fat32-512x1",
         [](const fs::path& copy, FatReader& reader) {
             const auto big = static_cast<std::uint32_t>(reader.find("big.bin").id);
             const std::uint64_t record = offsetOf(copy, "D1         ");
             test::patchFile(copy, record + 20, {std::uint8_t(big >> 16), std::uint8_t(big >> 24)});
             test::patchFile(copy, record + 26, {std::uint8_t(big), std::uint8_t(big >> 8)});
             return std::string("d1");
         }},
        // Well-formed records, but no dot records before them.
        {"folder redirected into the middle of another folder's chain", "fat16-512x2",
         [](const fs::path& copy, FatReader& reader) {
             const std::uint64_t many = reader.find("many").id;
             const std::uint64_t second =
                 loadLe16(test::readBytesAt(copy, Geometry::of(copy).entryOffset(16, many), 2).data());
             test::patchFile(copy, offsetOf(copy, "EMPTYF~1   ") + 26,
                             {std::uint8_t(second), std::uint8_t(second >> 8)});
             return std::string("Empty Folder");
         }},
        {"folder redirected into a zeroed cluster", "fat16-512x2",
         [](const fs::path& copy, FatReader&) {
             test::patchFile(copy, offsetOf(copy, "EMPTYF~1   ") + 26, {0x00, 0x1F});
             return std::string("Empty Folder");
         }},
        {"folder redirected to a folder of another parent", "fat12-512x4",
         [](const fs::path& copy, FatReader& reader) {
             const auto d2 = static_cast<std::uint32_t>(reader.find("d1/d2").id);
             test::patchFile(copy, offsetOf(copy, "EMPTYF~1   ") + 26,
                             {std::uint8_t(d2), std::uint8_t(d2 >> 8)});
             return std::string("Empty Folder");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::FatImage& image = test::fatFixture().image(c.image);
        test::TempDir dir;
        const fs::path copy = copyImage(dir, image);
        std::map<std::string, std::string> intact;
        std::string damaged;
        {
            FileImageSource source(copy);
            FatReader reader(source, test::wholeImageVolume(source, "FAT"));
            intact = fatEntries(source, reader);
            damaged = c.damage(copy, reader);
        }
        FileImageSource source(copy);
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        const auto listed = fatEntries(source, reader);
        // Everything outside the damaged entry is as it was.
        auto expected = intact;
        std::erase_if(expected, [&](const auto& e) { return e.first.starts_with(damaged + "/"); });
        expected[damaged] = std::string("damaged: ") + kReason;
        EXPECT_EQ(listed, expected);
        // The clusters a redirected record named before its damage (and
        // what lay below them) are owned by no listed entry now; a file's
        // record turned folder still names its own.
        const bool redirected = std::string_view(c.what) != "file record turned folder";
        const std::vector<std::string> issues = reader.volumeIssues();
        ASSERT_EQ(issues.size(), redirected ? 2u : 1u);
        EXPECT_EQ(issues[0], "damaged FAT folder " + damaged +
                                 " (it does not begin with its . and .. records; it is listed and not read)");
        if (redirected) {
            EXPECT_TRUE(issues[1].ends_with(" in use by no listed entry: entries may be lost")) << issues[1];
        }
        EXPECT_EQ(errorOf([&] { reader.list(reader.find(damaged)); }), std::string(kReason) + ": " + damaged);
    }

    // A FAT32 root overwritten by the table's first sectors lists as garbage:
    // no folder among it is read, and the walk ends. Every cluster of the root
    // is overwritten (the table still chains them), so no record of a folder
    // is left, however many clusters the root takes; a table entry's top byte
    // is never a folder's attribute.
    const test::FatImage& image = test::fatFixture().image("fat32-512x1");
    test::TempDir dir;
    const fs::path copy = copyImage(dir, image);
    const Geometry g = Geometry::of(copy);
    const auto b = test::readBytesAt(copy, 0, 512);
    const std::uint64_t tableAt = g.reservedSectors * g.bytesPerSector;
    const auto table = test::readBytesAt(copy, tableAt, image.clusterBytes);
    std::set<std::uint32_t> overwritten;
    for (std::uint32_t cluster = loadLe32(&b[44]) & 0x0FFFFFFF; cluster >= 2 && cluster < 0x0FFFFFF7;) {
        ASSERT_TRUE(overwritten.insert(cluster).second) << "the root's chain loops";
        test::patchFile(copy, firstClusterOffset(copy, cluster), table);
        cluster = loadLe32(test::readBytesAt(copy, tableAt + 4ull * cluster, 4).data()) & 0x0FFFFFFF;
    }
    ASSERT_FALSE(overwritten.empty());
    FileImageSource source(copy);
    FatReader reader(source, test::wholeImageVolume(source, "FAT"));
    const auto listed = fatEntries(source, reader);
    for (const auto& [path, what] : listed) {
        EXPECT_EQ(path.find('/'), std::string::npos) << path;
        EXPECT_NE(what, "directory") << path;
    }
}

// One damaged byte in a folder's "." or ".." record (its attribute, a name
// byte, the parent's cluster) leaves a folder: its entries are listed as fls
// lists them, and an issue line names the damage. fls also lists what it makes
// of the damaged record itself (a folder "X" or ".A" inside); the reader
// never reads the two records as entries.
TEST(FatReader, FoldersWithADamagedDotRecordAreRead) {
    const struct {
        const char* what;
        std::size_t offset;  // into the folder's first cluster: "." at 0, ".." at 32
        std::vector<std::uint8_t> bytes;
        const char* damaged;  // the records the issue line names
    } cases[] = {
        {". attribute", 11, {0x00}, "."},
        {". first name byte", 0, {'X'}, "."},
        {". second name byte", 1, {'A'}, "."},
        {".. attribute", 32 + 11, {0x20}, ".."},
        {".. name byte", 32 + 1, {'A'}, ".."},
        // Cluster 0x7Fxx: past the smaller volumes, free space on the larger.
        {".. cluster", 32 + 27, {0x7F}, ".."},
        // Both records gone: the well-formed records after them decide.
        {"both zeroed", 0, std::vector<std::uint8_t>(64, 0x00), ". and .."},
        {"both overwritten", 0, std::vector<std::uint8_t>(64, 0xFF), ". and .."},
    };
    const auto shortPercent = [](std::string name) {
        if (const auto at = name.find("100%.txt"); at != std::string::npos) name.replace(at, 8, "100%25.txt");
        return name;
    };
    for (const char* label : {"fat12-512x4", "fat16-512x2", "fat32-512x1"}) {
        const test::FatImage& image = test::fatFixture().image(label);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(label) + ": " + c.what);
            test::TempDir dir;
            const fs::path copy = copyImage(dir, image);
            const auto intact = entriesBeforeDamage(copy, [&](FatReader& reader) {
                test::patchFile(copy, firstClusterOffset(copy, reader.find("many").id) + c.offset, c.bytes);
            });
            FileImageSource source(copy);
            FatReader reader(source, test::wholeImageVolume(source, "FAT"));
            const auto listed = fatEntries(source, reader);
            EXPECT_EQ(listed, intact);
            EXPECT_EQ(reader.volumeIssues(),
                      std::vector<std::string>{
                          std::string("damaged FAT folder many (its ") + c.damaged +
                          (std::string_view(c.damaged).size() > 2 ? " records are" : " record is") +
                          " damaged; its entries are read)"});
            // What tsk_recover reads of the folder as it was written, this reader reads so too.
            std::size_t peerRead = 0;
            for (const auto& [path, data] : test::tskRecovered(copy)) {
                if (path.starts_with("many/") && intact.contains(path) && intact.at(path) == data) {
                    ++peerRead;
                    EXPECT_EQ(listed.contains(path) ? listed.at(path) : "(not listed)", data) << path;
                }
            }
            EXPECT_GT(peerRead, 0u);
            std::set<std::string> fls;
            for (const std::string& line : test::flsListing(copy)) {
                const std::string path = line.substr(2);
                if (!path.starts_with("many/X") && !path.starts_with("many/."))
                    fls.insert(shortPercent(line));
            }
            EXPECT_EQ(test::readerListing(test::walkAll(reader)), fls);
        }
    }
}

// A record named "." or ".." past a folder's first two is not an entry: it is
// left out, and an issue line says so; every other entry stays.
TEST(FatReader, DotRecordsPastTheFirstTwoAreNamed) {
    const test::FatImage& image = test::fatFixture().image("fat16-512x2");
    test::TempDir dir;
    const fs::path copy = copyImage(dir, image);
    std::set<std::string> before;
    {
        FileImageSource source(copy);
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        for (const ImageFile& e : reader.list(reader.find("many"))) before.insert(e.path);
        const std::uint64_t many = reader.find("many").id;
        const std::vector<std::uint8_t> name = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
        test::patchFile(copy, recordOffset(copy, 16, many, 5), name);
    }
    FileImageSource source(copy);
    FatReader reader(source, test::wholeImageVolume(source, "FAT"));
    std::set<std::string> after;
    for (const ImageFile& e : reader.list(reader.find("many"))) after.insert(e.path);
    EXPECT_EQ(after.size(), before.size() - 1);
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()));
    EXPECT_EQ(
        reader.volumeIssues(),
        std::vector<std::string>{"damaged FAT directory entry in many (entry 5 skipped: a record named .. "
                                 "that is not one of the folder's first two)"});
}

// The read-ahead of a walk announces what listings will read: a folder record
// whose cluster is file data is not one, and the folders its data seems to
// name are not announced.
TEST(FatReader, ReadAheadSkipsFoldersThatAreFileData) {
    struct RecordingSource : FileImageSource {
        using FileImageSource::FileImageSource;
        void willRead(const std::vector<BadRegion>& ranges, const SeenBytes&) override {
            announced.insert(announced.end(), ranges.begin(), ranges.end());
        }
        bool covers(std::uint64_t offset) const {
            return std::any_of(announced.begin(), announced.end(), [&](const BadRegion& r) {
                return offset >= r.offset && offset - r.offset < r.length;
            });
        }
        std::vector<BadRegion> announced;
    };
    const test::FatImage& image = test::fatFixture().image("fat16-512x2");
    test::TempDir dir;
    const fs::path copy = copyImage(dir, image);
    std::uint64_t bigData = 0, one = 0, d1 = 0;
    {
        FileImageSource source(copy);
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        bigData = reader.layout(reader.find("big.bin")).extents[0].imageOffset;
        one = reader.find("one-cluster.bin").id;
        d1 = reader.find("d1").id;
    }
    test::patchFile(copy, offsetOf(copy, "BIG     BIN") + 11, {0x10});
    std::vector<std::uint8_t> record(32, 0);
    std::copy_n("GARBAGE    ", 11, record.begin());
    record[11] = 0x10;
    record[26] = std::uint8_t(one);
    record[27] = std::uint8_t(one >> 8);
    test::patchFile(copy, bigData, record);
    RecordingSource source(copy);
    FatReader reader(source, test::wholeImageVolume(source, "FAT"));
    reader.willWalk(reader.find("/"));
    EXPECT_TRUE(source.covers(firstClusterOffset(copy, d1)));
    EXPECT_FALSE(source.covers(firstClusterOffset(copy, one)));
}

// Records after an end-of-directory record (a zeroed sector, one cleared
// byte) that check out are listed, and the catalogue says that the folder
// ended early either way; a record that does not check out stays out.
TEST(FatReader, RecordsAfterAnEndRecordAreListedWhenTheyCheckOut) {
    for (const test::FatImage& image : test::fatFixture().images()) {
        SCOPED_TRACE(image.label);
        const Geometry g = Geometry::of(image.image);
        std::set<std::string> intact;
        std::uint64_t many = 0;
        {
            FileImageSource source(image.image);
            FatReader reader(source, test::wholeImageVolume(source, "FAT"));
            for (const ImageFile& e : reader.list(reader.find("many"))) intact.insert(e.path);
            many = reader.find("many").id;
        }
        const auto record = [&](std::uint64_t index) {
            return recordOffset(image.image, image.bits, many, index);
        };
        const std::uint64_t perSector = g.bytesPerSector / 32;
        const struct {
            const char* what;
            std::uint64_t offset;
            std::vector<std::uint8_t> bytes;
            std::uint64_t endsAt, lost;
        } cases[] = {
            // ".", ".." and the first files fill the first sector.
            {"zeroed sector", record(perSector), std::vector<std::uint8_t>(g.bytesPerSector, 0), perSector,
             perSector},
            {"one cleared byte", record(5), {0x00}, 5, 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            test::TempDir dir;
            const fs::path copy = copyImage(dir, image);
            test::patchFile(copy, c.offset, c.bytes);
            // Also how many files read as partial: those past the end record
            // (a stale record passes as well as a live one), and only those.
            std::uint64_t unverified = 0;
            const auto listing = [&] {
                FileImageSource source(copy);
                FatReader reader(source, test::wholeImageVolume(source, "FAT"));
                std::set<std::string> listed;
                unverified = 0;
                for (const ImageFile& e : reader.list(reader.find("many"))) {
                    listed.insert(e.path);
                    const FileLayout layout = reader.layout(e);
                    if (layout.state == FileState::intact) continue;
                    ++unverified;
                    EXPECT_EQ(layout.detail, "read through a FAT record past its folder's end record")
                        << e.path;
                }
                return std::pair{listed, reader.volumeIssues()};
            };
            // The lost files' clusters (one each) are in use by no listed
            // entry; a folder that ends at a zeroed sector is named for it.
            const auto issue = [&](std::uint64_t listed, std::uint64_t lostClusters) {
                std::vector<std::string> lines{
                    "FAT directory records follow the end of many (entry " + std::to_string(c.endsAt) +
                        " ends it; " + std::to_string(listed) + " entries after it listed)",
                    std::to_string(lostClusters) + (lostClusters == 1 ? " cluster" : " clusters") +
                        " in use by no listed entry: entries may be lost"};
                if (c.endsAt % perSector == 0)
                    lines.push_back(
                        "FAT folder many ends at a blank sector; with clusters in use by no listed "
                        "entry, its listing may have ended early");
                return lines;
            };
            const auto [listed, issues] = listing();
            std::set<std::string> lost;
            std::set_difference(intact.begin(), intact.end(), listed.begin(), listed.end(),
                                std::inserter(lost, lost.end()));
            EXPECT_EQ(lost.size(), c.lost);
            EXPECT_TRUE(std::includes(intact.begin(), intact.end(), listed.begin(), listed.end()));
            const std::uint64_t after = 300 - (c.endsAt - 2) - c.lost;
            EXPECT_EQ(issues, issue(after, c.lost));
            EXPECT_EQ(unverified, after);
            // What fls lists of the folder, this reader lists too.
            std::set<std::string> fls, theirsOnly;
            for (const std::string& line : test::flsListing(copy))
                if (line.starts_with("r many/")) fls.insert(line.substr(2));
            std::set_difference(fls.begin(), fls.end(), listed.begin(), listed.end(),
                                std::inserter(theirsOnly, theirsOnly.end()));
            EXPECT_EQ(theirsOnly, std::set<std::string>{});

            // A record past the end that no writer makes (a lower-case short
            // name) stays out; the folder still says it ended early.
            test::patchFile(copy, record(c.endsAt + c.lost + 2), {'f'});
            const auto [withGarbage, garbageIssues] = listing();
            EXPECT_EQ(withGarbage.size(), listed.size() - 1);
            EXPECT_EQ(garbageIssues, issue(after - 1, c.lost + 1));
        }
    }
}

// An image cut short inside a folder's chain: the folder lists the records
// before the cut, files read what lies before it, and the catalogue names the
// cut and the folder's lost records. What mcopy copies out as written, this
// reader reads so too.
TEST(FatReader, FoldersStraddlingTheEndOfACutImageReadWhatItHolds) {
    for (const char* label : {"fat12-512x4", "fat16-512x2", "fat32-512x1"}) {
        SCOPED_TRACE(label);
        const test::FatImage& image = test::fatFixture().image(label);
        test::TempDir dir;
        const fs::path copy = copyImage(dir, image);
        std::map<std::string, std::string> intact;
        std::uint64_t cut = 0;
        {
            FileImageSource source(copy);
            FatReader reader(source, test::wholeImageVolume(source, "FAT"));
            intact = fatEntries(source, reader);
            // Half way into the cluster that holds record 100 of many's 302.
            const std::uint64_t record = recordOffset(copy, image.bits, reader.find("many").id, 100);
            cut =
                record - (record - firstClusterOffset(copy, 2)) % image.clusterBytes + image.clusterBytes / 2;
        }
        const std::uint64_t declared = fs::file_size(copy);
        fs::resize_file(copy, cut);
        FileImageSource source(copy);
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        const auto listed = fatEntries(source, reader);
        std::size_t inMany = 0;
        for (const auto& [path, data] : listed) {
            ASSERT_TRUE(intact.contains(path)) << path;
            if (path.starts_with("many/")) ++inMany;
        }
        // The records before the cut, one per file, after "." and "..".
        const std::uint64_t perCluster = image.clusterBytes / 32;
        const std::uint64_t before = 100 - 100 % perCluster + perCluster / 2 - 2;
        EXPECT_EQ(inMany, before);
        const auto issues = reader.volumeIssues();
        ASSERT_FALSE(issues.empty());
        EXPECT_EQ(issues[0], "the image ends " + std::to_string(declared - cut) +
                                 " bytes before the end of the FAT volume; what lies past it reads as "
                                 "unreadable sectors");
        EXPECT_TRUE(std::any_of(issues.begin(), issues.end(), [](const std::string& line) {
            return line.starts_with("unreadable FAT directory records in many (bytes ");
        }));
        // A file wholly before the cut is intact; mcopy's copies agree.
        const fs::path out = dir / "out";
        fs::create_directories(out);
        test::runCommand({"mcopy", "-s", "-n", "-i", copy.string(), "::/many", out.string()}, {},
                         {"MTOOLS_SKIP_CHECK=1"});
        std::size_t peerRead = 0;
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            if (!entry.is_regular_file()) continue;
            const std::string path = entry.path().lexically_relative(out).string();
            const std::string data = test::readFile(entry.path());
            if (intact.contains(path) && intact.at(path) == data) {
                ++peerRead;
                EXPECT_EQ(listed.contains(path) ? listed.at(path) : "(not listed)", data) << path;
            }
        }
        EXPECT_EQ(peerRead, before);
    }
}

// One unreadable sector of the FAT in use: the chains through it are read from
// the other copy, and the catalogue says so; a FAT32 volume that keeps one
// table current (mirroring off) has no copy to read.
TEST(FatReader, UnreadableSectorOfTheFatInUseIsReadFromItsCopy) {
    for (const char* label : {"fat12-512x4", "fat16-512x2", "fat32-512x1"}) {
        SCOPED_TRACE(label);
        const test::FatImage& image = test::fatFixture().image(label);
        const Geometry g = Geometry::of(image.image);
        std::map<std::string, std::string> intact;
        std::vector<BadRegion> allocated;
        std::uint64_t sector = 0;
        {
            FileImageSource source(image.image);
            FatReader reader(source, test::wholeImageVolume(source, "FAT"));
            intact = fatEntries(source, reader);
            allocated = reader.allocatedRanges();
            sector = g.entryOffset(image.bits, reader.find("many").id) / g.bytesPerSector * g.bytesPerSector;
        }
        const std::uint64_t inTable = sector - g.reservedSectors * g.bytesPerSector;
        FileImageSource source(image.image, {{sector, g.bytesPerSector}});
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        EXPECT_EQ(fatEntries(source, reader), intact);
        // What was read through an entry of that sector (a file's chain up to
        // its last cluster, a folder's to its end) is not called intact;
        // everything else is.
        const std::uint64_t width = image.bits == 32 ? 4 : 2;
        const auto throughSector = [&](const ImageFile& e) {
            const std::uint64_t clusters =
                e.directory ? ~std::uint64_t{0} : (e.size + image.clusterBytes - 1) / image.clusterBytes;
            std::uint64_t cluster = e.id;
            for (std::uint64_t k = 1; cluster != 0 && (e.directory || k < clusters); ++k) {
                const std::uint64_t at = g.entryOffset(image.bits, cluster);
                if (at < sector + g.bytesPerSector && sector < at + width) return true;
                cluster = test::fat::nextCluster(image.image, image.bits, cluster);
            }
            return false;
        };
        std::size_t unconfirmed = 0;
        std::function<void(const ImageFile&)> check = [&](const ImageFile& directory) {
            for (const ImageFile& e : reader.list(directory)) {
                if (e.directory) check(e);
                const FileLayout layout = reader.layout(e);
                const bool through = throughSector(e);
                unconfirmed += through;
                EXPECT_EQ(layout.state, through ? FileState::partial : FileState::intact) << e.path;
                EXPECT_EQ(layout.detail, through
                                             ? "read through FAT entries taken from the other FAT copy, as a "
                                               "sector of the FAT in use is unreadable"
                                             : "")
                    << e.path;
            }
        };
        check(reader.find("/"));
        EXPECT_NE(unconfirmed, 0u);
        EXPECT_EQ(reader.allocatedRanges(), allocated);
        EXPECT_EQ(reader.volumeIssues(),
                  std::vector<std::string>{"unreadable sector of the FAT in use (table bytes " +
                                           std::to_string(inTable) + " to " +
                                           std::to_string(inTable + g.bytesPerSector) +
                                           "); its entries were read from the other FAT copy"});
    }
    const test::FatImage& image = test::fatFixture().image("fat32-512x1");
    test::TempDir dir;
    const fs::path copy = copyImage(dir, image);
    test::patchFile(copy, 40, {0x80});  // one table current: the first
    const Geometry g = Geometry::of(copy);
    std::uint64_t sector = 0;
    {
        FileImageSource source(copy);
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        sector = g.entryOffset(32, reader.find("big.bin").id) / g.bytesPerSector * g.bytesPerSector;
    }
    FileImageSource source(copy, {{sector, g.bytesPerSector}});
    FatReader reader(source, test::wholeImageVolume(source, "FAT"));
    EXPECT_EQ(reader.layout(reader.find("big.bin")).detail,
              "filesystem metadata overlaps unreadable source bytes");
    EXPECT_EQ(errorOf([&] { reader.allocatedRanges(); }),
              "filesystem metadata overlaps unreadable source bytes");
}

// A folder's chain that breaks before its end record (a free, bad or
// out-of-range entry in both table copies, or a loop): the records of the
// clusters before the break are listed, and the catalogue names the break.
TEST(FatReader, FoldersWhoseChainBreaksListTheRecordsBeforeTheBreak) {
    for (const char* label : {"fat16-512x2", "fat32-512x1"}) {
        const test::FatImage& image = test::fatFixture().image(label);
        const std::uint32_t bad = image.bits == 16 ? 0xFFF7 : 0x0FFFFFF7;
        const std::uint32_t outside = image.bits == 16 ? 0xFFEF : 0x0FFFFFEF;
        std::uint64_t many = 0, second = 0;
        std::map<std::string, std::string> intact;
        {
            FileImageSource source(image.image);
            FatReader reader(source, test::wholeImageVolume(source, "FAT"));
            intact = fatEntries(source, reader);
            many = reader.find("many").id;
            const auto b =
                test::readBytesAt(image.image, Geometry::of(image.image).entryOffset(image.bits, many), 4);
            second = image.bits == 16 ? loadLe16(b.data()) : loadLe32(b.data()) & 0x0FFFFFFF;
        }
        const struct {
            const char* what;
            std::uint32_t value;  // the entry of many's second cluster
            const char* reason;
            bool unheld;  // the FAT marks the cluster free, bad or reserved
        } cases[] = {
            {"free entry", 0, "free, reserved or bad cluster in FAT chain", true},
            {"bad cluster mark", bad, "free, reserved or bad cluster in FAT chain", true},
            {"cluster past the volume", outside, "invalid FAT cluster number", false},
            {"loop to the first cluster", static_cast<std::uint32_t>(many), "cycle in FAT directory chain",
             false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(label) + ": " + c.what);
            test::TempDir dir;
            const fs::path copy = copyImage(dir, image);
            const Geometry g = Geometry::of(copy);
            for (unsigned fat = 0; fat < 2; ++fat)
                test::patchFile(copy, g.entryOffset(image.bits, second, fat),
                                image.bits == 16 ? std::vector<std::uint8_t>{std::uint8_t(c.value),
                                                                             std::uint8_t(c.value >> 8)}
                                                 : test::le32Bytes(c.value));
            FileImageSource source(copy);
            FatReader reader(source, test::wholeImageVolume(source, "FAT"));
            const auto listed = fatEntries(source, reader);
            // Two clusters of records, one per file, after "." and "..".
            std::size_t inMany = 0;
            for (const auto& [path, data] : listed) {
                EXPECT_EQ(intact.at(path), data) << path;
                inMany += path.starts_with("many/");
            }
            EXPECT_EQ(inMany, 2 * image.clusterBytes / 32 - 2);
            // The files past the break keep their clusters in use, owned by
            // no listed entry.
            // A cluster the FAT marks free, bad or reserved has a line of its own.
            const std::vector<std::string> issues = reader.volumeIssues();
            ASSERT_EQ(issues.size(), c.unheld ? 3u : 2u) << ::testing::PrintToString(issues);
            EXPECT_EQ(issues[0], "the cluster chain of FAT folder many breaks after " +
                                     std::to_string(2 * image.clusterBytes) + " bytes (" + c.reason +
                                     "); the records before the break are listed");
            if (c.unheld) {
                EXPECT_EQ(
                    issues[1],
                    "FAT entry many is read through clusters the FAT in use marks free, bad or reserved; "
                    "it is not called intact");
            }
            EXPECT_TRUE(issues.back().ends_with(" clusters in use by no listed entry: entries may be lost"))
                << issues.back();
            // What tsk_recover reads of the folder as it was written, this reader reads so too.
            for (const auto& [path, data] : test::tskRecovered(copy)) {
                if (path.starts_with("many/") && intact.contains(path) && intact.at(path) == data) {
                    EXPECT_TRUE(listed.contains(path)) << path;
                }
            }
        }
    }
}

// The two copies of the table disagree on an entry of a chain (the second
// copy patched): the chain is read as the table in use has it, as mcopy
// reads it, and what it placed is not called intact: a file is partial, a
// folder gets its line; everything else stays intact.
TEST(FatReader, TableCopiesThatDisagreeLeaveTheirChainsUnconfirmed) {
    for (const char* label : {"fat12-512x4", "fat16-512x2", "fat32-512x1"}) {
        const test::FatImage& image = test::fatFixture().image(label);
        for (const char* path : {"big.bin", "many"}) {
            SCOPED_TRACE(std::string(label) + " " + path);
            test::TempDir dir;
            const fs::path copy = copyImage(dir, image);
            const auto intact = entriesBeforeDamage(copy, [&](FatReader& reader) {
                const std::uint64_t cluster = reader.find(path).id;
                const std::uint64_t entry = Geometry::of(copy).entryOffset(image.bits, cluster, 1);
                // The entry's lowest bit: in its first byte, for an odd FAT12
                // entry that byte's high half.
                const auto old = test::readBytesAt(copy, entry, 1);
                const std::uint8_t bit = image.bits == 12 && cluster % 2 ? 0x10 : 0x01;
                test::patchFile(copy, entry, {static_cast<std::uint8_t>(old[0] ^ bit)});
            });
            FileImageSource source(copy);
            FatReader reader(source, test::wholeImageVolume(source, "FAT"));
            EXPECT_EQ(fatEntries(source, reader), intact);
            for (const ImageFile& e : test::walkAll(reader)) {
                if (e.directory) continue;
                const FileLayout layout = reader.layout(e);
                EXPECT_EQ(layout.state, e.path == path ? FileState::partial : FileState::intact) << e.path;
                if (e.path == path) {
                    EXPECT_EQ(layout.detail, "read through a FAT chain whose two copies disagree");
                }
            }
            EXPECT_EQ(
                reader.volumeIssues(),
                std::vector<std::string>{"FAT entry " + std::string(path) +
                                         " is read through a FAT chain whose two copies disagree; it is "
                                         "not called intact"});
            const fs::path out = dir / "out";
            fs::create_directories(out);
            test::fat::runToolOrThrow(
                {"mcopy", "-s", "-n", "-i", copy.string(), std::string("::/") + path, out.string()});
            const bool file = std::string(path) == "big.bin";
            EXPECT_EQ(test::readFile(file ? out / "big.bin" : out / "many" / "file-299.txt"),
                      intact.at(file ? "big.bin" : "many/file-299.txt"));
        }
    }
}

// A FAT32 boot sector whose extended flags pick the second FAT reads it.
TEST(FatReader, ActiveFatIndexPicksTheTableRead) {
    const test::FatImage& image = test::fatFixture().image("fat32-512x1");
    test::TempDir dir;
    const fs::path copy = copyImage(dir, image);
    std::uint32_t first = 0;
    {
        FileImageSource source(copy);
        first = static_cast<std::uint32_t>(
            FatReader(source, test::wholeImageVolume(source, "FAT")).find("big.bin").id);
    }
    const Geometry g = Geometry::of(copy);
    test::patchFile(copy, g.entryOffset(32, first, 0), test::le32Bytes(0));
    const auto stateWithFlags = [&](std::uint8_t flags) {
        test::patchFile(copy, 40, {flags});
        FileImageSource source(copy);
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        return reader.layout(reader.find("big.bin")).state;
    };
    EXPECT_EQ(stateWithFlags(0x00), FileState::partial);
    EXPECT_EQ(stateWithFlags(0x01), FileState::partial);  // index without bit 7: FAT 0
    EXPECT_EQ(stateWithFlags(0x81), FileState::intact);
    // An impossible index gives way to the backup boot sector, which picks
    // FAT 0; with the backup's index impossible too, the open fails.
    EXPECT_EQ(stateWithFlags(0x82), FileState::partial);
    test::patchFile(copy, 6 * 512 + 40, {0x82});
    FileImageSource source(copy);
    EXPECT_EQ(errorOf([&] { FatReader r(source, test::wholeImageVolume(source, "FAT")); }),
              "invalid active FAT index");
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace {

// A FAT16 volume by mkfs.fat with a label, filled by mcopy with 8.3 names: a
// file to be flagged as a label, and three folders of which the middle one is
// made to share the first one's cluster chain.
struct DamagedVolume {
    test::TempDir dir;
    fs::path image = dir / "v.img";
    std::string data = test::patternBytes(5000, 7);

    DamagedVolume() {
        const fs::path src = dir / "src";
        for (const char* folder : {"GOOD1", "BAD", "GOOD2"}) fs::create_directories(src / folder);
        test::writeFile(src / "DATA.BIN", data);
        test::writeFile(src / "KEEP.TXT", "keep\n");
        test::writeFile(src / "GOOD1" / "G1.TXT", "first\n");
        test::writeFile(src / "BAD" / "B.TXT", "shadowed\n");
        test::writeFile(src / "GOOD2" / "G2.TXT", "second\n");
        test::writeFile(image, "");
        fs::resize_file(image, 16ull << 20);
        test::fat::runToolOrThrow({"mkfs.fat", "-F", "16", "-n", "VOLNAME", image.string()});
        std::vector<fs::path> copy;
        for (const char* name : {"DATA.BIN", "KEEP.TXT", "GOOD1", "BAD", "GOOD2"}) copy.push_back(src / name);
        test::copyTreeIntoFat(image, copy);
        test::patchFile(image, offsetOf(image, "DATA    BIN") + 11, {0x28});
        const auto good1 = test::readBytesAt(image, offsetOf(image, "GOOD1      ") + 26, 2);
        test::patchFile(image, offsetOf(image, "BAD        ") + 26, good1);
    }
};

TEST(FatReader, LabelRecordsHoldingDataAndAliasedFoldersStayListed) {
    DamagedVolume v;
    FileImageSource source(v.image);
    FatReader reader(source, test::wholeImageVolume(source, "FAT"));
    const auto all = test::walkAll(reader);

    // Everything fls lists; a label record holding data is a file of ours, the
    // volume's own label is not an entry.
    std::set<std::string> theirs;
    for (const auto& line : test::flsListing(v.image))
        if (line.find("(Volume Label Entry)") == std::string::npos) theirs.insert(line);
    theirs.insert("r DATA.BIN");
    EXPECT_EQ(test::readerListing(all), theirs);

    const ImageFile labelled = reader.find("DATA.BIN");
    EXPECT_EQ(labelled.fatAttributes, 0x28);
    const FileLayout layout = reader.layout(labelled);
    EXPECT_EQ(test::fat::readThroughLayout(source, layout, labelled.size), v.data);
    // A label record is no file's: what it places is read, not called intact.
    EXPECT_EQ(layout.state, FileState::partial);
    EXPECT_EQ(layout.detail, "read through a FAT volume label record that holds a first cluster and a size");
    // The folder record that names another's first cluster shares it with
    // that folder: neither is intact, and what it named before is no listed
    // entry's.
    EXPECT_EQ(reader.volumeIssues(),
              (std::vector<std::string>{
                  "FAT entry DATA.BIN is read through a volume label record that holds a first cluster and a "
                  "size; it is not called intact",
                  "1 FAT cluster is claimed by /GOOD1 and /BAD (from cluster 6); the bytes there are one "
                  "entry's at most, and none of them is called intact",
                  "2 clusters in use by no listed entry: entries may be lost"}));
    for (const char* folder : {"GOOD1", "BAD"}) {
        const FileLayout state = reader.layout(reader.find(folder));
        EXPECT_EQ(state.state, FileState::partial) << folder;
    }
    EXPECT_EQ(reader.layout(reader.find("GOOD2")).state, FileState::intact);

    // The aliased folder lists what its chain holds; its neighbours are intact.
    EXPECT_EQ(reader.find("BAD").id, reader.find("GOOD1").id);
    const struct {
        const char* path;
        const char* content;
    } files[] = {{"GOOD1/G1.TXT", "first\n"},
                 {"BAD/G1.TXT", "first\n"},
                 {"GOOD2/G2.TXT", "second\n"},
                 {"KEEP.TXT", "keep\n"}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        const ImageFile file = reader.find(f.path);
        EXPECT_EQ(test::fat::readThroughLayout(source, reader.layout(file), file.size), f.content);
    }
}

}  // namespace
}  // namespace tvn
