#include "capture/provenance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    test::writeFile(path, bytes);
}

std::string copyError(const fs::path& archive, const fs::path& folder) {
    try {
        copyProvenanceFolder(archive, folder);
    } catch (const ToolError& error) {
        return error.what();
    }
    return {};
}

TEST(ProvenanceFolder, CopiesNestedFilesWithTheirFolders) {
    test::TempDir dir;
    put(dir / "evidence/label.jpg", "photo");
    put(dir / "evidence/letters/2019/letter.txt", "dear");
    fs::create_directories(dir / "evidence/empty");
    fs::create_directories(dir / "archive");
    copyProvenanceFolder(dir / "archive", dir / "evidence");
    EXPECT_EQ(test::readFile(dir / "archive/provenance/label.jpg"), "photo");
    EXPECT_EQ(test::readFile(dir / "archive/provenance/letters/2019/letter.txt"), "dear");
    const std::string again = copyError(dir / "archive", dir / "evidence");
    EXPECT_EQ(again.substr(0, 11), "provenance/") << again;
    EXPECT_NE(again.find(" already exists in the archive"), std::string::npos) << again;
}

TEST(ProvenanceFolder, RefusesWhatAnArchiveCannotCarry) {
    test::TempDir dir;
    fs::create_directories(dir / "archive");
    fs::create_directories(dir / "empty/sub/deeper");
    put(dir / "file.txt", "x");
    fs::create_directories(dir / "real");
    put(dir / "real/a.txt", "a");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    fs::create_directories(dir / "withlink");
    put(dir / "withlink/a.txt", "a");
    fs::create_symlink(dir / "withlink/a.txt", dir / "withlink/z-link");

    EXPECT_EQ(copyError(dir / "archive", dir / "empty"),
              "--provenance-dir has no files to copy: " + (dir / "empty").string());
    EXPECT_EQ(copyError(dir / "archive", dir / "file.txt"),
              "--provenance-dir is not a folder: " + (dir / "file.txt").string());
    EXPECT_EQ(copyError(dir / "archive", dir / "missing"),
              "--provenance-dir is not a folder: " + (dir / "missing").string());
    EXPECT_EQ(copyError(dir / "archive", dir / "linked"),
              "--provenance-dir cannot be a link: " + (dir / "linked").string());
    EXPECT_EQ(copyError(dir / "archive", dir / "withlink"),
              "--provenance-dir contains a link, which an archive cannot carry: " +
                  (dir / "withlink/z-link").string());
    EXPECT_EQ(copyError(dir.path() / "archive", dir.path()),
              "--provenance-dir cannot overlap the archive directory: " + dir.path().string());
    EXPECT_EQ(copyError(dir / "archive", dir / "archive/provenance"),
              "--provenance-dir is not a folder: " + (dir / "archive/provenance").string());
}

TEST(ToolRoot, FoundUpToFiveFoldersAbove) {
    test::TempDir dir;
    put(dir / "RECOVERY.md", "guide");
    const fs::path five = dir / "a/b/c/d/e";
    const fs::path six = five / "f";
    fs::create_directories(six);
    EXPECT_EQ(findToolRootFrom(five), dir.path());
    EXPECT_EQ(findToolRootFrom(six), six);
    EXPECT_EQ(findToolRootFrom(dir.path()), dir.path());
    EXPECT_EQ(findToolRootFrom({}), fs::current_path());
}

// An installed engine lives in <prefix>/libexec/tolvane and its documents in
// <prefix>/share/tolvane, which no climb from the engine's folder passes.
TEST(ToolRoot, InstalledLayoutSharesItsDocuments) {
    test::TempDir prefix;
    put(prefix / "share/tolvane/RECOVERY.md", "guide");
    const fs::path libexec = prefix / "libexec/tolvane";
    fs::create_directories(libexec);
    EXPECT_EQ(findToolRootFrom(libexec), prefix / "share/tolvane");
}

}  // namespace
}  // namespace tvn
