#include "verify/repair_pass.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "archive/sha256_inventory.h"
#include "archive_fixture.h"
#include "support/folder_swap.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/log.h"
#include "verify/archive_verify.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::string repairFailureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ToolError& error) {
        return error.what();
    }
    return "no error";
}

std::string statusLine(const fs::path& archive, const std::string& key) {
    const std::string text = readFile(archive / "ARCHIVE_STATUS.txt");
    const std::size_t at = text.find(key + "=");
    if (at == std::string::npos) return "";
    return text.substr(at + key.size() + 1, text.find('\n', at) - at - key.size() - 1);
}

std::vector<fs::path> filesStartingWith(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
}

// Every entry below `root` with its kind and bytes, links not followed: what a run
// must leave as it found it.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(fs::symlink_status(root))) return tree;
    tree[""] = "root";
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string name = path.lexically_relative(root).generic_string();
        const fs::file_status status = fs::symlink_status(path);
        if (fs::is_symlink(status))
            tree[name] = "link " + fs::read_symlink(path).string();
        else if (fs::is_regular_file(status))
            tree[name] = "file " + readFile(path);
        else
            tree[name] = "other";
    }
    return tree;
}

class RepairPassTest : public ::testing::Test {
protected:
    void make(const test::FixtureArchiveOptions& options = {}) {
        fixture = test::makeFixtureArchive(archive, options);
    }
    fs::path chunk(std::size_t i) const { return archive / fixture.chunkName(i); }
    // The archive is whole: its own inventory by sha256sum, and the engine's verify.
    void expectWhole() const {
        const test::CommandResult sums = test::checkWithSha256sum(archive);
        EXPECT_EQ(sums.status, 0) << sums.out;
        EXPECT_NO_THROW(runVerify(archive, true));
    }

    TempDir dir;
    fs::path archive = dir / "archive";
    test::FixtureArchive fixture;
};

TEST_F(RepairPassTest, KeepsAHealthyArchiveAsItIs) {
    make();
    const RepairPassResult result = runRepairPass(archive, {}, false);
    EXPECT_EQ(result.chunksOk, 3);
    EXPECT_EQ(result.chunksRepairedPar2, 0);
    EXPECT_EQ(result.par2Skipped, 3);
    EXPECT_EQ(result.par2Created, 0);
    EXPECT_EQ(result.replicasChecked, 0u);
    EXPECT_EQ(statusLine(archive, "state"), "complete");
    EXPECT_EQ(statusLine(archive, "detail"), "repair completed");
    expectWhole();
}

TEST_F(RepairPassTest, MendsAFlippedByteFromPar2) {
    make();
    test::flipByte(chunk(1), 4321);
    EXPECT_NE(repairFailureOf([&] { runVerify(archive, false); }), "no error");
    const RepairPassResult result = runRepairPass(archive, {}, false);
    EXPECT_EQ(result.chunksOk, 2);
    EXPECT_EQ(result.chunksRepairedPar2, 1);
    EXPECT_EQ(result.par2Skipped, 3);
    EXPECT_EQ(hashFileSha256(chunk(1)), fixture.manifest.chunks[1].sha256);
    EXPECT_EQ(statusLine(archive, "state"), "complete");
    const std::string log = readFile(archive / "archive.log");
    EXPECT_NE(log.find("; attempting PAR2 repair for " + fixture.chunkName(1)), std::string::npos);
    EXPECT_NE(log.find("Repaired chunk " + fixture.chunkName(1)), std::string::npos);
    expectWhole();
}

