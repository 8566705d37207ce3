// exFAT volumes from the test builder, damaged in place: each damage gives the
// reader's own reason, never a crash, and layouts keep what is readable.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "filesystems/driver_probe.h"
#include "filesystems/drivers.h"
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

// Every entry below the root: a marked one as its reason, any other as its
// bytes, layout detail and, when not intact, its state. `issues`, when given,
// gets the catalogue issue lines once every folder is listed; `bytes` each
// file's bytes alone; `states` every entry's state, folders and the root ("") too.
std::map<std::string, std::string> exfatEntries(const fs::path& image, std::vector<BadRegion> gaps = {},
                                                std::string* note = nullptr,
                                                std::vector<std::string>* issues = nullptr,
                                                std::map<std::string, std::string>* bytes = nullptr,
                                                std::map<std::string, FileState>* states = nullptr) {
    FileImageSource source(image, std::move(gaps));
    ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
    if (note) *note = reader.browseNote();
    std::map<std::string, std::string> out;
    std::function<void(const ImageFile&)> walk = [&](const ImageFile& directory) {
        for (const ImageFile& e : reader.list(directory)) {
            if (!e.unsupportedReason.empty()) {
                out[e.path] = "marked: " + e.unsupportedReason;
            } else if (e.directory) {
                out[e.path] = "directory";
                walk(e);
                if (states) (*states)[e.path] = reader.layout(e).state;
            } else {
                const FileLayout layout = reader.layout(e);
                if (states) (*states)[e.path] = layout.state;
                const std::string data = test::fat::readThroughLayout(source, layout, e.size);
                out[e.path] = data + (layout.detail.empty() ? "" : " [" + layout.detail + "]") +
                              (layout.state == FileState::intact
                                   ? ""
                                   : " (" + std::string(fileStateName(layout.state)) + ")");
                if (bytes) (*bytes)[e.path] = data;
            }
        }
    };
    walk(reader.find("/"));
    if (states) (*states)[""] = reader.layout(reader.find("/")).state;
    if (issues) *issues = reader.volumeIssues();
    return out;
}

const std::map<std::string, std::string> kExfatTree = {{"contiguous.bin", test::patternBytes(20000, 1)},
                                                       {"chained.bin", test::patternBytes(20000, 2)},
                                                       {"empty.dat", ""},
                                                       {"folder", "directory"},
                                                       {"folder/inside.txt", "inside\n"}};

// Damage in both boot regions fails the open with the main region's reason,
// unless a boot sector's fields are consistent and only its region's checksum
// fails: that sector is used, and the reader says so.
TEST(ExfatDamage, BootRegionChecks) {
    const struct {
        const char* what;
        std::vector<std::pair<std::uint64_t, std::uint8_t>> patches;
        const char* used;  // the boot sector used; null: the open fails
    } checksumCases[] = {
        {"boot code of both", {{200, 0x01}, {12 * 512 + 200, 0x01}}, "main"},
        {"main sector bad, backup checksum", {{105, 2}, {12 * 512 + 200, 0x01}}, "backup"},
        {"both sectors bad", {{105, 2}, {12 * 512 + 105, 2}}, nullptr},
    };
    for (const auto& c : checksumCases) {
        SCOPED_TRACE(c.what);
        Volume v;
        for (const auto& [offset, value] : c.patches) v.patch(offset, {value});
        if (!c.used) {
            EXPECT_EQ(openError(v.image), "invalid exFAT boot sector");
            continue;
        }
        std::string note;
        std::vector<std::string> issues;
        std::map<std::string, FileState> states;
        // Every entry found through its geometry, folders and empty files
        // too, is read unverified.
        auto expected = kExfatTree;
        for (const char* path : {"contiguous.bin", "chained.bin", "empty.dat", "folder/inside.txt"})
            expected[path] += " [read through an exFAT boot sector that fails its checksum] (partial)";
        EXPECT_EQ(exfatEntries(v.image, {}, &note, &issues, nullptr, &states), expected);
        for (const char* folder : {"", "folder"}) EXPECT_EQ(states[folder], FileState::partial) << folder;
        const std::string text = std::string("The exFAT boot checksums fail in both boot regions; the ") +
                                 c.used + " boot sector was used as its fields are consistent";
        EXPECT_EQ(note, text + ".");
        EXPECT_EQ(issues, std::vector<std::string>{text});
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
        v.patch(12 * 512 + c.offset, {c.value});
        EXPECT_EQ(openError(v.image), c.error) << c.offset;
    }
}

// A main boot region that is damaged or unreadable gives way to the backup
// region, as fsck.exfat does, and the reader says so; nothing read through
// it is called intact.
TEST(ExfatDamage, BackupBootRegionStandsInForTheMainOne) {
    for (const unsigned shift : {9u, 12u}) {
        const std::uint64_t sector = 1ull << shift;
        const struct {
            const char* name;
            std::uint64_t offset;
            std::vector<std::uint8_t> bytes;
            bool unreadable;
            const char* reason;
        } cases[] = {
            {"checksum", 200, {0x01}, false, "exFAT boot checksum mismatch"},
            {"zeroed boot sector", 0, std::vector<std::uint8_t>(512, 0), false, "invalid exFAT boot sector"},
            {"unreadable boot sector", 0, {}, true, "filesystem metadata overlaps unreadable source bytes"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(sector));
            Volume v(tree(), {.sectorShift = shift, .clusterShift = 15 - shift});
            if (!c.bytes.empty()) v.patch(c.offset, c.bytes);
            std::string note;
            std::map<std::string, FileState> states;
            auto expected = kExfatTree;
            for (const char* path : {"contiguous.bin", "chained.bin", "empty.dat", "folder/inside.txt"})
                expected[path] += " [read through the exFAT backup boot region] (partial)";
            EXPECT_EQ(
                exfatEntries(v.image,
                             c.unreadable ? std::vector<BadRegion>{{0, sector}} : std::vector<BadRegion>{},
                             &note, nullptr, nullptr, &states),
                expected);
            for (const char* folder : {"", "folder"}) EXPECT_EQ(states[folder], FileState::partial) << folder;
            EXPECT_EQ(note, std::string("The exFAT main boot region is damaged (") + c.reason +
                                "); the backup boot region was used.");
        }
    }
    // mkfs.exfat writes the backup region too.
    test::TempDir dir;
    const fs::path image = dir / "mkfs.img";
    test::writeFile(image, std::string(4 << 20, '\0'));
    test::fat::runToolOrThrow({"mkfs.exfat", image.string()});
    test::patchFile(image, 200, {0x5A});
    FileImageSource source(image);
    ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
    EXPECT_TRUE(reader.list(reader.find("/")).empty());
    EXPECT_EQ(reader.browseNote(),
              "The exFAT main boot region is damaged (exFAT boot checksum mismatch); the backup boot region "
              "was used.");
    // The catalogue names it too, as an issue line.
    EXPECT_EQ(
        reader.volumeIssues(),
        std::vector<std::string>{"The exFAT main boot region is damaged (exFAT boot checksum mismatch); "
                                 "the backup boot region was used"});
}

