/*
 * Checks that copies of one archive can be validated side by side and that a bad chunk in one can
 * be restored from another. Most tests share a fixture that builds two identical copies, a and b,
 * and a third archive with a different ID. Each of them damages or rearranges files on disk, runs
 * the call, then compares reports, exact error texts or the bytes left behind. Most repair tests
 * also look for leftover temporary files. The last two tests need no archive and exercise the
 * temporary file and the member path check directly.
 */
#include "verify/replica.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "archive/archive_identity.h"
#include "archive_fixture.h"
#include "support/test_support.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

// Turns a ToolError into its text so that a test can compare whole messages. A body that returns
// normally yields "no error", which then shows up as a mismatch; exceptions not derived from
// ToolError pass through and fail the test.
std::string replicaFailureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ToolError& error) {
        return error.what();
    }
    return "no error";
}

// Looks only at the top level of dir. The prefix has to match the names that repair gives its
// temporaries, or the checks for an empty result would pass with files left behind.
std::vector<fs::path> repairTemporaries(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind(".tvn-repair-", 0) == 0) found.push_back(entry.path());
    return found;
}

// The tests rely on these sizes giving three chunks: they touch indices 0 to 2 and expect
// chunksChecked to be 3.
test::FixtureArchiveOptions smallArchive() {
    test::FixtureArchiveOptions options;
    options.chunkRawBytes = 256 * 1024;
    options.frameSpan = 64 * 1024;
    options.recoveryData = false;
    return options;
}

// Two copies of one archive, and a third capture of other data.
class Copies : public ::testing::Test {
protected:
    void SetUp() override {
        fixture = test::makeFixtureArchive(dir / "a" / "disk", smallArchive());
        test::copyArchive(dir / "a" / "disk", dir / "b" / "disk");
        test::FixtureArchiveOptions other = smallArchive();
        // A different seed gives this archive another ID, which the mismatch cases depend on.
        other.seed = 99;
        test::makeFixtureArchive(dir / "other", other);
        // Reports and messages carry resolved paths, so the expected values must be resolved too.
        // canonical() fails on a path that doesn't exist, hence the call after both copies are
        // made.
        a = fs::canonical(dir / "a" / "disk");
        b = fs::canonical(dir / "b" / "disk");
    }
    fs::path chunkOf(const fs::path& copy, std::size_t i) const { return copy / fixture.chunkName(i); }

    TempDir dir;
    test::FixtureArchive fixture;
    fs::path a, b;
};

TEST_F(Copies, ValidationReportsEachCopysDamagedChunksWithoutFailing) {
    fs::remove(chunkOf(b, 0));
    test::flipByte(chunkOf(b, 1), 100);
    test::scramble(chunkOf(b, 2), 0, 0);
    // With 10 bytes left, both size and hash are wrong; the size mismatch is the one expected in
    // the report.
    fs::resize_file(chunkOf(b, 2), 10);
    // b is passed unresolved here, yet the report must name its canonical directory.
    const ReplicaValidationReport report = validateArchiveReplicas({a, dir / "b" / "disk"});
    EXPECT_EQ(report.archiveId, archiveId(fixture.manifest));
    ASSERT_EQ(report.members.size(), 2u);
    EXPECT_EQ(report.members[0].directory, a);
    EXPECT_EQ(report.members[0].chunksChecked, 3u);
    EXPECT_TRUE(report.members[0].issues.empty());
    EXPECT_EQ(report.members[1].directory, b);
    ASSERT_EQ(report.members[1].issues.size(), 3u);
    EXPECT_EQ(report.members[1].issues[0].problem, ReplicaChunkProblem::missing);
    EXPECT_EQ(report.members[1].issues[0].detail, "chunk is missing");
    EXPECT_EQ(report.members[1].issues[1].problem, ReplicaChunkProblem::hashMismatch);
    // Only the start of the text is compared, so the hash of the damaged file isn't pinned.
    EXPECT_EQ(report.members[1].issues[1].detail.rfind(
                  "expected " + fixture.manifest.chunks[1].sha256 + ", found ", 0),
              0u);
    EXPECT_EQ(report.members[1].issues[2].problem, ReplicaChunkProblem::sizeMismatch);
    EXPECT_EQ(report.members[1].issues[2].detail,
              "expected " + std::to_string(fixture.manifest.chunks[2].compressed_size) + " bytes, found 10");
}

