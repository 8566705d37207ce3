#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <utility>

#include "archive/capture_journal.h"
#include "archive/recovery_archive_fixture.h"
#include "archive/recovery_coverage.h"
#include "support/folder_swap.h"
#include "util/errors.h"
#include "util/log.h"

namespace tvn {
namespace {

using test::chunkName;

std::string listFile(const std::filesystem::path& archive) {
    return test::readFile(archive / kArchiveSha256Filename);
}

// Adds a file to the archive and lists it, as another command would.
void addListedFile(const std::filesystem::path& archive, const std::string& relative,
                   const std::string& bytes) {
    test::writeFile(archive / relative, bytes);
    updateArchiveSha256(archive, {relative});
}

TEST(RecoveryCoverage, DescribesTheShareCoveredInOneSentence) {
    const struct {
        std::uint64_t covered;
        std::uint64_t total;
        std::int32_t redundancy;
        const char* text;
        const char* state;
    } cases[] = {
        {0, 0, 100, "recovery data 0 of 0 chunks (100%), 100% redundancy", "complete"},
        {1, 1, 100, "recovery data 1 of 1 chunk (100%), 100% redundancy", "complete"},
        {3, 5, 100,
         "recovery data 3 of 5 chunks (60%), 100% redundancy; damage in the other 2 can be detected but not "
         "yet "
         "repaired from this archive",
         "partial"},
        {0, 1, 30,
         "recovery data 0 of 1 chunk (0%), 30% redundancy; damage in the other 1 can be detected but not yet "
         "repaired from this archive",
         "pending"},
        {2, 3, 100,
         "recovery data 2 of 3 chunks (66%), 100% redundancy; damage in the other 1 can be detected but not "
         "yet "
         "repaired from this archive",
         "partial"},
    };
    for (const auto& c : cases) {
        RecoveryCoverage coverage;
        coverage.covered = c.covered;
        coverage.total = c.total;
        coverage.redundancy = c.redundancy;
        EXPECT_EQ(coverage.describe(), c.text);
        EXPECT_EQ(coverage.state(), c.state) << c.text;
    }
}

// Only a listed index file plus at least one listed, non-empty volume counts.
TEST(RecoveryCoverage, CountsOnlySetsThatArePresentListedAndNotEmpty) {
    test::TempDir dir;
    const auto archive = dir / "a";
    test::makeArchiveWithoutRecovery(archive, 1);
    const std::string chunk = chunkName(0);
    EXPECT_EQ(recoveryCoverage(archive).state(), "pending");
    EXPECT_EQ(recoveryCoverage(archive).missing, std::vector<std::string>{chunk});

    const struct {
        std::vector<std::pair<std::string, std::string>> listed;    // name, contents
        std::vector<std::pair<std::string, std::string>> unlisted;  // written after the list
        bool covered;
    } cases[] = {
        {{{".par2", "index"}, {".vol0+1.par2", "v"}}, {}, true},
        {{{".par2", ""}, {".vol0+1.par2", "v"}}, {}, true},  // the index may be empty
        {{{".vol0+1.par2", "v"}}, {}, false},                // no index
        {{{".par2", "index"}}, {}, false},                   // no volume
        {{{".par2", "index"}, {".vol0+1.par2", ""}}, {}, false},
        {{{".par2", "index"}}, {{".vol0+1.par2", "v"}}, false},  // volume not listed
        {{{".vol0+1.par2", "v"}}, {{".par2", "index"}}, false},  // index not listed
        {{{".par2", "index"}, {".vol0+1.par2", ""}, {".vol1+2.par2", "v"}}, {}, true},
    };
    int run = 0;
    for (const auto& c : cases) {
        const auto copy = dir / ("case" + std::to_string(run++));
        std::filesystem::copy(archive, copy);
        for (const auto& [suffix, contents] : c.listed) addListedFile(copy, chunk + suffix, contents);
        for (const auto& [suffix, contents] : c.unlisted) test::writeFile(copy / (chunk + suffix), contents);
        const RecoveryCoverage coverage = recoveryCoverage(copy);
        EXPECT_EQ(coverage.covered, c.covered ? 1u : 0u) << run;
        EXPECT_EQ(coverage.missing.empty(), c.covered) << run;
    }

    // The older layout keeps sets in recovery/, and the list names them there.
    const auto legacy = dir / "legacy";
    std::filesystem::copy(archive, legacy);
    std::filesystem::create_directory(legacy / "recovery");
    test::writeFile(legacy / (chunk + ".par2"), "index at the root");
    test::writeFile(legacy / (chunk + ".vol0+1.par2"), "volume at the root");
    updateArchiveSha256(legacy, {chunk + ".par2", chunk + ".vol0+1.par2"});
    EXPECT_EQ(recoveryCoverage(legacy).covered, 0u);
    addListedFile(legacy, "recovery/" + chunk + ".par2", "index");
    addListedFile(legacy, "recovery/" + chunk + ".vol0+1.par2", "volume");
    EXPECT_EQ(recoveryCoverage(legacy).covered, 1u);
}

TEST(BuildRecovery, BuildsEverySetProvesItAndListsIt) {
    test::TempDir dir;
    const auto archive = dir / "archive";
    const auto chunks = test::makeArchiveWithoutRecovery(archive, 3);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    const BuildRecoveryOutcome outcome = buildRecoveryData(
        archive, [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); });
    EXPECT_EQ(outcome.skipReason, "");
    EXPECT_TRUE(outcome.problems.empty());
    EXPECT_EQ(outcome.setsBuilt, 3u);
    EXPECT_EQ(outcome.before.state(), "pending");
    EXPECT_EQ(outcome.before.missing.size(), 3u);
    EXPECT_EQ(outcome.after.state(), "complete");
    EXPECT_EQ(outcome.after.covered, 3u);
    EXPECT_EQ(reports,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));