TEST(ExfatDamage, SystemMetadataChecks) {
    for (const char* what : {"bitmap", "root"}) {
        // A bitmap that has the bitmap's own cluster, or the root's, free is
        // a hint that disagrees: the volume opens, and the catalogue says so.
        SCOPED_TRACE(what);
        Volume v;
        v.clearBitmapBit(std::string(what) == "bitmap" ? 2
                                                       : loadLe32(test::readBytesAt(v.image, 96, 4).data()));
        std::vector<std::string> issues;
        EXPECT_EQ(exfatEntries(v.image, {}, nullptr, &issues), kExfatTree);
        EXPECT_EQ(issues, std::vector<std::string>{"exFAT allocation bitmap marks clusters in use as free"});
    }
    {
        // Its checksum matches, but the table maps 'a' to itself: it gives way
        // like a damaged one, and the names it hashed no longer match theirs.
        Volume v({{.name = "README.TXT", .data = "readme\n"}, {.name = "notes.txt", .data = "notes\n"}},
                 {.identityUpcase = true});
        std::string note;
        EXPECT_EQ(exfatEntries(v.image, {}, &note),
                  (std::map<std::string, std::string>{{"README.TXT", "readme\n"},
                                                      {"notes.txt", "notes\n [exFAT name hash mismatch]"}}));
        EXPECT_EQ(note,
                  "The exFAT up-case table is damaged (invalid mandatory exFAT case mapping); the standard "
                  "up-case table was used.");
    }
}

// The up-case table only compares names: a damaged or unreadable one gives way
// to the standard table, and names (accented ones too) keep their hashes.
TEST(ExfatDamage, DamagedUpcaseTableFallsBackToTheStandardOne) {
    const std::vector<ExfatNode> nodes = {{.name = "caf\xc3\xa9.txt", .data = "accented\n"},
                                          {.name = "plain.txt", .data = "plain\n"}};
    const std::map<std::string, std::string> expected = {{"caf\xc3\xa9.txt", "accented\n"},
                                                         {"plain.txt", "plain\n"}};
    {
        Volume v(nodes);
        v.patch(v.built.clusterOffset(3), {0x00});  // the table's first unit: its checksum fails
        std::string note;
        EXPECT_EQ(exfatEntries(v.image, {}, &note), expected);
        EXPECT_EQ(note,
                  "The exFAT up-case table is damaged (exFAT up-case table checksum mismatch); the standard "
                  "up-case table "
                  "was used.");
    }
    {
        Volume v(nodes);
        std::string note;
        EXPECT_EQ(exfatEntries(v.image, {{v.built.clusterOffset(3), 512}}, &note), expected);
        EXPECT_EQ(
            note,
            "The exFAT up-case table is damaged (filesystem metadata overlaps unreadable source bytes); the "
            "standard up-case table was used.");
    }
}

// An unreadable sector of the allocation bitmap is taken as in use.
TEST(ExfatDamage, UnreadableBitmapSectorIsTakenAsInUse) {
    Volume v;
    std::string note;
    EXPECT_EQ(exfatEntries(v.image, {{v.built.clusterOffset(2), 512}}, &note), kExfatTree);
    EXPECT_EQ(
        note,
        "Part of the exFAT allocation bitmap is unreadable; the clusters it covers were taken as in use.");
}

