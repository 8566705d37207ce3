#include "util/archive_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"
#include "util/archive_file.h"
#include "util/durable.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(ArchiveFolder, KnowsWhichNamesLieInsideIt) {
    TempDir dir;
    fs::create_directories(dir / "a" / "sub");
    fs::create_directory_symlink(dir / "a", dir / "alias");
    const ArchiveFolder folder(dir / "a");
    const struct {
        fs::path path;
        std::optional<fs::path> relative;
    } cases[] = {
        {dir / "a" / "x", fs::path("x")},
        {dir / "a" / "sub" / "x", fs::path("sub/x")},
        {dir / "a", fs::path(".")},
        {dir / "a" / "", fs::path(".")},
        {dir / "a" / "sub" / ".." / "y", fs::path("y")},
        {dir / "alias" / "x", std::nullopt},  // another name, judged by name alone
        {fs::canonical(dir / "a") / "x", fs::path("x")},
        {dir / "a" / ".." / "b" / "x", std::nullopt},
        {dir / "ab" / "x", std::nullopt},
        {dir.path(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(folder.relativeOf(c.path), c.relative) << c.path;
}

// The folder's owner moves it away and puts a link to another folder in its
// place: writes go nowhere but the held folder, and stop once its name leads
// elsewhere; removals of its own files still reach the held folder.
TEST(ArchiveFolder, WritesNeverFollowTheNameOnceTheFolderIsSwapped) {
    TempDir dir;
    const fs::path archive = dir / "archive";
    const fs::path other = dir / "other";
    fs::create_directory(archive);
    fs::create_directory(other);
    writeFile(other / "status", "theirs");
    const ArchiveFolder folder(archive);
    const ArchiveFolderScope scope(folder);
    writeFileAtomically(archive / "status", std::string_view("ours"), "status");
    writeFile(archive / "leftover", "x");

    fs::rename(archive, dir / "moved");
    fs::create_directory_symlink(other, archive);
    const std::string stopped = "stopped: " + archive.string() +
                                " no longer leads to the archive folder this command opened (it was moved or "
                                "replaced while the command ran); nothing more is written";
    EXPECT_EQ(
        test::errorOf([&] { writeFileAtomically(archive / "status", std::string_view("new"), "status"); }),
        stopped);
    EXPECT_EQ(test::errorOf([&] { appendLineLocked(archive / "log", "line\n", "log"); }),
              "opening log: " + stopped);
    EXPECT_EQ(test::errorOf([&] { createFoldersInFolder(archive / "made"); }), stopped);
    EXPECT_EQ(test::errorOf([&] { openInFolder(archive / "new", O_WRONLY | O_CREAT | O_EXCL); }), stopped);
    EXPECT_EQ(unlinkInFolder(archive / "leftover"), 0);
    EXPECT_EQ(readFile(other / "status"), "theirs");
    EXPECT_EQ(fs::directory_iterator(other)->path().filename(), "status");
    EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
    EXPECT_EQ(readFile(dir / "moved" / "status"), "ours");
    EXPECT_FALSE(fs::exists(dir / "moved" / "leftover"));
    // Reads go to the held folder too.
    EXPECT_EQ(readArchiveFileIfPresent(archive, "status", 100), "ours");
    // A later stage of the same run that holds the folder again reaches it from
    // the folder already held, never by the swapped name.
    EXPECT_EQ(test::errorOf([&] { const ArchiveFolder again(archive); }), stopped);
}

// Held again by a later stage of a run, inside the folder held first: the same
// folder, or one below it, from the first one's descriptor.
TEST(ArchiveFolder, AFolderHeldAgainIsReachedFromTheOneHeld) {
    TempDir dir;
    fs::create_directories(dir / "archive" / "sub");
    const ArchiveFolder outer(dir / "archive");
    const ArchiveFolderScope scope(outer);
    const ArchiveFolder again(dir / "archive");
    const ArchiveFolder below(dir / "archive" / "sub");
    struct stat first {
    }, second{}, third{};
    ASSERT_EQ(::fstat(outer.fd(), &first), 0);
    ASSERT_EQ(::fstat(again.fd(), &second), 0);
    ASSERT_EQ(::fstat(below.fd(), &third), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_NE(first.st_ino, third.st_ino);
    EXPECT_EQ(again.relativeOf(dir / "archive" / "x"), fs::path("x"));
    EXPECT_EQ(below.relativeOf(dir / "archive" / "sub" / "x"), fs::path("x"));
}

// Below the held folder no link is followed, for writes as for reads.
TEST(ArchiveFolder, NeverFollowsALinkBelowTheFolder) {
    TempDir dir;
    const fs::path archive = dir / "archive";
    fs::create_directory(archive);
    fs::create_directory(dir / "other");
    fs::create_directory_symlink(dir / "other", archive / "sub");
    const ArchiveFolder folder(archive);
    const ArchiveFolderScope scope(folder);
    EXPECT_NE(test::errorOf([&] { writeFileAtomically(archive / "sub" / "x", std::string_view("x"), "x"); }),
              "(no error)");
    EXPECT_NE(test::errorOf([&] { createFoldersInFolder(archive / "sub" / "deeper"); }), "(no error)");
    EXPECT_TRUE(fs::is_empty(dir / "other"));
}

}  // namespace
}  // namespace tvn
