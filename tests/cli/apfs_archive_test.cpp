// An APFS container archived by `tolvane-cli archive`: the capture's catalogue
// lists every file of the container, and extract-files writes each one, the
// zlib-compressed ones decoded, with the bytes it was built from.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "filesystems/apfs/apfs_fixture.h"
#include "image/image_catalog.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// Builds one archive from the packed fixture image, then checks it twice against the fixture's
// table of expected bytes: first path and size in the catalogue, then the extracted contents. The
// archive step runs as root with the SUDO_ variables naming the test user, while extraction runs
// as that user outright. Both checks share one map of expected sizes, so the catalogue comparison
// must come before the extraction loop that walks it.
TEST(ApfsArchive, CatalogueAndExtractFilesThroughTheCli) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act as the unprivileged test user";
    const passwd* user = ::getpwnam("tolvane-test");
    ASSERT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    const auto& images = test::apfsImages();
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    if (const passwd* caller = ::getpwnam("tolvane-test"))  // the caller's own folder
        (void)::chown(dir.path().c_str(), caller->pw_uid, caller->pw_gid);
    const fs::path out = dir / "out";
    const auto archived =
        test::runCommand({test::cliPath(), "archive", "--from-image", images.packed.string(), "--out",
                          out.string(), "--zstd-level", "1"},
                         {},
                         {"SUDO_UID=" + std::to_string(user->pw_uid),
                          "SUDO_GID=" + std::to_string(user->pw_gid), "SUDO_USER=tolvane-test"});
    ASSERT_EQ(archived.status, 0) << archived.err;
    fs::path archive;
    // The output folder is new and receives one capture, so the directory found here is the
    // archive; plain files beside it are passed over.
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.is_directory()) archive = entry.path();
    ASSERT_FALSE(archive.empty());

    std::map<std::string, std::uint64_t> catalogued;
    const ImageCatalog catalog = readImageCatalog(archive);
    EXPECT_FALSE(catalog.partial);
    for (const ImageCatalogEntry& e : catalog.entries) {
        EXPECT_EQ(e.filesystem, "APFS");
        EXPECT_EQ(e.recoverability, FileState::intact) << e.path;
        if (e.kind == "file") catalogued[e.path] = e.size;
    }
    std::map<std::string, std::uint64_t> expected;
    // rfind with position 0 matches only at the start: "Packed/a" is kept, "x/Packed/a" is not.
    for (const auto& [path, bytes] : images.expected)
        if (path.rfind("Packed/", 0) == 0) expected[path] = bytes.size();
    // Map equality fails on a missing path, an extra one or a differing size.
    EXPECT_EQ(catalogued, expected);

    const fs::path parent = dir / "extracted";
    fs::create_directories(parent);
    // Extraction runs without root, so the user must own the parent to create "x" in it.
    ASSERT_EQ(::chown(parent.c_str(), user->pw_uid, user->pw_gid), 0);
    const fs::path extracted = parent / "x";
    const auto run = test::runCommand(
        test::asUser("tolvane-test", {test::cliPath(), "extract-files", archive.string(), extracted.string(),
                                      "--volume", "1", "--path", "Packed"}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const auto& [path, size] : expected) {
        const std::string written = test::readFile(extracted / "files" / path);
        EXPECT_EQ(written.size(), size) << path;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files' contents.
        EXPECT_TRUE(written == images.expected.at(path)) << path;
    }
}

}  // namespace
}  // namespace tvn
