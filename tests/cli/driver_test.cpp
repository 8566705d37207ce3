/*
 * Checks how the command-line tool treats its words before a command does its work: help, missing
 * or unknown commands, global options and the hello and done events around a porcelain run. Those
 * tests start the built tool through driverCli and compare exit status and output, mostly as exact
 * text. The status mapping and elevation tests call the driver's functions directly in the test
 * process.
 */
#include "cli/driver.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

// Read once, at the first call, from the source tree. Any change to the usage text has to be made
// in tests/cli/usage.txt too, since the tests compare it byte for byte.
const std::string& expectedUsage() {
    static const std::string text = test::readFile(std::string(TVN_SOURCE_DIR) + "/tests/cli/usage.txt");
    return text;
}

// Adds nothing but the tool's path; a test that wants porcelain output passes --porcelain itself.
test::CommandResult driverCli(const std::vector<std::string>& words) {
    std::vector<std::string> argv{test::cliPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return test::runCommand(argv);
}

// A final newline adds no empty entry, so "a\nb\n" counts as two lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Every line must be one JSON object; python's json module is the strict reader.
void expectJsonLines(const std::string& text) {
    // The text goes in on standard input. json.loads raises on a malformed or empty line, and
    // python then exits with a nonzero status.
    const auto result =
        test::runCommand({"python3", "-c", "import json,sys\nfor l in sys.stdin: json.loads(l)"}, text);
    EXPECT_EQ(result.status, 0) << result.err << text;
}

TEST(Usage, HelpWordsPrintTheUsageTextExactly) {
    // In the last row -h follows a command and its argument: help is answered before verify looks
    // at "/a".
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}, {"verify", "/a", "-h"}}) {
        const auto r = driverCli(words);
        EXPECT_EQ(r.status, 0) << words[0];
        EXPECT_EQ(r.out, expectedUsage()) << words[0];
    }
    // In porcelain mode the usage text moves to stderr, which keeps stdout to JSON lines, here
    // just hello and done.
    const auto porcelain = driverCli({"--porcelain", "help"});
    EXPECT_EQ(porcelain.status, 0);
    EXPECT_EQ(porcelain.err, expectedUsage());
    EXPECT_EQ(lines(porcelain.out).size(), 2u);
}

TEST(Usage, HelpScanSkipsFreeTextValuesAndStopsAtDoubleDash) {
    // In the first row "--" ends the scan; in the next two -h is the value of --label or --query,
    // so a label or query that looks like a help word keeps its meaning.
    const std::vector<std::vector<std::string>> notHelp{
        {"verify", "--", "-h"},
        {"archive", "--label", "-h", "--drive", "2", "--out", "/tmp"},
        {"search", "--query", "-h"},
        {"--porcelain", "verify", "/a", "--help"},
    };
    for (const auto& words : notHelp) {
        // Help would exit 0; these reach the dispatcher or the command instead.
        EXPECT_NE(driverCli(words).status, 0) << words[1];
    }
    // Under search, --path is a flag, so the word after it is still scanned.
    EXPECT_EQ(driverCli({"search", "--path", "-h"}).status, 0);
    // Elsewhere --path takes a value.
    EXPECT_NE(driverCli({"browse", "--path", "-h"}).status, 0);
}

TEST(Dispatcher, MissingOrUnknownCommandIsAUsageError) {
    const auto none = driverCli({});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, expectedUsage());

    // The message goes to stderr and the usage text to stdout, so the two are compared separately.
    const auto unknown = driverCli({"frobnicate"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "unknown command: frobnicate\n\n");
    EXPECT_EQ(unknown.out, expectedUsage());

    const auto porcelain = driverCli({"--porcelain"});
    EXPECT_EQ(porcelain.status, 1);
    EXPECT_EQ(porcelain.err, expectedUsage());
    // The hello line includes the tool's version, so a new version number must be entered here and
    // in the porcelain test below.
    EXPECT_EQ(porcelain.out,
              "{\"e\":\"hello\",\"tool\":\"tolvane-cli\",\"version\":\"2.5.1\",\"protocol\":1}\n"
              "{\"e\":\"done\",\"exit_code\":1}\n");
}