TEST_F(RepairPassTest, RepairsFromTheSurvivingVolumesWhenTheIndexFileIsLost) {
    make();
    const fs::path index = archive / (fixture.chunkName(1) + ".par2");
    ASSERT_TRUE(fs::exists(index));
    fs::remove(index);
    test::flipByte(chunk(1), 4321);

    // verify says the chunk is repairable, not merely that a file is missing.
    const std::string verdict = repairFailureOf([&] { runVerify(archive, false); });
    EXPECT_NE(verdict.find(fixture.chunkName(1) + ": its PAR2 index file " + fixture.chunkName(1) +
                           ".par2 is missing, but its recovery volumes survive; the chunk is damaged and "
                           "repairable from them: run repair on this archive"),
              std::string::npos)
        << verdict;

    const RepairPassResult result = runRepairPass(archive, {}, false);
    EXPECT_EQ(result.chunksRepairedPar2, 1);
    EXPECT_EQ(hashFileSha256(chunk(1)), fixture.manifest.chunks[1].sha256);
    EXPECT_TRUE(fs::exists(index)) << "the set is written again, index and all";
    EXPECT_NE(readFile(archive / "archive.log")
                  .find("the PAR2 index file " + fixture.chunkName(1) +
                        ".par2 is missing; repairing from the surviving recovery volume " +
                        fixture.chunkName(1) + ".vol"),
              std::string::npos);
    expectWhole();
    const test::CommandResult par2 =
        test::runCommand({"env", "-C", archive.string(), "par2", "verify", "-q", index.filename().string()});
    EXPECT_EQ(par2.status, 0) << par2.out;
}

TEST_F(RepairPassTest, PrefersAHealthyCopyToPar2) {
    make();
    test::copyArchive(archive, dir / "copy");
    fs::remove(chunk(0));
    const RepairPassResult result = runRepairPass(archive, {dir / "copy"}, false);
    EXPECT_EQ(result.chunksFromReplicas, 1);
    EXPECT_EQ(result.chunksRepairedPar2, 0);
    EXPECT_EQ(result.replicasChecked, 1u);
    EXPECT_NE(readFile(archive / "archive.log")
                  .find("Restored chunk " + fixture.chunkName(0) + " from replica " +
                        fs::canonical(dir / "copy").string()),
              std::string::npos);
    expectWhole();
}

TEST_F(RepairPassTest, AFailedRepairLeavesStatusAndInventoryAgreeing) {
    test::FixtureArchiveOptions options;
    options.recoveryData = false;
    make(options);
    test::flipByte(chunk(2), 10);
    const std::string expected =
        "chunk " + fixture.chunkName(2) + " SHA-256 mismatch: manifest says " +
        fixture.manifest.chunks[2].sha256 + " but file hashes to " + hashFileSha256(chunk(2)) +
        "; this chunk has no recovery data yet (no " + fixture.chunkName(2) +
        ".par2), so it can only be restored from a copy: run repair again with --replica "
        "<copy of this archive>";
    EXPECT_EQ(repairFailureOf([&] { runRepairPass(archive, {}, false); }), expected);
    EXPECT_EQ(statusLine(archive, "state"), "failed");
    EXPECT_EQ(statusLine(archive, "detail"), "repair failed: " + expected);
    // A later verify reports the damaged chunk, not a status file the repair changed.
    const std::string verdict = repairFailureOf([&] { runVerify(archive, false); });
    EXPECT_EQ(verdict.rfind("SHA-256 mismatch for " + fixture.chunkName(2), 0), 0u) << verdict;

    // A lost chunk keeps its entry: the loss still shows.
    fs::remove(chunk(0));
    EXPECT_EQ(repairFailureOf([&] {
                  runRepairPass(archive, {}, false);
              }).rfind("missing chunk file: " + fixture.chunkName(0), 0),
              0u);
    EXPECT_NE(readFile(archive / "MANIFEST.sha256").find("  " + fixture.chunkName(0) + "\n"),
              std::string::npos);
    EXPECT_EQ(repairFailureOf([&] { runVerify(archive, false); }),
              "failed to open for hashing: " + chunk(0).string());
}

TEST_F(RepairPassTest, WritesCompleteOnlyAfterTheFinalVerifyPassed) {
    make();
    // Evidence the manifest links with a stale hash: every chunk and set is fine,
    // so the pass gets as far as its final verify, which must fail.
    writeFile(archive / "drive-health.toml", "evidence");
    fixture.manifest.source_health_file = "drive-health.toml";
    fixture.manifest.source_health_sha256 = std::string(64, '0');
    writeManifest(archive, fixture.manifest);
    writeArchiveSha256(archive);
    EXPECT_EQ(repairFailureOf([&] { runRepairPass(archive, {}, false); }),
              "source health evidence SHA-256 mismatch");
    EXPECT_EQ(statusLine(archive, "state"), "failed");
    EXPECT_EQ(test::checkWithSha256sum(archive).status, 0);
}

