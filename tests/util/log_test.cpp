#include "util/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

TEST(ArchiveLog, LinesReachTheOpenLogOnly) {
    test::TempDir first;
    test::TempDir second;
    openLogFile(first.path());
    logWarn("to first");
    openLogFile(second.path());
    logError("to second");
    closeLogFile();
    logInfo("to neither");
    openLogFile(first / "missing-dir");  // silently stays off
    logInfo("still neither");
    closeLogFile();

    const std::string a = test::readFile(first / "archive.log");
    const std::string b = test::readFile(second / "archive.log");
    EXPECT_TRUE(std::regex_search(a, std::regex(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] INFO  Log file opened: )")));
    EXPECT_TRUE(std::regex_search(a, std::regex(R"(\] WARN  to first\n$)")));
    EXPECT_EQ(a.find("to second"), std::string::npos);
    EXPECT_TRUE(std::regex_search(b, std::regex(R"(\] ERROR to second\n$)")));
    EXPECT_EQ(b.find("neither"), std::string::npos);
}

TEST(CaptureLogLock, RefusesASecondHolderInThisAndAnotherProcess) {
    test::TempDir dir;
    {
        CaptureLogLock lock(dir.path(), false);
        try {
            CaptureLogLock again(dir.path(), true);
            FAIL() << "second lock taken";
        } catch (const ToolError& error) {
            EXPECT_STREQ(error.what(), "another capture is using this archive directory");
        }
        if (test::haveTool("flock")) {
            const auto held = test::runCommand({"flock", "-n", (dir / "archive.log").string(), "true"});
            EXPECT_NE(held.status, 0);
        }
    }
    CaptureLogLock afterRelease(dir.path(), true);

    // The lock held by another process refuses this one.
    test::TempDir other;
    test::ChildProcess holder({TVN_UTIL_PROBE, "hold-lock", other.path().string()});
    ASSERT_EQ(holder.readLine(), "locked");
    EXPECT_THROW(CaptureLogLock(other.path(), true), ToolError);
    holder.closeInput();
    EXPECT_EQ(holder.wait(), 0);
    CaptureLogLock nowFree(other.path(), true);
}

TEST(CaptureLogLock, RefusesMissingLinkedAndSymlinkedLogs) {
    test::TempDir dir;
    try {
        CaptureLogLock lock(dir.path(), true);
        FAIL();
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("open capture log for locking: " + (dir / "archive.log").string() + " (errno 2", 0), 0u)
            << error.what();
    }
    test::writeFile(dir / "other", "");
    ASSERT_EQ(::link((dir / "other").c_str(), (dir / "archive.log").c_str()), 0);
    try {
        CaptureLogLock lock(dir.path(), true);
        FAIL();
    } catch (const ToolError& error) {
        EXPECT_STREQ(error.what(), "capture log must be an ordinary file with one link");
    }
    test::TempDir linked;
    ASSERT_EQ(::symlink((dir / "other").c_str(), (linked / "archive.log").c_str()), 0);
    EXPECT_THROW(CaptureLogLock(linked.path(), false), ToolError);
}

}  // namespace
}  // namespace tvn
