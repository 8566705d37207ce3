/*
 * Checks how the list of an archive's files is read: from files.sha256 if there is one, otherwise
 * from image-files.tsv. The tests write these files into a temporary folder, call readFileCatalog
 * and compare paths, hashes and flags, or the error text. An inventory needs nothing else in the
 * folder, but an image catalogue is accepted only if it fits the archive, so the tests that write
 * one start from makeSmallArchive.
 */
#include "library/file_catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library/catalog_fixture.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::TempDir;
using test::writeFile;

// A well-formed hash that belongs to no content. The listed files do not exist in these tests, and
// reading the list does not look for them.
const std::string kHash(64, 'a');

// Keeps the order of the catalogue, so comparing the result also checks that entries stay in the
// order of their lines.
std::vector<std::string> pathsOf(const FileCatalog& catalog) {
    std::vector<std::string> paths;
    for (const FileCatalogEntry& entry : catalog.entries) paths.push_back(entry.path);
    return paths;
}

// The inventory text alone decides; readFileCatalog needs nothing else of the folder.
std::string readError(const std::string& text) {
    TempDir dir;
    writeFile(dir / "files.sha256", text);
    return errorOf([&] { readFileCatalog(dir.path()); });
}

TEST(FileCatalog, ReadsLineEndsHashCaseAndEscapedNames) {
    TempDir dir;
    writeFile(dir / "files.sha256", std::string(64, 'A') + "  docs/a.txt\r\n" + kHash + "  DOCS/A.TXT\n\\" +
                                        kHash + "  new\\nline\\\\x\n" + kHash + "  what?:*\"<>|. \n" + kHash +
                                        "  aux.c\n" + kHash + "  a\\b.txt");
    const FileCatalog catalog = readFileCatalog(dir.path());
    EXPECT_FALSE(catalog.partial);
    // Case variants are two files; an unescaped backslash is a Windows separator.
    EXPECT_EQ(pathsOf(catalog), (std::vector<std::string>{"docs/a.txt", "DOCS/A.TXT", "new\nline\\x",
                                                          "what?:*\"<>|. ", "aux.c", "a/b.txt"}));
    // The first hash was written as 64 times 'A' and comes back in lower case.
    EXPECT_EQ(catalog.entries[0].sha256, kHash);
    EXPECT_FALSE(catalog.entries[0].fromImageCatalog);
}

TEST(FileCatalog, RefusesBadLinesNamingTheFirst) {
    // A good line to put before a bad one, so that the expected line number shows lines are
    // counted from 1.
    const std::string line = kHash + "  ok.txt\n";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {line + "\n", "blank files.sha256 line 2"},
        {line + "\r\n", "blank files.sha256 line 2"},
        {kHash + " one-blank.txt\n", "malformed files.sha256 line 1"},
        {kHash + "\ttab.txt\n", "malformed files.sha256 line 1"},
        {"\\" + kHash + "  bad\\tescape\n", "malformed files.sha256 line 1"},
        {std::string(63, 'a') + "g  x.txt\n",
         "files.sha256 line 1 hash must be exactly 64 hexadecimal characters"},
        {line + kHash + "  ../up.txt\n", "files.sha256 line 2 path contains a traversal path component"},
        {kHash + "  /etc/passwd\n", "files.sha256 line 1 path must be a non-empty relative file path"},
        {kHash + "  a//b\n", "files.sha256 line 1 path contains an empty path component"},
        {kHash + "  a/./b\n", "files.sha256 line 1 path contains a traversal path component"},
        {line + kHash + "  docs\\ok.txt\n" + kHash + "  docs/ok.txt\n",
         "duplicate files.sha256 path at line 3: docs/ok.txt"},
        // Out of order: the repeat is found without the sorted shortcut.
        {kHash + "  b.txt\n" + kHash + "  a.txt\n" + kHash + "  b.txt\n",
         "duplicate files.sha256 path at line 3: b.txt"},
        {kHash + "  " + std::string(kMaxFileInventoryLineBytes, 'x') + "\n",
         "files.sha256 line 1 is too long"},
    };
    // The text is cut to 200 characters because the case with the over-long line would flood the
    // output.
    for (const auto& c : cases) EXPECT_EQ(readError(c.text), c.message) << c.text.substr(0, 200);
}

TEST(FileCatalog, AcceptsAPathUpToItsLimit) {
    TempDir dir;
    // 66 is the 64 hash digits plus two blanks, so this is the longest path the line limit leaves
    // room for. It has to be at least 32768 bytes long for the cuts below to differ: 32767 bytes
    // are accepted, and one more is refused by the path limit, not by the line limit.
    const std::string path(kMaxFileInventoryLineBytes - 66, 'x');
    writeFile(dir / "files.sha256", kHash + "  " + path.substr(0, 32767) + "\n");
    EXPECT_EQ(readFileCatalog(dir.path()).entries.size(), 1u);
    writeFile(dir / "files.sha256", kHash + "  " + path.substr(0, 32768) + "\n");
    EXPECT_EQ(errorOf([&] { readFileCatalog(dir.path()); }), "files.sha256 line 1 path is too long");
}