    for (const ChunkRecord& chunk : chunks) {
        EXPECT_EQ(test::verifyWithPar2(archive, chunk.filename).status, 0) << chunk.filename;
        EXPECT_NE(listFile(archive).find("  " + chunk.filename + ".par2\n"), std::string::npos);
    }
    const auto checked = test::checkListWithSha256sum(archive);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_FALSE(std::filesystem::exists(dir / ".archive.recovery-staging"));

    // Nothing left to do: one report of (0, 0), nothing rewritten.
    const std::string before = listFile(archive);
    reports.clear();
    const BuildRecoveryOutcome again = buildRecoveryData(
        archive, [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); });
    EXPECT_EQ(again.setsBuilt, 0u);
    EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
    EXPECT_EQ(listFile(archive), before);
}

// The archive's owner swaps the folder for a link to a root-only folder once
// the first set is in: nothing may be written there, not even into a copy of
// the same archive that root keeps there.
TEST(BuildRecovery, NeverMovesVolumesThroughAFolderSwappedForALink) {
    test::TempDir dir;
    const auto archive = dir / "archive";
    test::makeArchiveWithoutRecovery(archive, 3);
    const auto rootOnly = dir / "root-only";
    std::filesystem::copy(archive, rootOnly);
    ::chmod(rootOnly.c_str(), 0700);
    const std::string rootList = listFile(rootOnly);

    const std::string error = test::errorOf([&] {
        buildRecoveryData(archive, [&](std::uint64_t done, std::uint64_t) {
            if (done != 1) return;
            std::filesystem::rename(archive, dir / "archive.moved");
            std::filesystem::create_directory_symlink(rootOnly, archive);
        });
    });
    EXPECT_NE(error.find("no longer leads to the archive folder this command opened"), std::string::npos)
        << error;
    EXPECT_EQ(listFile(rootOnly), rootList);
    EXPECT_FALSE(std::filesystem::exists(rootOnly / (chunkName(1) + ".par2")));
    // The first set went into the folder the build opened, and is listed there.
    const std::string list = listFile(dir / "archive.moved");
    EXPECT_NE(list.find("  " + chunkName(0) + ".par2\n"), std::string::npos) << list;
}

