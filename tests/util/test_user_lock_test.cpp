#include "support/test_user_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

struct stat lstatOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// The lock lives in a folder every user may write (/run/lock): whatever another
// user put there first, the lock root's tests take is a file of root's that no
// one else may open, and taking it never waits on a FIFO or writes through a link.
TEST(TestUserLock, OnlyAFileOfRootsOwnServesAsTheLock) {
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    const fs::path lock = dir / "tolvane-test-user.lock";
    const fs::path target = dir / "target";
    if (!test::runsAsRoot()) {
        // Anyone else makes none, and a FIFO in its place is no lock.
        EXPECT_FALSE(test::TestUserLock(lock).held());
        EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
        ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0);
        EXPECT_FALSE(test::TestUserLock(lock).held());
        return;
    }
    const uid_t other = 4242;  // no user of the machine's need exist for the file's owner
    const struct {
        const char* name;
        std::function<void()> plant;
        bool kept;  // the file there before is the lock
    } rows[] = {
        {"nothing there", [] {}, false},
        {"another user's file",
         [&] {
             test::writeFile(lock, "");
             ASSERT_EQ(::chown(lock.c_str(), other, other), 0);
             ::chmod(lock.c_str(), 0600);
         },
         false},
        {"a link to a file of root's",
         [&] {
             test::writeFile(target, "kept");
             fs::create_symlink(target, lock);
         },
         false},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0); }, false},
        {"a file of root's others may open",
         [&] {
             test::writeFile(lock, "");
             ::chmod(lock.c_str(), 0644);
         },
         false},
        {"root's own", [&] { test::TestUserLock first(lock); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(lock);
        fs::remove(target);
        row.plant();
        const ino_t before = row.kept ? lstatOf(lock).st_ino : 0;
        {
            const test::TestUserLock taken(lock);
            EXPECT_TRUE(taken.held());
            const struct stat now = lstatOf(lock);
            EXPECT_TRUE(S_ISREG(now.st_mode));
            EXPECT_EQ(now.st_uid, 0u);
            EXPECT_EQ(now.st_mode & 077, 0u);
            if (row.kept) {
                EXPECT_EQ(now.st_ino, before);
            }
        }
        if (fs::exists(target)) {
            EXPECT_EQ(test::readFile(target), "kept");
        }
    }
    // Root never goes on without the lock.
    EXPECT_THROW(test::TestUserLock(dir / "missing" / "tolvane-test-user.lock"), std::runtime_error);
}

}  // namespace
}  // namespace tvn
