// The tests find the system's tools whoever runs them: Debian gives an ordinary
// user a PATH without the sbin folders, where mkfs.*, sfdisk and losetup live.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/system_tools.h"
#include "support/test_support.h"

namespace tvn {
namespace {

TEST(ToolLookup, TheSbinFoldersJoinAPathThatLacksThem) {
    const struct {
        std::string path;
        std::string widened;
    } cases[] = {
        {"/usr/local/bin:/usr/bin:/bin", "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"},
        {"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
         "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        // A folder named like one but longer is not that folder.
        {"/usr/sbin2:/bin", "/usr/sbin2:/bin:/usr/local/sbin:/usr/sbin:/sbin"},
        {"/sbin", "/sbin:/usr/local/sbin:/usr/sbin"},
        {"", "/usr/local/sbin:/usr/sbin:/sbin"},
    };
    for (const auto& c : cases) EXPECT_EQ(test::withSystemToolFolders(c.path), c.widened) << c.path;
}

// Under an ordinary user's PATH, a test program's lookup, its direct starts and
// the shells it starts all find the tools in /usr/sbin.
TEST(ToolLookup, AnOrdinaryUsersPathFindsTheSystemsTools) {
    if (!std::filesystem::exists("/usr/sbin/mkfs.ext4") && !std::filesystem::exists("/sbin/mkfs.ext4"))
        GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
    const int status = test::runInChild([] {
        ::setenv("PATH", "/usr/bin:/bin", 1);
        test::findSystemToolsToo();
        int failures = 0;
        if (!test::haveTool("mkfs.ext4")) failures |= 1;
        if (test::runCommand({"mkfs.ext4", "-V"}).status != 0) failures |= 2;
        if (test::runCommand({"sh", "-c", "sfdisk --version"}).status != 0) failures |= 4;
        return failures;
    });
    EXPECT_EQ(status, 0) << "1: haveTool, 2: runCommand, 4: a shell missed a tool in the sbin folders";
}

}  // namespace
}  // namespace tvn
