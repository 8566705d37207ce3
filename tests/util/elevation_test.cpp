#include "util/elevation.h"

#include <gtest/gtest.h>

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

TEST(Relaunch, WithoutATerminalNothingIsStarted) {
    // The test runner's standard input is not a terminal, so sudo could not ask for a password.
    setProcessArguments({"tolvane-cli", "inspect", "--drive", "4"});
    EXPECT_EQ(relaunchElevated(), -1);
}

}  // namespace
}  // namespace tvn