TEST_F(RepairPassTest, RegeneratesSetsWithoutVolumesOrWithChangedBytes) {
    make();
    for (const fs::path& volume : filesStartingWith(archive, fixture.chunkName(0) + ".vol"))
        fs::remove(volume);
    const std::vector<fs::path> volumes = filesStartingWith(archive, fixture.chunkName(2) + ".vol");
    ASSERT_FALSE(volumes.empty());
    test::flipByte(volumes.back(), 70);
    const RepairPassResult result = runRepairPass(archive, {}, false);
    EXPECT_EQ(result.par2Created, 2);
    EXPECT_EQ(result.par2Skipped, 1);
    const std::string log = readFile(archive / "archive.log");
    EXPECT_NE(log.find("Existing PAR2 set has no recovery volume; regenerating " + fixture.chunkName(0)),
              std::string::npos);
    EXPECT_NE(log.find("Existing PAR2 set no longer matches the pre-repair checksum list; regenerating " +
                       fixture.chunkName(2) + ": " + volumes.back().filename().string() + ": "),
              std::string::npos);
    EXPECT_FALSE(filesStartingWith(archive, fixture.chunkName(0) + ".vol").empty());
    expectWhole();
    const test::CommandResult par2 =
        test::runCommand({"par2", "verify", "-q", (archive / (fixture.chunkName(2) + ".par2")).string()});
    EXPECT_EQ(par2.status, 0) << par2.out;
}

TEST_F(RepairPassTest, RemovesAFrameIndexItCannotRebuild) {
    make();
    fixture.manifest.frame_span_bytes = 100 * 1024;  // no longer how the chunks were cut
    writeManifest(archive, fixture.manifest);
    writeArchiveSha256(archive);
    // The seek tables would send a final verify to the same frames, so it is skipped.
    const RepairPassResult result = runRepairPass(archive, {}, true);
    EXPECT_EQ(result.chunksOk, 3);
    EXPECT_FALSE(fs::exists(archive / "image.index"));
    EXPECT_NE(readFile(archive / "archive.log").find("could not rebuild the optional frame index ("),
              std::string::npos);
    EXPECT_EQ(statusLine(archive, "state"), "complete");
    EXPECT_EQ(test::checkWithSha256sum(archive).status, 0);
}

TEST_F(RepairPassTest, RefusesACopyOfAnotherArchiveBeforeWritingAnything) {
    make();
    test::FixtureArchiveOptions other;
    other.seed = 50;
    other.recoveryData = false;
    test::makeFixtureArchive(dir / "other", other);
    const std::string status = readFile(archive / "ARCHIVE_STATUS.txt");
    EXPECT_EQ(repairFailureOf([&] {
                  runRepairPass(archive, {dir / "other"}, false);
              }).rfind("replica archive ID mismatch for ", 0),
              0u);
    EXPECT_EQ(readFile(archive / "ARCHIVE_STATUS.txt"), status);
    EXPECT_FALSE(fs::exists(archive / "archive.log"));
}

