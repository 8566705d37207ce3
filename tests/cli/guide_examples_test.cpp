// Every example command of USER-GUIDE.md and README.md, as a reader types it,
// run against a sample archive made in the test: what a guide shows must work.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture_cli_fixture.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::runCommand;

struct Example {
    std::string guide;
    std::string line;  // the command as the guide writes it, without its comment
};

// The commands of a guide: lines of its fenced blocks, and code spans in its text
// that start with the engine's name.
std::vector<Example> examplesOf(const std::string& name) {
    const std::string text = test::readFile(fs::path(TVN_SOURCE_DIR) / name);
    std::vector<Example> examples;
    std::istringstream lines(text);
    bool fenced = false;
    const std::regex span("`(tolvane-cli [^`]+)`");
    const std::regex comment(R"(\s+#.*$)");
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("```")) {
            fenced = !fenced;
            continue;
        }
        if (fenced) {
            if (line.starts_with("tolvane-cli ") || line.starts_with("scripts/"))
                examples.push_back({name, std::regex_replace(line, comment, "")});
            continue;
        }
        for (std::sregex_iterator it(line.begin(), line.end(), span), end; it != end; ++it)
            examples.push_back({name, (*it)[1].str()});
    }
    return examples;
}

// Why an example cannot run here; empty when it can.
std::string whyNotRun(const std::string& line) {
    const struct {
        std::string start;
        std::string reason;
    } rules[] = {
        {"scripts/setup", "installs Debian packages"},
        {"scripts/install", "installs into the system as root"},
        {"scripts/uninstall", "removes an install from the system as root"},
        {"scripts/demo", "builds the tree and runs the demo, which is checked by hand"},
        {"scripts/test", "runs this suite itself"},
        {"tolvane-cli mount ", "needs root and loop devices (mount has tests of its own)"},
        {"tolvane-cli unmount ", "needs a mounted archive (mount has tests of its own)"},
        {"tolvane-cli resume ", "needs an interrupted capture (resume has tests of its own)"},
    };
    for (const auto& rule : rules)
        if (line.starts_with(rule.start)) return rule.reason;
    if (line.find("--drive") != std::string::npos) return "reads a drive of this machine, as root";
    return {};
}

// The sample: an MBR disk whose ext4 partition holds Users/ann with a letter and
// Photos/holiday.jpg, archived by the engine into backup/, as the guide's
// examples assume. Everything belongs to the ordinary user the examples run as.
class GuideExamples : public ::testing::Test {
protected:
    void SetUp() override {
        if (tvn::test::runsAsRoot()) {
            user_ = ::getpwnam("tolvane-test");
            ASSERT_NE(user_, nullptr) << "the user tolvane-test is missing; run scripts/setup";
        }
        const fs::path tree = work() / "tree";
        fs::create_directories(tree / "Users/ann/Photos");
        test::writeFile(tree / "Users/ann/letter.txt", "Dear Ann,\n");
        test::writeFile(tree / "Users/ann/Photos/holiday.jpg", std::string(70'000, 'j'));
        const std::string w = work().string();
        const CommandResult made =
            runCommand({"sh", "-e", "-c",
                        "cd \"$1\"; mkfs.ext4 -q -F -d tree ext.img 8M; truncate -s 12M disk.img;"
                        "printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q disk.img;"
                        "dd if=ext.img of=disk.img bs=512 seek=2048 conv=notrunc status=none; rm ext.img;"
                        "mkdir backup home",
                        "sh", w});
        ASSERT_EQ(made.status, 0) << made.err;
        if (user_ != nullptr) {
            ASSERT_EQ(runCommand({"chown", "-R", std::to_string(user_->pw_uid), w}).status, 0);
            ::chmod(dir_.path().c_str(), 0755);
        }
        const CommandResult archived =
            asUser({test::cliPath(), "archive", "--from-image", "disk.img", "--out", "backup", "--label",
                    "sample", "--zstd-level", "1", "--skip-verify"});
        ASSERT_EQ(archived.status, 0) << archived.err;
        archive_ = test::onlyArchiveIn(work() / "backup");
        ASSERT_FALSE(fs::exists(archive_ / "image-catalog-unavailable.txt"))
            << test::readFile(archive_ / "image-catalog-unavailable.txt");
        ASSERT_EQ(runCommand({"cp", "-a", archive_.string(), (work() / "copy").string()}).status, 0);
    }

    fs::path work() const { return dir_ / "work"; }

    // argv in the work folder, as the ordinary user, with a home of its own.
    CommandResult asUser(const std::vector<std::string>& argv) const {
        std::vector<std::string> words{"env", "-C", work().string(), "HOME=" + (work() / "home").string()};
        words.insert(words.end(), argv.begin(), argv.end());
        return runCommand(test::asTestUser(words));
    }

    // The example with the guide's placeholders filled in, for sh.
    std::string filledIn(std::string line, int number) const {
        const std::map<std::string, std::string> values{
            {"tolvane-cli", "'" + test::cliPath() + "'"},
            {"<archive-folder>", "'" + archive_.string() + "'"},
            {"<new-folder>", "'" + (work() / ("new-folder-" + std::to_string(number))).string() + "'"},
            {"<other-copy>", "'" + (work() / "copy").string() + "'"},
            {"/media/backup", "'" + (work() / "backup").string() + "'"},
        };
        for (const auto& [from, to] : values)
            for (std::size_t at = line.find(from); at != std::string::npos;
                 at = line.find(from, at + to.size()))
                line.replace(at, from.size(), to);
        return line;
    }

    const passwd* user_ = nullptr;
    test::TempDir dir_;
    fs::path archive_;
};

TEST_F(GuideExamples, EveryCommandRunsAsWritten) {
    // What some examples must show beyond success, by the start of their line.
    const std::map<std::string, std::string> shows{
        {"tolvane-cli browse <archive-folder> --volume 1 --path Users", "Users/ann"},
        {"tolvane-cli search --root /media/backup --query holiday", "Users/ann/Photos/holiday.jpg"},
        {"tolvane-cli health <archive-folder>", "health=ok"},
    };
    int number = 0;
    int ran = 0;
    fs::path extracted;  // the new folder of the extract-files example
    for (const std::string guide : {"USER-GUIDE.md", "README.md"}) {
        for (const Example& example : examplesOf(guide)) {
            SCOPED_TRACE(example.guide + ": " + example.line);
            const std::string reason = whyNotRun(example.line);
            if (!reason.empty()) {
                std::cout << "[ NOT RUN  ] " << example.guide << ": " << example.line << " (" << reason
                          << ")\n";
                continue;
            }
            const std::string script = filledIn(example.line, ++number);
            if (example.line.find("<new-folder>") != std::string::npos)
                extracted = work() / ("new-folder-" + std::to_string(number));
            ASSERT_EQ(script.find('<'), std::string::npos) << "a placeholder this test does not know";
            const CommandResult run = asUser({"sh", "-c", script});
            ++ran;
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            const auto expected = shows.find(example.line);
            if (expected != shows.end()) {
                EXPECT_NE(run.out.find(expected->second), std::string::npos) << run.out;
            }
        }
    }
    EXPECT_GE(ran, 10) << "the guides' examples were not found";

    // What the examples made is what the archive holds.
    ASSERT_FALSE(extracted.empty());
    EXPECT_EQ(test::readFile(extracted / "files/Users/ann/Photos/holiday.jpg"), std::string(70'000, 'j'));
    EXPECT_EQ(test::sha256Of(work() / "restored-drive.img"), test::sha256Of(work() / "disk.img"));
}

}  // namespace
}  // namespace tvn