// Every row includes the word help, which alone exits 0, so status 1 can come only from the
// option. It also shows that global options are checked before help is answered.
TEST(GlobalOptions, BadValuesAreUsageErrorsWithTheirMessages) {
    const struct {
        std::vector<std::string> words;
        const char* message;
    } cases[] = {
        {{"--par2-threads", "0", "help"}, "--par2-threads must be between 1 and 256"},
        {{"--par2-threads", "257", "help"}, "--par2-threads must be between 1 and 256"},
        {{"--par2-threads", "8x", "help"}, "--par2-threads must be a number"},
        {{"--par2-threads", "+8", "help"}, "--par2-threads must be a number"},
        {{"--par2-threads", " 8", "help"}, "--par2-threads must be a number"},
        {{"--par2-threads", "1234567890123456789012345", "help"}, "--par2-threads must be a number"},
        {{"help", "--par2-threads"}, "missing value for --par2-threads"},
        {{"--par2-memory-gib", "1025", "help"}, "--par2-memory-gib must be at most 1024"},
        {{"--par2-memory-gib", "-1", "help"}, "--par2-memory-gib must be a number"},
        {{"help", "--control-dir"}, "missing value for --control-dir"},
        {{"--recovery-engine", "/bin/true", "help", "--recovery-engine", "/bin/true"},
         "--recovery-engine may be supplied only once"},
        {{"help", "--recovery-engine"}, "missing value for --recovery-engine"},
    };
    for (const auto& c : cases) {
        const auto r = driverCli(c.words);
        EXPECT_EQ(r.status, 1) << c.message;
        // The newline is part of the match, so the message must end there with nothing appended.
        EXPECT_NE(r.err.find(std::string("ERROR ") + c.message + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.message;
    }
    // Accepted edge cases: leading zeros are allowed, so "008" is 8 and within 1 to 256; memory
    // may be 0 although threads may not; and --control-dir takes the next word as its value even
    // when it looks like an option.
    for (const std::vector<std::string>& ok :
         std::vector<std::vector<std::string>>{{"--par2-threads", "008", "help"},
                                               {"--par2-memory-gib", "0", "help"},
                                               {"help", "--control-dir", "--porcelain"}}) {
        EXPECT_EQ(driverCli(ok).status, 0) << ok[0];
    }
}

TEST(GlobalOptions, PorcelainRunsWriteHelloFirstAndDoneLast) {
    // The option error comes before any command runs, yet stdout still has the full frame, with
    // the error as a log event between hello and done.
    const auto bad = driverCli({"--porcelain", "--par2-threads", "0", "list-drives"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out,
              "{\"e\":\"hello\",\"tool\":\"tolvane-cli\",\"version\":\"2.5.1\",\"protocol\":1}\n"
              "{\"e\":\"log\",\"level\":\"error\",\"msg\":\"--par2-threads must be between 1 and 256\"}\n"
              "{\"e\":\"done\",\"exit_code\":1}\n");
    expectJsonLines(bad.out);

    // Global options count wherever they stand, also after the command word.
    const auto late = driverCli({"frobnicate", "--porcelain"});
    EXPECT_EQ(late.status, 1);
    const auto l = lines(late.out);
    // ASSERT, because front and back below need a vector that is not empty.
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l.front().rfind("{\"e\":\"hello\"", 0), 0u);
    EXPECT_EQ(l.back(), "{\"e\":\"done\",\"exit_code\":1}");
    expectJsonLines(late.out);
}

TEST(StatusMapping, EachErrorKindHasItsStatus) {
    // A returned number passes through unchanged. Cancellation has its own status, 4, so callers
    // can tell it from a failure, 2. The bad_alloc row shows that 3 is not limited to
    // runtime_error.
    const struct {
        std::function<int()> body;
        int status;
    } cases[] = {
        {[] { return 0; }, 0},
        {[] { return 7; }, 7},
        {[]() -> int { throw ToolError("bad input"); }, 2},
        {[]() -> int { throw DeviceDisconnectedError("gone"); }, 2},
        {[]() -> int { throw CancelledError("cancelled by user during test"); }, 4},
        {[]() -> int { throw std::runtime_error("boom"); }, 3},
        {[]() -> int { throw std::bad_alloc(); }, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(runWithStatusMapping(c.body), c.status);
}

TEST(StatusMapping, UnexpectedErrorsAreLoggedWithPrefix) {
    // Both calls run inside one capture, so their messages are searched for in the same text.
    testing::internal::CaptureStderr();
    runWithStatusMapping([]() -> int { throw std::runtime_error("boom"); });
    runWithStatusMapping([]() -> int { throw ToolError("plain message"); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR unexpected: boom\n"), std::string::npos) << err;
    // Matching "ERROR " directly before the message proves that a ToolError does not get the
    // "unexpected: " prefix.
    EXPECT_NE(err.find("ERROR plain message\n"), std::string::npos) << err;
}

TEST(Elevation, OnlyTheDriveReadingCommandsNeedRoot) {
    for (const char* word : {"archive", "resume", "inspect", "drive-health", "mount", "unmount"})
        EXPECT_TRUE(commandNeedsElevation(word));
    // "Archive" with a capital is here because command words are matched by exact case.
    for (const char* word : {"verify", "list-drives", "help", "Archive"})
        EXPECT_FALSE(commandNeedsElevation(word));
}

}  // namespace
}  // namespace tvn
