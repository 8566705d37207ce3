/*
 * Tests the archive log and its lock against real files in temporary directories. The open log is
 * shared by the whole process: openLogFile picks the directory whose archive.log later log calls
 * write to, and closeLogFile ends that, so a test closes the log before it reads the file back.
 * CaptureLogLock holds the same archive.log, and while it lives, logging to that directory goes
 * through its descriptor. Contention between processes is tried with the flock tool and the probe
 * program.
 */
#include "util/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

TEST(ArchiveLog, LinesReachTheOpenLogOnly) {
    test::TempDir first;
    test::TempDir second;
    openLogFile(first.path());
    logWarn("to first");
    // Opening another log without closing the first moves the output: later lines go to the second
    // directory alone.
    openLogFile(second.path());
    logError("to second");
    closeLogFile();
    // Logging with no log open must do no harm, and the line must not land in the log closed last.
    logInfo("to neither");
    openLogFile(first / "missing-dir");  // silently stays off
    logInfo("still neither");
    closeLogFile();

    const std::string a = test::readFile(first / "archive.log");
    const std::string b = test::readFile(second / "archive.log");
    // Times are UTC to the second. Level names are padded to five characters, so INFO and WARN are
    // followed by two spaces and ERROR by one.
    EXPECT_TRUE(
        std::regex_search(a, std::regex(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] INFO  Log file opened: )")));
    EXPECT_TRUE(std::regex_search(a, std::regex(R"(\] WARN  to first\n$)")));
    EXPECT_EQ(a.find("to second"), std::string::npos);
    EXPECT_TRUE(std::regex_search(b, std::regex(R"(\] ERROR to second\n$)")));
    EXPECT_EQ(b.find("neither"), std::string::npos);
}

TEST(CaptureLogLock, RefusesASecondHolderInThisAndAnotherProcess) {
    test::TempDir dir;
    {
        // With false the lock creates a missing archive.log; with true the file must already
        // exist. That is why the first lock on a fresh directory passes false, and later ones can
        // pass true.
        CaptureLogLock lock(dir.path(), false);
        try {
            // A POSIX record lock belongs to the process and would let this second attempt
            // through, so the refusal has to be checked within one process too.
            CaptureLogLock again(dir.path(), true);
            FAIL() << "second lock taken";
        } catch (const ToolError& error) {
            EXPECT_STREQ(error.what(), "another capture is using this archive directory");
        }
        if (test::haveTool("flock")) {
            // With -n the tool fails at once; without it, it would wait for the lock this test
            // itself holds.
            const auto held = test::runCommand({"flock", "-n", (dir / "archive.log").string(), "true"});
            EXPECT_NE(held.status, 0);
        }
    }
    CaptureLogLock afterRelease(dir.path(), true);

    // The lock held by another process refuses this one.
    test::TempDir other;
    test::ChildProcess holder({TVN_UTIL_PROBE, "hold-lock", other.path().string()});
    // The word arrives once the other process has its lock, so the attempt below does not depend
    // on timing.
    ASSERT_EQ(holder.readLine(), "locked");
    EXPECT_THROW(CaptureLogLock(other.path(), true), ToolError);
    // End of input makes the holder drop its lock and exit; waiting for it keeps the last attempt
    // from racing the release.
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
        // rfind with position 0 tests for a prefix, so the system's wording after errno 2 (ENOENT)
        // is not compared.
        EXPECT_EQ(
            std::string(error.what())
                .rfind("open capture log for locking: " + (dir / "archive.log").string() + " (errno 2", 0),
            0u)
            << error.what();
    }
    test::writeFile(dir / "other", "");
    // The hard link raises the file's link count to 2, which the lock refuses.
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

// A folder name holding a newline must not forge a log line, and a NUL must not
// cut the line or an error message short.
TEST(ArchiveLog, ControlCharactersAreShownAsEscapes) {
    test::TempDir dir;
    openLogFile(dir.path());
    using namespace std::string_literals;
    // The s suffix keeps the whole length; a plain literal would end at the NUL.
    logWarn("folder a\n[2020-01-01T00:00:00Z] INFO  forged\tline\0end\x7f"s);
    closeLogFile();
    const std::string text = test::readFile(dir / "archive.log");
    EXPECT_NE(text.find("] WARN  folder a\\n[2020-01-01T00:00:00Z] INFO  forged\\tline\\x00end\\x7f\n"),
              std::string::npos)
        << text;
    // One newline ends the "Log file opened" line and one the warning; an unescaped newline in the
    // message would make three.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_STREQ(ToolError("name a\0b"s).what(), "name a\\0b");
}

// The log of a folder whose lock this process holds is written through the
// lock's descriptor: the path is not opened a second time.
TEST(ArchiveLog, IsWrittenThroughTheLocksDescriptor) {
    test::TempDir dir;
    {
        const CaptureLogLock lock(dir.path(), false);
        // The rename separates path from descriptor: writing through the lock lands in held.log,
        // while opening the path would create a new archive.log.
        ASSERT_EQ(::rename((dir / "archive.log").c_str(), (dir / "held.log").c_str()), 0);
        openLogFile(dir.path());
        logInfo("through the lock");
        closeLogFile();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "archive.log"));
    EXPECT_NE(test::readFile(dir / "held.log").find("INFO  through the lock\n"), std::string::npos);
    // Once the lock is gone, its descriptor is no longer the log's.
    openLogFile(dir.path());
    logInfo("opened afresh");
    closeLogFile();
    EXPECT_NE(test::readFile(dir / "archive.log").find("opened afresh"), std::string::npos);
    EXPECT_EQ(test::readFile(dir / "held.log").find("opened afresh"), std::string::npos);
}

// A link planted as the log is never written through, nor a file created where it points.
TEST(ArchiveLog, NeverOpensThroughALink) {
    test::TempDir dir;
    test::TempDir outside;
    test::writeFile(outside / "secret.txt", "root's\n");
    // The first target exists and must keep its content; the second does not, and would be created
    // if the link were followed.
    for (const char* target : {"secret.txt", "new.txt"}) {
        // Removes the link, not its target. In the first round there is nothing to remove, which
        // is not an error.
        std::filesystem::remove(dir / "archive.log");
        ASSERT_EQ(::symlink((outside / target).c_str(), (dir / "archive.log").c_str()), 0);
        openLogFile(dir.path());
        logInfo("must not arrive");
        closeLogFile();
    }
    EXPECT_EQ(test::readFile(outside / "secret.txt"), "root's\n");
    EXPECT_FALSE(std::filesystem::exists(outside / "new.txt"));
}

}  // namespace
}  // namespace tvn
