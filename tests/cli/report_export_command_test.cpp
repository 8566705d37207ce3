/*
 * Runs the program's export-bag and report commands on small archives built in temporary folders,
 * then checks the exit status, the two output streams and the files left on disk. Each test makes
 * its own folder and archive, so the tests share no state and can run in any order. Most archives
 * are just a manifest saved by writeManifest, which is enough for report to work on. Outside tools
 * (sha256sum, tidy, chromium) judge the results, so a mistake in the program's own code can't hide
 * itself. Tests that depend on environment variables call runCommand with the program's path, and
 * the others go through engine.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/digest.h"
#include "archive/manifest_file.h"
#include "cli/capture_cli_fixture.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "support/tree_output.h"
#include "verify/archive_fixture.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::engine;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

TEST(ExportBagCommand, WritesACheckableBagAndNamesIt) {
    TempDir dir;
    const fs::path archive = dir / "archive";
    test::makeFixtureArchive(archive);
    // The link sits in the archive but its target lies beside it, so following it would carry data
    // from outside the archive into the bag. The export must still succeed and report the link on
    // the error stream.
    writeFile(dir / "secret", "PRIVATE");
    fs::create_symlink(dir / "secret", archive / "planted");
    const fs::path bag = dir / "bag";

    const CommandResult run = engine({"export-bag", archive.string(), bag.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; the number of payload files is left open.
    EXPECT_EQ(run.out.rfind("bag=" + bag.string() + " payload_files=", 0), 0u) << run.out;
    EXPECT_NE(run.err.find("Wrote bag: " + bag.string() + " ("), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("planted: link leads out of the archive folder"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(bag / "data" / "planted"));
    // The bag's path goes in as $1 (the second "sh" fills $0), so spaces or quotes in it need no
    // escaping. The cd is needed because the manifests name files relative to the bag, and
    // --strict also fails on malformed lines.
    const auto check = runCommand({"sh", "-c",
                                   "cd \"$1\" && sha256sum --strict -c manifest-sha256.txt && "
                                   "sha256sum --strict -c tagmanifest-sha256.txt",
                                   "sh", bag.string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    // The bag folder now exists from the first export, so a repeat must fail, and a porcelain
    // reader must not see a result event.
    const CommandResult again = engine({"--porcelain", "export-bag", archive.string(), bag.string()});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(test::eventsNamed(test::porcelainLines(again.out), "result").size(), 0u);
}

TEST(ExportBagCommand, PorcelainResultCountsThePayload) {
    TempDir dir;
    const fs::path archive = dir / "archive";
    fs::create_directories(archive);
    ArchiveManifest manifest;
    // No image.000.zst is created, so this chunk exists only as an entry in the manifest and adds
    // nothing to the payload counted below.
    manifest.chunks.push_back({"image.000.zst", 1, 1, std::string(64, '0')});
    manifest.raw_image_size = 1;
    writeManifest(archive, manifest);
    writeFile(archive / "x", "12345");
    const fs::path bag = dir / "bag";
    const CommandResult run = engine({"--porcelain", "export-bag", archive.string(), bag.string()});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    const auto results = test::eventsNamed(test::porcelainLines(run.out), "result");
    // Must be an ASSERT, since the lines below index results[0].
    ASSERT_EQ(results.size(), 1u) << run.out;
    EXPECT_EQ(results[0]["cmd"], "export-bag");
    EXPECT_EQ(results[0]["bag"], bag.string());
    // The two files are manifest.toml and x. The bytes are the manifest's size, read from disk
    // because it depends on how writeManifest lays out the text, plus the 5 characters of "12345".
    EXPECT_EQ(results[0]["payload_files"], 2);
    EXPECT_EQ(results[0]["payload_bytes"], fs::file_size(archive / "manifest.toml") + 5);
}

TEST(ExportBagCommand, ArgumentErrors) {
    const CommandResult one = engine({"export-bag", "/nowhere"});
    EXPECT_EQ(one.status, 2);
    EXPECT_NE(one.err.find("export-bag requires <archive-dir> and <bag-dir>"), std::string::npos) << one.err;
    const CommandResult three = engine({"export-bag", "/a", "/b", "extra"});
    EXPECT_EQ(three.status, 2);
    EXPECT_NE(three.err.find("unknown argument: extra"), std::string::npos) << three.err;
}

TEST(ReportCommand, WritesWellFormedReportWhereAsked) {
    TempDir dir;
    const fs::path archive = dir / "archive";
    ArchiveManifest manifest;
    manifest.label = "<script>alert(1)</script>";
    manifest.archive_id = "abc";
    fs::create_directories(archive);
    writeManifest(archive, manifest);
    const fs::path out = dir / "report.html";
    // A file already at the --out path must be replaced; if "old" stayed, the search for the
    // escaped label would fail.
    writeFile(out, "old");
    const CommandResult run = engine({"report", archive.string(), "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "report=" + out.string() + "\n");
    const std::string page = readFile(out);
    // This covers the whole page, so a bare script tag in the report's own markup would fail here
    // as well as an unescaped label.
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    // With -e tidy only checks and leaves the page alone. It exits with 1 for warnings and 2 for
    // errors, so warnings are accepted.
    const CommandResult tidy = runCommand({"tidy", "-e", "-q", out.string()});
    EXPECT_LT(tidy.status, 2) << tidy.err;
}

// The report of a real capture, rendered by a headless browser; the screenshot is
// kept under the build folder for a person to look at (never compared by pixels).
TEST(ReportCommand, RendersInAHeadlessBrowser) {
    TempDir dir;
    const fs::path image = dir / "disk.img";
    writeFile(image, std::string(4 << 20, 'r'));
    const CommandResult capture =
        engine({"archive", "--from-image", image.string(), "--out", (dir / "out").string(), "--label",
                "Report <b>sample</b>", "--notes", "a note with & and <script>x</script>", "--skip-verify"});
    ASSERT_EQ(capture.status, 0) << capture.err;
    fs::path archive;
    // The program picks the archive's folder name, so it is read from the listing. The loop keeps
    // the last entry, which is right only while the output folder holds a single archive.
    for (const auto& entry : fs::directory_iterator(dir / "out")) archive = entry.path();
    const fs::path page = dir / "report.html";
    const CommandResult report = engine({"report", archive.string(), "--out", page.string()});
    ASSERT_EQ(report.status, 0) << report.err;

    // Three parent_path calls drop the file name and two folders: a/b/c/tool becomes a.
    const fs::path artefacts =
        test::treeOutput(fs::path(TVN_CLI_PATH).parent_path().parent_path().parent_path()) / "test-artefacts";
    fs::create_directories(artefacts);
    const fs::path shot = artefacts / "report.png";
    // A screenshot left by an earlier run would otherwise pass the checks below even if the
    // browser wrote nothing.
    fs::remove(shot);
    // Chromium refuses to start as root without --no-sandbox, and the separate profile folder
    // keeps the run apart from the user's own browser data.
    const CommandResult browser =
        runCommand({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--user-data-dir=" + (dir / "browser").string(), "--window-size=1100,1600",
                    "--screenshot=" + shot.string(), "file://" + page.string()});
    ASSERT_EQ(browser.status, 0) << browser.err;
    const std::string png = readFile(shot);
    ASSERT_GT(png.size(), 10'000u);
    // A PNG file starts with a non-text byte followed by these three letters, hence the offset of
    // 1.
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST(ReportCommand, DefaultNameComesFromTheArchiveId) {
    struct Case {
        std::string id;
        std::string stem;
    };
    const std::string odd = "a b/c";
    const std::string slashes = "//";
    // A plain id is used as it is. "a b/c" loses its space and slash, giving "abc", and gains the
    // first 12 hex digits of the SHA-256 of the unchanged id, which keeps it apart from a real
    // "abc". "//" has nothing left, so "archive" takes its place before the digest; an empty id
    // gives "archive" alone.
    const std::vector<Case> cases{
        {"0b8f0c5e-0000-4000-8000-000000000001", "0b8f0c5e-0000-4000-8000-000000000001"},
        {odd, "abc-" + Sha256::hashHex(odd.data(), odd.size()).substr(0, 12)},
        {slashes, "archive-" + Sha256::hashHex(slashes.data(), slashes.size()).substr(0, 12)},
        {"", "archive"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path archive = dir / "archive";
        ArchiveManifest manifest;
        manifest.archive_id = c.id;
        fs::create_directories(archive);
        writeManifest(archive, manifest);
        // Both variables are set here so that values from the tester's session don't decide where
        // the report goes.
        const CommandResult run = runCommand({test::cliPath(), "--porcelain", "report", archive.string()}, {},
                                             {"TMPDIR=" + dir.path().string(), "XDG_RUNTIME_DIR="});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto results = test::eventsNamed(test::porcelainLines(run.out), "result");
        ASSERT_EQ(results.size(), 1u);
        // The folder carries the effective user id: for uid 1000 and an empty id the path ends in
        // tolvane-1000/tolvane-summary-archive.html.
        const fs::path expected =
            dir / ("tolvane-" + std::to_string(::geteuid())) / ("tolvane-summary-" + c.stem + ".html");
        EXPECT_EQ(results[0]["report"], expected.string()) << c.id;
        EXPECT_TRUE(fs::is_regular_file(expected)) << c.id;
    }
}

// Without --out each user's report goes to a folder of their own: another
// user's report of the same archive neither blocks nor sees it.
TEST(ReportCommand, EachUserGetsAPrivateDefaultFolder) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "runs the report as root and as the test user";
    // The entry belongs to the C library and must not be freed; a later password lookup in this
    // process may overwrite it.
    const passwd* user = ::getpwnam("tolvane-test");
    ASSERT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    TempDir dir;
    ::chmod(dir.path().c_str(), 01777);  // a shared temporary folder
    const fs::path archive = dir / "archive";
    ArchiveManifest manifest;
    manifest.archive_id = "0b8f0c5e-0000-4000-8000-000000000002";
    fs::create_directories(archive);
    writeManifest(archive, manifest);
    // Capital X adds search permission to folders without making plain files executable, so the
    // second user can reach and read the manifest.
    ASSERT_EQ(runCommand({"chmod", "-R", "a+rX", archive.string()}).status, 0);
    const std::vector<std::string> environment{"TMPDIR=" + dir.path().string(), "XDG_RUNTIME_DIR="};
    const std::string name = "tolvane-summary-" + manifest.archive_id + ".html";
    // Root runs first with no prefix, so its folder is already there when the test user's turn
    // comes.
    const struct {
        std::vector<std::string> prefix;
        uid_t uid;
    } users[] = {{{}, 0}, {test::asUserWords("tolvane-test"), user->pw_uid}};
    for (const auto& who : users) {
        std::vector<std::string> argv = who.prefix;
        argv.insert(argv.end(), {test::cliPath(), "report", archive.string()});
        const CommandResult run = runCommand(argv, {}, environment);
        const fs::path folder = dir / ("tolvane-" + std::to_string(who.uid));
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "report=" + (folder / name).string() + "\n");
        // lstat doesn't follow links, so a link in place of the folder would be seen as a link.
        // The 07777 mask keeps the setuid, setgid and sticky bits, so the mode must be exactly
        // 0700.
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, who.uid);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }

    // A folder of that name someone else made is refused, and the error names it.
    fs::create_directories(dir / "other");
    // The test runs as root here, so this folder has the user's id in its name but root as its
    // owner.
    fs::create_directories(dir / "other" / ("tolvane-" + std::to_string(user->pw_uid)));
    ::chmod((dir / "other").c_str(), 0755);
    std::vector<std::string> asTheUser = test::asUserWords("tolvane-test");
    asTheUser.insert(asTheUser.end(), {test::cliPath(), "report", archive.string()});
    const CommandResult refused =
        runCommand(asTheUser, {}, {"TMPDIR=" + (dir / "other").string(), "XDG_RUNTIME_DIR="});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("cannot use the report folder " +
                               (dir / "other" / ("tolvane-" + std::to_string(user->pw_uid))).string()),
              std::string::npos)
        << refused.err;
}

TEST(ReportCommand, RefusesAFolderWithoutManifest) {
    TempDir dir;
    // A capture journal alone doesn't make an archive complete; the command looks for
    // manifest.toml.
    writeFile(dir / "capture-journal.toml", "x");
    const CommandResult run = engine({"report", dir.path().string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("not a completed archive (no manifest.toml): " + dir.path().string()),
              std::string::npos)
        << run.err;
    const CommandResult none = engine({"report"});
    EXPECT_NE(none.err.find("report requires an archive directory"), std::string::npos);
}

}  // namespace
}  // namespace tvn
