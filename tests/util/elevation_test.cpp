#include "util/elevation.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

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

// Standard input and standard error of the test, for one case: /dev/null, or
// the far end of a terminal of the test's own; put back when it ends.
class StandardStreams {
public:
    explicit StandardStreams(bool terminal) {
        keptInput_ = ::dup(STDIN_FILENO);
        keptError_ = ::dup(STDERR_FILENO);
        int far = -1;
        if (terminal) {
            if (::openpty(&near_, &far, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        } else {
            far = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        }
        ::dup2(far, STDIN_FILENO);
        ::dup2(far, STDERR_FILENO);
        ::close(far);
    }
    ~StandardStreams() {
        ::dup2(keptInput_, STDIN_FILENO);
        ::dup2(keptError_, STDERR_FILENO);
        ::close(keptInput_);
        ::close(keptError_);
        if (near_ >= 0) ::close(near_);
    }
    StandardStreams(const StandardStreams&) = delete;
    StandardStreams& operator=(const StandardStreams&) = delete;

private:
    int keptInput_ = -1;
    int keptError_ = -1;
    int near_ = -1;
};

// Every way a relaunch ends, through a stand-in sudo: what it answers to
// `-n -l` with the command and without one, and whether the command it is
// asked to run starts (the elevated engine's announcement) and how it ends.
// Only a run that announced its start gives a status; sudo's own end never does.
TEST(Relaunch, OnlyARunThatStartedGivesItsStatusAndEachRefusalIsNamed) {
    const std::string self = executablePath().native();
    const std::string command = self + " inspect --drive 4";
    // What the stand-in was asked, one letter a call: L "-n -l -- COMMAND",
    // A "-n -l", N "-n -- COMMAND", T "-- COMMAND".
    const std::map<char, std::string> asked{
        {'L', "-n -l -- " + command}, {'A', "-n -l"}, {'N', "-n -- " + command}, {'T', "-- " + command}};
    struct StandIn {
        int listsCommand;  // status of `sudo -n -l -- COMMAND`
        int listsRules;    // status of `sudo -n -l`
        const char* run;   // what the run does: "start" announces the engine's start
    };
    struct Outcome {
        std::optional<ElevationRefusal> refusal;
        int status;
    };
    using R = ElevationRefusal;
    const struct {
        const char* what;
        bool terminal;
        StandIn sudo;
        Outcome expected;
        const char* calls;
    } cases[] = {
        {"no terminal, sudo runs it without a password", false, {0, 0, "start; exit 7"}, {{}, 7}, "LN"},
        {"no terminal, the elevated run ends with 1", false, {0, 0, "start; exit 1"}, {{}, 1}, "LN"},
        // Another rule of the user's is NOPASSWD, so sudo lists the command, but
        // its own rule wants a password: sudo ends with 1 and nothing started.
        {"no terminal, the command's rule wants a password",
         false,
         {0, 0, "exit 1"},
         {R::passwordNeeded, 0},
         "LNL"},
        {"no terminal, sudo lists rules and none is for it", false, {1, 0, ""}, {R::noRule, 0}, "LA"},
        // sudo wants the password before it says anything, even that it has no
        // rule for the user: no terminal is all that can be said.
        {"no terminal, sudo lists nothing and wants a password",
         false,
         {1, 1, "exit 1"},
         {R::passwordBeforeAnswer, 0},
         "LANL"},
        // listpw=always: sudo lists nothing without a password, yet runs the
        // command without one.
        {"no terminal, sudo lists nothing but runs it", false, {1, 1, "start; exit 0"}, {{}, 0}, "LAN"},
        {"at a terminal, it runs", true, {1, 1, "start; exit 0"}, {{}, 0}, "T"},
        {"at a terminal, the elevated run is killed", true, {1, 1, "start; kill -KILL $$"}, {{}, 3}, "T"},
        {"at a terminal, sudo lets it run but got no right password",
         true,
         {0, 0, "exit 1"},
         {R::passwordNotGiven, 0},
         "TL"},
        {"at a terminal, sudo lists rules and none is for it", true, {1, 0, "exit 1"}, {R::noRule, 0}, "TLA"},
        // What sudo says once it has the password, where it lists nothing without one.
        {"at a terminal, sudo says the user is not in the sudoers file",
         true,
         {1, 1, "echo 'me is not in the sudoers file.' >&2; exit 1"},
         {R::noRule, 0},
         "T"},
        {"at a terminal, sudo says no rule lets the user run the command",
         true,
         {1, 1, "echo \"Sorry, user me is not allowed to execute '$3' as root on here.\" >&2; exit 1"},
         {R::noRule, 0},
         "T"},
        {"at a terminal, sudo got three wrong passwords",
         true,
         {1, 1, "echo 'sudo: 3 incorrect password attempts' >&2; exit 1"},
         {R::passwordNotGiven, 0},
         "T"},
        // Only what sudo said before the command began counts.
        {"at a terminal, the elevated run prints what sudo would",
         true,
         {1, 1, "start; echo 'me is not in the sudoers file.' >&2; exit 5"},
         {{}, 5},
         "T"},
        {"at a terminal, sudo refused and lists nothing", true, {1, 1, "exit 1"}, {R::refused, 0}, "TLA"},
        {"at a terminal, sudo ended well but started nothing",
         true,
         {1, 1, "exit 0"},
         {R::refused, 0},
         "TLA"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto sudo = dir / "sudo";
        const std::string calls = (dir / "calls").string();
        test::writeFile(sudo, "#!/bin/sh\necho \"$*\" >> \"" + calls + "\"\nstart() { kill -" +
                                  std::to_string(elevatedStartSignal()) +
                                  " $PPID; }\n[ \"$*\" = \"-n -l\" ] && exit " +
                                  std::to_string(c.sudo.listsRules) + "\n[ \"$1 $2\" = \"-n -l\" ] && exit " +
                                  std::to_string(c.sudo.listsCommand) + "\n" + c.sudo.run + "\n");
        std::filesystem::permissions(sudo, std::filesystem::perms::owner_all);
        setProcessArguments({"tolvane-cli", "inspect", "--drive", "4"});
        RelaunchResult result;
        {
            const StandardStreams streams(c.terminal);
            result = relaunchElevated(sudo);
        }
        EXPECT_EQ(result.refusal, c.expected.refusal) << c.what;
        if (!c.expected.refusal) {
            EXPECT_EQ(result.status, c.expected.status) << c.what;
        }
        std::vector<std::string> seen;
        std::istringstream lines(test::readFile(dir / "calls"));
        for (std::string line; std::getline(lines, line);) seen.push_back(line);
        std::vector<std::string> expectedCalls;
        for (const char* call = c.calls; *call != '\0'; ++call) expectedCalls.push_back(asked.at(*call));
        EXPECT_EQ(seen, expectedCalls) << c.what;
    }
}

TEST(Relaunch, WithoutSudoNothingIsStarted) {
    setProcessArguments({"tolvane-cli", "inspect", "--drive", "4"});
    EXPECT_EQ(relaunchElevated("/nonexistent/sudo").refusal, ElevationRefusal::noSudo);
}

}  // namespace
}  // namespace tvn