// A swap after the last set: the coverage is that of the folder built into, and
// the move is said, not a "pending" of whatever the name leads to now.
TEST(BuildRecovery, AFolderSwappedAtTheLastStepIsReportedFromTheFolderHeld) {
    test::TempDir dir;
    const auto archive = dir / "archive";
    test::makeArchiveWithoutRecovery(archive, 1);
    const auto other = dir / "other";
    std::filesystem::copy(archive, other);
    const BuildRecoveryOutcome outcome =
        buildRecoveryData(archive, [&](std::uint64_t done, std::uint64_t total) {
            if (done != total || total == 0) return;
            std::filesystem::rename(archive, dir / "archive.moved");
            std::filesystem::create_directory_symlink(other, archive);
        });
    EXPECT_EQ(outcome.setsBuilt, 1u);
    EXPECT_EQ(outcome.after.state(), "complete");
    ASSERT_EQ(outcome.problems.size(), 1u);
    EXPECT_NE(outcome.problems[0].find("moved or replaced"), std::string::npos) << outcome.problems[0];
}

// The archive's owner renames the staging folder away while a set is built in
// it, and the set cannot be moved in: the folder is emptied through its
// descriptor, so no root-owned folder full of files is left that the user
// could not remove; what was planted under the name is not touched.
TEST(BuildRecovery, AStagingFolderRenamedAwayIsLeftEmpty) {
    test::TempDir dir;
    const auto archive = dir / "archive";
    test::makeArchiveWithoutRecovery(archive, 1);
    // The set cannot move in: the recovery folder's name is taken by a file.
    test::writeFile(archive / "recovery", "not a folder");
    std::filesystem::create_directory(dir / "elsewhere");
    test::writeFile(dir / "elsewhere" / "keep", "planted");
    {
        test::FolderSwap swap(dir.path(), ".archive.recovery-staging", dir / "staging.moved",
                              dir / "elsewhere", ".par2");
        const BuildRecoveryOutcome outcome = buildRecoveryData(archive, {});
        (void)outcome;
        ASSERT_TRUE(swap.stop());
    }
    ASSERT_TRUE(std::filesystem::is_directory(dir / "staging.moved"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "staging.moved"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / ".archive.recovery-staging"));
    EXPECT_EQ(test::readFile(dir / "elsewhere" / "keep"), "planted");
}

TEST(BuildRecovery, UnfinishedOrUnsettledArchivesAreSkippedUntouched) {
    test::TempDir dir;
    const auto archive = dir / "archive";
    test::makeArchiveWithoutRecovery(archive, 1);
    const struct {
        std::string status;  // empty: no status file
        bool journal;
        std::string reason;
    } cases[] = {
        {"state=complete\r  \t\n", false, ""},
        {"updated_utc=x\nstate=complete\n", false, ""},
        {" state=complete\n", false, "ARCHIVE_STATUS.txt says state=(missing), not complete"},
        {"state=\n", false, "ARCHIVE_STATUS.txt says state=(missing), not complete"},
        {"", false, "ARCHIVE_STATUS.txt says state=(missing), not complete"},
        {"state=failed\nstate=complete\n", false, "ARCHIVE_STATUS.txt says state=failed, not complete"},
        {"state=complete\n", true,
         "the capture has not finished (a capture journal is present); finish it with resume first"},
        {"state=failed\n", true,
         "the capture has not finished (a capture journal is present); finish it with resume first"},
    };
    int run = 0;
    for (const auto& c : cases) {
        const auto copy = dir / ("case" + std::to_string(run++));
        std::filesystem::copy(archive, copy);
        std::filesystem::remove(copy / kArchiveStatusFilename);
        if (!c.status.empty()) test::writeFile(copy / kArchiveStatusFilename, c.status);
        if (c.journal) test::writeFile(captureJournalPath(copy), "");
        const std::string list = listFile(copy);
        const BuildRecoveryOutcome outcome = buildRecoveryData(copy, {});
        EXPECT_EQ(outcome.skipReason, c.reason) << c.status;
        EXPECT_EQ(outcome.setsBuilt, c.reason.empty() ? 1u : 0u) << c.status;
        if (!c.reason.empty()) {
            EXPECT_EQ(outcome.before.total, 0u);
            EXPECT_EQ(listFile(copy), list);
            EXPECT_FALSE(std::filesystem::exists(copy / (chunkName(0) + ".par2")));
        }
    }
}

