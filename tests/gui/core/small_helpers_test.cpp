// Engine command words, shell quoting and the running-job guard.
#include <gtest/gtest.h>

#include "core/cli_commands.h"
#include "core/running_job_guard.h"
#include "core/shell_quoting.h"
#include "core/test_process.h"

namespace tolvane {
namespace {

// Each row gives the words after the program name, the command they should yield and whether that
// command needs root. Options known to take a value, such as --control-dir and --recovery-engine,
// are skipped together with the next word. The unknown --threads is skipped alone, so "--threads 4
// archive" yields "4". A single-dash word is not skipped, so "-v" is itself taken as the command.
TEST(CliCommands, FindsTheCommandWordPastGlobalOptions) {
    using Argv = std::vector<std::string>;
    // Where no command is left, as after a lone --control-dir with its value absent, the result is
    // nullopt and root is not required. The match is case-sensitive: "Archive" comes back as
    // written but does not count as the root command "archive".
    const struct {
        Argv words;
        std::optional<std::string> command;
        bool root;
    } cases[] = {
        {{"--porcelain", "--control-dir", "/tmp/x", "archive", "--drive", "3"}, "archive", true},
        {{"--recovery-engine", "par2", "verify", "/a"}, "verify", false},
        {{}, std::nullopt, false},
        {{"--porcelain"}, std::nullopt, false},
        {{"--control-dir"}, std::nullopt, false},
        {{"--verbose", "inspect"}, "inspect", true},
        {{"--threads", "4", "archive"}, "4", false},
        {{"Archive"}, "Archive", false},
        {{"--control-dir=/x", "resume", "/a"}, "resume", true},
        {{"-v", "archive"}, "-v", false},
        {{"archive", "--from-image", "/i.raw"}, "archive", true},
        {{"drive-health", "1"}, "drive-health", true},
        {{"list-drives"}, "list-drives", false},
        {{"mount", "/a"}, "mount", true},
        {{"unmount", "/a"}, "unmount", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CliCommands::command(c.words), c.command) << ::testing::PrintToString(c.words);
        EXPECT_EQ(CliCommands::requiresRoot(c.words), c.root) << ::testing::PrintToString(c.words);
    }
    // The effective user id decides, not the real one.
    EXPECT_EQ(CliCommands::currentProcessIsRoot(), ::geteuid() == 0);
}

TEST(ShellQuoting, QuotedFormsAndTransportableTexts) {
    // An empty text must still become a word, hence the bare pair of quotes.
    EXPECT_EQ(ShellQuoting::singleQuoted(""), "''");
    // A single quote cannot be escaped inside single quotes, so the quoting closes, adds the quote
    // within double quotes and opens again: it's becomes 'it' then "'" then 's'.
    EXPECT_EQ(ShellQuoting::singleQuoted("it's"), "'it'\"'\"'s'");
    EXPECT_EQ(ShellQuoting::singleQuoted("'"), "''\"'\"''");
    EXPECT_EQ(ShellQuoting::singleQuoted("a $b"), "'a $b'");
    // Tabs and non-ASCII text may pass; line feed, carriage return and NUL, tried in the next
    // loop, may not.
    for (const std::string t : {"a\tb", "caf\xC3\xA9", ""})
        EXPECT_TRUE(ShellQuoting::isTransportable(t)) << t;
    // The explicit length 2 keeps the NUL in the string; built from the bare literal it would end
    // at "a" and test nothing.
    for (const std::string& t :
         {std::string("a\nb"), std::string("a\r"), std::string("a\0", 2), std::string("\n")})
        EXPECT_FALSE(ShellQuoting::isTransportable(t));
}

// The quoted word must come back byte for byte from a real shell.
TEST(ShellQuoting, RoundTripsThroughDashAndBash) {
    test::TempDir dir;
    // The texts cover quotes, expansions, globs, history marks, an option look-alike and bytes
    // that are not UTF-8. NUL is left out because a program argument cannot hold it.
    const std::string texts[] = {"plain",
                                 "two words",
                                 "it's",
                                 "'",
                                 "''",
                                 "\"double\"",
                                 "$HOME $(id)",
                                 "`id`",
                                 "back\\slash",
                                 "line\none",
                                 "tab\there",
                                 "caf\xC3\xA9",
                                 "bad \xFF\xFE bytes",
                                 "*?[a-z]",
                                 "!event",
                                 "-n",
                                 "a'b\"c$d\\e\nf"};
    // Dash knows no $'...' form, so passing in both shells holds singleQuoted to plain POSIX
    // quoting.
    for (const char* shell : {"/bin/dash", "/bin/bash"}) {
        for (const auto& text : texts) {
            // runProgram hands the script to the shell as one argument, so the shell named here is
            // the only one that parses the quoting. The '%s' format adds no newline, which lets
            // the output be compared without trimming.
            const auto run = test::runProgram(
                {shell, "-c", "printf '%s' " + ShellQuoting::singleQuoted(text)}, dir.path());
            EXPECT_EQ(run.status, 0) << shell << " " << text << run.err;
            EXPECT_EQ(run.out, text) << shell;
        }
    }
}

// A command line shown to a person stays on one line, and bash reads it back
// as the very words the engine was given.
TEST(ShellQuoting, DisplayedCommandsStayOnOneLineAndReadBack) {
    // The literal holding U+2028 is split before "b" because a hex escape takes every hex digit
    // that follows, and "\xA8b" would be read as one escape.
    const std::vector<std::string> words = {"archive",
                                            "--drive",
                                            "4",
                                            "--out",
                                            "/srv/my archives",
                                            "--notes",
                                            "first line\nsecond 'quoted' line\tend",
                                            "--label",
                                            "caf\xC3\xA9",
                                            "--owner",
                                            "a\xE2\x80\xA8"
                                            "b",
                                            "--why-archived",
                                            ""};
    const std::string shown = ShellQuoting::displayCommand(words);
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    // U+2028 is a line separator, so it has to be escaped just as a newline is.
    EXPECT_EQ(shown.find("\xE2\x80\xA8"), std::string::npos);
    // Each word gets the lightest form that works: plain words stay bare, a space brings single
    // quotes, and a newline brings $'...' with \n, \t and \' escapes. Printable non-ASCII text is
    // left as it is.
    EXPECT_TRUE(
        shown.starts_with("archive --drive 4 --out '/srv/my archives' --notes $'first line\\nsecond "
                          "\\'quoted\\' line\\tend' --label caf\xC3\xA9 "))
        << shown;
    EXPECT_TRUE(shown.ends_with(" --why-archived ''")) << shown;
    test::TempDir dir;
    // Bash is required here for the $'...' form. Its printf repeats the format for each argument,
    // so each word comes back ended by a NUL and word boundaries can be checked as well as
    // contents.
    const auto run = test::runProgram({"/bin/bash", "-c", "printf '%s\\0' " + shown}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::string expected;
    // The NUL is appended as a one-character string, since appending the literal "\0" would add
    // nothing.
    for (const auto& word : words) expected += word + std::string(1, '\0');
    EXPECT_EQ(run.out, expected);
}

TEST(RunningJobGuard, AsksOnlyWhileAJobRuns) {
    // No job at all is nullopt: nothing to confirm and no message.
    EXPECT_EQ(RunningJobGuard::adviceForTermination(std::nullopt),
              (RunningJobGuard::TerminationAdvice{false, ""}));
    const auto advice = RunningJobGuard::adviceForTermination("archive --drive 3");
    EXPECT_TRUE(advice.shouldConfirm);
    EXPECT_TRUE(advice.message.starts_with("A job is still running (archive --drive 3). Quitting Tolvane "));
    EXPECT_TRUE(advice.message.ends_with("Tolvane open until it finishes."));
    EXPECT_EQ(
        advice.message,
        "A job is still running (archive --drive 3). Quitting Tolvane leaves the engine running "
        "unsupervised: "
        "it keeps its own journal and status files, but you will not see its progress or be able to pause or "
        "cancel it from here. Cancel the job first, or keep Tolvane open until it finishes.");
    // An empty command text still means that a job runs. Only nullopt turns the question off, so a
    // check for emptiness in its place would let the app quit without asking.
    const auto empty = RunningJobGuard::adviceForTermination(std::string());
    EXPECT_TRUE(empty.shouldConfirm);
    EXPECT_TRUE(empty.message.starts_with("A job is still running (). "));
}

}  // namespace
}  // namespace tolvane
