#include "util/elevation.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.h"
#include "util/system.h"

namespace tvn {
namespace {

using Args = std::vector<std::string>;

TEST(Relaunch, ArgumentVectorCarriesTheWordsAndTheControlDirectory) {
    const struct {
        Args arguments;
        std::string control;
        Args expected;
    } cases[] = {
        {{"tolvane-cli", "inspect", "--drive", "4"},
         "",
         {"/usr/bin/sudo", "--", "/opt/t/tolvane-cli", "inspect", "--drive", "4"}},
        {{"tolvane-cli", "inspect", "--drive", "4"},
         "/tmp/ctl",
         {"/usr/bin/sudo", "--", "/opt/t/tolvane-cli", "inspect", "--drive", "4", "--control-dir",
          "/tmp/ctl"}},
        // A command line that names its control directory keeps it and gets no second one.
        {{"tolvane-cli", "--control-dir", "/a", "archive", "--drive", "2"},
         "/a",
         {"/usr/bin/sudo", "--", "/opt/t/tolvane-cli", "--control-dir", "/a", "archive", "--drive", "2"}},
        // Arguments pass as the same bytes, even ones that look like options of sudo.
        {{"tolvane-cli", "-u", "root", "\xFF"},
         "",
         {"/usr/bin/sudo", "--", "/opt/t/tolvane-cli", "-u", "root", "\xFF"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(buildRelaunchArguments(c.arguments, "/opt/t/tolvane-cli", c.control), c.expected)
            << c.arguments[1];
}

// Without a terminal no one could answer a password prompt: sudo is asked about
// the very command, and runs it only when it needs no password for it.
TEST(Relaunch, WithoutATerminalSudoIsAskedAboutTheCommandAndRunsItOnlyWithoutAPassword) {
    // Standard input from /dev/null for the test, whatever it was started from.
    const int kept = ::dup(STDIN_FILENO);
    ASSERT_GE(kept, 0);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ASSERT_EQ(::dup2(null, STDIN_FILENO), STDIN_FILENO);
    ::close(null);
    struct RestoreInput {
        int fd;
        ~RestoreInput() {
            ::dup2(fd, STDIN_FILENO);
            ::close(fd);
        }
    } restore{kept};
    const std::string self = executablePath().native();
    const struct {
        const char* what;
        int listStatus;  // what the stand-in sudo answers to -n -l
        int expected;
        std::vector<std::string> calls;
    } cases[] = {
        {"runs it without a password",
         0,
         7,
         {"-n -l -- " + self + " inspect --drive 4", "-n -- " + self + " inspect --drive 4"}},
        {"wants a password or refuses", 1, -1, {"-n -l -- " + self + " inspect --drive 4"}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto sudo = dir / "sudo";
        test::writeFile(sudo, "#!/bin/sh\necho \"$*\" >> \"" + (dir / "calls").string() +
                                  "\"\n[ \"$1 $2\" = \"-n -l\" ] && exit " + std::to_string(c.listStatus) +
                                  "\nexit 7\n");
        std::filesystem::permissions(sudo, std::filesystem::perms::owner_all);
        setProcessArguments({"tolvane-cli", "inspect", "--drive", "4"});
        EXPECT_EQ(relaunchElevated(sudo), c.expected) << c.what;
        std::vector<std::string> calls;
        std::istringstream lines(test::readFile(dir / "calls"));
        for (std::string line; std::getline(lines, line);) calls.push_back(line);
        EXPECT_EQ(calls, c.calls) << c.what;
    }
}

TEST(Relaunch, WithoutSudoNothingIsStarted) {
    setProcessArguments({"tolvane-cli", "inspect", "--drive", "4"});
    EXPECT_EQ(relaunchElevated("/nonexistent/sudo"), -1);
}

}  // namespace
}  // namespace tvn