// The archive's owner swaps the folder for a link to a root-only folder the
// moment the repair's first temporary file appears: nothing may land there.
TEST_F(RepairPassTest, NeverWritesThroughAFolderSwappedForALink) {
    const fs::path rootOnly = dir / "root-only";
    fs::create_directory(rootOnly);
    ::chmod(rootOnly.c_str(), 0700);
    writeFile(rootOnly / "ARCHIVE_STATUS.txt", "state=complete\n");
    const auto before = treeOf(rootOnly);

    // Every write after the first temporary file checks the folder's name, so
    // a repair that still finished was swapped only after its last write (late,
    // on a busy machine): that attempt proves nothing and is made again on a
    // fresh archive.
    int attempt = 0;
    const bool stoppedBySwap = test::untilConclusive(5, [&] {
        const std::string name = "archive" + std::to_string(attempt++);
        archive = dir / name;
        make();
        test::flipByte(chunk(1), 4321);
        test::FolderSwap swap(dir.path(), name, dir / (name + ".moved"), rootOnly);
        const std::string error = repairFailureOf([&] { runRepairPass(archive, {}, false); });
        const bool swapped = swap.stop();
        EXPECT_EQ(treeOf(rootOnly), before);
        if (error == "no error") return false;
        EXPECT_TRUE(swapped) << "the folder was never swapped; the repair said: " << error;
        EXPECT_NE(error.find("no longer leads to the archive folder this command opened"), std::string::npos)
            << error;
        // What the repair wrote stayed in the folder it opened.
        EXPECT_EQ(statusLine(dir / (name + ".moved"), "state"), "repairing");
        return true;
    });
    EXPECT_TRUE(stoppedBySwap) << "every repair ended before the swap";
}

// What a killed repair leaves is its own to remove; anything else unlisted,
// or anything that is not a plain file, still stops the repair.
TEST_F(RepairPassTest, RemovesOnlyWhatAnInterruptedRepairLeft) {
    make();
    const std::string c = fixture.chunkName(1);
    const std::string gone = std::to_string(test::goneProcessId());
    const struct {
        std::string name;
        bool removed;
        bool link = false;
    } cases[] = {
        {c + ".partial", true},
        {c + ".vol03+04.par2.partial", true},
        {"ARCHIVE_STATUS.txt.tolvane-tmp." + gone + ".0", true},
        {"MANIFEST.sha256.tolvane-tmp." + gone + ".3", true},
        {".manifest.toml.repair-31337", true},
        {".tvn-repair-4242-7.tmp", true},
        {".tvn-repair-4242.tmp", false},
        {"sub/.tvn-repair-1-2.tmp", false},
        {"manifest.toml.partial", false},
        {"notes.txt.partial", false},
        {"other.zst.partial", false},
        {c + ".tolvane-tmp.1x", false},
        {"README.txt.tolvane-tmp.", false},
        // Not the durable writer's shape: files like any other, unlisted.
        {"README.txt.tolvane-tmp." + gone + ".0.1", false},
        {"README.txt.tolvane-tmp.0" + gone + ".1", false},
        // pid 1 always lives, and runs another program: the writer is gone.
        {"README.txt.tolvane-tmp.1.7", true},
        {c + ".partial", false, true},
    };
    for (const auto& k : cases) {
        const fs::path planted = archive / k.name;
        fs::create_directories(planted.parent_path());
        if (k.link)
            fs::create_symlink(dir / "elsewhere", planted);
        else
            writeFile(planted, "left over");
        const std::string error = repairFailureOf([&] { runRepairPass(archive, {}, true); });
        if (k.removed) {
            EXPECT_EQ(error, "no error") << k.name;
            EXPECT_FALSE(fs::exists(fs::symlink_status(planted))) << k.name;
            EXPECT_NE(readFile(archive / "archive.log")
                          .find("Removed " + k.name + ", left by an interrupted repair"),
                      std::string::npos)
                << k.name;
        } else {
            EXPECT_NE(error, "no error") << k.name;
            EXPECT_TRUE(fs::exists(fs::symlink_status(planted))) << k.name;
            fs::remove(planted);
        }
        if (planted.parent_path() != archive) fs::remove(planted.parent_path());
    }
    expectWhole();
}

