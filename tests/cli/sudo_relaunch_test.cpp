// A command that needs root, run by an ordinary user without a terminal, goes
// through sudo exactly when sudo runs that very command without a password,
// over the layouts of the user's sudo rules; every other layout ends with the
// engine's own reason and status 2, never with sudo's refusal as the result.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/as_user_words.h"
#include "support/runs_as_root.h"
#include "support/sudo_rules.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// The test user's sudo rules for one case, each in a file of this run's own
// under /etc/sudoers.d (test::sudoRulePath), in the order given; removed again
// at the end.
class SudoRules {
public:
    SudoRules(const std::string& tag, const std::vector<std::string>& lines) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const fs::path file = test::sudoRulePath(tag + "-" + std::to_string(i + 1));
            files_.push_back(file);
            std::ofstream(file) << lines[i] << "\n";
            ::chmod(file.c_str(), 0440);
            const auto checked = runCommand({"visudo", "-cqf", file.string()});
            EXPECT_EQ(checked.status, 0) << lines[i] << ": " << checked.out << checked.err;
        }
    }
    ~SudoRules() {
        for (const fs::path& file : files_) fs::remove(file);
    }
    SudoRules(const SudoRules&) = delete;
    SudoRules& operator=(const SudoRules&) = delete;

private:
    std::vector<fs::path> files_;
};

bool sudoReadsItsDropInFolder() {
    std::ifstream sudoers("/etc/sudoers");
    for (std::string line; std::getline(sudoers, line);)
        if (line == "@includedir /etc/sudoers.d" || line == "#includedir /etc/sudoers.d") return true;
    return false;
}

TEST(SudoRelaunch, WithoutATerminalRunsTheCommandWhenSudoGrantsItWithoutAPassword) {
    if (!test::runsAsRoot())
        GTEST_SKIP() << "needs root to write sudo rules for the test user and to act as it";
    if (::getpwnam("tolvane-test") == nullptr) GTEST_SKIP() << "the test user tolvane-test is missing";
    if (!fs::exists("/usr/bin/sudo") || !sudoReadsItsDropInFolder())
        GTEST_SKIP() << "no sudo here that reads /etc/sudoers.d";

    // The engine where the test user may run it and only root may change it.
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string engine = (dir / "tolvane-cli").string();
    fs::copy_file(test::cliPath(), engine);
    // unmount needs root; run as root for the user it names an image nothing
    // attached, which only the root run can say.
    const std::string image = "/nonexistent/tolvane-sudo-relaunch-" + std::to_string(::getpid());
    const std::string command = engine + " unmount " + image;
    const std::string rootsAnswer = "no attached disk image is backed by " + image;
    const std::string noPrompt = "sudo could not prompt for a password (no terminal is attached)";
    const std::string noRule = "sudo has no rule that lets you run this command as root";
    // Where sudo wants the password before it says anything, a terminal is not
    // promised to help: the user may have no rule at all.
    const std::string onlySudoKnows =
        "sudo wants a password before it says whether you may run this command as root";

    // Rules name this command or a harmless program, never ALL, so no other test
    // of the test user gains or loses a right by them; that user has no password,
    // so a rule that wants one grants nothing.
    const std::string me = "tolvane-test ALL=(root) ";
    const struct {
        const char* layout;
        std::vector<std::string> rules;
        bool runsAsRoot;
        std::vector<std::string> reasons;  // the engine's, one of these when nothing runs
    } cases[] = {
        {"a password rule only", {me + command}, false, {onlySudoKnows}},
        {"a NOPASSWD rule only", {me + "NOPASSWD: " + command}, true, {}},
        {"a password rule, then a NOPASSWD rule for the command",
         {me + "/usr/bin/whoami", me + "NOPASSWD: " + command},
         true,
         {}},
        // sudo lists the command without a password (listpw=any), and its run
        // with -n then stops at the password the command's own rule wants.
        {"a NOPASSWD rule for another program, a password rule for the command",
         {me + "NOPASSWD: /usr/bin/whoami", me + command},
         false,
         {noPrompt}},
        {"a NOPASSWD rule for other words of the engine",
         {me + "NOPASSWD: " + engine + " unmount /elsewhere"},
         false,
         {noRule}},
        // A NOPASSWD rule of another test's for this user, met meanwhile, lets sudo
        // list the user's rules, and then it says none is for this command.
        {"no rule", {}, false, {onlySudoKnows, noRule}},
    };
    const std::string tag = "relaunch";
    for (const auto& c : cases) {
        const SudoRules rules(tag, c.rules);
        std::vector<std::string> argv = test::asUserWords("tolvane-test");
        argv.insert(argv.end(), {"env", "-i", "PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=C.UTF-8", engine,
                                 "unmount", image});
        const auto run = runCommand(argv);
        EXPECT_NE(run.status, 0) << c.layout;
        if (c.runsAsRoot) {
            EXPECT_NE(run.err.find(rootsAnswer), std::string::npos) << c.layout << ": " << run.err;
            EXPECT_EQ(run.err.find(noPrompt), std::string::npos) << c.layout << ": " << run.err;
        } else {
            // Nothing runs as root, and the engine says why, with its own status.
            EXPECT_EQ(run.status, 2) << c.layout << ": " << run.err;
            bool named = false;
            for (const std::string& reason : c.reasons)
                named = named || run.err.find(reason) != std::string::npos;
            EXPECT_TRUE(named) << c.layout << ": " << run.err;
            EXPECT_EQ(run.err.find(rootsAnswer), std::string::npos) << c.layout << ": " << run.err;
        }
    }
}

}  // namespace
}  // namespace tvn
