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

// A login without LANG gives the tools the POSIX locale, in which they print
// non-ASCII names as '_' or '?': the tests' tools get C.UTF-8 then, and a
// UTF-8 locale of the user's stays.
TEST(ToolLookup, ToolsPrintNamesInUtf8WhateverTheLoginSets) {
    const struct {
        const char* lcAll;
        const char* lang;
        const char* printed;
    } cases[] = {
        {nullptr, nullptr, "é"},   {"", "", "é"}, {"C", nullptr, "é"}, {nullptr, "POSIX", "é"},
        {nullptr, "C.UTF-8", "é"},
    };
    for (const auto& c : cases) {
        const int status = test::runInChild([&] {
            for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) ::unsetenv(name);
            if (c.lcAll != nullptr) ::setenv("LC_ALL", c.lcAll, 1);
            if (c.lang != nullptr) ::setenv("LANG", c.lang, 1);
            test::toolsSpeakUtf8();
            // printf's %q quotes a name it cannot print in the locale's character set.
            return test::runCommand({"bash", "-c", "printf '%q' \"$1\"", "bash", "\u00e9"}).out == c.printed
                       ? 0
                       : 1;
        });
        EXPECT_EQ(status, 0) << (c.lcAll ? c.lcAll : "(no LC_ALL)") << " " << (c.lang ? c.lang : "(no LANG)");
    }
}

}  // namespace
}  // namespace tvn