// Runs that write without the archive lock (index-files, sign, the image
// catalogue) keep their temporaries while a repair runs beside them; once the
// writer is gone, a temporary of a listed file is a leftover like any other.
TEST_F(RepairPassTest, LeavesTheTemporariesOfARunningWriterAlone) {
    make();
    std::optional<test::WaitingCopy> writer(std::in_place);
    const std::string pid = std::to_string(writer->pid());
    const std::vector<std::string> temporaries = {
        "files.sha256.tolvane-tmp." + pid + ".1234567",
        "manifest.toml.tolvane-tmp." + pid + ".0",
        "image-files.tsv.tolvane-tmp." + pid + ".2",
    };
    for (const std::string& name : temporaries) writeFile(archive / name, "being written");
    EXPECT_EQ(repairFailureOf([&] { runRepairPass(archive, {}, true); }), "no error");
    for (const std::string& name : temporaries) EXPECT_EQ(readFile(archive / name), "being written") << name;

    writer.reset();
    for (const std::string& name : temporaries)
        if (!name.starts_with("manifest.toml")) fs::remove(archive / name);
    EXPECT_EQ(repairFailureOf([&] { runRepairPass(archive, {}, true); }), "no error");
    EXPECT_FALSE(fs::exists(archive / temporaries[1]));
    expectWhole();
}

// Beside a running writer, only its temporaries in their exact shape are left
// alone: a name that merely holds ".tolvane-tmp." with its pid is an unlisted
// file, which stops the repair as any other does, and is left where it is.
TEST_F(RepairPassTest, OnlyTheExactTemporariesOfARunningWriterAreLeftAlone) {
    make();
    const test::WaitingCopy writer;
    const std::string pid = std::to_string(writer.pid());
    const std::string running = "manifest.toml.tolvane-tmp." + pid + ".0";
    writeFile(archive / running, "being written");
    for (const std::string& name : {"manifest.toml.tolvane-tmp." + pid + ".0.1", "notes.tolvane-tmp." + pid,
                                    "manifest.toml.tolvane-tmp." + pid + ".00"}) {
        writeFile(archive / name, "not the writer's");
        const std::string error = repairFailureOf([&] { runRepairPass(archive, {}, true); });
        EXPECT_NE(error.find(name), std::string::npos) << name << ": " << error;
        EXPECT_EQ(readFile(archive / name), "not the writer's") << name;
        fs::remove(archive / name);
    }
    EXPECT_EQ(repairFailureOf([&] { runRepairPass(archive, {}, true); }), "no error");
    EXPECT_EQ(readFile(archive / running), "being written");
}

// A manifest planted as a huge sparse file is refused by its size, not hashed.
TEST_F(RepairPassTest, RefusesAnOversizedManifestBeforeHashingIt) {
    make();
    ASSERT_EQ(::truncate((archive / "manifest.toml").c_str(), (off_t{256} << 20) + 1), 0);
    const std::string error = repairFailureOf([&] { runRepairPass(archive, {}, true); });
    EXPECT_NE(
        error.find("manifest.toml does not match MANIFEST.sha256 (" + (archive / "manifest.toml").string() +
                   " is larger than 268435456 bytes, more than this file ever holds)"),
        std::string::npos)
        << error;
}

TEST_F(RepairPassTest, SkipsTheFinalVerifyWhenAsked) {
    make();
    const RepairPassResult result = runRepairPass(archive, {}, true);
    EXPECT_EQ(result.chunksOk, 3);
    EXPECT_EQ(readFile(archive / "archive.log").find("Running verify pass..."), std::string::npos);
    EXPECT_EQ(statusLine(archive, "state"), "complete");
    EXPECT_EQ(test::checkWithSha256sum(archive).status, 0);
}

TEST(ChunkMatchesManifest, GivesTheReasonOfEachMismatch) {
    TempDir dir;
    writeFile(dir / "chunk", "twelve bytes");
    const std::string hash = hashFileSha256(dir / "chunk");
    const struct {
        ChunkRecord record;
        bool ok;
        std::string reason;
    } cases[] = {
        {{"chunk", 12, 1, hash}, true, ""},
        {{"absent", 12, 1, hash}, false, "missing chunk file: absent"},
        {{"chunk", 13, 1, hash}, false, "chunk chunk size mismatch: manifest says 13 but file is 12 bytes"},
        {{"chunk", 12, 1, ""}, false, "chunk chunk has no SHA-256 in manifest"},
        {{"chunk", 12, 1, std::string(64, '0')},
         false,
         "chunk chunk SHA-256 mismatch: manifest says " + std::string(64, '0') + " but file hashes to " +
             hash},
    };
    for (const auto& c : cases) {
        std::string reason = "stale";
        EXPECT_EQ(chunkMatchesManifest(dir.path(), c.record, reason), c.ok) << c.record.filename;
        EXPECT_EQ(reason, c.reason);
    }
}

