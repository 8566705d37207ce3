/*
 * Runs index-files, list-files and search through the engine and checks exit status, stdout,
 * stderr and the files left in the archive. The index tests build a fixture archive and a separate
 * tree in a temporary directory, index the tree, then read the index, the skipped list, the status
 * and the checksum list back from the archive. The search tests share a shelf of small archives
 * under two roots, which SetUp builds again for each test. Porcelain output goes through jq, so
 * those checks compare fields, not layout.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_identity.h"
#include "archive/archive_status.h"
#include "cli/capture_cli_fixture.h"
#include "library/catalog_fixture.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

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

// The files an index pass may change, as bytes (absent files as "<absent>").
std::vector<std::string> indexState(const fs::path& archive) {
    std::vector<std::string> state;
    // The fixed order lets two states be compared entry by entry. The marker for an absent file
    // makes a file that appears or vanishes count as a change, just as altered bytes do.
    for (const char* name : {"files.sha256", "files.skipped.txt", "ARCHIVE_STATUS.txt", "MANIFEST.sha256"})
        state.push_back(fs::exists(archive / name) ? readFile(archive / name) : "<absent>");
    return state;
}

// Names in the top level of the archive that contain "tolvane-", the mark of a working file that a
// pass did not remove. Subfolders are not searched, and the order is whatever the directory
// iterator gives, so callers only ask whether the result is empty.
std::vector<std::string> leftovers(const fs::path& archive) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(archive))
        if (entry.path().filename().string().find("tolvane-") != std::string::npos)
            found.push_back(entry.path().filename());
    return found;
}

// A tree of names that other systems could not hold, indexed by the engine and
// checked by sha256sum; then listed back by list-files in the same form.
TEST(IndexFilesCommand, IndexesATreeThatSha256sumChecksAndListFilesPrintsIt) {
    TempDir dir;
    test::makeFixtureArchive(dir / "archive");
    const fs::path root = dir / "extracted";
    // Eight names, hence files_indexed=8 below. Docs/report.pdf and Docs/Report.PDF differ only in
    // case, so the temporary directory must be on a case-sensitive file system: elsewhere the
    // second write would replace the first and seven files would be left. The names with a newline
    // and a backslash are the ones sha256sum writes in escaped form.
    for (const std::string name : {"Docs/report.pdf", "Docs/Report.PDF", "what?.txt", "aux.c", "trailing.",
                                   "new\nline.txt", "back\\slash.txt", "deep/a/b/c.bin"}) {
        fs::create_directories((root / name).parent_path());
        writeFile(root / name, "bytes of " + name);
    }
    const CommandResult indexed = engine({"index-files", (dir / "archive").string(), root.string()});
    ASSERT_EQ(indexed.status, 0) << indexed.err;
    // The match ends at "archive_files_checked=" because that count depends on the fixture, not on
    // this tree.
    EXPECT_NE(indexed.out.find("files_indexed=8 archive_files_checked="), std::string::npos) << indexed.out;
    // The word after the script becomes $0, so the root is $1 and the list is $2. The cd is needed
    // because the list holds paths relative to the root. Without --strict, a badly formatted line
    // would only draw a warning and the check could still pass.
    const CommandResult check = runCommand({"sh", "-c", "cd \"$1\" && sha256sum --strict -c \"$2\"", "sh",
                                            root.string(), (dir / "archive" / "files.sha256").string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(archiveStatusState(dir / "archive"), "complete");
    EXPECT_NE(readFile(dir / "archive" / "ARCHIVE_STATUS.txt").find("detail=file index written\n"),
              std::string::npos);
    // The two spaces and the newline pin the whole file name, so a longer name that merely
    // contains files.sha256 does not match.
    EXPECT_NE(readFile(dir / "archive" / "MANIFEST.sha256").find("  files.sha256\n"), std::string::npos);
    EXPECT_EQ(engine({"verify", (dir / "archive").string()}).status, 0);

    const CommandResult listed = engine({"list-files", (dir / "archive").string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Byte for byte the same, so the escaped names must come out of list-files escaped as well.
    EXPECT_EQ(listed.out, readFile(dir / "archive" / "files.sha256"));

    const CommandResult porcelain = engine({"--porcelain", "list-files", (dir / "archive").string()});
    EXPECT_EQ(porcelain.status, 0);
    // Here the path is the real name, so jq prints the newline inside it and the name covers two
    // lines. The leading newline in the pattern is the end of the path before it, which means this
    // file must not be the first one listed.
    EXPECT_NE(jq("select(.e == \"file\") | .path", porcelain.out).find("\nnew\nline.txt\n"),
              std::string::npos);
    EXPECT_EQ(jq("select(.e == \"result\") | [.cmd, .files, .partial] | @tsv", porcelain.out),
              "list-files\t8\tfalse\n");
}

// An unreadable file and an unreadable folder are named in files.skipped.txt;
// the index is partial, and list-files says so with status 1.
TEST(IndexFilesCommand, NamesWhatCouldNotBeReadAndListFilesReportsPartial) {
    TempDir dir;
    test::makeFixtureArchive(dir / "archive");
    const fs::path root = dir / "tree";
    fs::create_directories(root / "closed");
    writeFile(root / "readable.txt", "r");
    writeFile(root / "secret.txt", "s");
    writeFile(root / "closed" / "inside.txt", "i");
    // Permission bits do not stop root, so a run as root hands the archive and the tree to an
    // ordinary user, and opens the temporary directory so that this user can reach them.
    if (tvn::test::runsAsRoot()) {
        ::chmod(dir.path().c_str(), 0755);
        ASSERT_EQ(
            runCommand({"chown", "-R", "tolvane-test:", (dir / "archive").string(), root.string()}).status,
            0);
    }
    ::chmod((root / "secret.txt").c_str(), 0);
    ::chmod((root / "closed").c_str(), 0);
    // The command line is wrapped by asTestUser instead of going through engine(), so that the
    // closed modes take effect. The folder is opened again straight after the run, before an
    // assertion can end the test early.
    const CommandResult indexed = runCommand(
        test::asTestUser({test::cliPath(), "index-files", (dir / "archive").string(), root.string()}));
    ::chmod((root / "closed").c_str(), 0755);
    // Skipped files do not make index-files fail: it ends with 0, and the later list-files is what
    // reports the gap with 1.
    ASSERT_EQ(indexed.status, 0) << indexed.err;
    const std::string skipped = readFile(dir / "archive" / "files.skipped.txt");
    EXPECT_NE(skipped.find("enumeration error for " + (root / "closed").string() + ": Permission denied\n"),
              std::string::npos)
        << skipped;
    // The file is named relative to the root, while the folder above is named by its full path.
    // The system's reason after the colon is left unchecked.
    EXPECT_NE(skipped.find("unreadable file secret.txt: failed to open for hashing: "), std::string::npos)
        << skipped;
    EXPECT_NE(readFile(dir / "archive" / "MANIFEST.sha256").find("  files.skipped.txt\n"), std::string::npos);

    const CommandResult listed = engine({"list-files", (dir / "archive").string()});
    EXPECT_EQ(listed.status, 1);
    // The whole output is this one line, so neither secret.txt nor closed/inside.txt got an entry.
    EXPECT_EQ(listed.out, formatFileInventoryLine(test::contentSha("r"), "readable.txt"));
}

// Whatever step fails, the file index, the skipped list, the status and the
// checksum list are the bytes they were, and nothing is left behind.
TEST(IndexFilesCommand, AFailedPassLeavesTheArchiveAsItWas) {
    TempDir dir;
    const test::FixtureArchive fixture = test::makeFixtureArchive(dir / "archive");
    const fs::path archive = dir / "archive";
    const fs::path root = dir / "tree";
    fs::create_directories(root);
    writeFile(root / "one.txt", "1");
    const CommandResult first = engine({"index-files", archive.string(), root.string()});
    ASSERT_EQ(first.status, 0) << first.err;
    // The second file makes the next index differ from the first. Without it, a failed pass that
    // left its new index in place would write the same bytes and the comparison with the earlier
    // state would prove nothing.
    writeFile(root / "two.txt", "2");
    const std::vector<std::string> before = indexState(archive);

    // Verification fails after everything was written: a damaged recovery file.
    const fs::path par2 = archive / (fixture.chunkName(0) + ".par2");
    // Kept so that the file can be put back: the later steps need an archive whose only damage is
    // their own.
    const std::string par2Bytes = readFile(par2);
    test::flipByte(par2, 100);
    CommandResult failed = engine({"index-files", archive.string(), root.string()});
    EXPECT_EQ(failed.status, 2) << failed.err;
    // It failed in the last step, after the new list had been written.
    EXPECT_NE(failed.err.find("Updated MANIFEST.sha256"), std::string::npos) << failed.err;
    EXPECT_EQ(indexState(archive), before);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(leftovers(archive).empty()) << leftovers(archive).front();
    writeFile(par2, par2Bytes);

    // A damaged chunk stops the pass before anything is written.
    const std::string chunkBytes = readFile(archive / fixture.chunkName(1));
    test::flipByte(archive / fixture.chunkName(1), 5);
    failed = engine({"index-files", archive.string(), root.string()});
    EXPECT_EQ(failed.status, 2);
    EXPECT_NE(failed.err.find(fixture.chunkName(1)), std::string::npos) << failed.err;
    EXPECT_EQ(indexState(archive), before);
    writeFile(archive / fixture.chunkName(1), chunkBytes);

    // The mounted root holds the archive.
    failed = engine({"index-files", archive.string(), dir.path().string()});
    // The temporary directory is the parent of both the archive and the tree, so indexing it would
    // take in the archive itself.
    EXPECT_EQ(failed.status, 2);
    EXPECT_NE(failed.err.find("archive directory must not be inside mounted root when writing files.sha256"),
              std::string::npos);
    EXPECT_EQ(indexState(archive), before);
    EXPECT_TRUE(leftovers(archive).empty());
    // Both damaged files have been put back, so a clean verify shows that none of the three failed
    // passes harmed the archive.
    EXPECT_EQ(engine({"verify", archive.string()}).status, 0);
}

// Each row gives the words of one command line and a part of the message expected on stderr; every
// row must end with status 2. Words such as a, b and r are mere fillers, since those rows are
// about the arguments. The row with the folder "none" does look at the disk, where that folder was
// never made.
TEST(IndexFilesCommand, RefusesBadWords) {
    TempDir dir;
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"index-files", "a"}, "index-files requires <archive-dir> and <mounted-root>"},
        {{"index-files", "a", "b", "c"}, "unknown argument: c"},
        {{"index-files", (dir / "none").string(), "b"},
         "not an archive directory (no manifest.toml): " + (dir / "none").string()},
        {{"list-files"}, "list-files requires an archive directory"},
        {{"list-files", "a", "b"}, "list-files requires an archive directory"},
        {{"search", "--root", "r"}, "search requires --root and --query"},
        {{"search", "--query", "q"}, "search requires --root and --query"},
        {{"search", "--root", "r", "--query", "q", "--state", "gone"},
         "--state must be intact, partial, missing, or metadata-only"},
        {{"search", "--root", "r", "--query", "q", "--what"}, "unknown argument: --what"},
    };
    for (const auto& c : cases) {
        const CommandResult result = engine(c.words);
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.message << "\n" << result.err;
    }
}

// Without files.sha256 the entries come from the image catalogue, each path prefixed with its
// volume number. The catalogue has no hashes, so a plain line starts with the two separator spaces
// and the porcelain row has an empty sha256 between two tabs. An entry in state missing is still
// listed and does not change the status.
TEST(ListFilesCommand, ListsTheImageCatalogueWhenThereIsNoInventory) {
    TempDir dir;
    const test::FixtureArchive fixture = test::makeSmallArchive(dir / "a", 3);
    test::writeImageCatalogFile(dir / "a", fixture,
                                {{1, "Photos/beach.jpg", "intact", 10}, {2, "x", "missing", 4}});
    const CommandResult listed = engine({"list-files", (dir / "a").string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "  volume-1/Photos/beach.jpg\n  volume-2/x\n");
    const CommandResult porcelain = engine({"--porcelain", "list-files", (dir / "a").string()});
    EXPECT_EQ(
        jq("select(.e == \"file\") | [.archive_id, .path, .sha256, .state, .volume] | @tsv", porcelain.out),
        archiveId(fixture.manifest) + "\tvolume-1/Photos/beach.jpg\t\tintact\t1\n" +
            archiveId(fixture.manifest) + "\tvolume-2/x\t\tmissing\t2\n");
}

// A shelf of 100 archive folders: inventories, image catalogues, copies of
// inventoried archives, and one that cannot be read.
class ArchiveShelf : public testing::Test {
protected:
    // 40 disks in the first root, then 30 scans, 29 copies and one broken folder in the second:
    // 100 folders, but only 70 different readable archives.
    void SetUp() override {
        for (std::uint32_t n = 1; n <= 40; ++n) {
            const fs::path archive = first / ("disk-" + std::to_string(n));
            ids[n] = archiveId(test::makeSmallArchive(archive, n, "Disk " + std::to_string(n)).manifest);
            test::writeInventory(archive, {"Documents/report-" + std::to_string(n) + ".txt",
                                           "Photos/2009/beach-" + std::to_string(n) + ".jpg", "readme.txt"});
        }
        for (std::uint32_t n = 41; n <= 70; ++n) {
            const fs::path archive = second / ("scan-" + std::to_string(n));
            const test::FixtureArchive fixture = test::makeSmallArchive(archive, n, "");
            ids[n] = archiveId(fixture.manifest);
            // One intact and one partial entry per scan give the state filter something to
            // separate.
            test::writeImageCatalogFile(archive, fixture,
                                        {{1, "DCIM/beach-" + std::to_string(n) + ".jpg", "intact", 100},
                                         {1, "DCIM/hill-" + std::to_string(n) + ".jpg", "partial", 100}});
        }
        // A copy has the same archive ID as its original. Disks 30 to 40 have no copy.
        for (std::uint32_t n = 1; n <= 29; ++n)
            test::copyArchive(first / ("disk-" + std::to_string(n)),
                              second / ("copy-of-disk-" + std::to_string(n)));
        fs::create_directories(second / "unreadable");
        // The folder has a manifest.toml, so search takes it for an archive, but the text cannot
        // be parsed.
        writeFile(second / "unreadable" / "manifest.toml", "this is not a manifest\n");
    }

    // Searches both roots, with the given words added at the end. The second root holds the broken
    // archive, so a search through this helper is expected to end with status 2 even when it finds
    // matches.
    CommandResult search(std::vector<std::string> words) {
        std::vector<std::string> all{"search", "--root", first.string(), "--root", second.string()};
        all.insert(all.end(), words.begin(), words.end());
        return engine(all);
    }

    // Must stay ahead of first and second: members are initialised in the order of declaration,
    // and both paths are built from dir.
    TempDir dir;
    fs::path first = dir / "shelf-one";
    fs::path second = dir / "shelf-two";
    // Archive number (1 to 70) to archive ID, filled by SetUp.
    std::map<std::uint32_t, std::string> ids;
};

// The unreadable archive is named and left out; the status says so, and every
// other archive is still searched.
TEST_F(ArchiveShelf, FindsOneFileOnceWithAllItsCopies) {
    // Upper case in the query still finds the lower-case name. The full name matches one path
    // only: beach-17.jpg and beach-70.jpg do not contain beach-7.jpg.
    const CommandResult result = search({"--query", "BEACH-7.JPG"});
    ASSERT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.out, test::contentSha("content of Photos/2009/beach-7.jpg") +
                              "  Photos/2009/beach-7.jpg  [" + (first / "disk-7").string() + "]\n");
    EXPECT_NE(result.err.find("Skipping unreadable archive " + (second / "unreadable").string() + ": "),
              std::string::npos)
        << result.err;

    const CommandResult porcelain = search({"--porcelain", "--query", "beach-7.jpg"});
    // One record stands for the original and its copy, with both folders in replicas, the first
    // root's folder leading. An inventory records no sizes, so the record has no size field.
    EXPECT_EQ(jq("select(.e == \"file\") | [.archive_id, .archive_label, (.replicas | join(\",\")), .path, "
                 ".partial, has(\"size\")] | @tsv",
                 porcelain.out),
              ids[7] + "\tDisk 7\t" + (first / "disk-7").string() + "," +
                  (second / "copy-of-disk-7").string() + "\tPhotos/2009/beach-7.jpg\tfalse\tfalse\n");
}

TEST_F(ArchiveShelf, RanksAcrossInventoriesAndCataloguesAndCutsAtTheLimit) {
    const CommandResult all = search({"--porcelain", "--query", "beach"});
    ASSERT_EQ(all.status, 2) << all.err;  // the unreadable archive was skipped
    // 40 matches from inventories plus 30 from catalogues; the 29 copies add none.
    EXPECT_EQ(jq("select(.e == \"result\") | [.matches, .total_matches, .truncated] | @tsv", all.out),
              "70\t70\tfalse\n");
    // Rank 1 (the name begins with the query) for all; fewer folders first.
    const std::string paths = jq("select(.e == \"file\") | .path", all.out);
    // Photos/2009 and volume-1/DCIM are both two folders deep, so the path decides: "P" sorts
    // before "v", and beach-1.jpg before beach-10.jpg because "." sorts before "0".
    EXPECT_EQ(paths.substr(0, paths.find('\n')), "Photos/2009/beach-1.jpg");
    EXPECT_EQ(jq("select(.e == \"file\" and has(\"size\")) | .size", all.out).substr(0, 4), "100\n");

    const CommandResult cut = search({"--porcelain", "--query", "beach", "--limit", "5"});
    EXPECT_EQ(jq("select(.e == \"result\") | [.matches, .total_matches, .truncated] | @tsv", cut.out),
              "5\t70\ttrue\n");
    const CommandResult terminal = search({"--query", "beach", "--limit", "5"});
    // Only the matches go to stdout; the note about the cut goes to stderr.
    EXPECT_EQ(std::count(terminal.out.begin(), terminal.out.end(), '\n'), 5);
    EXPECT_NE(terminal.err.find("Showing first 5 of 70 matching files (pass --limit 0 to show all)."),
              std::string::npos);

    // The state is accepted in any case. All 30 hill files are partial, and the limit leaves the
    // first by path, hill-41.
    const CommandResult partial = search({"--query", "hill", "--state", "PARTIAL", "--limit", "1"});
    EXPECT_EQ(partial.out, "volume-1/DCIM/hill-41.jpg  (partial)  [" + (second / "scan-41").string() + "]\n");
    const CommandResult byHash =
        search({"--porcelain", "--query", test::contentSha("content of readme.txt"), "--archive", "disk-3"});
    // One rank, depth and path: ordered by archive ID.
    std::vector<std::string> expected;
    // "disk-3" is matched as part of the folder name, so it selects disk-3 and disk-30 to disk-39.
    // Their readme.txt files have the same content and so the same hash, yet each archive keeps
    // its own match.
    for (std::uint32_t n : {3, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39}) expected.push_back(ids[n]);
    std::sort(expected.begin(), expected.end());
    std::string expectedText;
    for (const std::string& id : expected) expectedText += id + "\n";
    EXPECT_EQ(jq("select(.e == \"file\") | .archive_id", byHash.out), expectedText);
}

// A root that does not exist is an error when it is the only one, but just a warning when another
// root can be searched. The last search ends with 0 because shelf-one has no unreadable archive.
TEST_F(ArchiveShelf, OneRootFailsWhereSeveralWarn) {
    const CommandResult alone = engine({"search", "--root", second.string(), "--query", "beach"});
    EXPECT_EQ(alone.status, 2);
    const CommandResult missing = engine({"search", "--root", (dir / "gone").string(), "--query", "beach"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("archive root cannot be inspected: " + (dir / "gone").string()),
              std::string::npos);
    const CommandResult warned =
        engine({"search", "--root", (dir / "gone").string(), "--root", first.string(), "--query", "readme"});
    EXPECT_EQ(warned.status, 0) << warned.err;
    // One readme.txt for each of the 40 disks: equal path and content in different archives are
    // not merged.
    EXPECT_EQ(std::count(warned.out.begin(), warned.out.end(), '\n'), 40);
    EXPECT_NE(warned.err.find("Skipping unavailable archive root " + (dir / "gone").string() + ": "),
              std::string::npos);
}

}  // namespace
}  // namespace tvn
