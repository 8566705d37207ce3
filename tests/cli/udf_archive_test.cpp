// A UDF bridge disc (genisoimage -udf) inside an archive: the catalogue reads it
// through its UDF structures, not its ISO 9660 ones, and extract-files writes
// every source file back as it was.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "image/image_archive_fixture.h"
#include "image/image_catalog.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

TEST(UdfArchive, BridgeDiscIsCataloguedAndExtractedThroughUdf) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act as the unprivileged test user";
    const passwd* user = ::getpwnam("tolvane-test");
    ASSERT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    // The unprivileged user has to pass through this folder to reach the disc archive and the
    // output, so it is opened to others before anything is put in it.
    test::TempDir temp;
    ::chmod(temp.path().c_str(), 0755);
    const fs::path src = temp.path() / "src";
    fs::create_directories(src / "docs/deeper");
    test::writeFile(src / "docs/a.txt", "hello\n");
    // The list is 288,894 bytes long: 238,894 digits plus 50,000 line ends. On 2,048-byte sectors
    // that needs 142 of them, with the last one only partly filled, so a wrong length or a lost
    // sector shows up in the comparison at the end.
    std::string numbers;
    for (int i = 1; i <= 50'000; ++i) numbers += std::to_string(i) + "\n";
    test::writeFile(src / "docs/deeper/number list.txt", numbers);
    test::writeFile(src / "empty", "");
    const fs::path iso = temp.path() / "disc.iso";
    const auto made = test::runCommand({"genisoimage", "-quiet", "-udf", "-o", iso.string(), src.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const fs::path archive = temp.path() / "archive";
    test::makeImageArchive(archive, test::readFile(iso));

    const auto catalogued =
        test::runCommand({test::cliPath(), "reader-worker", "catalog-files", archive.string()}, {},
                         test::testUserSudoVariables());
    ASSERT_EQ(catalogued.status, 0) << catalogued.err;
    const ImageCatalog catalog = parseImageCatalog(catalogued.out);
    EXPECT_TRUE(catalog.issues.empty());
    std::set<std::string> paths;
    for (const ImageCatalogEntry& e : catalog.entries) {
        EXPECT_EQ(e.filesystem, "UDF 1.02") << e.path;
        EXPECT_EQ(e.recoverability, FileState::intact) << e.path;
        // An entry with an empty path still has to pass the two checks above; it is only kept out
        // of the list of names.
        if (!e.path.empty()) paths.insert(e.path);
    }
    // The set makes the comparison independent of catalogue order. The zero-length file has to be
    // listed too, although it has no data to read.
    EXPECT_EQ(paths, (std::set<std::string>{"docs", "docs/a.txt", "docs/deeper",
                                            "docs/deeper/number list.txt", "empty"}));

    // Only the parent is created and handed to the test user. The command, running as that user,
    // has to create "out" itself, which it could not do in a folder owned by root.
    const fs::path parent = temp.path() / "extracted";
    fs::create_directories(parent);
    ASSERT_EQ(::chown(parent.c_str(), user->pw_uid, user->pw_gid), 0);
    const fs::path out = parent / "out";
    const auto extracted =
        test::runCommand(test::asUser("tolvane-test", {test::cliPath(), "extract-files", archive.string(),
                                                       out.string(), "--volume", "1", "--path", "docs"}));
    ASSERT_EQ(extracted.status, 0) << extracted.out << extracted.err;
    // The selected folder keeps its whole path below "files", so "docs" is not stripped from the
    // names.
    EXPECT_EQ(test::readFile(out / "files/docs/a.txt"), "hello\n");
    EXPECT_EQ(test::readFile(out / "files/docs/deeper/number list.txt"), numbers);
}

}  // namespace
}  // namespace tvn