// A chunk that cannot be read or proven is reported; the others are still built.
TEST(BuildRecovery, ChunksThatDoNotMatchTheirRecordsAreReportedAndSkipped) {
    test::TempDir dir;
    const auto archive = dir / "archive";
    const auto chunks = test::makeArchiveWithoutRecovery(archive, 4);

    // 0: one byte short. 1: its bytes changed, list and manifest untouched.
    // 2: bytes and manifest agree, but the list names another hash. 3: intact.
    std::string shortened = test::readFile(archive / chunks[0].filename);
    shortened.pop_back();
    test::writeFile(archive / chunks[0].filename, shortened);
    std::string changed = test::readFile(archive / chunks[1].filename);
    changed[100] = static_cast<char>(changed[100] ^ 1);
    test::writeFile(archive / chunks[1].filename, changed);
    std::string list = listFile(archive);
    const std::size_t line = list.find("  " + chunks[2].filename + "\n");
    ASSERT_NE(line, std::string::npos);
    list.replace(line - 64, 64, std::string(64, 'a'));
    test::writeFile(archive / kArchiveSha256Filename, list);

    const BuildRecoveryOutcome outcome = buildRecoveryData(archive, {});
    const std::string integrity =
        ": does not match its recorded SHA-256; recovery data was not built from it. Run verify, then repair "
        "(with "
        "--replica if this archive has a copy).";
    ASSERT_EQ(outcome.problems.size(), 3u);
    EXPECT_EQ(outcome.problems[0], chunks[0].filename + ": " + chunks[0].filename + " is " +
                                       std::to_string(chunks[0].compressed_size - 1) +
                                       " bytes; the manifest records " +
                                       std::to_string(chunks[0].compressed_size));
    EXPECT_EQ(outcome.problems[1], chunks[1].filename + integrity);
    EXPECT_EQ(outcome.problems[2], chunks[2].filename + integrity);
    EXPECT_EQ(outcome.setsBuilt, 1u);
    EXPECT_EQ(outcome.after.covered, 1u);
    EXPECT_EQ(outcome.after.missing,
              (std::vector<std::string>{chunks[0].filename, chunks[1].filename, chunks[2].filename}));
    EXPECT_EQ(test::verifyWithPar2(archive, chunks[3].filename).status, 0);
    for (int k = 0; k < 3; ++k)
        EXPECT_FALSE(std::filesystem::exists(archive / (chunks[k].filename + ".par2")));

    // A missing chunk is a problem too, not the end of the run.
    std::filesystem::remove(archive / chunks[0].filename);
    const BuildRecoveryOutcome missing = buildRecoveryData(archive, {});
    ASSERT_EQ(missing.problems.size(), 3u);
    EXPECT_TRUE(missing.problems[0].starts_with(chunks[0].filename + ": cannot size " +
                                                (archive / chunks[0].filename).string() + ": "))
        << missing.problems[0];
}

// What an interrupted build left unlisted goes; what the list names stays.
TEST(BuildRecovery, UnlistedLeftoversOfAnEarlierBuildAreRemovedFirst) {
    test::TempDir dir;
    const auto archive = dir / "archive";
    const auto chunks = test::makeArchiveWithoutRecovery(archive, 1);
    const std::string chunk = chunks[0].filename;
    addListedFile(archive, chunk + ".vol99+1.par2", "listed volume of an older set");
    addListedFile(archive, chunk + ".notes", "listed, not a recovery file");
    test::writeFile(archive / (chunk + ".vol7+1.par2"), "unlisted leftover volume");
    test::writeFile(archive / (chunk + ".par2.partial"), "unlisted temporary");
    test::writeFile(archive / (chunk + ".vol0+1.par2"), "unlisted, and rebuilt under this name");
    test::writeFile(archive / "other.zst.vol0+1.par2", "another chunk's file");
    std::filesystem::create_directory(dir / ".archive.recovery-staging");
    test::writeFile(dir / ".archive.recovery-staging" / "stale.par2", "from an interrupted run");

    const BuildRecoveryOutcome outcome = buildRecoveryData(archive, {});
    EXPECT_EQ(outcome.setsBuilt, 1u);
    EXPECT_FALSE(std::filesystem::exists(archive / (chunk + ".vol7+1.par2")));
    EXPECT_FALSE(std::filesystem::exists(archive / (chunk + ".par2.partial")));
    EXPECT_TRUE(std::filesystem::exists(archive / (chunk + ".vol99+1.par2")));
    EXPECT_TRUE(std::filesystem::exists(archive / (chunk + ".notes")));
    EXPECT_TRUE(std::filesystem::exists(archive / "other.zst.vol0+1.par2"));
    EXPECT_NE(test::readFile(archive / (chunk + ".vol0+1.par2")), "unlisted, and rebuilt under this name");
    EXPECT_FALSE(std::filesystem::exists(dir / ".archive.recovery-staging"));
    // The other chunk's stray file is unlisted, so only the list's own files are checked.
    std::filesystem::remove(archive / "other.zst.vol0+1.par2");
    const auto checked = test::checkListWithSha256sum(archive);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(test::verifyWithPar2(archive, chunk).status, 0);
}

