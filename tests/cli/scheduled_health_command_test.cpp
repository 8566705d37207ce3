/*
 * Runs the command-line tool as a child process against a small library of archives and checks its
 * exit status, printed totals, history file and desktop notification. The fixture builds a fresh
 * temporary folder per test, with a stub notify-send that writes its arguments to a file. A test
 * passes words to run(), reads the history back as JSON lines through jq, and then looks for the
 * stub's file. If that file is absent, no notification was sent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_identity.h"
#include "library/catalog_fixture.h"
#include "library/health_history.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::jq;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

// A library root holding a good, a damaged, an incomplete and an unreadable
// archive, and a stand-in notify-send first on PATH that records its arguments.
class ScheduledHealth : public testing::Test {
protected:
    void SetUp() override {
        // The ids are computed from the manifests as the archives are made, so the damage done
        // afterwards does not change what the tests expect in the history.
        good = archiveId(test::makeSmallArchive(root / "a-good", 1).manifest);
        const test::FixtureArchive damaged = test::makeSmallArchive(root / "b-damaged", 2);
        damagedId = archiveId(damaged.manifest);
        // Only a chunk is altered. The manifest stays whole, so the history can still name this
        // archive by its own id although the check fails.
        test::flipByte(root / "b-damaged" / damaged.chunkName(0), 10);
        const test::FixtureArchive missing = test::makeSmallArchive(root / "c-missing-chunk", 3);
        missingId = archiveId(missing.manifest);
        fs::remove(root / "c-missing-chunk" / missing.chunkName(0));
        fs::create_directories(root / "d-unreadable");
        // This text yields no manifest to take an id from, so the test works out the id from the
        // folder path with unreadableArchiveId.
        writeFile(root / "d-unreadable" / "manifest.toml", "not a manifest\n");
        fs::create_directories(bin);
        // The stub prints one argument per line and appends, so a second notification would show
        // up as extra lines. It needs the execute bit set below before it can be run.
        writeFile(bin / "notify-send", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                                           (dir / "notified").string() + "\n");
        ::chmod((bin / "notify-send").c_str(), 0755);
    }

    CommandResult run(const std::vector<std::string>& words) {
        // env changes PATH for the child only. The stub's folder comes first so that it wins over
        // an installed notify-send, and the rest of PATH stays so that other programs are still
        // found.
        std::vector<std::string> argv{"env", "PATH=" + bin.string() + ":" + std::getenv("PATH"),
                                      test::cliPath()};
        argv.insert(argv.end(), words.begin(), words.end());
        return runCommand(argv);
    }

    // Must stay declared before the paths below: members are initialised in declaration order, and
    // those paths are built from it.
    TempDir dir;
    fs::path root = dir / "library";
    fs::path bin = dir / "bin";
    // SetUp does not create the state folder, so the command has to make it before it can write
    // the history.
    fs::path history = dir / "state" / "history.jsonl";
    std::string good, damagedId, missingId;
};

TEST_F(ScheduledHealth, RecordsEveryArchiveAndNotifiesOnlyOfProblems) {
    const CommandResult result =
        run({"scheduled-health", "--root", root.string(), "--history", history.string(), "--notify"});
    // Failed archives give status 2 even though the pass itself ran to its end and wrote its
    // records.
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.out, "archives=4 passed=1 failed=3\n");
    const std::string lines = readFile(history);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
    const std::string unreadable = unreadableArchiveId(root / "d-unreadable");
    // The rows are compared in order, and the letters a to d at the start of the folder names fix
    // that order. The run has no --full, and bytes_checked is 0 even for the archive that passed.
    EXPECT_EQ(jq("[.schema, .archive_id, .archive_dir, .scheduled, .outcome, .bytes_checked] | @tsv", lines),
              "1\t" + good + "\t" + (root / "a-good").string() + "\ttrue\tpassed\t0\n" + "1\t" + damagedId +
                  "\t" + (root / "b-damaged").string() + "\ttrue\tfailed\t0\n" + "1\t" + missingId + "\t" +
                  (root / "c-missing-chunk").string() + "\ttrue\tfailed\t0\n" + "1\t" + unreadable + "\t" +
                  (root / "d-unreadable").string() + "\ttrue\tfailed\t0\n");
    EXPECT_EQ(jq("select(.outcome == \"passed\") | [.detail, .files_checked > 0] | @tsv", lines),
              "archive verified\ttrue\n");
    EXPECT_EQ(jq("select(.outcome == \"failed\") | .files_checked", lines), "0\n0\n0\n");
    // One line per argument: the marker that ends options, the title, then the body. With the
    // marker first, the text after it cannot be taken for an option.
    EXPECT_EQ(
        readFile(dir / "notified"),
        "--\nTolvane\nThe scheduled check looked at 4 archives and 3 archives need attention. Nothing was "
        "changed. Open Tolvane to see what, and to repair from another copy.\n");
}

TEST_F(ScheduledHealth, ReportsEachArchiveInPorcelainAndAppends) {
    // There is no --notify here, so the stub must stay unused although three archives fail.
    const CommandResult first =
        run({"--porcelain", "scheduled-health", "--root", root.string(), "--history", history.string()});
    EXPECT_EQ(first.status, 2);
    EXPECT_EQ(jq("select(.e == \"scheduled-health\") | [.archive, .outcome] | @tsv", first.out),
              (root / "a-good").string() + "\tpassed\n" + (root / "b-damaged").string() + "\tfailed\n" +
                  (root / "c-missing-chunk").string() + "\tfailed\n" + (root / "d-unreadable").string() +
                  "\tfailed\n");
    EXPECT_EQ(
        jq("select(.e == \"result\") | [.cmd, .archives, .passed, .failed, .history] | @tsv", first.out),
        "scheduled-health\t4\t1\t3\t" + history.string() + "\n");
    EXPECT_FALSE(fs::exists(dir / "notified"));

    // With the three bad archives gone, the next pass finds nothing wrong, so --notify has nothing
    // to report.
    fs::remove_all(root / "b-damaged");
    fs::remove_all(root / "c-missing-chunk");
    fs::remove_all(root / "d-unreadable");
    const CommandResult full = run(
        {"scheduled-health", "--root", root.string(), "--history", history.string(), "--full", "--notify"});
    EXPECT_EQ(full.status, 0) << full.err;
    std::string lines = readFile(history);
    // Dropping the final newline lets rfind find the one before the last record: "a\nb\n" becomes
    // "a\nb", and the text after the remaining newline is "b". That record belongs to the second
    // run, since the history is appended to.
    lines.pop_back();
    EXPECT_EQ(jq(".detail", lines.substr(lines.rfind('\n') + 1)), "archive and full raw image verified\n");
    EXPECT_FALSE(fs::exists(dir / "notified")) << "a good night is silent";
}

TEST_F(ScheduledHealth, EmptyRootsAndCancelledPassesWriteNothing) {
    fs::create_directories(dir / "empty");
    // A root without archives is a success with zero counts, not an error, and not even an empty
    // history file is left behind.
    const CommandResult empty = run(
        {"scheduled-health", "--root", (dir / "empty").string(), "--history", history.string(), "--notify"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "archives=0 passed=0 failed=0\n");
    EXPECT_FALSE(fs::exists(history));
    EXPECT_FALSE(fs::exists(dir / "notified"));

    fs::create_directories(dir / "control");
    // The cancel file is there before the command starts, so the pass stops before it records an
    // archive. Status 4 keeps this apart from the 2 used for failed archives.
    writeFile(dir / "control" / "cancel", "");
    const CommandResult cancelled = run({"--control-dir", (dir / "control").string(), "scheduled-health",
                                         "--root", root.string(), "--history", history.string()});
    EXPECT_EQ(cancelled.status, 4) << cancelled.err;
    EXPECT_FALSE(fs::exists(history));
}

TEST_F(ScheduledHealth, RefusesBadWords) {
    // The first four cases are refused for their words alone. The last has complete words but
    // names a root that does not exist, so it fails when the root is inspected.
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"scheduled-health"}, "scheduled-health requires --root and --history"},
        {{"scheduled-health", "--root", "r"}, "scheduled-health requires --root and --history"},
        {{"scheduled-health", "--history", "h"}, "scheduled-health requires --root and --history"},
        {{"scheduled-health", "--root", "r", "--history", "h", "--what"}, "unknown argument: --what"},
        {{"scheduled-health", "--root", (dir / "gone").string(), "--history", history.string()},
         "archive root cannot be inspected: " + (dir / "gone").string()},
    };
    for (const auto& c : cases) {
        const CommandResult result = run(c.words);
        // Status 2 is also what a pass with failed archives returns, so the message on the error
        // stream is needed to tell a refusal apart.
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.message << "\n" << result.err;
    }
    EXPECT_FALSE(fs::exists(history));
}

}  // namespace
}  // namespace tvn