// Repair regenerates chunks, recovery files and the frame index; any other listed
// file that was edited or lost comes back from a copy with the listed bytes, or
// the repair stops naming it. It never enters the changed bytes in the list.
TEST_F(RepairPassTest, NeverBlessesAnEditedListedFile) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"manifest.toml",
         [](const fs::path& file) {
             std::string text = readFile(file);
             const std::size_t at = text.find("fixture disk");
             ASSERT_NE(at, std::string::npos);
             text.replace(at, 12, "edited label");
             writeFile(file, text);
         }},
        {"SUMMARY.txt", [](const fs::path& file) { writeFile(file, "a different summary\n"); }},
        {"rescue.map", [](const fs::path& file) { fs::remove(file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "archive");
        fs::remove_all(dir / "copy");
        make();
        writeFile(archive / "SUMMARY.txt", "summary of the fixture\n");
        writeFile(archive / "rescue.map", "# Rescue Logfile\n0x00000000  +\n");
        updateArchiveSha256(archive, {"SUMMARY.txt", "rescue.map"});
        test::copyArchive(archive, dir / "copy");
        const std::string original = readFile(archive / c.name);
        const std::string list = readFile(archive / "MANIFEST.sha256");
        const std::string status = readFile(archive / "ARCHIVE_STATUS.txt");
        c.damage(archive / c.name);

        const std::string failure = repairFailureOf([&] { runRepairPass(archive, {}, false); });
        EXPECT_EQ(failure.rfind(std::string(c.name) + " does not match MANIFEST.sha256 (", 0), 0u) << failure;
        EXPECT_NE(failure.find("--replica"), std::string::npos) << failure;
        EXPECT_EQ(readFile(archive / "MANIFEST.sha256"), list);
        EXPECT_EQ(readFile(archive / "ARCHIVE_STATUS.txt"), status);

        // A copy that holds the listed bytes puts them back.
        runRepairPass(archive, {dir / "copy"}, false);
        EXPECT_EQ(readFile(archive / c.name), original);
        EXPECT_EQ(statusLine(archive, "state"), "complete");
        expectWhole();
    }
}

