// HFS+ and classic HFS volumes archived by `tolvane-cli archive`: the capture's
// catalogue lists them as the reader does, compressed and link entries are
// metadata-only, and extract-files writes data and resource forks back.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "filesystems/hfs/hfs_fixture.h"
#include "image/image_catalog.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// Runs the archive command with sudo's variables naming tolvane-test, so it behaves as an elevated
// run started by that user. Returns the first folder found under out, because the archive's own
// name is not known beforehand. Failures throw, since gtest's ASSERT macros cannot be used in a
// function that returns a value.
fs::path archiveAsTestUser(const test::TempDir& dir, const fs::path& image) {
    const passwd* user = ::getpwnam("tolvane-test");
    if (user == nullptr) throw std::runtime_error("the user tolvane-test is missing; run scripts/setup");
    fs::permissions(dir.path(), fs::perms(0755));
    if (const passwd* caller = ::getpwnam("tolvane-test"))  // the caller's own folder
        (void)::chown(dir.path().c_str(), caller->pw_uid, caller->pw_gid);
    const fs::path out = dir / "out";
    const auto result =
        test::runCommand({test::cliPath(), "archive", "--from-image", image.string(), "--out", out.string(),
                          "--zstd-level", "1"},
                         {},
                         {"SUDO_UID=" + std::to_string(user->pw_uid),
                          "SUDO_GID=" + std::to_string(user->pw_gid), "SUDO_USER=tolvane-test"});
    if (result.status != 0) throw std::runtime_error("archive failed: " + result.err);
    // Plain files beside the archive folder are passed over; ending the loop without a folder is
    // an error.
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.is_directory()) return entry.path();
    throw std::runtime_error("archive made no folder");
}

// Runs extract-files skipping unsupported entries; the exit status says whether
// anything was skipped.
fs::path extractAsTestUser(const test::TempDir& dir, const fs::path& archive, const std::string& path,
                           bool expectSkipped) {
    const passwd* user = ::getpwnam("tolvane-test");
    // extract-files runs as the test user and makes out itself, so the folder above it must exist
    // and belong to that user.
    const fs::path parent = dir / "extracted";
    fs::create_directories(parent);
    if (::chown(parent.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown failed");
    const fs::path out = parent / "out";
    const auto run = test::runCommand(
        test::asUser("tolvane-test", {test::cliPath(), "extract-files", archive.string(), out.string(),
                                      "--volume", "1", "--path", path, "--skip-unsupported"}));
    // Skipped entries turn the status into 2 even though the supported files were written. EXPECT
    // lets the caller go on to compare those files.
    EXPECT_EQ(run.status, expectSkipped ? 2 : 0) << run.out << run.err;
    EXPECT_FALSE(fs::exists(out / "INCOMPLETE.txt"));
    return out;
}

// Checks the same HFS+ volume twice: first the states in the catalogue stored with the archive,
// then the bytes that extraction writes.
TEST(HfsArchive, PlusVolumeCataloguesAndExtractsThroughTheArchive) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act as the unprivileged test user";
    test::TempDir dir;
    const fs::path archive = archiveAsTestUser(dir, test::plusFixture() / "plus.img");

    const ImageCatalog catalog = readImageCatalog(archive);
    // A resource fork has the same path as its file, so stream entries get ":rsrc" added; without
    // it one fork's state would overwrite the other's.
    std::map<std::string, std::string> state;
    for (const ImageCatalogEntry& e : catalog.entries) {
        EXPECT_EQ(e.filesystem, "HFS+");
        state[e.path + (e.kind == "stream" ? ":rsrc" : "")] = std::string(fileStateName(e.recoverability));
    }
    // Indexing a path the catalogue lacks yields an empty string, so a missing entry fails the
    // comparison here.
    EXPECT_EQ(state["hello.txt"], "intact");
    EXPECT_EQ(state["frag.bin"], "intact");
    // HFS+ stores names decomposed: the expected é is a plain e followed by the combining accent
    // U+0301, bytes CC 81.
    EXPECT_EQ(state["Docs/Re\xCC\x81sume\xCC\x81.txt"], "intact");
    EXPECT_EQ(state["compressed.txt"], "metadata-only");
    EXPECT_EQ(state["link"], "metadata-only");
    EXPECT_EQ(state["hardlink"], "metadata-only");

    // The selection from the root includes the compressed file and the links, so skipped entries
    // and status 2 are expected.
    const fs::path out = extractAsTestUser(dir, archive, "/", true);
    EXPECT_EQ(test::readFile(out / "files" / "hello.txt"), test::plusHello());
    EXPECT_EQ(test::readFile(out / "files" / "frag.bin"), test::plusFragmented());
    EXPECT_FALSE(fs::exists(out / "files" / "compressed.txt"));
    std::set<std::string> streams;
    // Streams are compared by content, without relying on the names they get in the folder.
    for (const auto& e : fs::directory_iterator(out / "streams")) streams.insert(test::readFile(e.path()));
    EXPECT_EQ(streams, std::set<std::string>{test::plusResource()});
}

// Lists the classic volume as the test user, then extracts one file that has both a data and a
// resource fork.
TEST(HfsArchive, ClassicVolumeBrowsesAndExtractsItsResourceFork) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act as the unprivileged test user";
    test::TempDir dir;
    const fs::path archive = archiveAsTestUser(dir, test::classicFixture() / "classic.img");
    const auto browse = test::runCommand(
        test::asUser("tolvane-test", {test::cliPath(), "browse", archive.string(), "--volume", "1"}));
    ASSERT_EQ(browse.status, 0) << browse.err;
    EXPECT_NE(browse.out.find("WithRes"), std::string::npos) << browse.out;
    // The byte 8E is é in Mac Roman; the listing shows it as a percent escape.
    EXPECT_NE(browse.out.find("Caf%8E"), std::string::npos) << browse.out;

    // One supported file is selected, so nothing is skipped and the status must be 0.
    const fs::path out = extractAsTestUser(dir, archive, "WithRes", false);
    EXPECT_EQ(test::readFile(out / "files" / "WithRes"), "data fork\n");
    std::set<std::string> streams;
    for (const auto& e : fs::directory_iterator(out / "streams")) streams.insert(test::readFile(e.path()));
    EXPECT_EQ(streams, std::set<std::string>{test::hfsPattern(286, 3)});
}

}  // namespace
}  // namespace tvn
