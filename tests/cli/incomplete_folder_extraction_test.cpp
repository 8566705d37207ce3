// A folder whose records lie partly on unreadable bytes is listed without the
// entries they held. Extracting it, or anything above it, says so: the folder
// is counted in incomplete_folders (result, summary, report's last line), its
// record carries its state and detail, and the run ends with 2; browse of it
// names its state. Volumes made by mkfs.fat with mtools and by mke2fs -d; the
// unreadable sectors come from a ddrescue map given at archive time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capture/archive_command.h"
#include "capture_cli_fixture.h"
#include "cli/cmd_archive.h"
#include "support/mtools_tree.h"
#include "support/ordered_tree.h"
#include "support/test_support.h"

namespace tvn {
namespace incomplete_folders {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

constexpr std::uint64_t kSector = 512;

void mustRun(const std::vector<std::string>& argv) {
    const auto run = runCommand(argv, {}, {"MTOOLS_SKIP_CHECK=1"});
    if (run.status != 0) throw std::runtime_error(argv[0] + " failed: " + run.err + run.out);
}

// The sector that holds `name`, which must occur once in the image.
std::uint64_t sectorHolding(const std::string& image, const std::string& name) {
    const std::size_t at = image.find(name);
    if (at == std::string::npos || image.find(name, at + 1) != std::string::npos)
        throw std::runtime_error(name + " is not found exactly once in the image");
    return at / kSector * kSector;
}

// A ddrescue map of an image of `size` bytes whose sectors `bad` (ascending,
// apart) were not read.
std::string ddrescueMap(std::uint64_t size, const std::vector<std::uint64_t>& bad) {
    std::string map = "# Mapfile. Created by GNU ddrescue version 1.27\n0x0 +\n";
    std::uint64_t at = 0;
    char line[96];
    const auto add = [&](std::uint64_t from, std::uint64_t length, char status) {
        if (length == 0) return;
        std::snprintf(line, sizeof line, "0x%llx 0x%llx %c\n", static_cast<unsigned long long>(from),
                      static_cast<unsigned long long>(length), status);
        map += line;
    };
    for (const std::uint64_t sector : bad) {
        add(at, sector - at, '+');
        add(sector, kSector, '-');
        at = sector + kSector;
    }
    add(at, size - at, '+');
    return map;
}

// The tree both volumes hold: a top-level folder of 60 files, a folder nested
// one level down with 60 more beside an intact parent, and an intact folder.
struct Layout {
    std::string docs, nest, inner, good;  // folder paths as the volume spells them
    std::string docsName, innerName;      // one file name in each damaged folder, as stored
};

void writeTree(const fs::path& tree, const Layout& l, const std::function<std::string(char, int)>& name) {
    fs::create_directories(tree / l.docs);
    fs::create_directories(tree / l.inner);
    fs::create_directories(tree / l.good);
    for (int i = 0; i < 60; ++i) {
        test::writeFile(tree / l.docs / name('D', i), "docs file " + std::to_string(i) + "\n");
        test::writeFile(tree / l.inner / name('N', i), "inner file " + std::to_string(i) + "\n");
    }
    test::writeFile(tree / l.nest / "KEEP.TXT", "kept\n");
    test::writeFile(tree / l.good / "G1.TXT", "good one\n");
    test::writeFile(tree / l.good / "G2.TXT", "good two\n");
}

// Archives image into dir/archives, with the sectors a ddrescue map names
// unreadable where it is given.
void archiveImage(const fs::path& dir, const fs::path& image, const fs::path& map = {}) {
    ArchiveOptions options;
    options.sourceImage = image;
    options.mapFile = map;
    options.outputDirectory = dir / "archives";
    options.zstdLevel = 1;
    options.par2RedundancyPercent = 1;
    options.frameSpanBytes = 1u << 20;
    runArchive(options, captureServices());
}

// Archives image with the sectors holding the two named records unreadable.
void archiveDamaged(const fs::path& dir, const fs::path& image, const Layout& l) {
    const std::string bytes = test::readFile(image);
    std::vector<std::uint64_t> bad{sectorHolding(bytes, l.docsName), sectorHolding(bytes, l.innerName)};
    std::sort(bad.begin(), bad.end());
    if (bad[0] == bad[1]) throw std::runtime_error("both folders' records share a sector");
    test::writeFile(dir / "image.map", ddrescueMap(bytes.size(), bad));
    archiveImage(dir, image, dir / "image.map");
}

const Layout kFat{"DOCS", "NEST", "NEST/INNER", "GOOD", "D030    TXT", "N030    TXT"};
const Layout kExt{"docs",
                  "nest",
                  "nest/inner",
                  "good",
                  "docs-entry-named-at-some-length-030.txt",
                  "inner-entry-named-at-some-length-030.txt"};

fs::path damagedFat32() {
    return test::sharedFixture("incomplete-folders-fat32-v2", [](const fs::path& dir) {
        const test::OrderedTree tree(dir / "tree");
        writeTree(tree.path(), kFat, [](char c, int i) {
            char name[16];
            std::snprintf(name, sizeof name, "%c%03d.TXT", c, i);
            return std::string(name);
        });
        const fs::path image = dir / "fat32.img";
        test::writeFile(image, "");
        fs::resize_file(image, 40u << 20);
        // One sector per cluster: each folder's records span several clusters.
        mustRun({"mkfs.fat", "-F", "32", "-s", "1", image.string()});
        test::copyTreeIntoFat(image, {tree.path() / "DOCS", tree.path() / "NEST", tree.path() / "GOOD"});
        archiveDamaged(dir, image, kFat);
        fs::remove_all(dir / "tree");
    });
}

fs::path damagedExt4() {
    return test::sharedFixture("incomplete-folders-ext4-v2", [](const fs::path& dir) {
        const test::OrderedTree tree(dir / "tree");
        writeTree(tree.path(), kExt, [](char c, int i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s-entry-named-at-some-length-%03d.txt",
                          c == 'D' ? "docs" : "inner", i);
            return std::string(name);
        });
        const fs::path image = dir / "ext4.img";
        // 1 KiB blocks: each folder's records span several blocks.
        mustRun({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-d", tree.path().string(), image.string(),
                 "8M"});
        archiveDamaged(dir, image, kExt);
        fs::remove_all(dir / "tree");
    });
}

// Two folders of a FAT32 volume by mkfs.fat and mtools, each holding a file
// whose long name's second character was made '/' in one and '\\' in the
// other, its checksum intact, and a file beside it.
fs::path refusedLongNamesFat32() {
    return test::sharedFixture("refused-long-names-fat32-v1", [](const fs::path& dir) {
        const test::OrderedTree tree(dir / "tree");
        for (const char* folder : {"BACK", "SLASH"}) {
            fs::create_directories(tree.path() / folder);
            test::writeFile(tree.path() / folder / "long name of mine.txt",
                            std::string("in ") + folder + "\n");
            test::writeFile(tree.path() / folder / "OTHER.TXT", "beside it\n");
        }
        const fs::path image = dir / "fat32.img";
        test::writeFile(image, "");
        fs::resize_file(image, 40u << 20);
        mustRun({"mkfs.fat", "-F", "32", "-s", "1", image.string()});
        test::copyTreeIntoFat(image, test::sortedEntries(tree.path()));
        // The long-name record right before each short one holds the name's
        // first 13 characters, the second at byte 3.
        std::string bytes = test::readFile(image);
        std::size_t at = 0;
        for (const char unit : {'\\', '/'}) {
            at = bytes.find("LONGNA~1TXT", at + 1);
            if (at == std::string::npos) throw std::runtime_error("no short record LONGNA~1TXT");
            bytes[at - 32 + 3] = unit;
        }
        test::writeFile(image, bytes);
        archiveImage(dir, image);
        fs::remove_all(dir / "tree");
    });
}

class IncompleteFolders : public ::testing::Test {
protected:
    void SetUp() override { ::chmod(dir_.path().c_str(), 0755); }