TEST(BuildRecovery, AStagingNamePlantedAsALinkIsNotFollowed) {
    test::TempDir dir;
    const auto archive = dir / "archive";
    test::makeArchiveWithoutRecovery(archive, 1);
    std::filesystem::create_directory(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / ".archive.recovery-staging");
    const BuildRecoveryOutcome outcome = buildRecoveryData(archive, {});
    EXPECT_EQ(outcome.setsBuilt, 1u);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

// The capture log lock keeps a capture and a build out of one archive, in both
// directions, across processes.
TEST(BuildRecovery, TheCaptureLogLockKeepsOneWriterPerArchive) {
    test::TempDir dir;
    const auto archive = dir / "archive";
    test::makeArchiveWithoutRecovery(archive, 2);
    const std::string list = listFile(archive);
    {
        // Another process holds the lock, as a running capture does (/bin/sh named:
        // flock's own -c runs $SHELL, which is nologin for a system account).
        test::ChildProcess holder(
            {"flock", (archive / kArchiveLogFilename).string(), "/bin/sh", "-c", "echo locked; exec cat"});
        ASSERT_EQ(holder.readLine(), "locked");
        const BuildRecoveryOutcome refused = buildRecoveryData(archive, {});
        EXPECT_EQ(refused.skipReason, "another build-recovery or capture is using this archive");
        EXPECT_EQ(listFile(archive), list);
        holder.closeInput();
        EXPECT_EQ(holder.wait(), 0);
    }
    // While the build runs, a capture in this process or another is refused.
    int checks = 0;
    const BuildRecoveryOutcome outcome = buildRecoveryData(archive, [&](std::uint64_t, std::uint64_t) {
        ++checks;
        EXPECT_THROW(CaptureLogLock(archive, false), ToolError);
        EXPECT_EQ(test::runCommand({"flock", "-n", (archive / kArchiveLogFilename).string(), "true"}).status,
                  1);
    });
    EXPECT_EQ(outcome.setsBuilt, 2u);
    EXPECT_EQ(checks, 3);
    // Released at the end.
    EXPECT_NO_THROW(CaptureLogLock(archive, true));
}

TEST(BuildRecovery, ArchiveLevelFailuresAreThrown) {
    test::TempDir dir;
    const auto archive = dir / "archive";
    test::makeArchiveWithoutRecovery(archive, 1);
    std::filesystem::remove(archive / kArchiveSha256Filename);
    EXPECT_THROW(buildRecoveryData(archive, {}), ToolError);
    EXPECT_THROW(recoveryCoverage(archive), ToolError);
    std::filesystem::remove(archive / "manifest.toml");
    EXPECT_THROW(buildRecoveryData(archive, {}), ToolError);
}

// Every entry below `root` with its kind and bytes, links not followed.
std::map<std::string, std::string> treeOf(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string name = path.lexically_relative(root).generic_string();
        const fs::file_status status = fs::symlink_status(path);
        if (fs::is_symlink(status))
            tree[name] = "link " + fs::read_symlink(path).string();
        else if (fs::is_regular_file(status))
            tree[name] = "file " + test::readFile(path);
        else
            tree[name] = "other";
    }
    return tree;
}

