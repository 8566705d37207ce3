#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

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

}  // namespace
}  // namespace tvn