// Taking a file's line out of the list and editing the file, adding a file, or
// cutting the list down does not let repair enter the edit: it stops naming
// the file, writes nothing, and verify still fails; a copy whose list holds
// the file puts the listed bytes back.
TEST_F(RepairPassTest, NeverBlessesAnUnlistedEditOrAddition) {
    const auto dropLine = [](const fs::path& archiveDir, const std::string& name) {
        std::string list = readFile(archiveDir / "MANIFEST.sha256");
        const std::size_t at = list.find("  " + name + "\n");
        ASSERT_NE(at, std::string::npos) << name;
        list.erase(at - 64, 64 + 2 + name.size() + 1);
        writeFile(archiveDir / "MANIFEST.sha256", list);
    };
    const struct {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::string failure;  // the start of the refusal
        bool copyRestores;
    } cases[] = {
        {"edited manifest",
         [&](const fs::path& a) {
             dropLine(a, "manifest.toml");
             std::string text = readFile(a / "manifest.toml");
             text.replace(text.find("fixture disk"), 12, "edited label");
             writeFile(a / "manifest.toml", text);
         },
         "MANIFEST.sha256 does not list manifest.toml, which every archive lists", true},
        {"edited summary",
         [&](const fs::path& a) {
             dropLine(a, "SUMMARY.txt");
             writeFile(a / "SUMMARY.txt", "a different summary\n");
         },
         "MANIFEST.sha256 does not list SUMMARY.txt, which every archive lists", true},
        {"added file", [](const fs::path& a) { writeFile(a / "extra.txt", "added by hand\n"); },
         "extra.txt is in the archive but MANIFEST.sha256 does not list it", false},
        // The two survival documents' lines are the rewrite guard's promise: without
        // them nothing is rewritten, with a copy or without.
        {"list cut to two lines",
         [](const fs::path& a) {
             const std::string list = readFile(a / "MANIFEST.sha256");
             const std::size_t second = list.find('\n', list.find('\n') + 1);
             writeFile(a / "MANIFEST.sha256", list.substr(0, second + 1));
         },
         "refusing to update this existing archive: cannot establish the prior integrity promise for "
         "RECOVERY.md",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "archive");
        fs::remove_all(dir / "copy");
        make();
        test::copyArchive(archive, dir / "copy");
        c.damage(archive);
        const std::string verifyBefore = repairFailureOf([&] { runVerify(archive, false); });
        EXPECT_NE(verifyBefore, "no error");
        const std::string list = readFile(archive / "MANIFEST.sha256");
        const std::string failure = repairFailureOf([&] { runRepairPass(archive, {}, false); });
        closeLogFile();
        EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
        if (c.copyRestores) {
            EXPECT_NE(failure.find("--replica"), std::string::npos) << failure;
        }
        EXPECT_EQ(readFile(archive / "MANIFEST.sha256"), list);
        EXPECT_NE(repairFailureOf([&] { runVerify(archive, false); }), "no error");

        const std::string withCopy = repairFailureOf([&] { runRepairPass(archive, {dir / "copy"}, false); });
        closeLogFile();
        if (c.copyRestores) {
            EXPECT_EQ(withCopy, "no error");
            EXPECT_EQ(readFile(archive / "manifest.toml"), readFile(dir / "copy" / "manifest.toml"));
            EXPECT_EQ(readFile(archive / "SUMMARY.txt"), readFile(dir / "copy" / "SUMMARY.txt"));
            expectWhole();
        } else {
            EXPECT_EQ(withCopy.rfind(c.failure, 0), 0u) << withCopy;  // no copy lists it either
            EXPECT_NE(repairFailureOf([&] { runVerify(archive, false); }), "no error");
        }
    }
}

// A copy whose file does not hold the listed bytes cannot supply it either.
TEST_F(RepairPassTest, ACopyWithTheSameEditCannotSupplyIt) {
    make();
    writeFile(archive / "SUMMARY.txt", "summary of the fixture\n");
    updateArchiveSha256(archive, {"SUMMARY.txt"});
    writeFile(archive / "SUMMARY.txt", "edited\n");
    test::copyArchive(archive, dir / "copy");
    const std::string list = readFile(archive / "MANIFEST.sha256");
    const std::string failure = repairFailureOf([&] { runRepairPass(archive, {dir / "copy"}, false); });
    EXPECT_EQ(failure.rfind("SUMMARY.txt does not match MANIFEST.sha256 (", 0), 0u) << failure;
    EXPECT_EQ(readFile(archive / "MANIFEST.sha256"), list);
    EXPECT_EQ(readFile(archive / "SUMMARY.txt"), "edited\n");
}

