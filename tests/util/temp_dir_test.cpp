#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// What a test leaves in its folder is removed with it, whatever modes it left:
// an ordinary user's run otherwise keeps such folders and fails for them.
TEST(TempDir, RemovesFoldersLeftWithoutWriteOrSearchPermission) {
    const struct {
        const char* name;
        fs::perms mode;
    } rows[] = {
        {"read-only", fs::perms::owner_read | fs::perms::owner_exec},
        {"unsearchable", fs::perms::owner_read | fs::perms::owner_write},
        {"closed", fs::perms::none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path top;
        {
            std::optional<test::TempDir> dir(std::in_place);
            top = dir->path();
            fs::create_directories(*dir / "a" / "b");
            test::writeFile(*dir / "a" / "b" / "file", "bytes");
            // A link out of the folder is removed, never followed.
            test::TempDir outside;
            test::writeFile(outside / "kept", "kept");
            fs::create_directory_symlink(outside.path(), *dir / "a" / "b" / "out");
            fs::permissions(*dir / "a" / "b", row.mode);
            fs::permissions(*dir / "a", row.mode);
            dir.reset();
            EXPECT_TRUE(fs::exists(outside / "kept"));
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    }
}

// A user's folder for temporary files first made while a shared temporary
// folder stood went with it: the user's programs still get one they may write
// where the temporary folder is root's alone, as a root run's is.
TEST(AsUser, AUsersTemporaryFolderOutlivesASharedFolderItWasMadeIn) {
    if (!test::runsAsRoot()) GTEST_SKIP() << "skipped: acting as the test user needs root";
    const std::vector<std::string> makesATemporaryFile{"sh", "-c", "f=$(mktemp) && rm \"$f\""};
    {
        test::SharedTemporaryFolder shared;
        EXPECT_EQ(test::runCommand(test::asTestUser(makesATemporaryFile)).status, 0);
    }
    test::TempDir rootsOwn;
    fs::permissions(rootsOwn.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    const char* saved = std::getenv("TMPDIR");
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TMPDIR", rootsOwn.path().c_str(), 1);
    const auto after = test::runCommand(test::asTestUser(makesATemporaryFile));
    if (before)
        ::setenv("TMPDIR", before->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(after.status, 0) << after.err;
}

}  // namespace
}  // namespace tvn