// An entry set damaged beyond its checksum is listed where its name still reads
// (extractable when only the checksum or name hash fails, else with its
// reason), and passed over where it does not, with a catalogue issue line that
// names its folder, its place and why; its siblings stay.
TEST(ExfatDamage, EntrySetDamageStaysWithItsEntry) {
    // Where the builder puts the sets: the root's after its bitmap and up-case
    // entries, a folder's from its first entry on.
    const auto skipped = [](const char* folder, int entry, const char* reason) {
        return "damaged exFAT directory entry in " + std::string(folder) + " (entry " +
               std::to_string(entry) + " skipped: " + reason + ")";
    };
    const auto lengths = [](std::uint64_t data, std::uint64_t valid, std::uint64_t read) {
        return " (data length " + std::to_string(data) + ", valid data length " + std::to_string(valid) +
               "; read as " + std::to_string(read) + " bytes)";
    };
    const auto unverified = [](const std::string& settled) {
        return " [read through an exFAT entry set that fails its checksum" + settled + "] (partial)";
    };
    const auto read = [](const std::string& path, const std::string& what) {
        return "exFAT entry " + path + " is read through " + what + "; it is not called intact";
    };
    const struct {
        const char* name;
        const char* path;
        std::size_t offset;  // into the set
        std::vector<std::uint8_t> bytes;
        bool resum;
        std::map<std::string, std::string> changed;  // entries that differ from kExfatTree; "" removes
        std::vector<std::string> issues;
    } cases[] = {
        {"name unit, checksum and hash fail",
         "contiguous.bin",
         70,
         {'X'},
         false,
         {{"contiguous.bin", ""}, {"coXtiguous.bin", test::patternBytes(20000, 1) + unverified("")}},
         {read("coXtiguous.bin", "an entry set that fails its checksum")}},
        {"name hash",
         "contiguous.bin",
         36,
         {0, 0},
         true,
         {{"contiguous.bin", test::patternBytes(20000, 1) + " [exFAT name hash mismatch]"}},
         {}},
        {"stream lengths",
         "empty.dat",
         33,
         {0x03},
         true,
         {{"empty.dat", "marked: invalid exFAT stream lengths"}},
         {"exFAT entry empty.dat cannot be read (invalid exFAT stream lengths); it is listed and not read"}},
        // One byte of a length: the one the chain (or the other length) bears
        // out is read, never a size that runs into other files' clusters.
        {"data length of a contiguous file, checksum fails",
         "contiguous.bin",
         58,
         {0xF5},
         false,
         {{"contiguous.bin", test::patternBytes(20000, 1) + unverified(lengths(16076320, 20000, 20000))}},
         {read("contiguous.bin", "an entry set that fails its checksum" + lengths(16076320, 20000, 20000))}},
        {"data length of a chained file, checksum fails",
         "chained.bin",
         58,
         {0x01},
         false,
         {{"chained.bin", test::patternBytes(20000, 2) + unverified(lengths(85536, 20000, 20000))}},
         {read("chained.bin", "an entry set that fails its checksum" + lengths(85536, 20000, 20000))}},
        {"valid data length of a chained file past its data length",
         "chained.bin",
         42,
         {0x01},
         true,
         {{"chained.bin", test::patternBytes(20000, 2) +
                              " [read through an exFAT entry set whose valid data "
                              "length passes its data length" +
                              lengths(20000, 85536, 20000) + "] (partial)"}},
         {read("chained.bin", "an entry set whose valid data length passes its data length" +
                                  lengths(20000, 85536, 20000))}},
        {"valid data length of a folder past its data length, checksum fails",
         "folder",
         42,
         {0x01},
         false,
         {},
         {read("folder", "an entry set that fails its checksum" + lengths(4096, 69632, 4096))}},
        {"stream entry type",
         "chained.bin",
         32,
         {0xE0},
         true,
         {{"chained.bin", ""}},
         {skipped("/", 5, "invalid exFAT stream entry")}},
        {"name entry type",
         "folder/inside.txt",
         64,
         {0xC2},
         true,
         {{"folder/inside.txt", ""}},
         {skipped("folder", 0, "invalid exFAT filename entry")}},
        {"secondary count 0",
         "contiguous.bin",
         1,
         {0},
         false,
         {{"contiguous.bin", ""}},
         {skipped("/", 2, "invalid exFAT secondary count")}},
        {"secondary count past the directory",
         "chained.bin",
         1,
         {0xFF},
         false,
         {{"chained.bin", ""}},
         {skipped("/", 5, "invalid exFAT secondary count")}},
        {"unknown critical primary",
         "folder/inside.txt",
         0,
         {0x86},
         false,
         {{"folder/inside.txt", ""}},
         {skipped("folder", 0, "unsupported critical exFAT entry type 0x86")}},
        // A benign primary counts only benign secondaries: one that counts a
        // file's stream and name was a file entry, and the file is lost.
        {"unknown benign primary",
         "folder/inside.txt",
         0,
         {0xA6},
         false,
         {{"folder/inside.txt", ""}},
         {skipped(
             "folder", 0,
             "a benign exFAT entry whose secondary count covers entries that are not benign secondaries")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Volume v;
        v.patch(v.built.entrySet.at(c.path) + c.offset, c.bytes);
        if (c.resum) v.resumEntrySet(c.path);
        auto expected = kExfatTree;
        for (const auto& [path, value] : c.changed) {
            if (value.empty())
                expected.erase(path);
            else
                expected[path] = value;
        }
        std::vector<std::string> issues;
        std::map<std::string, std::string> bytes;
        EXPECT_EQ(exfatEntries(v.image, {}, nullptr, &issues, &bytes), expected);
        // A lost entry leaves its clusters in use by no listed entry.
        const auto gone =
            std::count_if(c.changed.begin(), c.changed.end(), [](const auto& e) { return e.second.empty(); });
        const bool entryLost = gone > static_cast<std::ptrdiff_t>(c.changed.size()) - gone;
        EXPECT_EQ(!test::takeLostClustersLine(issues).empty(), entryLost);
        EXPECT_EQ(issues, c.issues);
        // What tsk_recover reads as it was written, this reader reads so too.
        for (const auto& [path, data] : test::tskRecovered(v.image)) {
            if (kExfatTree.contains(path) && kExfatTree.at(path) == data) {
                EXPECT_EQ(bytes[path], data) << path;
            }
        }
    }
}

// An entry set whose checksum alone is wrong is listed as its stream extension
// describes, folders walked; a file's layout names the mismatch, and only that
// file's: empty files share first cluster 0.
TEST(ExfatDamage, ChecksumMismatchStaysWithItsEntry) {
    std::vector<ExfatNode> nodes = tree();
    nodes.push_back({.name = "also-empty.dat"});
    Volume v(nodes);
    for (const char* damaged : {"contiguous.bin", "folder", "empty.dat"}) {  // flip a timestamp byte
        const std::uint64_t at = v.built.entrySet.at(damaged) + 16;
        v.patch(at, {static_cast<std::uint8_t>(test::readBytesAt(v.image, at, 1)[0] ^ 0xFF)});
    }
    auto expected = kExfatTree;
    expected["contiguous.bin"] += " [read through an exFAT entry set that fails its checksum] (partial)";
    expected["empty.dat"] += " [read through an exFAT entry set that fails its checksum] (partial)";
    expected["also-empty.dat"] = "";
    std::vector<std::string> issues;
    EXPECT_EQ(exfatEntries(v.image, {}, nullptr, &issues), expected);
    std::vector<std::string> lines;
    for (const char* damaged : {"contiguous.bin", "folder", "empty.dat"})
        lines.push_back("exFAT entry " + std::string(damaged) +
                        " is read through an entry set that fails its checksum; it is not called intact");
    std::sort(issues.begin(), issues.end());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(issues, lines);
}

// An unreadable sector of a directory loses the entry sets on it; the sets on
// its other sectors are listed and read.
TEST(ExfatDamage, UnreadableDirectorySectorLosesOnlyItsEntries) {
    std::vector<ExfatNode> many;
    for (int k = 0; k < 30; ++k)
        many.push_back({.name = "file-" + std::to_string(k) + ".txt", .data = "body " + std::to_string(k)});
    Volume v(
        {{.name = "many", .directory = true, .children = many}, {.name = "beside.txt", .data = "beside"}});
    const std::uint64_t first = v.built.clusterOffset(v.built.firstCluster.at("many"));
    for (const std::uint64_t sector : {first, first + 512}) {
        SCOPED_TRACE(sector - first);
        std::map<std::string, std::string> expected = {{"many", "directory"}, {"beside.txt", "beside"}};
        for (int k = 0; k < 30; ++k) {
            const std::string name = "file-" + std::to_string(k) + ".txt";
            const std::uint64_t set = v.built.entrySet.at("many/" + name);
            if (set + 96 <= sector || set >= sector + 512)
                expected["many/" + name] = "body " + std::to_string(k);
        }
        ASSERT_GT(expected.size(), 20u);
        EXPECT_EQ(exfatEntries(v.image, {{sector, 512}}), expected);
    }
}

// Names that clash, by case or exactly, are all listed; a repeat under an
// escaped spelling that still decodes to the stored name.
TEST(ExfatDamage, ClashingNamesAreAllListed) {
    Volume v({{.name = "Readme.txt", .data = "a"},
              {.name = "README.TXT", .data = "b"},
              {.name = "same", .data = "c"},
              {.name = "samf", .data = "d"},
              {.name = "samg", .data = "e"}});
    // "samf" and "samg" become "same": their last name unit, the name hash and the set checksum.
    for (const char* other : {"samf", "samg"}) {
        const std::uint64_t set = v.built.entrySet.at(other);
        v.patch(set + 64 + 2 + 3 * 2, {'e', 0});
        std::uint16_t hash = 0;
        for (const char c : std::string("SAME"))
            for (const std::uint8_t byte : {static_cast<std::uint8_t>(c), std::uint8_t{0}})
                hash = static_cast<std::uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + byte);
        v.patch(set + 32 + 4, {std::uint8_t(hash), std::uint8_t(hash >> 8)});
        v.resumEntrySet(other);
    }
    EXPECT_EQ(
        exfatEntries(v.image),
        (std::map<std::string, std::string>{
            {"Readme.txt", "a"}, {"README.TXT", "b"}, {"same", "c"}, {"%73ame", "d"}, {"%73%61me", "e"}}));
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
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Volume v;
        const std::uint64_t first = v.built.firstCluster.at("chained.bin");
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
    for (const char* path : {"contiguous.bin", "chained.bin"}) {
        // The bitmap is a hint: a cluster a file reaches that it has free is
        // read, and named in the layout and the catalogue.
        SCOPED_TRACE(path);
        Volume v;
        v.clearBitmapBit(v.built.firstCluster.at(path) + 1);
        std::vector<std::string> issues;
        auto expected = kExfatTree;
        expected[path] += " [read through clusters the exFAT allocation bitmap marks free] (partial)";
        EXPECT_EQ(exfatEntries(v.image, {}, nullptr, &issues), expected);
        EXPECT_EQ(issues, (std::vector<std::string>{"exFAT allocation bitmap marks clusters in use as free",
                                                    "exFAT entry " + std::string(path) +
                                                        " is read through clusters the allocation bitmap "
                                                        "marks free; it is not called intact"}));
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

// A zeroed first FAT sector (the shape of exfatprogs' bad_root image) clears
// the chains of the root, the system streams and the files there: the volume
// opens, the root is its first cluster, a stream of known length is read on in
// cluster order, and only the files whose chains broke lose what lies past
// their first cluster.
TEST(ExfatDamage, ZeroedFatSectorLosesOnlyTheBrokenChains) {
    const auto rootCluster = [](const fs::path& image) {
        return loadLe32(test::readBytesAt(image, 96, 4).data());
    };
    {
        Volume v;
        v.patch(v.fatEntry(rootCluster(v.image)), test::le32Bytes(0));
        std::vector<std::string> issues;
        EXPECT_EQ(exfatEntries(v.image, {}, nullptr, &issues), kExfatTree);
        EXPECT_EQ(issues, std::vector<std::string>{
                              "exFAT FAT entry of cluster " + std::to_string(rootCluster(v.image)) +
                              " is free inside a chain (the chain was taken to end there)"});
    }
    {
        // mkfs.exfat's volume with its first FAT sector zeroed: the root's
        // entry is free, the bitmap and up-case table are read in order.
        test::TempDir dir;
        const fs::path image = dir / "mkfs.img";
        test::writeFile(image, "");
        fs::resize_file(image, 16ull << 20);
        test::fat::runToolOrThrow({"mkfs.exfat", image.string()});
        const auto boot = test::readBytesAt(image, 0, 512);
        test::patchFile(image, loadLe32(&boot[80]) << boot[108],
                        std::vector<std::uint8_t>(1u << boot[108], 0));
        FileImageSource source(image);
        ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
        EXPECT_TRUE(reader.list(reader.find("/")).empty());
        // Its up-case table spans two clusters, its root one.
        EXPECT_EQ(
            reader.volumeIssues(),
            (std::vector<std::string>{
                "exFAT FAT entry of cluster " + std::to_string(rootCluster(image)) +
                    " is free inside a chain (the chain was taken to end there)",
                "exFAT FAT entry of cluster 3 is free inside a chain (the clusters after it were read in "
                "order)"}));
    }
    {
        // A folder of two clusters whose chain is cleared is read in order.
        std::vector<ExfatNode> nodes = tree();
        for (int i = 0; i < 60; ++i)
            nodes[3].children.push_back({.name = "file-" + std::to_string(i), .data = std::to_string(i)});
        Volume v(nodes);
        const std::uint64_t folder = v.built.firstCluster.at("folder");
        ASSERT_EQ(test::readBytesAt(v.image, v.fatEntry(folder), 4),
                  test::le32Bytes(std::uint32_t(folder + 1)));
        v.patch(v.built.fatOffset, std::vector<std::uint8_t>(512, 0));
        std::vector<std::string> issues;
        const auto listed = exfatEntries(v.image, {}, nullptr, &issues);
        EXPECT_EQ(listed.size(), kExfatTree.size() + 60);
        EXPECT_EQ(listed.at("folder/file-59"), "59");
        EXPECT_EQ(listed.at("contiguous.bin"), kExfatTree.at("contiguous.bin"));
        // The one file with a FAT chain keeps its first cluster.
        EXPECT_EQ(listed.at("chained.bin"), kExfatTree.at("chained.bin").substr(0, 4096) +
                                                std::string(20000 - 4096, '\0') +
                                                " [invalid exFAT cluster] (partial)");
        EXPECT_TRUE(std::find(issues.begin(), issues.end(),
                              "exFAT FAT entry of cluster " + std::to_string(folder) +
                                  " is free inside a chain (the clusters after it were read in order)") !=
                    issues.end());
        EXPECT_TRUE(
            std::find(issues.begin(), issues.end(),
                      "exFAT entry folder is read through a cluster chain with a free FAT entry, read "
                      "on in cluster order; it is not called intact") != issues.end());
    }
}

// A folder's chain that breaks before its length (an early end, a cluster
// past the heap, a loop): the entry sets of the clusters before the break
// are listed, and the catalogue names the break.
TEST(ExfatDamage, FoldersWhoseChainBreaksListTheEntrySetsBeforeTheBreak) {
    std::vector<ExfatNode> nodes = tree();
    for (int i = 0; i < 60; ++i)
        nodes[3].children.push_back({.name = "file-" + std::to_string(i), .data = std::to_string(i)});
    const struct {
        const char* what;
        std::int64_t value;  // the FAT entry of the folder's first cluster; -1: the cluster itself
        const char* reason;
    } cases[] = {
        {"early end of chain", 0xFFFFFFFF, "short exFAT metadata chain"},
        {"cluster past the heap", 0x00FFFFFF, "invalid exFAT cluster"},
        {"loop to itself", -1, "cyclic exFAT metadata chain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v(nodes);
        const std::uint64_t folder = v.built.firstCluster.at("folder");
        v.patch(v.fatEntry(folder), test::le32Bytes(c.value < 0 ? static_cast<std::uint32_t>(folder)
                                                                : static_cast<std::uint32_t>(c.value)));
        std::vector<std::string> issues;
        std::map<std::string, std::string> bytes;
        const auto listed = exfatEntries(v.image, {}, nullptr, &issues, &bytes);
        const std::uint64_t first = v.built.clusterOffset(folder);
        // The set the break cuts in two is passed over with its own line.
        std::vector<std::string> cutSet;
        for (const auto& [path, at] : v.built.entrySet) {
            if (!path.starts_with("folder/")) continue;
            const std::uint64_t end = first + v.built.bytesPerCluster;
            EXPECT_EQ(listed.contains(path), at + 96 <= end) << path;
            if (at < end && at + 96 > end)
                cutSet.push_back("damaged exFAT directory entry in folder (entry " +
                                 std::to_string((at - first) / 32) +
                                 " skipped: invalid exFAT secondary count)");
        }
        EXPECT_EQ(listed.at("folder/inside.txt"), "inside\n");
        std::vector<std::string> expected = {"the cluster chain of exFAT folder folder breaks after " +
                                             std::to_string(v.built.bytesPerCluster) + " bytes (" + c.reason +
                                             "); the entries before the break are listed"};
        expected.insert(expected.end(), cutSet.begin(), cutSet.end());
        // The files past the break keep their clusters in use.
        EXPECT_NE(test::takeLostClustersLine(issues), "");
        EXPECT_EQ(issues, expected);
        // What tsk_recover reads as it was written, this reader reads so too.
        for (const auto& [path, data] : test::tskRecovered(v.image)) {
            if (path.starts_with("folder/file-") && data == path.substr(12)) {
                EXPECT_EQ(bytes[path], data) << path;
            }
        }
    }
}

// An image cut short inside a folder: the entry sets before the cut are
// listed, and the catalogue names the cut and the folder's lost entries.
TEST(ExfatDamage, FoldersStraddlingTheEndOfACutImageReadWhatItHolds) {
    std::vector<ExfatNode> nodes = tree();
    for (int i = 0; i < 200; ++i)
        nodes[3].children.push_back({.name = "file-" + std::to_string(i), .data = std::to_string(i)});
    Volume v(nodes);
    const std::uint64_t folder = v.built.clusterOffset(v.built.firstCluster.at("folder"));
    const std::uint64_t cut = folder + v.built.bytesPerCluster + v.built.bytesPerCluster / 2;
    const std::uint64_t declared = fs::file_size(v.image);
    fs::resize_file(v.image, cut);
    std::vector<std::string> issues;
    std::map<std::string, std::string> bytes;
    const auto listed = exfatEntries(v.image, {}, nullptr, &issues, &bytes);
    // What tsk_recover reads as it was written, this reader reads so too.
    for (const auto& [path, data] : test::tskRecovered(v.image)) {
        if (path.starts_with("folder/file-") && data == path.substr(12)) {
            EXPECT_EQ(bytes[path], data) << path;
        }
    }
    std::size_t before = 0;
    for (const auto& [path, at] : v.built.entrySet) {
        if (!path.starts_with("folder/")) continue;
        EXPECT_EQ(listed.contains(path), at + 96 <= cut) << path;
        before += at + 96 <= cut;
    }
    EXPECT_GT(before, 40u);
    ASSERT_GE(issues.size(), 2u);
    EXPECT_EQ(issues[0],
              "the image ends " + std::to_string(declared - cut) +
                  " bytes before the end of the exFAT volume; what lies past it reads as unreadable "
                  "sectors");
    // The folder's 201 sets of three entries fill whole clusters.
    const std::uint64_t c = v.built.bytesPerCluster;
    const std::uint64_t folderBytes = (201 * 96 + c - 1) / c * c;
    EXPECT_EQ(issues[1], "unreadable exFAT directory records in folder (bytes " +
                             std::to_string(cut - folder) + " to " + std::to_string(folderBytes) +
                             " of the folder skipped)");
}

// An end-of-directory entry made by damage (a cleared type byte, a zeroed
// sector) does not hide the entry sets after it: those whose checksum holds
// are listed, and the catalogue says that the folder ended early.
TEST(ExfatDamage, EntrySetsAfterAnEndEntryAreListedWhenTheyCheckOut) {
    std::vector<ExfatNode> nodes = tree();
    for (int i = 0; i < 40; ++i)
        nodes[3].children.push_back({.name = "file-" + std::to_string(i), .data = std::to_string(i)});
    std::map<std::string, std::string> intact;
    {
        Volume v(nodes);
        intact = exfatEntries(v.image);
    }
    const struct {
        const char* what;
        const char* set;      // the set where the damage starts
        std::uint64_t bytes;  // zeroed from there; 1: its type byte alone
        const char* folder;
        std::uint64_t listedAfter;
    } cases[] = {
        {"cleared type byte in the root", "chained.bin", 1, "/", 2},
        {"cleared type byte in a folder", "folder/file-3", 1, "folder", 36},
        {"zeroed sector of a folder", "folder/file-5", 512, "folder", 29},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v(nodes);
        const std::uint64_t start = v.built.entrySet.at(c.set);
        v.patch(start, std::vector<std::uint8_t>(c.bytes, 0));
        // The sets that lay (even in part) on the cleared bytes are lost.
        auto expected = intact;
        std::uint64_t lost = 0;
        for (const auto& [path, at] : v.built.entrySet)
            if (at + 32 > start && at < start + c.bytes && expected.erase(path)) ++lost;
        // Listed after the end: the sets of the folder that lie past it; a
        // file's bytes are read through them, not called intact.
        std::uint64_t listedAfter = 0;
        for (const auto& [path, at] : v.built.entrySet) {
            if (at > start && expected.contains(path) &&
                (path.find('/') == std::string::npos ? std::string("/") : path.substr(0, path.rfind('/'))) ==
                    c.folder) {
                ++listedAfter;
                if (expected[path] != "directory")
                    expected[path] +=
                        " [read through an exFAT entry set past its folder's end entry] (partial)";
            }
        }
        EXPECT_EQ(listedAfter, c.listedAfter);
        std::vector<std::string> issues;
        const auto listed = exfatEntries(v.image, {}, nullptr, &issues);
        EXPECT_EQ(listed, expected);
        // What the damage hid keeps its clusters in use: that line is the
        // claims' (their own tests), the rest this listing's.
        test::takeLostClustersLine(issues);
        // What fls lists, this reader lists too.
        for (const std::string& line : test::flsListing(v.image))
            EXPECT_TRUE(listed.contains(line.substr(2))) << line;
        const std::string folderPath = c.folder;
        const std::uint64_t folderStart =
            folderPath == "/" ? v.built.clusterOffset(loadLe32(test::readBytesAt(v.image, 96, 4).data()))
                              : v.built.clusterOffset(v.built.firstCluster.at(c.folder));
        EXPECT_EQ(issues, std::vector<std::string>{"exFAT directory records follow the end of " + folderPath +
                                                   " (entry " + std::to_string((start - folderStart) / 32) +
                                                   " ends it; " + std::to_string(listedAfter) +
                                                   " entries after it listed)"});
    }
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace exfat_loss {
namespace {

namespace fs = std::filesystem;
using test::ExfatNode;
using test::FileImageSource;

// A folder of 40 files (three entries each, so sets straddle its sectors)
// beside the base tree, on a 32 MiB volume.
std::vector<ExfatNode> crowdedTree() {
    std::vector<ExfatNode> nodes = {
        {.name = "contiguous.bin", .data = test::patternBytes(20000, 1)},
        {.name = "chained.bin", .data = test::patternBytes(20000, 2), .fatChain = true},
        {.name = "empty.dat"},
        {.name = "folder", .directory = true, .children = {{.name = "inside.txt", .data = "inside\n"}}},
        {.name = "crowd", .directory = true},
    };
    for (int i = 0; i < 40; ++i)
        nodes[4].children.push_back({.name = "f" + std::to_string(i), .data = "crowd " + std::to_string(i)});
    return nodes;
}

struct Walked {
    std::map<std::string, std::string> bytes;  // files
    std::map<std::string, FileState> states;   // every entry, the root as ""
    std::vector<std::string> issues;
};

Walked walk(const fs::path& image) {
    FileImageSource source(image);
    if (test::recognisedBy(exfatDriver(), source, 0, source.size()) != "exFAT")
        throw std::runtime_error("not recognised as exFAT");
    ExfatReader reader(source, test::wholeImageVolume(source, "exFAT"));
    Walked out;
    std::function<void(const ImageFile&)> visit = [&](const ImageFile& directory) {
        for (const ImageFile& e : reader.list(directory)) {
            if (e.directory) visit(e);
            const FileLayout layout = reader.layout(e);
            out.states[e.path] = layout.state;
            if (!e.directory) out.bytes[e.path] = test::fat::readThroughLayout(source, layout, e.size);
        }
    };
    const ImageFile root = reader.find("/");
    visit(root);
    out.states[""] = reader.layout(root).state;
    out.issues = reader.volumeIssues();
    return out;
}

// Every file of the tree by path, with its bytes.
void collect(const std::vector<ExfatNode>& nodes, const std::string& parent,
             std::map<std::string, std::string>& out) {
    for (const ExfatNode& n : nodes) {
        const std::string path = parent.empty() ? n.name : parent + "/" + n.name;
        if (n.directory)
            collect(n.children, path, out);
        else
            out[path] = n.data;
    }
}

// Damage inside a folder's entries that loses entry sets (a sector of 0xFF,
// a file entry's type turned into an unknown benign one): every lost file is
// in a folder a line names, that folder is partial, and every file still
// listed reads whole and intact.
TEST(ExfatDamage, EveryLostEntrySetHasALineNamingItsFolder) {
    const auto nodes = crowdedTree();
    std::map<std::string, std::string> files;
    collect(nodes, "", files);
    const struct {
        const char* what;
        const char* set;       // where the damage starts
        std::uint64_t offset;  // from that set's start
        std::vector<std::uint8_t> bytes;
        const char* line;
    } cases[] = {
        // f16's set begins the folder's fourth sector: no set straddles its start.
        {"a sector of 0xFF", "crowd/f16", 0, {}, nullptr},
        {"a file entry turned into an unknown benign one",
         "crowd/f7",
         0,
         {0xA5},
         "damaged exFAT directory entry in crowd (entry 21 skipped: a benign exFAT entry whose secondary "
         "count "
         "covers entries that are not benign secondaries)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path image = dir / "v.img";
        const test::ExfatBuilt built = test::buildExfat(image, nodes, {.volumeBytes = 32ull << 20});
        std::uint64_t start = built.entrySet.at(c.set) + c.offset;
        std::vector<std::uint8_t> bytes = c.bytes;
        if (bytes.empty()) {
            ASSERT_EQ(start % 512, 0u);
            bytes.assign(512, 0xFF);
        }
        test::patchFile(image, start, bytes);
        // The sets that lay (even in part) on the changed bytes are lost.
        std::set<std::string> lost;
        for (const auto& [path, at] : built.entrySet)
            if (at + 3 * 32 > start && at < start + bytes.size()) lost.insert(path);
        ASSERT_FALSE(lost.empty());
        const Walked walked = walk(image);
        std::set<std::string> missing;
        for (const auto& [path, data] : files) {
            if (!walked.bytes.contains(path)) {
                missing.insert(path);
                continue;
            }
            EXPECT_EQ(walked.bytes.at(path), data) << path;
            EXPECT_EQ(walked.states.at(path), FileState::intact) << path;
        }
        EXPECT_EQ(missing, lost);
        EXPECT_EQ(walked.states.at("crowd"), FileState::partial);
        for (const char* folder : {"", "folder"})
            EXPECT_EQ(walked.states.at(folder), FileState::intact) << folder;
        std::vector<std::string> issues = walked.issues;
        EXPECT_NE(test::takeLostClustersLine(issues), "");
        ASSERT_FALSE(issues.empty());
        for (const std::string& line : issues)
            EXPECT_TRUE(line.starts_with("damaged exFAT directory entry in crowd (")) << line;
        if (c.line) {
            EXPECT_EQ(issues, std::vector<std::string>{c.line});
        }
    }
}

// The main boot sector readable, its checksum sector and the backup region
// not (or nothing of either region but sector 0): the boot sector's fields
// hold, so the volume is read through them, with a line, and no entry of it
// is called intact; every file reads as written.
TEST(ExfatDamage, AReadableMainBootSectorIsUsedWhereNoChecksumCanBeRead) {
    const struct {
        const char* what;
        BadRegion gap;
    } cases[] = {
        {"checksum sector and backup region unreadable", {11 * 512, 13 * 512}},
        {"only sector 0 of both regions readable", {512, 23 * 512}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v;
        std::vector<std::string> issues;
        std::map<std::string, FileState> states;
        std::map<std::string, std::string> bytes;
        std::map<std::string, std::string> listed;
        ASSERT_NO_THROW(listed = exfatEntries(v.image, {c.gap}, nullptr, &issues, &bytes, &states));
        for (const auto& [path, data] : kExfatTree) {
            ASSERT_TRUE(listed.contains(path)) << path;
            if (data != "directory") {
                EXPECT_EQ(bytes.at(path), data) << path;
            }
        }
        for (const auto& [path, state] : states) EXPECT_EQ(state, FileState::partial) << path;
        EXPECT_NE(std::find(issues.begin(), issues.end(),
                            "The exFAT main boot region cannot be checked (filesystem metadata overlaps "
                            "unreadable source bytes) and no backup boot region checks out; the main boot "
                            "sector was used as its fields are consistent"),
                  issues.end())
            << ::testing::PrintToString(issues);
    }
}

// A name entry that fails its set's checksum lists the entry under a name
// that may not be its own: the entry and the folder that lists it are not
// intact. A zeroed sector that held a folder's middle sets reads as its end:
// their clusters stay in use, so the volume says entries may be lost, and the
// folder that ends there, whose sets go on after that sector, is not intact.
// One that held its last sets leaves the folder ending as a writer leaves a
// folder whose sets fill their sectors exactly: only the volume's line tells.
// Their neighbours stay intact.
TEST(ExfatDamage, ALostNameOrAZeroedSectorOfSetsLeavesItsFolderNotIntact) {
    std::vector<ExfatNode> nodes = tree();
    // Four sets of four entries (names of 16 to 30 units) fill a sector.
    ExfatNode dir{.name = "dir", .directory = true};
    for (int i = 0; i < 10; ++i)
        dir.children.push_back(
            {.name = "a twenty unit name " + std::to_string(i), .data = std::to_string(i)});
    nodes.push_back(dir);
    const auto zeroSectorOf = [](const std::string& path) {
        return [path](Volume& v) {
            const std::uint64_t at = v.built.entrySet.at(path);
            ASSERT_EQ(at % v.built.bytesPerSector, 0u);
            v.patch(at, std::vector<std::uint8_t>(v.built.bytesPerSector, 0));
        };
    };
    const struct {
        const char* what;
        std::function<void(Volume&)> damage;
        const char* folder;
        bool folderIntact;
        std::string line;  // a line the issues begin one with; empty: none asked
        std::size_t lostFiles;
    } cases[] = {
        {"a name unit changed",
         [](Volume& v) { test::flipByte(v.image, v.built.entrySet.at("folder/inside.txt") + 64 + 2, 0x01); },
         "folder", false, "exFAT entry folder/", 0},
        {"the sector of a folder's middle four sets zeroed", zeroSectorOf("dir/a twenty unit name 4"), "dir",
         false, "exFAT folder dir ends at a blank sector", 4},
        {"the sector of a folder's last two sets zeroed", zeroSectorOf("dir/a twenty unit name 8"), "dir",
         true, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v(nodes);
        c.damage(v);
        std::vector<std::string> issues;
        std::map<std::string, FileState> states;
        std::map<std::string, std::string> bytes;
        exfatEntries(v.image, {}, nullptr, &issues, &bytes, &states);
        EXPECT_EQ(states.at(c.folder), c.folderIntact ? FileState::intact : FileState::partial);
        if (!c.line.empty()) {
            EXPECT_TRUE(std::any_of(issues.begin(), issues.end(), [&](const std::string& l) {
                return l.starts_with(c.line);
            })) << ::testing::PrintToString(issues);
        }
        EXPECT_FALSE(std::any_of(issues.begin(), issues.end(), [&](const std::string& l) {
            return c.folderIntact && l.find("ends at a blank sector") != std::string::npos;
        })) << ::testing::PrintToString(issues);
        const std::string lost = test::takeLostClustersLine(issues);
        EXPECT_EQ(lost, c.lostFiles == 0 ? std::string()
                                         : std::to_string(c.lostFiles) +
                                               " clusters in use by no listed entry: entries may be lost");
        std::size_t listedInDir = 0;
        for (const auto& [path, state] : states) {
            listedInDir += path.starts_with("dir/");
            if (path == c.folder || path.starts_with(std::string(c.folder) + "/")) continue;
            EXPECT_EQ(state, FileState::intact) << path;
        }
        EXPECT_EQ(listedInDir, 10 - c.lostFiles);
    }
}

// A stray non-zero byte after a folder's end entry: the folder is listed as
// it ends, named in a line and partial; nothing else changes.
TEST(ExfatDamage, AStrayByteAfterAnEndEntryLeavesItsFolderPartial) {
    const auto nodes = crowdedTree();
    std::map<std::string, std::string> files;
    collect(nodes, "", files);
    for (const std::string folder : {"", "folder"}) {
        SCOPED_TRACE("/" + folder);
        test::TempDir dir;
        const fs::path image = dir / "v.img";
        const test::ExfatBuilt built = test::buildExfat(image, nodes, {.volumeBytes = 32ull << 20});
        const std::uint64_t first =
            folder.empty() ? loadLe32(test::readBytesAt(image, 96, 4).data()) : built.firstCluster.at(folder);
        const std::uint64_t records = built.clusterOffset(first);
        std::uint64_t end = 0;
        while (test::readBytesAt(image, records + end * 32, 1)[0] != 0) ++end;
        test::patchFile(image, records + (end + 1) * 32 + 28, {0x01, 0x00, 0x00, 0x00});
        const Walked walked = walk(image);
        EXPECT_EQ(walked.issues,
                  std::vector<std::string>{"exFAT directory records follow the end of " +
                                           (folder.empty() ? std::string("/") : folder) + " (entry " +
                                           std::to_string(end) + " ends it; 0 entries after it listed)"});
        EXPECT_EQ(walked.bytes, files);
        for (const auto& [path, state] : walked.states)
            EXPECT_EQ(state, path == folder ? FileState::partial : FileState::intact) << path;
    }
}

// A main boot sector that lost its name (zeroed, or the name changed with
// the region's checksum left stale) is found by the backup boot region,
// read whole through it, and nothing is called intact; with the backup
// damaged too, the probe says what failed.
TEST(ExfatDamage, AMainBootSectorWithoutItsNameIsFoundByTheBackupRegion) {
    const auto nodes = crowdedTree();
    std::map<std::string, std::string> files;
    collect(nodes, "", files);
    const struct {
        const char* what;
        std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> patches;
        const char* fault;  // null: recognised through the backup
        bool tskReads;      // tsk_recover finds the volume (it does not look for the backup)
    } cases[] = {
        {"main boot sector zeroed", {{0, std::vector<std::uint8_t>(512, 0)}}, nullptr, false},
        {"name changed, checksum stale", {{3, {'E', 'X', 'F', 'B', 'T'}}}, nullptr, true},
        {"name changed, the backup's checksum damaged",
         {{3, {'E', 'X', 'F', 'B', 'T'}}, {12 * 512 + 200, {0x01}}},
         "exFAT main boot sector lacks its file system name EXFAT, and its backup boot region at sector 12 "
         "of "
         "512-byte sectors fails its checks (exFAT boot checksum mismatch); no copy of the boot region could "
         "be "
         "read",
         false},
        {"main boot sector zeroed, the backup's too",
         {{0, std::vector<std::uint8_t>(512, 0)}, {12 * 512, std::vector<std::uint8_t>(512, 0)}},
         nullptr,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path image = dir / "v.img";
        test::buildExfat(image, nodes, {.volumeBytes = 32ull << 20});
        for (const auto& [offset, bytes] : c.patches) test::patchFile(image, offset, bytes);
        FileImageSource source(image);
        EXPECT_EQ(exfatDriver().probe(source, 0, source.size()), "");
        const CopyProbe found =
            exfatDriver().probeCopy ? exfatDriver().probeCopy(source, 0, source.size()) : CopyProbe{};
        if (std::string(c.what).ends_with("the backup's too")) {
            // Nothing of exFAT is left to name.
            EXPECT_EQ(found.name, "");
            EXPECT_EQ(found.fault, "");
            continue;
        }
        if (c.fault) {
            EXPECT_EQ(found.name, "");
            EXPECT_EQ(found.fault, c.fault);
            continue;
        }
        ASSERT_EQ(found.name, "exFAT");
        const Walked walked = walk(image);
        EXPECT_EQ(walked.bytes, files);
        for (const auto& [path, state] : walked.states) EXPECT_EQ(state, FileState::partial) << path;
        EXPECT_EQ(walked.issues,
                  std::vector<std::string>{"The exFAT main boot region is damaged (invalid exFAT "
                                           "boot sector); the backup boot region was used"});
        if (c.tskReads && test::haveTool("tsk_recover")) {
            auto nonEmpty = files;
            std::erase_if(nonEmpty, [](const auto& f) { return f.second.empty(); });
            auto recovered = test::tskRecovered(image);
            // Its system streams, which it shows as files.
            for (const char* stream : {"$ALLOC_BITMAP", "$UPCASE_TABLE", "$VOLUME_LABEL"})
                recovered.erase(stream);
            EXPECT_EQ(recovered, nonEmpty);
        }
    }
}

}  // namespace
}  // namespace exfat_loss
}  // namespace tvn