    test::CommandResult extract(const fs::path& archive, const fs::path& out, const std::string& path) {
        test::giveToTestUser(dir_, out.parent_path());
        return runCommand(test::asTestUser({test::cliPath(), "--porcelain", "extract-files", archive.string(),
                                            out.string(), "--volume", "1", "--path", path}));
    }

    test::TempDir dir_;
};

std::string summaryOf(const std::vector<nlohmann::json>& events) {
    std::string said;
    for (const auto& log : test::eventsNamed(events, "log")) {
        const std::string message = log.value("msg", "");
        if (message.starts_with("Extracted ")) said += message;
    }
    return said;
}

std::size_t filesBelow(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
    return n;
}

TEST_F(IncompleteFolders, AreCountedRecordedAndEndWithStatusTwo) {
    const std::string rest = ". Extracted 0 named streams; 0 incomplete.";
    const std::string see = " See extraction-report.ndjson in the output folder.";
    const struct Volume {
        const char* name;
        fs::path (*fixture)();
        Layout layout;
        std::string detail;
        // Files of each damaged folder that come out unconfirmed: on FAT, the
        // entry after the lost records, whose long name may have been there.
        std::size_t unconfirmedPerFolder;
    } volumes[] = {
        {"FAT32", damagedFat32, kFat, "listed without the FAT directory records in its unreadable bytes", 1},
        {"ext4", damagedExt4, kExt, "listed without the ext directory records in its unreadable bytes", 0},
    };
    for (const Volume& v : volumes) {
        const fs::path archive = test::onlyArchiveIn(v.fixture() / "archives");
        const Layout& l = v.layout;
        const struct {
            std::string path;
            std::vector<std::string> incomplete;  // folders whose records were lost
        } cases[] = {
            {"/", {l.docs, l.inner}},                // a top-level and a nested folder below the selection
            {l.nest, {l.inner}},                     // a nested one below an intact selection
            {l.docs, {l.docs}},                      // the folder the selection names
            {l.inner, {l.inner}},     {l.good, {}},  // an intact folder beside them, unchanged
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(v.name) + " --path " + c.path);
            const fs::path out = dir_ / (std::string(v.name) + "-" + std::to_string(&c - cases)) / "out";
            const auto run = extract(archive, out, c.path);
            const std::size_t n = c.incomplete.size();
            EXPECT_EQ(run.status, n == 0 ? 0 : 2) << run.out << run.err;
            const auto events = test::porcelainLines(run.out);
            const auto result = test::eventsNamed(events, "result");
            ASSERT_EQ(result.size(), 1u) << run.out << run.err;
            const std::size_t written = filesBelow(out / "files");
            EXPECT_EQ(result[0].value("files", -1), static_cast<int>(written));
            EXPECT_EQ(result[0].value("incomplete_folders", -1), static_cast<int>(n));
            // The other counts keep their meaning: no file came out with bytes
            // missing, and only those whose names the lost records may have
            // held are unconfirmed.
            const std::size_t u = n * v.unconfirmedPerFolder;
            for (const char* key : {"missing_bytes_files", "incomplete_streams", "skipped_entries"})
                EXPECT_EQ(result[0].value(key, -1), 0) << key;
            for (const char* key : {"incomplete_files", "unconfirmed_files"})
                EXPECT_EQ(result[0].value(key, -1), static_cast<int>(u)) << key;
            EXPECT_EQ(summaryOf(events),
                      "Extracted " + std::to_string(written) + " files; " +
                          (u == 0 ? std::string("0 incomplete")
                                  : std::to_string(u) +
                                        " unconfirmed (read through metadata that failed a check, so their "
                                        "bytes may be wrong)") +
                          rest +
                          (n == 0 ? ""
                                  : " " + std::to_string(n) +
                                        " incomplete folders (their listings may lack entries or "
                                        "their names).") +
                          see);

            const std::string report = (out / "extraction-report.ndjson").string();
            std::string expected;
            for (const std::string& folder : c.incomplete)
                expected += folder + "\tpartial\t" + v.detail + "\n";
            EXPECT_EQ(runCommand({"jq", "-r",
                                  "select(.kind == \"directory\" and .state != \"intact\") | "
                                  "[.path, .state, .detail] | @tsv",
                                  report})
                          .out,
                      expected);
            EXPECT_EQ(runCommand({"jq", "-r", "select(.complete) | .incomplete_folders", report}).out,
                      std::to_string(n) + "\n");
            // What came out of a damaged folder is whole; what its lost records named is absent.
            if (c.path == l.docs) {
                EXPECT_LT(written, 60u);
                EXPECT_GT(written, 0u);
                EXPECT_FALSE(fs::exists(out / "files" / l.docs / l.docsName));
            }
        }
    }
}

