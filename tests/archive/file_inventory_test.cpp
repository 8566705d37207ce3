/*
 * Runs the SHA-256 inventory writer over real temporary trees. writeFilesSha256 walks a root and
 * leaves files.sha256 in an archive folder, with files.skipped.txt beside it when something was
 * left out. The cases compare the text on disk, the returned count, the progress calls and the
 * error messages, and one passes the list to the sha256sum tool. Formatting and parsing of a
 * single line are also tested without a tree. The hash-read observer stays set between calls and
 * captures locals by reference, so the cases that set it clear it again before they go on.
 */
#include "archive/file_inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "archive/digest.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

// Gives the expected digest from bytes in memory, to compare with what the writer got by reading
// the file.
std::string sha(const std::string& bytes) { return Sha256::hashHex(bytes.data(), bytes.size()); }

// An archive folder (only its manifest matters here) beside a mounted tree.
struct IndexFixture {
    // Must stay the first member: archive and root are built from it, and members are initialised
    // in declaration order.
    TempDir dir;
    fs::path archive = dir / "archive";
    fs::path root = dir / "mnt";
    IndexFixture() {
        fs::create_directories(archive);
        fs::create_directories(root);
        // The writer refuses an archive folder that has no manifest.toml, so without this line the
        // cases would stop at that error.
        writeFile(archive / "manifest.toml", "schema = 1\n");
    }
};

// Cuts each line at 66, which is 64 hex digits and two blanks. That fits plain lines only: an
// escaped line starts with a backslash, so its name begins at 67 and the result would keep a blank
// in front. A line shorter than 66 bytes makes substr throw.
std::vector<std::string> inventoryPaths(const fs::path& archive) {
    std::vector<std::string> paths;
    std::istringstream in(readFile(archive / "files.sha256"));
    for (std::string line; std::getline(in, line);) paths.push_back(line.substr(66));
    return paths;
}

