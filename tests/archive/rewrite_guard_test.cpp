/*
 * Checks that a finished archive's README.txt and RECOVERY.md keep matching the digests promised
 * by its checksum list while a command rewrites that list. The tests work in two stages:
 * prepareArchiveRewriteGuard repairs the documents or refuses, and returns digests; the command
 * then changes its own files and hands the guard to a guarded update or whole write. The guard
 * ties the stages together, so a change to the list or to a protected document in between has to
 * end in a refusal that leaves the list untouched.
 */
#include "archive/rewrite_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "archive/digest.h"
#include "archive/recovery_docs.h"
#include "archive/sha256_inventory.h"
#include "inventory_fixture.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::checkWithSha256sum;
using test::readFile;
using test::TempDir;
using test::writeFile;

using test::errorOf;

// A finished archive as this engine writes it: survival documents from the built-in
// texts (the tool root is empty), then the whole list.
class FinishedArchive {
public:
    // The list is written last because it has to cover the recovery documents; written earlier, it
    // could not promise their final bytes.
    FinishedArchive() {
        test::makeArchiveFiles(dir.path());
        writeRecoveryDocs(dir.path(), emptyToolRoot.path());
        writeArchiveSha256(dir.path());
    }
    std::string list() const { return readFile(dir / "MANIFEST.sha256"); }

    TempDir emptyToolRoot;
    TempDir dir;
};

TEST(RewriteGuard, RestoresADeletedReadmeAndKeepsTheListConsistent) {
    FinishedArchive archive;
    // Taken before the preflight, so the digest comparison below shows that the guard records the
    // list as it stood on entry.
    const std::string before = archive.list();
    std::filesystem::remove(archive.dir / "README.txt");
    const ArchiveRewriteGuard guard = prepareArchiveRewriteGuard(archive.dir.path());
    EXPECT_EQ(readFile(archive.dir / "README.txt"), kArchiveReadme);
    EXPECT_EQ(guard.priorListSha256, Sha256::hashHex(before.data(), before.size()));
    EXPECT_EQ(guard.readmeSha256, Sha256::hashHex(kArchiveReadme.data(), kArchiveReadme.size()));

    // The command's own work, then its guarded update.
    writeFile(archive.dir / "manifest.toml.p7s", "signature");
    updateArchiveSha256Guarded(archive.dir.path(), guard, {"manifest.toml.p7s"});
    EXPECT_EQ(checkWithSha256sum(archive.dir.path()).status, 0);
    EXPECT_EQ(verifyArchiveSha256(archive.dir.path(), {}), 9u);
}

// The repair is possible because the fixture's list was made from the built-in guide: this build
// can write the very bytes the list promises.
TEST(RewriteGuard, RestoresAnEditedGuideOfThisVersion) {
    FinishedArchive archive;
    writeFile(archive.dir / "RECOVERY.md", "my own notes\n");
    prepareArchiveRewriteGuard(archive.dir.path());
    EXPECT_EQ(readFile(archive.dir / "RECOVERY.md"), embedded::kRecoveryGuide);
}

// An archive written by another version promises that version's guide, which this
// build cannot reproduce once the file was edited.
TEST(RewriteGuard, RefusesAnEditedGuideItCannotReproduceAndWritesNothing) {
    FinishedArchive archive;
    writeFile(archive.dir / "RECOVERY.md", "guide of another version\n");
    // Listing the foreign guide makes its digest the prior promise. The edit that follows then
    // matches neither that digest nor the built-in text.
    writeArchiveSha256(archive.dir.path());
    const std::string before = archive.list();
    writeFile(archive.dir / "RECOVERY.md", "guide of another version, edited\n");
    // README.txt could be restored, as the first test shows. That it is still absent after the
    // refusal proves no repair is made when the other document cannot be reproduced.
    std::filesystem::remove(archive.dir / "README.txt");
    EXPECT_EQ(errorOf([&] { prepareArchiveRewriteGuard(archive.dir.path()); }),
              "refusing to update MANIFEST.sha256: RECOVERY.md is missing or damaged, and this build cannot "
              "reproduce the exact bytes promised by the prior checksum list");
    EXPECT_EQ(readFile(archive.dir / "RECOVERY.md"), "guide of another version, edited\n");
    EXPECT_FALSE(std::filesystem::exists(archive.dir / "README.txt"));
    EXPECT_EQ(archive.list(), before);
}