TEST(FileCatalog, SkippedListMarksThePartialIndex) {
    TempDir dir;
    writeFile(dir / "files.sha256", kHash + "  a.txt\n");
    // One letter is enough to mark the index as partial; no list format is needed.
    writeFile(dir / "files.skipped.txt", "x\n");
    EXPECT_TRUE(readFileCatalog(dir.path()).partial);
    fs::remove(dir / "files.skipped.txt");
    // The link leads to a regular file, yet it is an error: it counts neither as the mark nor as
    // an absent list.
    fs::create_symlink(dir / "files.sha256", dir / "files.skipped.txt");
    EXPECT_EQ(errorOf([&] { readFileCatalog(dir.path()); }),
              "files.skipped.txt is not a direct regular file");
}

TEST(FileCatalog, FallsBackToTheImageCatalogOnlyWithoutAnInventory) {
    TempDir dir;
    const test::FixtureArchive fixture = test::makeSmallArchive(dir / "a", 1);
    // The directory row must not show up as a file. Paths gain a prefix for their volume, so
    // notes.txt on volume 2 becomes volume-2/notes.txt. The last argument marks the catalogue as
    // partial, which the result has to pass on.
    test::writeImageCatalogFile(dir / "a", fixture,
                                {{1, "", "intact", 0, "directory"},
                                 {1, "Photos/2009/beach.jpg", "partial", 2048},
                                 {2, "notes.txt", "intact", 12}},
                                true);
    const FileCatalog catalog = readFileCatalog(dir / "a");
    EXPECT_TRUE(catalog.partial);
    ASSERT_EQ(pathsOf(catalog),
              (std::vector<std::string>{"volume-1/Photos/2009/beach.jpg", "volume-2/notes.txt"}));
    EXPECT_EQ(catalog.entries[0].state, "partial");
    EXPECT_EQ(catalog.entries[0].size, 2048u);
    EXPECT_EQ(catalog.entries[1].volume, 2u);
    // Entries from an image catalogue carry state, size and volume but no hash.
    EXPECT_TRUE(catalog.entries[1].sha256.empty());
    EXPECT_TRUE(catalog.entries[1].fromImageCatalog);

    // Once an inventory exists it is used alone; nothing from the image catalogue is merged in.
    test::writeInventory(dir / "a", {"only.txt"});
    EXPECT_EQ(pathsOf(readFileCatalog(dir / "a")), std::vector<std::string>{"only.txt"});

    // With both lists gone, the error speaks of files.sha256, not of the fallback.
    fs::remove(dir / "a" / "files.sha256");
    fs::remove(dir / "a" / "image-files.tsv");
    EXPECT_EQ(errorOf([&] { readFileCatalog(dir / "a"); }),
              "failed to open files.sha256: " + (dir / "a" / "files.sha256").string());
}

TEST(FileCatalog, AnImageCatalogThatIsNotTheArchivesIsRefused) {
    TempDir dir;
    const test::FixtureArchive fixture = test::makeSmallArchive(dir / "a", 1);
    test::writeImageCatalogFile(dir / "a", fixture, {{1, "x.txt", "intact", 3}});
    // writeImageCatalogFile has already listed the file's hash in MANIFEST.sha256, so one added
    // line feed is enough to break the match.
    writeFile(dir / "a" / "image-files.tsv", test::readFile(dir / "a" / "image-files.tsv") + "\n");
    EXPECT_NE(errorOf([&] { readFileCatalog(dir / "a"); }).find("untrusted image catalog"),
              std::string::npos);
}

// A FIFO planted as files.sha256 or image-files.tsv must not hang the reader,
// and a link there is never followed.
TEST(FileCatalog, RefusesACatalogThatIsNotAFile) {
    TempDir dir;
    // Asserted, because without the FIFO the next check would only see a missing file.
    ASSERT_EQ(::mkfifo((dir / "files.sha256").c_str(), 0600), 0);
    EXPECT_EQ(errorOf([&] { readFileCatalog(dir.path()); }),
              "failed to open files.sha256: refusing to open " + (dir / "files.sha256").string() +
                  ": it is not an ordinary file");
    fs::remove(dir / "files.sha256");
    // The target is a well-formed list, so the link itself is the only ground for refusing it.
    writeFile(dir / "elsewhere", std::string(64, '0') + "  secret.txt\n");
    fs::create_symlink(dir / "elsewhere", dir / "files.sha256");
    EXPECT_EQ(errorOf([&] { readFileCatalog(dir.path()); }),
              "failed to open files.sha256: refusing to open " + (dir / "files.sha256").string() +
                  ": it is a symbolic link");
    // files.sha256 has to be gone, or the reader would not turn to image-files.tsv at all.
    fs::remove(dir / "files.sha256");
    ASSERT_EQ(::mkfifo((dir / "image-files.tsv").c_str(), 0600), 0);
    EXPECT_EQ(errorOf([&] { readFileCatalog(dir.path()); }), "invalid image catalog file");
}

}  // namespace
}  // namespace tvn