// Names are bytes: everything a Linux filesystem holds is indexed, and the list
// is the checksum tools' own form.
TEST(FileInventory, ListsEveryNameInByteOrderAndSha256sumChecksIt) {
    IndexFixture f;
    // Next to names that test ordering and escaping, the set has ones that Windows reserves or
    // rejects, such as CON and a trailing dot, and one whose bytes are not valid UTF-8.
    const std::vector<std::string> names = {"a/b.txt",
                                            "a.txt",
                                            "B.txt",
                                            "b.txt",
                                            "what?.txt",
                                            "c:d*e\"f<g>h|i",
                                            "trailing.",
                                            "trailing ",
                                            "aux.c",
                                            "CON",
                                            "tab\there",
                                            "new\nline",
                                            "back\\slash",
                                            "carriage\rreturn",
                                            "caf\xC3\xA9",
                                            "bytes\xFF\xFE",
                                            "deep/er/still/x.bin"};
    for (const std::string& name : names) {
        fs::create_directories((f.root / name).parent_path());
        // The content contains the name, so no two files share a digest and a digest listed beside
        // the wrong name is noticed.
        writeFile(f.root / name, "content of " + name);
    }
    // Holds one (done, total) pair per progress call. With 17 files there must be 17 calls, the
    // last being (17, 17).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    const std::uint64_t hashed = writeFilesSha256(
        f.root, f.archive, [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); });
    EXPECT_EQ(hashed, names.size());
    ASSERT_EQ(calls.size(), names.size());
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{names.size()}, std::uint64_t{names.size()}));

    const std::string text = readFile(f.archive / "files.sha256");
    // Upper case before lower case, "." before "/".
    EXPECT_LT(text.find("  B.txt\n"), text.find("  a.txt\n"));
    // "." is 0x2E and "/" is 0x2F, so whole paths are compared. Sorting folder by folder would put
    // the entry "a" before "a.txt" and list a/b.txt too early.
    EXPECT_LT(text.find("  a.txt\n"), text.find("  a/b.txt\n"));
    // The backslash before the digest marks a line whose name is escaped. The digest itself is of
    // the raw content, line feed included.
    EXPECT_NE(text.find("\\" + sha("content of new\nline") + "  new\\nline\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\\" + sha("content of back\\slash") + "  back\\\\slash\n"), std::string::npos);
    EXPECT_NE(text.find("\\" + sha("content of carriage\rreturn") + "  carriage\\rreturn\n"),
              std::string::npos);
    EXPECT_NE(text.find(sha("content of what?.txt") + "  what?.txt\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(f.archive / "files.skipped.txt"));

    // The listed names are relative to the root, hence the cd. Both paths go in as $1 and $2, so
    // the shell does not interpret characters in them, and --strict turns a malformed line into a
    // failing exit status.
    const auto check = runCommand({"sh", "-c", "cd \"$1\" && sha256sum --strict -c \"$2\"", "sh",
                                   f.root.string(), (f.archive / "files.sha256").string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // The tool prints one result line per file and escapes line feeds in names, so the line count
    // equals the file count.
    EXPECT_EQ(static_cast<std::size_t>(std::count(check.out.begin(), check.out.end(), '\n')), names.size());

    // A second run over the same tree gives the same bytes.
    writeFilesSha256(f.root, f.archive, {});
    EXPECT_EQ(readFile(f.archive / "files.sha256"), text);
}

TEST(FileInventory, LineFormRoundTrips) {
    const std::string hash(64, 'a');
    // Each line is checked in both directions. The last case is a real backslash followed by the
    // letter n: the backslash is doubled, and parsing must give back those two characters, not a
    // line feed.
    const struct {
        std::string path;
        std::string line;
    } cases[] = {
        {"plain/name.txt", hash + "  plain/name.txt\n"},    {"new\nline", "\\" + hash + "  new\\nline\n"},
        {"back\\slash", "\\" + hash + "  back\\\\slash\n"}, {"cr\r", "\\" + hash + "  cr\\r\n"},
        {"\\n literal", "\\" + hash + "  \\\\n literal\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatFileInventoryLine(hash, c.path), c.line) << c.path;
        // The formatter ends its line with a line feed, but the parser expects the line without
        // it, as std::getline delivers it.
        const auto parsed = parseFileInventoryLine(std::string_view(c.line).substr(0, c.line.size() - 1));
        ASSERT_TRUE(parsed) << c.path;
        EXPECT_EQ(parsed->path, c.path);
        EXPECT_EQ(parsed->hash, hash);
    }
    // In order: an unknown escape, a backslash with nothing after it, one blank instead of two, a
    // tab as separator, and a digest that is too short.
    for (const std::string& bad :
         std::vector<std::string>{"\\" + hash + "  bad\\t", "\\" + hash + "  end\\", hash + " one blank",
                                  hash + "\ttab", std::string("short  x")})
        EXPECT_FALSE(parseFileInventoryLine(bad)) << bad;
}

TEST(FileInventory, LinksAreNeverFollowedAndLinkedFoldersAreNamed) {
    IndexFixture f;
    writeFile(f.root / "real.txt", "r");
    // Lies beside the root, so secret.txt can enter the index only through the link.
    fs::create_directories(f.dir / "elsewhere");
    writeFile(f.dir / "elsewhere" / "secret.txt", "s");
    fs::create_symlink(f.root / "real.txt", f.root / "link.txt");
    fs::create_symlink(f.dir / "elsewhere", f.root / "linked-folder");
    EXPECT_EQ(writeFilesSha256(f.root, f.archive, {}), 1u);
    EXPECT_EQ(inventoryPaths(f.archive), std::vector<std::string>{"real.txt"});
    const std::string skipped = readFile(f.archive / "files.skipped.txt");
    // Comparing the whole text also shows that link.txt gets no entry: a link to a file is left
    // out silently, while a link to a folder is named.
    EXPECT_EQ(
        skipped,
        "Some mounted filesystem entries were not indexed.\nfiles.sha256 is a partial file-level index.\n\n"
        "directory reparse point skipped: " +
            (f.root / "linked-folder").string() + "\n");
}

// A file that changes while it is hashed is named as unreadable; the rest is indexed.
TEST(FileInventory, NamesUnreadableFilesAndStillReachesTheTotal) {
    IndexFixture f;
    writeFile(f.root / "a.txt", "a");
    writeFile(f.root / "grows\nwhile read.txt", "0123456789");
    writeFile(f.root / "z.txt", "z");
    // The count gets to 10 when the ten-byte file has been read to its end; the one-byte files do
    // not reach it. The rewrite therefore lands while that one file is still being hashed.
    detail::setHashReadObserver([&](std::uint64_t read) {
        if (read == 10) writeFile(f.root / "grows\nwhile read.txt", "0123456789 and more");
    });
    std::uint64_t lastDone = 0;
    const std::uint64_t hashed =
        writeFilesSha256(f.root, f.archive, [&](std::uint64_t d, std::uint64_t) { lastDone = d; });
    detail::setHashReadObserver({});
    EXPECT_EQ(hashed, 2u);
    // The unreadable file counts as done although it is not counted as hashed, so progress ends at
    // 3 while the result is 2.
    EXPECT_EQ(lastDone, 3u);
    EXPECT_EQ(inventoryPaths(f.archive), (std::vector<std::string>{"a.txt", "z.txt"}));
    const std::string skipped = readFile(f.archive / "files.skipped.txt");
    // One entry, one line: the name's line feed is shown escaped.
    EXPECT_NE(skipped.find("\nunreadable file grows\\nwhile read.txt: read failed while hashing "),
              std::string::npos)
        << skipped;
    // Two fixed lines, a blank line and one entry make four line feeds; an unescaped name would
    // make five.
    EXPECT_EQ(std::count(skipped.begin(), skipped.end(), '\n'), 4);

    // A clean run removes the stale skipped list.
    writeFilesSha256(f.root, f.archive, {});
    EXPECT_FALSE(fs::exists(f.archive / "files.skipped.txt"));
    EXPECT_EQ(inventoryPaths(f.archive).size(), 3u);
}

TEST(FileInventory, NothingHashableKeepsTheEarlierIndexAndLeavesNoTemporaryFile) {
    IndexFixture f;
    // TMPDIR points to this empty folder during the run, so a temporary file left behind there
    // would be seen.
    const fs::path tmp = f.dir / "tmp";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    writeFile(f.archive / "files.sha256", "earlier\n");
    writeFile(f.archive / "files.skipped.txt", "earlier skipped\n");
    writeFile(f.root / "only.txt", "0123456789");
    // Rewrites the only file on every read report, so no file in the tree can be hashed.
    detail::setHashReadObserver([&](std::uint64_t) { writeFile(f.root / "only.txt", "longer than before"); });
    const std::string error = errorOf([&] { writeFilesSha256(f.root, f.archive, {}); });
    detail::setHashReadObserver({});
    ::unsetenv("TMPDIR");
    EXPECT_EQ(error, "no files could be hashed from mounted root " + f.root.string() +
                         "; aborting so any existing files.sha256 is preserved");
    EXPECT_EQ(readFile(f.archive / "files.sha256"), "earlier\n");
    EXPECT_EQ(readFile(f.archive / "files.skipped.txt"), "earlier skipped\n");
    EXPECT_TRUE(fs::is_empty(tmp));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(f.archive)) left.push_back(entry.path().filename());
    // The three are manifest.toml and the two earlier lists; a fourth would be a leftover of the
    // failed run.
    EXPECT_EQ(left.size(), 3u);
}

TEST(FileInventory, AnEmptyTreeGivesAnEmptyList) {
    IndexFixture f;
    writeFile(f.archive / "files.sha256", "earlier\n");
    writeFile(f.archive / "files.skipped.txt", "earlier skipped\n");
    // A tree without files is a success that replaces the old list, unlike a tree whose files all
    // fail, which is an error that keeps it.
    EXPECT_EQ(writeFilesSha256(f.root, f.archive, {}), 0u);
    EXPECT_EQ(readFile(f.archive / "files.sha256"), "");
    EXPECT_FALSE(fs::exists(f.archive / "files.skipped.txt"));
}

TEST(FileInventory, RefusesRootsThatHoldTheArchiveOrAreNotFolders) {
    IndexFixture f;
    writeFile(f.root / "x.txt", "x");
    const fs::path inner = f.root / "archive";
    fs::create_directories(inner);
    writeFile(inner / "manifest.toml", "schema = 1\n");
    // One message serves three layouts: the archive below the root, the archive being the root,
    // and the root being the archive's parent.
    const std::string inside = "archive directory must not be inside mounted root when writing files.sha256";
    EXPECT_EQ(errorOf([&] { writeFilesSha256(f.root, inner, {}); }), inside);
    EXPECT_EQ(errorOf([&] { writeFilesSha256(f.archive, f.archive, {}); }), inside);
    EXPECT_EQ(errorOf([&] { writeFilesSha256(f.dir.path(), f.archive, {}); }), inside);
    EXPECT_EQ(errorOf([&] { writeFilesSha256(f.dir / "missing", f.archive, {}); }),
              "mounted root is not a directory: " + (f.dir / "missing").string());
    // This path is a file inside the root, yet the missing manifest is what gets reported, so that
    // check comes before the one for nesting.
    EXPECT_EQ(errorOf([&] { writeFilesSha256(f.root, f.dir / "mnt" / "x.txt", {}); }),
              "archive directory lacks manifest.toml: " + (f.root / "x.txt").string());
    EXPECT_FALSE(fs::exists(inner / "files.sha256"));
}

}  // namespace
}  // namespace tvn