// As root, links the archive's owner planted inside it are refused before
// anything is read, created or removed through them.
TEST(BuildRecovery, LinksPlantedInsideTheArchiveAreNotFollowed) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const auto archive = dir / "archive";
    const auto outside = dir / "outside";
    const struct {
        const char* name;
        std::function<void(const std::vector<ChunkRecord>&)> plant;
    } cases[] = {
        // An older layout's recovery folder leading elsewhere, holding an unlisted
        // leftover a build would otherwise remove.
        {"recovery folder",
         [&](const std::vector<ChunkRecord>& chunks) {
             test::writeFile(outside / (chunks[0].filename + ".vol0+1.par2"), "leftover\n");
             fs::create_directory_symlink(outside, archive / "recovery");
         }},
        {"archive.log",
         [&](const std::vector<ChunkRecord>&) {
             fs::remove(archive / kArchiveLogFilename);
             fs::create_symlink(outside / "secret.txt", archive / kArchiveLogFilename);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(archive);
        fs::remove_all(outside);
        const auto chunks = test::makeArchiveWithoutRecovery(archive, 2);
        fs::create_directories(outside);
        test::writeFile(outside / "secret.txt", "not the archive's\n");
        c.plant(chunks);
        const auto before = treeOf(outside);
        const std::string list = listFile(archive);
        EXPECT_THROW(buildRecoveryData(archive, {}), ToolError);
        EXPECT_EQ(treeOf(outside), before);
        EXPECT_EQ(listFile(archive), list);
    }
}

// A chunk that is a link is not read (not even for its size): its target's bytes
// never become recovery data, even when they are the chunk's.
TEST(BuildRecovery, AChunkThatIsALinkIsNotRead) {
    test::TempDir dir;
    const auto archive = dir / "archive";
    const auto chunks = test::makeArchiveWithoutRecovery(archive, 2);
    std::filesystem::rename(archive / chunks[0].filename, dir / "elsewhere");
    std::filesystem::create_symlink(dir / "elsewhere", archive / chunks[0].filename);
    const BuildRecoveryOutcome outcome = buildRecoveryData(archive, {});
    ASSERT_EQ(outcome.problems.size(), 1u);
    EXPECT_EQ(outcome.problems[0], chunks[0].filename + ": " + (archive / chunks[0].filename).string() +
                                       " is a symbolic link; a chunk must be a regular file");
    EXPECT_EQ(outcome.setsBuilt, 1u);
    EXPECT_FALSE(std::filesystem::exists(archive / (chunks[0].filename + ".par2")));
}

// Recovery sets are named after their chunks beside them: a chunk name with a
// folder part stops the build before anything is touched.
TEST(BuildRecovery, AChunkNameWithAFolderPartIsRefusedBeforeAnythingIsTouched) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const auto archive = dir / "archive";
    const auto chunks = test::makeArchiveWithoutRecovery(archive, 2);
    const std::string name = chunks[1].filename;
    fs::create_directory(archive / "sub");
    fs::rename(archive / name, archive / "sub" / name);
    std::string text = test::readFile(archive / "manifest.toml");
    const std::string quoted = "\"" + name + "\"";
    text.replace(text.find(quoted), quoted.size(), "\"sub/" + name + "\"");
    test::writeFile(archive / "manifest.toml", text);
    writeArchiveSha256(archive);
    fs::create_directories(dir / "outside");
    fs::rename(archive / "sub" / name, dir / "outside" / name);
    fs::remove(archive / "sub");
    fs::create_directory_symlink(dir / "outside", archive / "sub");
    const auto before = treeOf(dir / "outside");
    const std::string list = listFile(archive);
    try {
        buildRecoveryData(archive, {});
        ADD_FAILURE() << "built recovery data for a chunk with a folder part";
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "manifest.toml names the chunk 'sub/" + name +
                      "', which has a folder part; recovery data is only built for chunks named plainly");
    }
    EXPECT_EQ(treeOf(dir / "outside"), before);
    EXPECT_EQ(listFile(archive), list);
    EXPECT_FALSE(fs::exists(archive / (chunks[0].filename + ".par2")));
}

}  // namespace
}  // namespace tvn