TEST(RewriteGuard, RefusesWithoutAPriorPromise) {
    FinishedArchive archive;
    const std::string list = archive.list();
    std::string withoutReadme;
    std::istringstream in(list);
    // An entry is 64 hex digits, two separator characters and the name, so the name starts at
    // offset 66. substr throws on a shorter line, so the loop relies on a list without blank
    // lines.
    for (std::string line; std::getline(in, line);)
        if (line.substr(66) != "README.txt") withoutReadme += line + "\n";
    writeFile(archive.dir / "MANIFEST.sha256", withoutReadme);
    EXPECT_EQ(errorOf([&] { prepareArchiveRewriteGuard(archive.dir.path()); }),
              "refusing to update this existing archive: cannot establish the prior integrity promise for "
              "README.txt: MANIFEST.sha256 has no entry for README.txt");

    std::filesystem::remove(archive.dir / "MANIFEST.sha256");
    EXPECT_EQ(
        errorOf([&] { prepareArchiveRewriteGuard(archive.dir.path()); }),
        "cannot safely update this existing archive without its prior MANIFEST.sha256: failed to open for "
        "hashing: " +
            (archive.dir / "MANIFEST.sha256").string());
}

TEST(RewriteGuard, RefusesToReplaceTheListAfterAnyChangeSincePreflight) {
    struct Case {
        const char* name;
        // Runs between the preflight and the guarded write.
        std::function<void(const std::filesystem::path&)> change;
        // Only the start of the message, because the one for the missing guide goes on after
        // "hashing: " with text that is not fixed here.
        std::string error;
    };
    // The list case adds a single newline: the entries stay the same, but the bytes no longer
    // match the digest in the guard, and that is enough for a refusal.
    const Case cases[] = {
        {"readme", [](const auto& d) { writeFile(d / "README.txt", "edited\n"); },
         "refusing to replace MANIFEST.sha256 because protected README.txt changed after preflight"},
        {"guide gone", [](const auto& d) { std::filesystem::remove(d / "RECOVERY.md"); },
         "refusing to replace MANIFEST.sha256 because protected RECOVERY.md is unreadable: failed to open "
         "for "
         "hashing: "},
        {"list",
         [](const auto& d) { writeFile(d / "MANIFEST.sha256", readFile(d / "MANIFEST.sha256") + "\n"); },
         "refusing to replace MANIFEST.sha256 because the prior checksum list changed during this operation"},
    };
    for (const auto& c : cases) {
        for (const bool whole : {false, true}) {
            FinishedArchive archive;
            const ArchiveRewriteGuard guard = prepareArchiveRewriteGuard(archive.dir.path());
            writeFile(archive.dir / "files.sha256", "");
            c.change(archive.dir.path());
            // Read after the change, since the list case has already altered the file; what counts
            // is that the refused write leaves it alone.
            const std::string before = archive.list();
            const std::string text = errorOf([&] {
                if (whole)
                    writeArchiveSha256Guarded(archive.dir.path(), guard);
                else
                    updateArchiveSha256Guarded(archive.dir.path(), guard, {"files.sha256"});
            });
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(text.rfind(c.error, 0), 0u) << c.name << ": " << text;
            EXPECT_EQ(archive.list(), before) << c.name;
        }
    }
}

TEST(RewriteGuard, GuardedWholeWriteReplacesTheListAfterARepair) {
    FinishedArchive archive;
    const ArchiveRewriteGuard guard = prepareArchiveRewriteGuard(archive.dir.path());
    writeFile(archive.dir / "image.img.zst.part0002", "repaired chunk");
    std::filesystem::remove(archive.dir / "image.img.zst.part0001.par2");
    // No file names are passed here: the whole write covers the directory as it now stands, with
    // the new chunk bytes and without the deleted par2 file.
    writeArchiveSha256Guarded(archive.dir.path(), guard);
    EXPECT_EQ(checkWithSha256sum(archive.dir.path()).status, 0);
    // Two fewer than the 9 in the first test: no signature is added here, and the deleted par2
    // file has lost its entry.
    EXPECT_EQ(verifyArchiveSha256(archive.dir.path(), {}), 7u);
}

}  // namespace
}  // namespace tvn