// A long name that holds a character no FAT name holds cannot be its file's
// name: the file comes out under its short name, unconfirmed, its folder is
// counted incomplete, and the run ends with 2.
TEST_F(IncompleteFolders, ALongNameFatCannotHoldLeavesItsFileAndFolderIncomplete) {
    const fs::path archive = test::onlyArchiveIn(refusedLongNamesFat32() / "archives");
    const fs::path out = dir_ / "long-names" / "out";
    const auto run = extract(archive, out, "/");
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    const auto result = test::eventsNamed(test::porcelainLines(run.out), "result");
    ASSERT_EQ(result.size(), 1u) << run.out << run.err;
    EXPECT_EQ(result[0].value("files", -1), 4);
    EXPECT_EQ(result[0].value("incomplete_folders", -1), 2);
    EXPECT_EQ(result[0].value("unconfirmed_files", -1), 2);
    for (const char* folder : {"BACK", "SLASH"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(test::readFile(out / "files" / folder / "LONGNA~1.TXT"),
                  std::string("in ") + folder + "\n");
        EXPECT_EQ(test::readFile(out / "files" / folder / "OTHER.TXT"), "beside it\n");
    }
    EXPECT_EQ(runCommand({"jq", "-r",
                          "select(.kind == \"directory\" and .state != \"intact\") | [.path, .detail] | @tsv",
                          (out / "extraction-report.ndjson").string()})
                  .out,
              "BACK\tlisted with an entry whose name was lost or damaged (BACK/LONGNA~1.TXT)\n"
              "SLASH\tlisted with an entry whose name was lost or damaged (SLASH/LONGNA~1.TXT)\n");
}

TEST_F(IncompleteFolders, BrowseNamesTheStateOfAFolderListedIncompletely) {
    const struct {
        const char* name;
        fs::path (*fixture)();
        Layout layout;
        std::string detail;
    } volumes[] = {
        {"FAT32", damagedFat32, kFat, "listed without the FAT directory records in its unreadable bytes"},
        {"ext4", damagedExt4, kExt, "listed without the ext directory records in its unreadable bytes"},
    };
    for (const auto& v : volumes) {
        const fs::path archive = test::onlyArchiveIn(v.fixture() / "archives");
        const Layout& l = v.layout;
        for (const std::string& folder : {l.docs, l.inner, l.nest, l.good}) {
            SCOPED_TRACE(std::string(v.name) + " " + folder);
            const bool damaged = folder == l.docs || folder == l.inner;
            const std::vector<std::string> words{"browse", archive.string(), "--volume",
                                                 "1",      "--path",         folder};
            std::vector<std::string> porcelain{test::cliPath(), "--porcelain"};
            porcelain.insert(porcelain.end(), words.begin(), words.end());
            const auto run = runCommand(test::asTestUser(porcelain));
            EXPECT_EQ(run.status, 0) << run.err;
            const auto events = test::porcelainLines(run.out);
            const auto state = test::eventsNamed(events, "image-folder");
            if (damaged) {
                ASSERT_EQ(state.size(), 1u) << run.out;
                EXPECT_EQ(state[0], nlohmann::json({{"e", "image-folder"},
                                                    {"path", folder},
                                                    {"state", "partial"},
                                                    {"detail", v.detail}}));
            } else {
                EXPECT_TRUE(state.empty()) << run.out;
            }
            EXPECT_FALSE(test::eventsNamed(events, "image-file").empty());

            std::vector<std::string> terminal{test::cliPath()};
            terminal.insert(terminal.end(), words.begin(), words.end());
            const auto shown = runCommand(test::asTestUser(terminal));
            EXPECT_EQ(shown.status, 0) << shown.err;
            const std::string line = "folder " + folder +
                                     " is listed incompletely; entries or their names "
                                     "may be missing: " +
                                     v.detail;
            EXPECT_EQ(shown.err.find(line) != std::string::npos, damaged) << shown.err;
            if (!damaged) {
                EXPECT_EQ(shown.err.find("WARN"), std::string::npos) << shown.err;
            }
        }
    }
}

}  // namespace
}  // namespace incomplete_folders
}  // namespace tvn
