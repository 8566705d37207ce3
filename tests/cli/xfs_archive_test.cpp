// An XFS volume archived by `tolvane-cli archive`: the capture's catalogue lists
// it like fsxfsinfo, and extract-files run as the test user writes every file with
// its source's SHA-256.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "filesystems/fat/fat_test_support.h"
#include "filesystems/xfs/xfs_fixture.h"
#include "image/image_catalog.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// The catalogue is held against two independent lists, the source tree and fsxfsinfo's; the
// extracted contents are then compared by hash.
TEST(XfsArchive, CatalogueAndExtractionThroughTheArchiveMatchTheSource) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act as the unprivileged test user";
    const passwd* user = ::getpwnam("tolvane-test");
    ASSERT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    // getpwnam may reuse its result storage, and user is still read further down. That holds
    // because both calls name the same account.
    if (const passwd* caller = ::getpwnam("tolvane-test"))  // the caller's own folder
        (void)::chown(dir.path().c_str(), caller->pw_uid, caller->pw_gid);
    const fs::path src = dir / "src";
    fs::create_directories(src / "docs/deeper");
    fs::create_directories(src / "many");
    test::writeFile(src / "docs/a.txt", "hello\n");
    std::string numbers;
    // Gives 288894 bytes of text.
    for (int i = 1; i <= 50000; ++i) numbers += std::to_string(i) + "\n";
    test::writeFile(src / "docs/deeper/numbers.txt", numbers);
    // 307217 bytes is 75 blocks of 4096 and 17 bytes more, so a size rounded to whole blocks would
    // change the hash.
    test::writePattern(src / "big.bin", 300 * 1024 + 17, 9);
    // The names alone take 2290 bytes, more than the largest XFS inode of 2048, so this folder's
    // entries cannot be kept inside its inode.
    for (int i = 0; i < 300; ++i)
        test::writeFile(src / "many" / ("file-" + std::to_string(i)), std::to_string(i));
    const fs::path image = dir / "xfs.img";
    test::makeProtoImage(src, image, "24M", {});

    const fs::path out = dir / "out";
    // The variables are those sudo sets, so the root engine sees the test user as its caller.
    const auto archived =
        test::runCommand({test::cliPath(), "archive", "--from-image", image.string(), "--out", out.string(),
                          "--zstd-level", "1"},
                         {},
                         {"SUDO_UID=" + std::to_string(user->pw_uid),
                          "SUDO_GID=" + std::to_string(user->pw_gid), "SUDO_USER=tolvane-test"});
    ASSERT_EQ(archived.status, 0) << archived.err;
    // The engine names the archive's folder itself, so it is looked up.
    fs::path archive;
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.is_directory()) archive = entry.path();
    ASSERT_FALSE(archive.empty());

    const ImageCatalog catalog = readImageCatalog(archive);
    EXPECT_FALSE(catalog.partial);
    EXPECT_TRUE(catalog.issues.empty());
    std::set<std::string> catalogued;
    for (const ImageCatalogEntry& e : catalog.entries) {
        EXPECT_EQ(e.filesystem, "XFS");
        EXPECT_EQ(e.recoverability, FileState::intact) << e.path;
        // An entry without a path has no counterpart in the other two sets.
        if (!e.path.empty()) catalogued.insert(e.path);
    }
    // The walk yields folders as well as files but not src itself, so "docs/deeper" must be
    // catalogued too.
    std::set<std::string> source;
    for (const auto& entry : fs::recursive_directory_iterator(src))
        source.insert(entry.path().lexically_relative(src).string());
    EXPECT_EQ(catalogued, source);
    // fsxfsinfo (libfsxfs) prints the same hierarchy from the raw image.
    const auto hierarchy = test::runCommand({"fsxfsinfo", "-H", image.string()});
    ASSERT_EQ(hierarchy.status, 0) << hierarchy.err;
    std::set<std::string> theirs;
    std::istringstream lines(hierarchy.out);
    // "/docs/a.txt" becomes "docs/a.txt"; a lone "/" and lines that are not paths are left out.
    for (std::string l; std::getline(lines, l);)
        if (l.size() > 1 && l[0] == '/') theirs.insert(l.substr(1));
    EXPECT_EQ(catalogued, theirs);

    const fs::path parent = dir / "extracted";
    fs::create_directories(parent);
    // Root made this folder, so the test user must own it before creating out in it.
    ASSERT_EQ(::chown(parent.c_str(), user->pw_uid, user->pw_gid), 0);
    const fs::path extracted = parent / "out";
    const auto run =
        test::runCommand(test::asUser("tolvane-test", {test::cliPath(), "extract-files", archive.string(),
                                                       extracted.string(), "--volume", "1", "--path", "/"}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(test::sha256sumTree(extracted / "files"), test::sha256sumTree(src));
}

}  // namespace
}  // namespace tvn
