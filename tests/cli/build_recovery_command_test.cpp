/*
 * Runs build-recovery as a child process on small archives made without recovery data, and checks
 * its exit status, its result lines on stdout and its messages on stderr. One helper starts the
 * tool and two others search or split what it printed; each test keeps its archives in a temporary
 * folder of its own. Several tests run the tool more than once on the same archive, where an
 * earlier run leaves the state that a later one is checked against, so the order of those runs
 * matters. Finished recovery files are also judged by peer tools.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "archive/capture_journal.h"
#include "archive/recovery_archive_fixture.h"
#include "support/test_support.h"

namespace tvn {
namespace {

using test::chunkName;

// The tool's path goes first and every word stays a separate argument, so a test decides whether
// an option stands before or after the command name.
test::CommandResult cli(const std::vector<std::string>& words) {
    std::vector<std::string> argv{test::cliPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return test::runCommand(argv);
}

// A plain substring search: callers put the level word in front and "\n" at the end of the
// expected text where a message must match up to the end of its line.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// getline drops the newline and adds no empty element after a final one, so back() is the last
// line printed. Empty text gives an empty vector, which callers must rule out before front() or
// back().
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(BuildRecoveryCommand, StatusGoesFromPartialToCompleteAndPeerToolsAgree) {
    test::TempDir dir;
    const std::string archive = (dir / "archive").string();
    test::makeArchiveWithoutRecovery(archive, 3);
    // One chunk of three starts out covered, so the status is partial and the later build has
    // exactly two chunks left to do.
    test::addListedSet(archive, chunkName(0));

    // Kept to show that --status only reads: the list must be byte for byte the same after it.
    const std::string listBefore = test::readFile(std::filesystem::path(archive) / "MANIFEST.sha256");
    const auto partial = cli({"build-recovery", archive, "--status"});
    // Status 2 here means that chunks are still uncovered, not that the command failed: 1 of 3 is
    // 33%, which leaves the "other 2" of the message.
    EXPECT_EQ(partial.status, 2);
    EXPECT_EQ(partial.out, "archive=" + archive + " recovery=partial covered=1 total=3\n");
    EXPECT_TRUE(
        contains(partial.err, archive + ": recovery data 1 of 3 chunks (33%), 100% redundancy; damage in the "
                                        "other 2 can be detected but not yet repaired from this archive\n"))
        << partial.err;
    EXPECT_EQ(test::readFile(std::filesystem::path(archive) / "MANIFEST.sha256"), listBefore);

    // A global option stands before the command and the command's own option after the archive.
    // The result counts built=2 but covered=3, since the first chunk had its set already.
    const auto built = cli({"--par2-threads", "2", "build-recovery", archive, "--priority", "normal"});
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.out, "archive=" + archive + " recovery=complete covered=3 total=3 built=2\n");
    EXPECT_TRUE(contains(built.err, "Building recovery data with 2 threads at normal priority\n"))
        << built.err;
    EXPECT_TRUE(contains(built.err, archive + ": built 2 of 2 pending chunk(s)\n")) << built.err;
    // Includes chunk 0, whose set was there before the build and must still verify after it.
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(test::verifyWithPar2(archive, chunkName(k)).status, 0) << chunkName(k);
    // The build changes what the archive holds, so its checksum list is checked again by an
    // independent tool.
    const auto checked = test::checkListWithSha256sum(archive);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

    // The option now precedes the archive, the reverse of the first call, and both orders must
    // work. The line has no built= field because --status builds nothing.
    const auto complete = cli({"build-recovery", "--status", archive});
    EXPECT_EQ(complete.status, 0);
    EXPECT_EQ(complete.out, "archive=" + archive + " recovery=complete covered=3 total=3\n");
}

TEST(BuildRecoveryCommand, BadOptionsFailBeforeAnythingIsDone) {
    test::TempDir dir;
    const std::string archive = (dir / "archive").string();
    test::makeArchiveWithoutRecovery(archive, 1);
    // The folder exists but holds no archive, so the last case fails for want of archives, with
    // the same message as a command that names none.
    std::filesystem::create_directory(dir / "empty-root");
    // Each message is matched between "ERROR " and the newline, so it must be the full text. "Low"
    // shows that the priority is case-sensitive, and a trailing --priority that a missing value is
    // told apart from a bad one.
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"build-recovery"}, "build-recovery needs an archive folder or --root"},
        {{"build-recovery", archive, "--priority", "fast"}, "--priority must be low or normal"},
        {{"build-recovery", archive, "--priority", "Low"}, "--priority must be low or normal"},
        {{"build-recovery", archive, "--priority"}, "missing value for --priority"},
        {{"build-recovery", archive, "--bogus"}, "unknown argument: --bogus"},
        {{"build-recovery", "--root"}, "missing value for --root"},
        {{"build-recovery", "--root", (dir / "empty-root").string()},
         "build-recovery needs an archive folder or --root"},
    };
    for (const auto& c : cases) {
        const auto r = cli(c.words);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_TRUE(contains(r.err, "ERROR " + c.message + "\n")) << r.err;
        EXPECT_EQ(r.out, "") << c.message;
    }
    // Most of the cases name this valid archive ahead of the bad option; a tool that started work
    // before it had read all its arguments would leave a set here.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(archive) / (chunkName(0) + ".par2")));
}

TEST(BuildRecoveryCommand, RootsAddTheArchivesTheyHoldAfterTheNamedOnes) {
    test::TempDir dir;
    const std::string named = (dir / "named").string();
    test::makeArchiveWithoutRecovery(named, 1);
    // A folder without an archive inside the root must add no line to the output.
    std::filesystem::create_directories(dir / "root" / "not-an-archive");
    const std::string first = (dir / "root" / "a").string();
    const std::string second = (dir / "root" / "b").string();
    // "b" is made before "a", so output in order of creation would fail the comparison below.
    test::makeArchiveWithoutRecovery(second, 2);
    test::makeArchiveWithoutRecovery(first, 1);

    // --root comes before the named archive on the command line, yet the named one must be
    // reported first.
    const auto r = cli({"build-recovery", "--status", "--root", (dir / "root").string(), named});
    EXPECT_EQ(r.status, 2) << r.err;
    // Archives found through a root are printed with the resolved path, while a named one is
    // printed as given; without canonical() a temporary folder behind a symbolic link would break
    // the comparison.
    const std::string root = std::filesystem::canonical(dir / "root").string();
    EXPECT_EQ(r.out, "archive=" + named +
                         " recovery=pending covered=0 total=1\n"
                         "archive=" +
                         root +
                         "/a recovery=pending covered=0 total=1\n"
                         "archive=" +
                         root + "/b recovery=pending covered=0 total=2\n");
}

// One archive's trouble never stops the others; it only sets the status.
// A manifest that lists no chunk holds no image: nothing is reported complete or exported.
TEST(BuildRecoveryCommand, AnArchiveWithoutChunksIsRefusedByEveryCommandThatProtectsOrExportsIt) {
    test::TempDir dir;
    const std::string archive = (dir / "archive").string();
    test::makeArchiveWithoutRecovery(archive, 0);
    const std::string bag = (dir / "bag").string();
    const std::vector<std::vector<std::string>> cases = {
        {"build-recovery", archive},
        {"build-recovery", "--status", archive},
        {"export-bag", archive, bag},
    };
    for (const auto& words : cases) {
        const auto r = cli(words);
        EXPECT_NE(r.status, 0) << words[0] << " " << words[1];
        EXPECT_TRUE(contains(r.err, "archive manifest has no image chunks")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The refusal must come before anything is written, so neither the bag nor a recovery folder
    // may be left behind.
    EXPECT_FALSE(std::filesystem::exists(bag));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(archive) / "recovery"));
}

TEST(BuildRecoveryCommand, EveryArchiveIsReportedAndTroubleMakesTheStatusTwo) {
    test::TempDir dir;
    const std::string missing = (dir / "gone").string();
    const std::string good = (dir / "good").string();
    const std::string unfinished = (dir / "unfinished").string();
    const std::string damaged = (dir / "damaged").string();
    test::makeArchiveWithoutRecovery(good, 1);
    test::makeArchiveWithoutRecovery(unfinished, 1);
    // An empty journal is enough: its presence marks the capture as unfinished.
    test::writeFile(captureJournalPath(unfinished), "");
    test::makeArchiveWithoutRecovery(damaged, 2);
    // "changed" has 7 bytes, the size quoted in the error below. The second chunk stays intact and
    // is still built, hence covered=1 total=2 built=1.
    test::writeFile(std::filesystem::path(damaged) / chunkName(0), "changed");
    test::makeArchiveWithoutRecovery(dir / "nolist", 1);
    std::filesystem::remove(dir / "nolist" / "MANIFEST.sha256");
    const std::string noList = (dir / "nolist").string();

    // A word with a single hyphen is taken as an archive path, unlike --bogus above, which is an
    // unknown argument. The good archive comes last, so its result shows that the run went on past
    // all the others.
    const auto r = cli({"build-recovery", missing, "-single-hyphen", unfinished, damaged, noList, good});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "WARN  " + missing + ": not reachable now; skipped\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "WARN  -single-hyphen: not reachable now; skipped\n")) << r.err;
    EXPECT_TRUE(
        contains(r.err, "WARN  " + unfinished +
                            ": skipped: the capture has not finished (a capture journal is present); finish "
                            "it with resume first\n"))
        << r.err;
    EXPECT_TRUE(
        contains(r.err, "ERROR " + damaged + ": " + chunkName(0) + ": " + chunkName(0) + " is 7 bytes;"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "ERROR " + noList + ": ")) << r.err;
    // Archives that were skipped or could not be opened for work get no result line; the other two
    // appear in the order of the arguments.
    EXPECT_EQ(r.out, "archive=" + damaged + " recovery=partial covered=1 total=2 built=1\n" +
                         "archive=" + good + " recovery=complete covered=1 total=1 built=1\n");
    EXPECT_EQ(test::verifyWithPar2(good, chunkName(0)).status, 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(unfinished) / (chunkName(0) + ".par2")));

    // All well: status 0.
    EXPECT_EQ(cli({"build-recovery", good}).status, 0);
}

TEST(BuildRecoveryCommand, PorcelainReportsProgressPerChunkAndNoResult) {
    test::TempDir dir;
    const std::string archive = (dir / "archive").string();
    test::makeArchiveWithoutRecovery(archive, 3);
    const auto r = cli({"--porcelain", "build-recovery", archive});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> progress;
    std::vector<std::string> built;
    for (const std::string& line : linesOf(r.out)) {
        // rfind with position 0 can match only at the start, so this is a prefix test: every line
        // must be an event object, with no plain text between.
        EXPECT_EQ(line.rfind("{\"e\":", 0), 0u) << line;
        EXPECT_FALSE(contains(line, "\"e\":\"result\"")) << line;
        if (contains(line, "\"e\":\"progress\"")) progress.push_back(line);
        if (contains(line, " pending chunk(s)")) built.push_back(line);
    }
    // Progress is also reported before the first chunk, so three chunks give four events. The
    // percentage is rounded to one decimal: 1 of 3 is 33.3 and 2 of 3 is 66.7.
    EXPECT_EQ(progress,
              (std::vector<std::string>{
                  "{\"e\":\"progress\",\"phase\":\"recovery\",\"pct\":0.0,\"done\":0,\"total\":3}",
                  "{\"e\":\"progress\",\"phase\":\"recovery\",\"pct\":33.3,\"done\":1,\"total\":3}",
                  "{\"e\":\"progress\",\"phase\":\"recovery\",\"pct\":66.7,\"done\":2,\"total\":3}",
                  "{\"e\":\"progress\",\"phase\":\"recovery\",\"pct\":100.0,\"done\":3,\"total\":3}"}));
    ASSERT_EQ(built.size(), 3u);
    EXPECT_TRUE(contains(built.back(), ": built 3 of 3 pending chunk(s)\"}")) << built.back();
    const auto lines = linesOf(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("{\"e\":\"hello\"", 0), 0u);
    EXPECT_EQ(lines.back(), "{\"e\":\"done\",\"exit_code\":0}");
}

// An external engine verifies and repairs; build-recovery does neither, so a
// run that builds says that it builds with its own engine (--status builds
// nothing and says nothing of it), and none runs the one given.
TEST(BuildRecoveryCommand, AnExternalEngineIsNamedAsUnattestedAndNeverRun) {
    test::TempDir dir;
    const std::string archive = (dir / "archive").string();
    test::makeArchiveWithoutRecovery(archive, 1);
    // A second archive lets the cases below build one while the first stays pending for the
    // porcelain run.
    const std::string other = (dir / "other").string();
    test::makeArchiveWithoutRecovery(other, 1);
    const std::string engine = (dir / "recording-par2").string();
    const std::string called = (dir / "called").string();
    // The script records its arguments in a file if it is ever started, so the absence of that
    // file at the end proves that it was not.
    test::writeFile(engine, "#!/bin/sh\necho \"$@\" >> '" + called + "'\nexit 0\n");
    ASSERT_EQ(::chmod(engine.c_str(), 0755), 0);
    ::chmod(dir.path().c_str(), 0777);  // the engine, were it run for a caller, could leave its mark
    const std::string warning =
        "UNATTESTED external recovery engine given: " + engine +
        ". It verifies and repairs recovery data in place of Tolvane's own PAR2 engine, so those results "
        "come "
        "from software Tolvane did not build; recovery data is always built by Tolvane's own engine.";
    const std::string notRun =
        "build-recovery runs no external recovery engine: it builds recovery data with Tolvane's own PAR2 "
        "engine";

    // The order of the rows matters: the third gets status 0 only because the second has built
    // that archive, while the first reports 2 for an archive still pending.
    const struct {
        std::vector<std::string> words;
        int status;
        bool builds;
    } cases[] = {
        {{"build-recovery", archive, "--status", "--recovery-engine", engine}, 2, false},
        {{"--recovery-engine", engine, "build-recovery", other}, 0, true},
        {{"build-recovery", "--status", other, "--recovery-engine", engine}, 0, false},
    };
    for (const auto& c : cases) {
        const auto terminal = cli(c.words);
        EXPECT_EQ(terminal.status, c.status) << terminal.err;
        EXPECT_TRUE(contains(terminal.err, "WARN  " + warning + "\n")) << terminal.err;
        // Compares two truth values, so the notice must be there when the run builds and must be
        // absent when it does not.
        EXPECT_EQ(contains(terminal.err, notRun), c.builds) << terminal.err;
    }

    // In porcelain mode the warning follows the hello; the recovery data is built all the same.
    const auto porcelain = cli({"--recovery-engine", engine, "--porcelain", "build-recovery", archive});
    EXPECT_EQ(porcelain.status, 0) << porcelain.err;
    const auto lines = linesOf(porcelain.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("{\"e\":\"hello\"", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "{\"e\":\"log\",\"level\":\"warn\",\"msg\":\"" + warning + "\"}");
    EXPECT_EQ(lines[2], "{\"e\":\"log\",\"level\":\"info\",\"msg\":\"" + notRun + "\"}");
    const auto status = cli({"build-recovery", "--status", archive});
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_FALSE(std::filesystem::exists(called)) << test::readFile(called);

    // A folder given as the engine ends the run with status 1, not the 2 of a bad option, though
    // the archive is already complete. The hello still comes first, and the done event repeats the
    // exit status.
    const auto notAFile =
        cli({"--porcelain", "--recovery-engine", dir.path().string(), "build-recovery", archive});
    EXPECT_EQ(notAFile.status, 1);
    EXPECT_EQ(notAFile.out,
              "{\"e\":\"hello\",\"tool\":\"tolvane-cli\",\"version\":\"2.5.1\",\"protocol\":1}\n"
              "{\"e\":\"log\",\"level\":\"error\",\"msg\":\"--recovery-engine is not a file: " +
                  dir.path().string() +
                  "\"}\n"
                  "{\"e\":\"done\",\"exit_code\":1}\n");
}

// A capture (here: another process holding the archive log's lock) keeps
// build-recovery out of the archive.
TEST(BuildRecoveryCommand, ASecondProcessIsRefusedWhileTheArchiveIsLocked) {
    test::TempDir dir;
    const std::string archive = (dir / "archive").string();
    test::makeArchiveWithoutRecovery(archive, 1);
    // flock's own -c runs $SHELL, which is nologin for a system account.
    test::ChildProcess holder({"flock", archive + "/archive.log", "/bin/sh", "-c", "echo locked; exec cat"});
    // The shell prints this only once flock holds the lock, so the next command cannot run too
    // early. cat then keeps the lock held for as long as its input stays open.
    ASSERT_EQ(holder.readLine(), "locked");
    const auto refused = cli({"build-recovery", archive});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(
        contains(refused.err,
                 "WARN  " + archive + ": skipped: another build-recovery or capture is using this archive\n"))
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(archive) / (chunkName(0) + ".par2")));
    // End of input ends cat, and with it flock and the lock. Waiting for the process to exit
    // before the last run keeps that run from meeting a lock not yet released.
    holder.closeInput();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(cli({"build-recovery", archive}).status, 0);
}

}  // namespace
}  // namespace tvn
