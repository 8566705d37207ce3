#include "cli/notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace tvn {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(NotificationText, CheckSentence) {
    const struct {
        int needing;
        int checked;
        const char* text;
    } cases[] = {
        {0, 3, ""},
        {-1, 3, ""},
        {1, 3,
         "The scheduled check looked at 3 archives and 1 archive needs attention. Nothing was changed. Open "
         "Tolvane "
         "to see what, and to repair from another copy."},
        {1, 1,
         "The scheduled check looked at 1 archive and 1 archive needs attention. Nothing was changed. Open "
         "Tolvane "
         "to see what, and to repair from another copy."},
        {2, 5,
         "The scheduled check looked at 5 archives and 2 archives need attention. Nothing was changed. Open "
         "Tolvane "
         "to see what, and to repair from another copy."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describeCheckFoundProblems(c.needing, c.checked), c.text) << c.needing;
}

TEST(NotificationText, RepairSentence) {
    const struct {
        int failed;
        int repaired;
        const char* text;
    } cases[] = {
        {0, 4, ""},
        {1, 2,
         "The scheduled repair could not repair 1 copy. The other 2 copies were checked and repaired. "
         "Nothing was "
         "deleted. Open Tolvane to see which, and why."},
        {2, 0,
         "The scheduled repair could not repair 2 copies. Nothing was deleted. Open Tolvane to see which, "
         "and why."},
        {3, 1,
         "The scheduled repair could not repair 3 copies. The other 1 copy was checked and repaired. Nothing "
         "was "
         "deleted. Open Tolvane to see which, and why."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describeRepairsThatFailed(c.failed, c.repaired), c.text) << c.failed;
}

class Notifier : public testing::Test {
protected:
    // A stand-in for notify-send that records its arguments, one a line.
    std::filesystem::path makeNotifier(int exitCode) {
        const auto program = dir / "notifier";
        writeFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                               (dir / "args").string() + "\nexit " + std::to_string(exitCode) + "\n");
        ::chmod(program.c_str(), 0755);
        return program;
    }
    TempDir dir;
};

TEST_F(Notifier, PassesTitleAndMessageAsSeparateOneLineArguments) {
    const auto program = makeNotifier(0);
    EXPECT_TRUE(detail::notifyUserWith(program, "Tolvane", "say \"hi\" \\ now\nand\r\nthen"));
    EXPECT_EQ(readFile(dir / "args"), "--\nTolvane\nsay \"hi\" \\ now and  then\n");
}

TEST_F(Notifier, FailuresGiveFalse) {
    EXPECT_FALSE(detail::notifyUserWith(makeNotifier(1), "Tolvane", "message"));
    EXPECT_FALSE(detail::notifyUserWith(dir / "no-such-notifier", "Tolvane", "message"));
    std::filesystem::remove(dir / "args");
    EXPECT_FALSE(detail::notifyUserWith(makeNotifier(0), "", "message"));
    EXPECT_FALSE(std::filesystem::exists(dir / "args")) << "an empty title must post nothing";
}

// The first absolute folder of PATH with an executable notify-send wins; a
// relative entry (the working folder) is never searched.
TEST_F(Notifier, FindsNotifySendOnTheSearchPath) {
    for (const char* folder : {"first", "second", "third"}) std::filesystem::create_directories(dir / folder);
    writeFile(dir / "second" / "notify-send", "#!/bin/sh\n");
    ::chmod((dir / "second" / "notify-send").c_str(), 0755);
    writeFile(dir / "first" / "notify-send", "not executable");
    const std::string path =
        (dir / "first").string() + "::second:" + (dir / "second").string() + ":" + (dir / "third").string();
    EXPECT_EQ(detail::findNotifier(path.c_str()), dir / "second" / "notify-send");
    const std::string relativeOnly = "second:.";
    EXPECT_EQ(detail::findNotifier(relativeOnly.c_str()), "/usr/bin/notify-send");
    EXPECT_EQ(detail::findNotifier(nullptr), "/usr/bin/notify-send");
}

}  // namespace
}  // namespace tvn
