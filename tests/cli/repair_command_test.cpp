/*
 * Runs the repair and repair-set commands as whole programs on small archives that are damaged on
 * purpose, and judges them by exit status, error text, porcelain events and the files left behind.
 * A test usually makes a fixture archive, flips, scrambles or removes some chunk, runs the engine
 * and then has the result confirmed by verify, sha256sum or par2. The repair tests cover a single
 * archive, the repair-set tests several copies under roots. Fixtures with different seeds have
 * different archive IDs, which matters wherever copies are matched. The last test lists files
 * outside the archive before and after a run to show that they stay as they were.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_identity.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "verify/archive_fixture.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::engine;
using test::jq;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

// The state is the first line of the status file. Without a line break find gives npos, and substr
// then returns the whole text.
std::string stateOf(const fs::path& archive) {
    const std::string status = readFile(archive / "ARCHIVE_STATUS.txt");
    return status.substr(0, status.find('\n'));
}

// A root repair killed while it writes the repaired chunk leaves
// <chunk>.partial, the user's like every file the repair makes; the next
// repair removes it and goes on.
TEST(RepairCommand, ARepairKilledMidChunkDoesNotBlockTheNext) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to repair on behalf of the test user";
    const passwd* pw = ::getpwnam("tolvane-test");
    if (pw == nullptr) GTEST_SKIP() << "the user tolvane-test does not exist (scripts/setup creates it)";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);  // the caller reaches the archives it owns
    const fs::path damaged = dir / "damaged";
    const test::FixtureArchive fixture = test::makeFixtureArchive(damaged);
    test::flipByte(damaged / fixture.chunkName(1), 123456);
    // These variables are how sudo names its caller, and they tell the repair whose files it is
    // making.
    const std::vector<std::string> sudo{"SUDO_UID=" + std::to_string(pw->pw_uid),
                                        "SUDO_GID=" + std::to_string(pw->pw_gid), "SUDO_USER=tolvane-test"};
    const std::string partialName = fixture.chunkName(1) + ".partial";

    // Killed at its first write, when the file is made and handed over. A kill
    // that came after the chunk was renamed into place (late, on a busy
    // machine) is tried again on a fresh copy of the damaged archive.
    fs::path archive;
    int attempt = 0;
    const bool killedMidChunk = test::untilConclusive(10, [&] {
        // Each attempt gets a folder of its own, since an earlier one may already be repaired. The
        // path is kept outside the lambda because the checks after the loop look at the last
        // attempt.
        archive = dir / ("archive" + std::to_string(attempt++));
        fs::copy(damaged, archive, fs::copy_options::recursive);
        // The iterator below gives only what is inside the folder, so the folder itself is handed
        // over separately.
        EXPECT_EQ(::chown(archive.c_str(), pw->pw_uid, pw->pw_gid), 0);
        for (const auto& entry : fs::recursive_directory_iterator(archive))
            EXPECT_EQ(::lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
        // The watch has to exist before the child starts, or the first write could be missed.
        test::FolderWriteWatch watch(archive);
        test::ChildProcess child({test::cliPath(), "repair", archive.string()}, sudo);
        EXPECT_TRUE(watch.killAtFirstWrite(child, partialName)) << "the repair never wrote " << partialName;
        // An attempt counts only if the child died from the kill, reported as 128 + 9 = 137, and
        // the partial file is still there. A chunk already renamed into place leaves no such file.
        return child.wait() == 128 + SIGKILL && fs::exists(fs::symlink_status(archive / partialName));
    });
    ASSERT_TRUE(killedMidChunk) << "every kill came after the repair had renamed " << partialName;
    const fs::path partial = archive / partialName;
    struct stat st {};
    ASSERT_EQ(::lstat(partial.c_str(), &st), 0);
    // The file must belong to the user even at this early moment, though the process that made it
    // ran as root.
    EXPECT_EQ(st.st_uid, pw->pw_uid);

    const CommandResult again = runCommand({test::cliPath(), "repair", archive.string()}, {}, sudo);
    EXPECT_EQ(again.status, 0) << again.err;
    // symlink_status looks at the name itself, so even a dangling link left there would count as
    // still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    EXPECT_NE(
        readFile(archive / "archive.log").find("Removed " + partialName + ", left by an interrupted repair"),
        std::string::npos);
    EXPECT_EQ(stateOf(archive), "state=complete");
    // The finished chunk must have the right owner too, not only the partial file of the first
    // run.
    ASSERT_EQ(::lstat((archive / fixture.chunkName(1)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
}

TEST(RepairCommand, MendsAFlippedByteFromPar2AndLeavesAWholeArchive) {
    TempDir dir;
    const fs::path archive = dir / "archive";
    const test::FixtureArchive fixture = test::makeFixtureArchive(archive);
    // One changed byte breaks the chunk's SHA-256 but is well within what its recovery data can
    // rebuild.
    test::flipByte(archive / fixture.chunkName(1), 123456);

    const CommandResult before = engine({"verify", archive.string()});
    EXPECT_EQ(before.status, 2);
    EXPECT_NE(before.err.find("SHA-256 mismatch for " + fixture.chunkName(1)), std::string::npos);

    const CommandResult repair = engine({"--porcelain", "repair", archive.string()});
    EXPECT_EQ(repair.status, 0) << repair.out;
    // Each phase is reported once and in this order, with a running index out of four; the query
    // turns every event into one line.
    EXPECT_EQ(jq("select(.e == \"phase\") | \"\\(.name) \\(.index)/\\(.total)\"", repair.out),
              "chunk-check 1/4\npar2 2/4\nsha256-list 3/4\nverify 4/4\n");
    // The fixture has three chunks: 2 were whole and 1 was repaired, from PAR2 and not from a
    // replica. No recovery set had to be made, so all 3 were skipped.
    EXPECT_EQ(
        jq("select(.e == \"result\") | [.cmd, .archive, .chunks_ok, .chunks_repaired, .replicas_checked, "
           ".chunks_from_replicas, .chunks_repaired_par2, .par2_created, .par2_skipped] | @tsv",
           repair.out),
        "repair\t" + archive.string() + "\t2\t1\t0\t0\t1\t0\t3\n");
    EXPECT_EQ(stateOf(archive), "state=complete");

    // The next checks do not rest on the repair's own word: sha256sum and par2 are separate
    // programs, and the full verify is a fresh run.
    EXPECT_EQ(test::checkWithSha256sum(archive).status, 0);
    const CommandResult after = engine({"verify", archive.string(), "--full"});
    EXPECT_EQ(after.status, 0) << after.err;
    const CommandResult par2 =
        runCommand({"par2", "verify", "-q", (archive / (fixture.chunkName(1) + ".par2")).string()});
    EXPECT_EQ(par2.status, 0) << par2.out;
}

// The chunk's index file deleted and the chunk damaged: its recovery volumes
// still hold everything repair needs.
TEST(RepairCommand, RestoresAChunkWhoseIndexFileIsLostFromItsVolumes) {
    TempDir dir;
    const fs::path archive = dir / "archive";
    const test::FixtureArchive fixture = test::makeFixtureArchive(archive);
    const fs::path index = archive / (fixture.chunkName(2) + ".par2");
    // Only the small index file goes; the volume files next to it stay. The chunk is damaged
    // afterwards, so repair has to work from the volumes alone.
    fs::remove(index);
    test::flipByte(archive / fixture.chunkName(2), 2000);

    const CommandResult before = engine({"verify", archive.string()});
    EXPECT_EQ(before.status, 2);
    // Verify must already tell the user that the damage can be repaired, although the index file
    // is missing.
    EXPECT_NE(before.err.find("the chunk is damaged and repairable from them: run repair on this archive"),
              std::string::npos)
        << before.err;

    const CommandResult repair = engine({"repair", archive.string()});
    EXPECT_EQ(repair.status, 0) << repair.err;
    EXPECT_EQ(stateOf(archive), "state=complete");
    const CommandResult after = engine({"verify", archive.string(), "--full"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(test::checkWithSha256sum(archive).status, 0);
    // The path given to par2 is that of the deleted index, now that the repair is done.
    const CommandResult par2 = runCommand({"par2", "verify", "-q", index.string()});
    EXPECT_EQ(par2.status, 0) << par2.out;
}

// The check that ends a repair goes into the history like a manual verify, so
// a library shows the archive as the repair left it; a refused repair as failed.
TEST(RepairCommand, RecordsTheCheckThatFollowsTheRepairInTheHistory) {
    TempDir dir;
    const fs::path archive = dir / "archive";
    const test::FixtureArchive fixture = test::makeFixtureArchive(archive);
    test::flipByte(archive / fixture.chunkName(1), 777);
    // The folder state does not exist yet, so the record can be read back only if the run creates
    // it.
    const fs::path history = dir / "state" / "history.jsonl";
    CommandResult result = engine({"repair", archive.string(), "--history", history.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    test::FixtureArchiveOptions options;
    // Another seed makes an archive with another ID, which is what gets it refused as a replica
    // below.
    options.seed = 99;
    const test::FixtureArchive other = test::makeFixtureArchive(dir / "other", options);
    result = engine(
        {"repair", archive.string(), "--replica", (dir / "other").string(), "--history", history.string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("replica archive ID mismatch"), std::string::npos) << result.err;
    // --skip-verify checks nothing, so nothing is recorded.
    result = engine({"repair", archive.string(), "--skip-verify", "--history", history.string()});
    EXPECT_EQ(result.status, 0) << result.err;

    // The three runs leave two lines: the passed repair and the refused one. Both have scheduled
    // false, unlike the records of repair-set.
    const std::string lines =
        jq("[.schema, .scheduled, .outcome, .archive_dir, .archive_id, .detail] | @tsv", readFile(history));
    const std::string id = archiveId(fixture.manifest);
    // The detail of a refused repair is the error itself, with the replica's canonical path and
    // both IDs. The record still carries the ID of the archive under repair, not that of the
    // replica.
    EXPECT_EQ(lines, "1\tfalse\tpassed\t" + archive.string() + "\t" + id +
                         "\t1 was rebuilt from recovery data\n" + "1\tfalse\tfailed\t" + archive.string() +
                         "\t" + id + "\treplica archive ID mismatch for " +
                         fs::canonical(dir / "other").string() + " (expected " + id + ", found " +
                         archiveId(other.manifest) + ")\n");
}

TEST(RepairCommand, RefusesFoldersThatAreNotArchivesAndCopiesOfOtherArchives) {
    TempDir dir;
    fs::create_directories(dir / "capture");
    // A folder that holds only a capture state is no archive yet; the missing manifest.toml
    // decides.
    writeFile(dir / "capture" / "capture-state.toml", "");
    CommandResult result = engine({"repair", (dir / "capture").string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("not an archive directory (no manifest.toml): " + (dir / "capture").string()),
              std::string::npos);

    const test::FixtureArchive mine = test::makeFixtureArchive(dir / "mine");
    test::FixtureArchiveOptions other;
    other.seed = 1234;
    const test::FixtureArchive theirs = test::makeFixtureArchive(dir / "theirs", other);
    // With a damaged chunk there is real work to do, so the refusal cannot be explained by an
    // archive that needed nothing.
    test::flipByte(dir / "mine" / mine.chunkName(0), 5);
    const std::string status = readFile(dir / "mine" / "ARCHIVE_STATUS.txt");
    result = engine({"repair", (dir / "mine").string(), "--replica", (dir / "theirs").string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("replica archive ID mismatch for " + fs::canonical(dir / "theirs").string() +
                              " (expected " + archiveId(mine.manifest) + ", found " +
                              archiveId(theirs.manifest) + ")"),
              std::string::npos)
        << result.err;
    // The status file is the same byte for byte, so the replica was refused before the repair
    // recorded any state of its own.
    EXPECT_EQ(readFile(dir / "mine" / "ARCHIVE_STATUS.txt"), status);
}

TEST(RepairCommand, ACancelledRepairLeavesAnArchiveThatVerifyJudgesTruly) {
    TempDir dir;
    const fs::path archive = dir / "archive";
    test::makeFixtureArchive(archive);
    TempDir control;
    // The cancel file is there before the engine starts, so the run is cancelled at whatever step
    // first looks for it. That is why the expected detail below stops before the name of the step.
    writeFile(control / "cancel", "");
    const CommandResult result =
        engine({"--control-dir", control.path().string(), "repair", archive.string()});
    // A cancelled run has its own exit status, 4, apart from the 2 of a failed one.
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_EQ(stateOf(archive), "state=failed");
    EXPECT_NE(
        readFile(archive / "ARCHIVE_STATUS.txt").find("detail=repair failed: cancelled by user during "),
        std::string::npos);
    // The status it wrote is in the inventory: the archive itself is still whole.
    EXPECT_EQ(test::checkWithSha256sum(archive).status, 0);
    EXPECT_EQ(engine({"verify", archive.string()}).status, 0);
}

// Two copies of one archive under two roots; the first has lost a chunk and has
// another damaged beyond what its recovery data can rebuild.
TEST(RepairSetCommand, RestoresChunksFromTheOtherCopy) {
    TempDir dir;
    test::FixtureArchiveOptions options;
    // Little recovery data is made on purpose: 5 percent cannot cover a lost chunk or one that is
    // half scrambled.
    options.redundancyPercent = 5;
    const fs::path a = dir / "first" / "disk";
    const fs::path b = dir / "second" / "disk";
    const test::FixtureArchive fixture = test::makeFixtureArchive(a, options);
    // The copy is taken before the damage, so the second one is whole and can supply both chunks.
    test::copyArchive(a, b);
    fs::remove(a / fixture.chunkName(0));
    test::scramble(a / fixture.chunkName(2), 0, fixture.manifest.chunks[2].compressed_size / 2);

    // Alone, the second damage is beyond the copy's recovery data.
    test::copyArchive(a, dir / "alone" / "disk");
    // The missing chunk is put back here, so that the scrambled one is the only reason left for
    // this repair to fail.
    fs::copy_file(b / fixture.chunkName(0), dir / "alone" / "disk" / fixture.chunkName(0));
    const CommandResult alone = engine({"repair", (dir / "alone" / "disk").string()});
    EXPECT_EQ(alone.status, 2);
    // The last error says why, not only that it failed.
    const std::string failed = "ERROR PAR2 repair failed for " + fixture.chunkName(2) + ": ";
    const std::size_t at = alone.err.find(failed);
    ASSERT_NE(at, std::string::npos) << alone.err;
    // Cuts out the rest of the error line after the prefix. With the prefix at 100, 40 characters
    // long, and the line break at 200, this takes 200 - 100 - 40 = 60 characters from position
    // 140.
    const std::string reason =
        alone.err.substr(at + failed.size(), alone.err.find('\n', at) - at - failed.size());
    EXPECT_NE(reason.find(" (" + fixture.chunkName(2) + ".par2)"), std::string::npos) << reason;
    // The same reason must also stand in a warning of its own, so both texts have to change
    // together.
    EXPECT_NE(alone.err.find("WARN  PAR2 repair: " + reason), std::string::npos) << alone.err;

    const fs::path history = dir / "history.jsonl";
    // The folder alone lies outside both roots, so it is not counted as a third copy.
    const CommandResult result = engine({"--porcelain", "repair-set", "--root", (dir / "first").string(),
                                         "--root", (dir / "second").string(), "--history", history.string()});
    EXPECT_EQ(result.status, 0) << result.out;
    // One archive with two copies, both counted as repaired although the second needed nothing.
    // The 2 chunks came from the other copy and 0 from recovery data, and both lists of problems
    // are empty.
    EXPECT_EQ(
        jq("select(.e == \"result\") | [.archives, .copies_repaired, .copies_failed, .single_copy_archives, "
           ".chunks_from_copies, .chunks_from_recovery_data, (.unreadable | length), (.failures | length)] | "
           "@tsv",
           result.out),
        "1\t2\t0\t0\t2\t0\t0\t0\n");
    const std::string id = archiveId(fixture.manifest);
    // Each copy accounts for all three chunks: the first has 1 whole and 2 from the replica, the
    // second 3 whole.
    EXPECT_EQ(
        jq("select(.e == \"set_member\") | [.archive_id == \"" + id +
               "\", .archive, .copies, .chunks_ok, .chunks_from_replicas, .chunks_repaired_par2] | @tsv",
           result.out),
        "true\t" + fs::canonical(a).string() + "\t2\t1\t2\t0\ntrue\t" + fs::canonical(b).string() +
            "\t2\t3\t0\t0\n");
    EXPECT_NE(result.out.find("=== Archive " + id + ": 2 copies ==="), std::string::npos);
    // Each copy gets a record under the same archive ID, marked as scheduled, and the detail tells
    // a mended copy from one that was only checked.
    EXPECT_EQ(jq("[.scheduled, .outcome, .archive_id == \"" + id + "\", .detail] | @tsv", readFile(history)),
              "true\tpassed\ttrue\t2 damaged pieces were replaced from another copy\n"
              "true\tpassed\ttrue\tchecked, nothing needed repairing\n");

    for (const fs::path& copy : {a, b}) {
        EXPECT_EQ(test::checkWithSha256sum(copy).status, 0) << copy;
        const CommandResult verify = engine({"verify", copy.string(), "--full"});
        EXPECT_EQ(verify.status, 0) << verify.err;
    }
}

// The first copy needs a chunk that the second copy holds only once it has
// repaired it from its own recovery data, later in the pass: the failed copy is
// tried once more after the pass.
TEST(RepairSetCommand, TriesAFailedCopyAgainAfterTheOthersWereRepaired) {
    TempDir dir;
    test::FixtureArchiveOptions options;
    options.redundancyPercent = 5;
    const fs::path a = dir / "first" / "disk";
    const fs::path b = dir / "second" / "disk";
    const test::FixtureArchive fixture = test::makeFixtureArchive(a, options);
    test::copyArchive(a, b);
    // A whole missing chunk is more than 5 percent recovery data can rebuild, so this copy depends
    // on the other one.
    fs::remove(a / fixture.chunkName(0));
    // Only 64 bytes are damaged here, few enough for the copy's own recovery data. Until that is
    // done it has no good chunk to offer.
    test::scramble(b / fixture.chunkName(0), 0, 64);

    const CommandResult result = engine({"--porcelain", "repair-set", "--root", (dir / "first").string(),
                                         "--root", (dir / "second").string()});
    EXPECT_EQ(result.status, 0) << result.out;
    // The first failure is not counted: only the outcome after the second try goes into the
    // totals.
    EXPECT_EQ(jq("select(.e == \"result\") | [.copies_repaired, .copies_failed] | @tsv", result.out),
              "2\t0\n");
    // The order shows the retry. The second copy is reported first, the first copy only once it
    // succeeded, and its failed try leaves no event.
    EXPECT_EQ(jq("select(.e == \"set_member\") | .archive", result.out),
              fs::canonical(b).string() + "\n" + fs::canonical(a).string() + "\n");
    for (const fs::path& copy : {a, b}) EXPECT_EQ(test::checkWithSha256sum(copy).status, 0) << copy;
}

TEST(RepairSetCommand, GoesOnPastACopyThatCannotBeRepaired) {
    TempDir dir;
    test::FixtureArchiveOptions lonely;
    // Without recovery data and without another copy, a missing chunk cannot be restored from
    // anywhere. The seed keeps this archive from being taken for a copy of the fine one.
    lonely.recoveryData = false;
    lonely.seed = 300;
    const test::FixtureArchive broken = test::makeFixtureArchive(dir / "root" / "broken", lonely);
    fs::remove(dir / "root" / "broken" / broken.chunkName(1));
    test::makeFixtureArchive(dir / "root" / "fine");
    fs::create_directories(dir / "root" / "unreadable");
    // This folder has a manifest, but one with a foreign schema. It must be listed as unreadable
    // and must not stop the run.
    writeFile(dir / "root" / "unreadable" / "manifest.toml", "[format]\nschema = \"another-tool\"\n");

    const CommandResult result = engine({"--porcelain", "repair-set", "--root", (dir / "root").string()});
    EXPECT_EQ(result.status, 2);
    const std::string brokenPath = fs::canonical(dir / "root" / "broken").string();
    // The unreadable folder is not among the 2 archives: 1 was repaired and 1 failed, and both
    // exist as a single copy. The two texts are checked by their beginning only, the path and the
    // kind of problem.
    EXPECT_EQ(
        jq("select(.e == \"result\") | [.archives, .copies_repaired, .copies_failed, .single_copy_archives, "
           "(.unreadable[0] | startswith(\"" +
               fs::canonical(dir / "root" / "unreadable").string() + ": \")), (.failures[0] | startswith(\"" +
               brokenPath + ": missing chunk file: \"))] | @tsv",
           result.out),
        "2\t1\t1\t2\ttrue\ttrue\n");
    // A copy that failed still gets its event, with an error in it; the query keeps only those, so
    // exactly one line is expected.
    EXPECT_EQ(jq("select(.e == \"set_member\" and .error != null) | [.archive, .copies, (.error | length > "
                 "0)] | @tsv",
                 result.out),
              brokenPath + "\t1\ttrue\n");
    EXPECT_EQ(stateOf(dir / "root" / "broken"), "state=failed");
    // The failure next to it must not keep this archive from being finished.
    EXPECT_EQ(stateOf(dir / "root" / "fine"), "state=complete");
}

// Wrong use and useless roots both end with status 2 and a message that says what is missing. A
// root without archives is an error too, so a mistyped folder cannot pass for a successful run.
TEST(RepairSetCommand, NeedsRootsThatHoldArchives) {
    TempDir dir;
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"repair-set"}, "repair-set requires at least one --root"},
        {{"repair-set", "--history", (dir / "h").string()}, "repair-set requires at least one --root"},
        {{"repair-set", "--root", dir.path().string(), "--full"}, "unknown argument: --full"},
        {{"repair-set", "--root", dir.path().string()}, "no readable archives found under the given roots"},
        {{"repair-set", "--root", (dir / "gone").string()}, "archive root cannot be inspected: "},
        {{"repair"}, "repair requires an archive directory"},
    };
    for (const auto& c : cases) {
        const CommandResult result = engine(c.words);
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

// Every entry below `root` with its kind, owner and bytes, links not followed.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    // The iterator does not enter linked folders unless told to, so a link appears as one entry
    // and its target is not listed through it.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        struct stat st {};
        ::lstat(path.c_str(), &st);
        // The mode holds the file type as well as the permissions, so a file replaced by a folder
        // shows up. Times are not recorded: reading or rewriting the same bytes goes unnoticed.
        std::string entry = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " ";
        const fs::file_status status = fs::symlink_status(path);
        if (fs::is_symlink(status))
            entry += "link " + fs::read_symlink(path).string();
        else if (fs::is_regular_file(status))
            entry += readFile(path);
        // Relative names as keys make two lists comparable, and the sorted map makes the order of
        // the folder scan irrelevant.
        tree[path.lexically_relative(root).generic_string()] = entry;
    }
    return tree;
}

// Run as root over an archive whose owner planted links at names the commands
// open, create or remove: nothing outside the archive is read into the archive,
// written, created or removed (the targets are listed before and after).
TEST(RepairCommand, RootRunsLeaveWhatPlantedLinksPointAtAlone) {
    TempDir dir;
    const fs::path archive = dir / "archive";
    const fs::path outside = dir / "outside";
    const struct {
        const char* name;    // planted in the archive
        const char* target;  // in `outside`; empty: a folder
        std::vector<std::string> words;
        int status;
    } cases[] = {
        {"archive.log", "secret.txt", {"repair", "ARCHIVE"}, 2},
        {"archive.log", "new.txt", {"repair", "ARCHIVE"}, 2},
        {"archive.log", "secret.txt", {"repair-set", "--root", "DIR"}, 2},
        {"archive.log", "secret.txt", {"build-recovery", "ARCHIVE"}, 2},
        {"recovery", "", {"repair", "ARCHIVE"}, 2},
        {"recovery", "", {"build-recovery", "ARCHIVE"}, 2},
        // Links anywhere in the archive are refused by name, even where repair
        // would replace the file itself.
        {"ARCHIVE_STATUS.txt", "secret.txt", {"repair", "ARCHIVE"}, 2},
        {"image.index", "secret.txt", {"repair", "ARCHIVE"}, 2},
        {"MANIFEST.sha256", "secret.txt", {"repair", "ARCHIVE"}, 2},
        // The survival documents are put back from the engine's own copy in the
        // link's place; the link is never read.
        {"RECOVERY.md", "secret.txt", {"repair", "ARCHIVE"}, 0},
        {"README.txt", "secret.txt", {"repair", "ARCHIVE"}, 0},
        {"MANIFEST.sha256", "secret.txt", {"verify", "ARCHIVE"}, 2},
        {"capture-state.toml", "secret.txt", {"resume", "ARCHIVE"}, 2},
        {"history.log", "secret.txt", {"verify", "ARCHIVE", "--history", "ARCHIVE/history.log"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " for " + c.words[0]);
        // Every case starts from fresh folders, because the previous run may have changed the
        // archive and its planted link. remove_all deletes links themselves, not what they point
        // at.
        fs::remove_all(dir / "archive");
        fs::remove_all(outside);
        test::makeFixtureArchive(archive);
        fs::create_directories(outside / "sets");
        // This text serves twice: a changed target shows up in the comparison, and the words must
        // not turn up in the error output.
        writeFile(outside / "secret.txt", "root's own\n");
        writeFile(outside / "sets" / "image.img.zst.part0001.par2", "a set elsewhere\n");
        // A link cannot be made over an existing name, so the fixture's own file goes first. Where
        // there is none, remove just returns false.
        fs::remove(archive / c.name);
        // An empty target plants a link to the folder with the foreign .par2 file. new.txt is
        // never created, so that link dangles, and a command that created a file through it would
        // add an entry to the list.
        if (*c.target == 0)
            fs::create_directory_symlink(outside / "sets", archive / c.name);
        else
            fs::create_symlink(outside / c.target, archive / c.name);
        // The -h changes the owner of a link itself. Without it chown would follow the planted
        // link and give away the file outside.
        runCommand({"chown", "-R", "-h", "tolvane-test:", archive.string()});
        // The list is made after the links and owners are set, so any difference comes from the
        // engine alone.
        const auto before = treeOf(outside);
        std::vector<std::string> words;
        for (std::string word : c.words) {
            // Replaces a placeholder at the start of a word and keeps the rest:
            // ARCHIVE/history.log becomes the archive's path followed by /history.log. Words such
            // as --root begin with neither name and stay as they are.
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"ARCHIVE", archive.string()},
                                           {"DIR", dir.path().string()}})
                if (word.rfind(from, 0) == 0) word = to + word.substr(from.size());
            words.push_back(word);
        }
        const CommandResult result = engine(words);
        EXPECT_EQ(result.status, c.status) << result.err;
        // This holds for the cases that succeed as well as for those that are refused: the status
        // says how the command ended, the list whether it reached through the link.
        EXPECT_EQ(treeOf(outside), before) << result.err;
        EXPECT_EQ(result.err.find("root's own"), std::string::npos) << result.err;  // never quoted
    }
}

}  // namespace
}  // namespace tvn