TEST_F(Copies, ValidationRefusesDuplicatesAndOtherArchives) {
    // The alias is another name for a, so the duplicate shows only once links are resolved; the
    // message names a, not the alias.
    fs::create_directory_symlink(a, dir / "alias");
    const std::string otherId = archiveId(readManifest(dir / "other"));
    const struct {
        std::vector<fs::path> copies;
        std::string message;
    } cases[] = {
        {{}, "replica validation requires at least one archive"},
        {{a, a}, "duplicate replica directory: " + a.string()},
        {{a, dir / "alias"}, "duplicate replica directory: " + a.string()},
        {{a, b, dir / "other"},
         "replica archive ID mismatch for " + fs::canonical(dir / "other").string() + " (expected " +
             archiveId(fixture.manifest) + ", found " + otherId + ")"},
        {{a, dir / "missing"},
         "replica archive cannot be inspected: " + (dir / "missing").string() +
             ": No such file or directory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replicaFailureOf([&] { validateArchiveReplicas(c.copies); }), c.message);
}

TEST_F(Copies, FoldersThatDifferOnlyInCaseAreTwoCopies) {
    // Needs a case-sensitive file system, since otherwise "Disk" and "disk" would be the same
    // folder.
    test::copyArchive(a, dir / "a" / "Disk");
    const ReplicaValidationReport report = validateArchiveReplicas({dir / "a" / "Disk", a});
    EXPECT_EQ(report.members.size(), 2u);
}

TEST_F(Copies, ChunksReachedThroughLinksAreUnusable) {
    // The moved file keeps its correct bytes, so the link alone is the reason for refusal.
    fs::rename(chunkOf(b, 0), dir / "moved");
    fs::create_symlink(dir / "moved", chunkOf(b, 0));
    const std::vector<CanonicalChunk> chunks = canonicalChunks(fixture.manifest);
    const ChunkInspection linked = inspectChunk(b, chunks[0]);
    EXPECT_FALSE(linked.ok);
    EXPECT_EQ(linked.problem, ReplicaChunkProblem::unusable);
    EXPECT_EQ(linked.detail, "chunk is not a direct regular file");

    // Through this link "sub/moved" reaches a regular file with the right size and hash, but one
    // that lies outside b. Only its location can make the inspection fail.
    fs::create_directory_symlink(dir.path(), b / "sub");
    CanonicalChunk escaping = chunks[0];
    escaping.filename = "sub/moved";
    const ChunkInspection escaped = inspectChunk(b, escaping);
    EXPECT_EQ(escaped.problem, ReplicaChunkProblem::unusable);
    EXPECT_EQ(escaped.detail, "archive member path escapes the archive: sub/moved");
    EXPECT_TRUE(inspectChunk(a, chunks[1]).ok);
}

TEST_F(Copies, RepairLeavesAnIntactChunkAlone) {
    // Comparing contents would miss a rewrite with identical bytes; the write time reveals it.
    const fs::file_time_type before = fs::last_write_time(chunkOf(a, 1));
    const ReplicaRepairResult result = repairArchiveChunkFromReplicas(a, fixture.chunkName(1), {b});
    EXPECT_FALSE(result.restored);
    EXPECT_EQ(result.chunk, fixture.chunkName(1));
    EXPECT_TRUE(result.sourceReplica.empty());
    EXPECT_EQ(fs::last_write_time(chunkOf(a, 1)), before);
    EXPECT_TRUE(repairTemporaries(a).empty());
}

TEST_F(Copies, RepairRestoresAMissingChunkFromTheFirstHealthySource) {
    test::copyArchive(a, dir / "c" / "disk");
    fs::remove(chunkOf(a, 0));
    test::flipByte(chunkOf(b, 0), 7);  // the first source is damaged too
    // The upper-case name has to select index 0: part numbers start at one, so part 0001 is chunk
    // 0.
    const ReplicaRepairResult result =
        repairArchiveChunkFromReplicas(a, "IMAGE.IMG.ZST.PART0001", {b, dir / "c" / "disk"});
    EXPECT_TRUE(result.restored);
    EXPECT_EQ(result.archiveId, archiveId(fixture.manifest));
    EXPECT_EQ(result.sourceReplica, fs::canonical(dir / "c" / "disk"));
    EXPECT_EQ(result.bytesCopied, fixture.manifest.chunks[0].compressed_size);
    EXPECT_EQ(hashFileSha256(chunkOf(a, 0)), fixture.manifest.chunks[0].sha256);
    EXPECT_TRUE(repairTemporaries(a).empty());
    EXPECT_EQ(test::checkWithSha256sum(a).status, 0);
}

TEST_F(Copies, RepairNamesEverySourceThatCouldNotHelp) {
    test::copyArchive(a, dir / "c" / "disk");
    const fs::path c = fs::canonical(dir / "c" / "disk");
    test::flipByte(chunkOf(a, 2), 3);
    test::flipByte(chunkOf(b, 2), 3);
    fs::remove(chunkOf(c, 2));
    // Kept to show that a repair without a usable source leaves the damaged target as it was.
    const std::string damaged = readFile(chunkOf(a, 2));
    // The message lists the sources in the order given, each with its own reason: a hash mismatch
    // for b, a missing file for c.
    EXPECT_EQ(replicaFailureOf([&] {
                  repairArchiveChunkFromReplicas(a, fixture.chunkName(2), {b, c});
              }),
              "no healthy same-ID replica contains chunk " + fixture.chunkName(2) + "; " + b.string() +
                  ": expected " + fixture.manifest.chunks[2].sha256 + ", found " +
                  hashFileSha256(chunkOf(b, 2)) + "; " + c.string() + ": chunk is missing");
    EXPECT_EQ(readFile(chunkOf(a, 2)), damaged);
    EXPECT_TRUE(repairTemporaries(a).empty());
}

TEST_F(Copies, RepairRefusesBadSourcesBeforeCopyingAnything) {
    fs::remove(chunkOf(a, 0));
    fs::create_directory_symlink(b, dir / "alias");
    const std::string otherId = archiveId(readManifest(dir / "other"));
    // In the last three cases b comes first and could supply the missing chunk. That chunk 0 is
    // still absent afterwards shows that the whole source list is checked before copying begins.
    const struct {
        std::vector<fs::path> sources;
        std::string message;
    } cases[] = {
        {{}, "replica repair requires at least one source archive"},
        {{b, a}, "target archive cannot also be a repair source"},
        {{b, dir / "alias"}, "duplicate repair source replica: " + b.string()},
        {{b, dir / "other"},
         "repair source archive ID mismatch for " + fs::canonical(dir / "other").string() + " (expected " +
             archiveId(fixture.manifest) + ", found " + otherId + ")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            replicaFailureOf([&] { repairArchiveChunkFromReplicas(a, fixture.chunkName(0), c.sources); }),
            c.message);
    EXPECT_FALSE(fs::exists(chunkOf(a, 0)));
    // The source is valid and the archive has three chunks, so the unlisted name is the only
    // fault.
    EXPECT_EQ(replicaFailureOf([&] { repairArchiveChunkFromReplicas(a, "image.img.zst.part0009", {b}); }),
              "chunk is not listed in the target manifest: image.img.zst.part0009");
}

TEST_F(Copies, RepairNeverReplacesADirectory) {
    fs::remove(chunkOf(a, 1));
    // b holds a good chunk, so the repair is refused because of what occupies the target path, not
    // for lack of a source.
    fs::create_directory(chunkOf(a, 1));
    EXPECT_EQ(replicaFailureOf([&] { repairArchiveChunkFromReplicas(a, fixture.chunkName(1), {b}); }),
              "refusing to replace a non-regular repair target: " + chunkOf(a, 1).string());
    EXPECT_TRUE(fs::is_directory(chunkOf(a, 1)));
    EXPECT_TRUE(repairTemporaries(a).empty());
}

TEST_F(Copies, ACancelDuringTheCopyLeavesNoTemporary) {
    test::flipByte(chunkOf(a, 1), 9);
    const std::string damaged = readFile(chunkOf(a, 1));
    TempDir control;
    // The request exists before the repair starts, so the outcome doesn't depend on timing.
    test::writeFile(control / "cancel", "");
    // The control directory is set in a child process to keep that setting out of the other tests.
    // The child leaves through _exit, so its copies of the TempDir objects are not destroyed while
    // the parent still uses the directories.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setControlDirectory(control.path());
        // Exit codes tell the outcomes apart: 0 is the expected cancellation, 1 a repair that
        // returned normally, 2 a cancellation with another message, 3 any other exception.
        int code = 1;
        try {
            repairArchiveChunkFromReplicas(a, fixture.chunkName(1), {b});
        } catch (const CancelledError& error) {
            code = std::string(error.what()) == "cancelled by user during replica chunk repair" ? 0 : 2;
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(chunkOf(a, 1)), damaged);
    EXPECT_TRUE(repairTemporaries(a).empty());
}

TEST(RepairTemporary, IsCreatedExclusivelyAndRemovedUnlessReleased) {
    TempDir dir;
    const fs::path target = dir / "chunk";
    fs::path first;
    {
        RepairTemporary temporary = createRepairTemporary(target);
        first = temporary.path();
        EXPECT_TRUE(fs::is_regular_file(first));
    }
    // Leaving the scope without release() must delete the file.
    EXPECT_FALSE(fs::exists(first));
    // The next names are taken by a file and by links, one pointing at a victim.
    const std::string stem = first.filename().string();
    // Splits the name after its last dash; stoull then stops at the dot. For a name ending in
    // "-7.tmp", n is 7, the names with 8, 9 and 10 are occupied below, and the next temporary must
    // get 11. The freed 7 is not reused.
    const std::string prefix = stem.substr(0, stem.rfind('-') + 1);
    const std::uint64_t n = std::stoull(stem.substr(prefix.size()));
    test::writeFile(dir / "victim", "keep");
    test::writeFile(dir / (prefix + std::to_string(n + 1) + ".tmp"), "taken");
    fs::create_symlink(dir / "victim", dir / (prefix + std::to_string(n + 2) + ".tmp"));
    // A dangling link looks absent to fs::exists, yet opening it for plain creation would create
    // "nowhere". The name must count as taken.
    fs::create_symlink(dir / "nowhere", dir / (prefix + std::to_string(n + 3) + ".tmp"));
    RepairTemporary temporary = createRepairTemporary(target);
    EXPECT_EQ(temporary.path(), dir / (prefix + std::to_string(n + 4) + ".tmp"));
    EXPECT_EQ(test::readFile(dir / "victim"), "keep");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    temporary.finishWriting();
    temporary.release();
    EXPECT_TRUE(fs::exists(dir / (prefix + std::to_string(n + 4) + ".tmp")));
}

TEST(SafeArchiveMemberPath, KeepsMembersInsideTheArchive) {
    TempDir dir;
    fs::create_directories(dir / "archive" / "inner");
    // Leads out of the archive without any ".." in the path, so it is caught only by resolving
    // links.
    fs::create_directory_symlink(dir.path(), dir / "archive" / "out");
    const fs::path archive = fs::canonical(dir / "archive");
    // A backslash counts as a separator, and the member itself need not exist yet.
    EXPECT_EQ(safeArchiveMemberPath(archive, "inner\\x"), archive / "inner" / "x");
    EXPECT_EQ(safeArchiveMemberPath(archive, "new"), archive / "new");
    EXPECT_EQ(replicaFailureOf([&] { safeArchiveMemberPath(archive, "out/x"); }),
              "archive member path escapes the archive: out/x");
    EXPECT_EQ(replicaFailureOf([&] { safeArchiveMemberPath(archive, "../x"); }),
              "archive member path contains a traversal path component");
    // The first argument is the path tested, the second the enclosing directory. A directory
    // counts as within itself, but its parent does not.
    EXPECT_TRUE(pathIsWithin(archive, archive));
    EXPECT_FALSE(pathIsWithin(dir.path(), archive));
}

}  // namespace
}  // namespace tvn
