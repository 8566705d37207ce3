// Image catalogues from archives made before readers kept UTF-8 names (every
// non-ASCII byte escaped as %XX) and after (UTF-8 as stored) are both read and
// searched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "library/catalog_fixture.h"
#include "library/file_catalog.h"
#include "library/file_search.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

TEST(ImageCatalogNames, EscapedAndUtf8NamesAreBothRead) {
    test::TempDir dir;
    const test::FixtureArchive older = test::makeSmallArchive(dir / "older", 1);
    const test::FixtureArchive newer = test::makeSmallArchive(dir / "newer", 2);
    // The first catalogue holds escaped names: %C3%A9 stands for the two UTF-8 bytes of é, and %25
    // for a literal percent sign.
    test::writeImageCatalogFile(dir / "older", older,
                                {{1, "docs", "intact", 0, "directory"},
                                 {1, "docs/caf%C3%A9.txt", "intact", 11},
                                 {1, "docs/100%25.txt", "intact", 4}});
    test::writeImageCatalogFile(dir / "newer", newer,
                                {{1, "docs", "intact", 0, "directory"},
                                 {1, "docs/caf\xC3\xA9.txt", "intact", 11},
                                 {1, "docs/\xE6\x97\xA5\xE6\x9C\xAC.txt", "partial", 9}});

    const FileCatalog old = readFileCatalog(dir / "older");
    // Three rows went in but two entries come out: the directory row is dropped, so index 0 is the
    // first file.
    ASSERT_EQ(old.entries.size(), 2u);
    // Escapes are not decoded on reading; the name comes back as the catalogue spells it, behind a
    // prefix for its volume.
    EXPECT_EQ(old.entries[0].path, "volume-1/docs/caf%C3%A9.txt");
    EXPECT_EQ(old.entries[1].path, "volume-1/docs/100%25.txt");
    const FileCatalog current = readFileCatalog(dir / "newer");
    ASSERT_EQ(current.entries.size(), 2u);
    EXPECT_EQ(current.entries[0].path, "volume-1/docs/caf\xC3\xA9.txt");
    EXPECT_EQ(current.entries[1].path, "volume-1/docs/\xE6\x97\xA5\xE6\x9C\xAC.txt");
    EXPECT_EQ(current.entries[1].state, "partial");

    std::vector<std::string> found;
    // The search starts at the folder above both archives. "caf" stops before the é, so it matches
    // whichever way that letter is stored.
    for (const ArchiveFileSearchMatch& m :
         searchArchiveFiles({dir.path()}, "caf", FileSearchMode::automatic, {}))
        found.push_back(m.path);
    // Sorting frees the check from the order in which matches arrive. '%' is 0x25 and sorts before
    // the byte 0xC3, so the escaped name comes first.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found,
              (std::vector<std::string>{"volume-1/docs/caf%C3%A9.txt", "volume-1/docs/caf\xC3\xA9.txt"}));
}

}  // namespace
}  // namespace tvn
