/*
 * Checks the two tests that keep archive paths inside their folder: one judges the text of a
 * relative path, the other where a path leads on disk once links are followed.
 */
#include "archive/archive_confinement.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tvn {
namespace {

TEST(ArchivePath, AcceptsOnlyPlainRelativePaths) {
    // The NUL case gives its length explicitly; built from the literal alone, the view would end
    // at "a" and be a valid path.
    const struct {
        std::string_view path;
        bool ok;
    } cases[] = {
        {"image.img.zst.part0001", true},
        {"provenance/photo 1.jpg", true},
        {"specs/README.md", true},
        {".hidden", true},
        {"a..b", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/../b", false},
        {"/etc/passwd", false},
        {"./a", false},
        {"a/./b", false},
        {"a//b", false},
        {"a/", false},
        {"a/..", false},
        {std::string_view("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPlainArchivePath(c.path), c.ok) << c.path;
}

TEST(ArchivePath, NoticesSymbolicLinksThatLeadOut) {
    test::TempDir archive;
    test::TempDir outside;
    std::filesystem::create_directory(archive / "inner");
    std::filesystem::create_directory_symlink(outside.path(), archive / "out");
    // A relative link target is resolved from the folder holding the link, so this alias stays
    // inside the archive.
    std::filesystem::create_directory_symlink("inner", archive / "alias");
    EXPECT_TRUE(staysInsideArchive(archive.path(), archive / "inner" / "file"));
    EXPECT_TRUE(staysInsideArchive(archive.path(), archive / "alias" / "file"));
    // A path that does not exist yet must pass too.
    EXPECT_TRUE(staysInsideArchive(archive.path(), archive / "not-yet-there"));
    EXPECT_FALSE(staysInsideArchive(archive.path(), archive / "out" / "file"));
    EXPECT_FALSE(staysInsideArchive(archive.path(), archive / ".." / "file"));
}

}  // namespace
}  // namespace tvn