// As root, links the folder's owner planted where the pass opens, creates or
// removes something are refused before anything is touched, and what they point
// at stays exactly as it was.
TEST_F(RepairPassTest, PlantedLinksAreRefusedAndTheirTargetsLeftAlone) {
    const fs::path outside = dir / "outside";
    const struct {
        const char* name;
        std::function<void()> plant;
        const char* failure;  // the start of the refusal
    } cases[] = {
        {"archive.log to an existing file",
         [&] { fs::create_symlink(outside / "secret.txt", archive / "archive.log"); },
         "open capture log for locking: "},
        {"archive.log to nothing", [&] { fs::create_symlink(outside / "new.txt", archive / "archive.log"); },
         "open capture log for locking: "},
        {"recovery folder", [&] { fs::create_directory_symlink(outside / "sets", archive / "recovery"); },
         "refusing to use the recovery folder "},
        {"chunk",
         [&] {
             fs::remove(chunk(1));
             fs::create_symlink(outside / "secret.txt", chunk(1));
         },
         "refusing to use chunk "},
        {"listed file",
         [&] {
             writeFile(outside / "summary.txt", "summary\n");
             fs::remove(archive / "SUMMARY.txt");
             fs::create_symlink(outside / "summary.txt", archive / "SUMMARY.txt");
         },
         "refusing to follow the symbolic link SUMMARY.txt "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(archive);
        fs::remove_all(outside);
        make();
        writeFile(archive / "SUMMARY.txt", "summary\n");
        updateArchiveSha256(archive, {"SUMMARY.txt"});
        test::flipByte(chunk(0), 100);  // something for the pass to do
        fs::create_directories(outside / "sets");
        writeFile(outside / "secret.txt", "not the archive's\n");
        writeFile(outside / "sets" / (fixture.chunkName(0) + ".par2"), "a stale set elsewhere\n");
        c.plant();
        const auto before = treeOf(outside);
        const std::string failure = repairFailureOf([&] { runRepairPass(archive, {}, false); });
        closeLogFile();
        EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
        EXPECT_EQ(treeOf(outside), before);
    }
}

TEST_F(RepairPassTest, ASecondRepairOfTheArchiveIsRefusedByItsLock) {
    make();
    const std::string list = readFile(archive / "MANIFEST.sha256");
    {
        const CaptureLogLock running(archive, false);
        EXPECT_EQ(repairFailureOf([&] { runRepairPass(archive, {}, false); }),
                  "another repair, capture or recovery build is using this archive: " + archive.string());
        EXPECT_EQ(readFile(archive / "MANIFEST.sha256"), list);
    }
    EXPECT_NO_THROW(runRepairPass(archive, {}, false));
}

// A folder that is no archive is left as it was: no lock file, no log.
TEST(RepairPass, AFolderThatIsNoArchiveGetsNoLogFile) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"a manifest and nothing else", [](const fs::path& f) { writeFile(f / "manifest.toml", "x"); }},
        {"a folder named manifest.toml",
         [](const fs::path& f) { fs::create_directory(f / "manifest.toml"); }},
        {"an empty folder", [](const fs::path&) {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / c.name;
        fs::create_directory(folder);
        c.make(folder);
        const std::string error = test::errorOf([&] { runRepairPass(folder, {}, false); });
        EXPECT_NE(error.find("without its prior MANIFEST.sha256"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "archive.log")));
    }
}

// Recovery sets are named after their chunks beside them, so a chunk name with a
// folder part is refused before the folder (here a link out) is touched.
TEST_F(RepairPassTest, AChunkNameWithAFolderPartIsRefusedBeforeAnythingIsTouched) {
    make();
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    const std::string name = fixture.chunkName(1);
    fs::create_directory(archive / "sub");
    fs::rename(chunk(1), archive / "sub" / name);
    fs::remove(archive / (name + ".par2"));
    std::string text = readFile(archive / "manifest.toml");
    const std::string quoted = "\"" + name + "\"";
    text.replace(text.find(quoted), quoted.size(), "\"sub/" + name + "\"");
    writeFile(archive / "manifest.toml", text);
    for (const auto& entry : fs::directory_iterator(archive))
        if (entry.path().filename().string().rfind(name + ".vol", 0) == 0) fs::remove(entry.path());
    writeArchiveSha256(archive);
    // The folder becomes a link to a folder elsewhere with the same chunk in it.
    fs::rename(archive / "sub" / name, outside / name);
    fs::remove(archive / "sub");
    fs::create_directory_symlink(outside, archive / "sub");
    const auto before = treeOf(outside);
    const std::string failure = repairFailureOf([&] { runRepairPass(archive, {}, false); });
    EXPECT_EQ(failure, "manifest.toml names the chunk 'sub/" + name +
                           "', which has a folder part; repair only works on chunks named plainly");
    EXPECT_EQ(treeOf(outside), before);
}

}  // namespace
}  // namespace tvn
