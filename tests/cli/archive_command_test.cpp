#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/capture_journal.h"
#include "capture_cli_fixture.h"
#include "support/folder_swap.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/process.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

std::vector<std::string> archiveArgs(const fs::path& image, const fs::path& out,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{test::cliPath(), "archive",    "--from-image", image.string(),
                                  "--out",         out.string(), "--zstd-level", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// Run as an ordinary user, bad options are reported before sudo is asked, and
// image imports and unreadable journals never ask for root.
TEST(ArchiveCommand, OrdinaryUserIsNotSentToSudo) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act as the unprivileged test user";
    test::TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"archive", "--drive", "2", "--bogus"}, "unknown argument: --bogus"},
        {{"archive", "--drive", "2", "--out", "/tmp", "--zstd-level", "23"},
         "--zstd-level must be between 1 and 22"},
        {{"archive", "--drive", "2", "--out", "/tmp", "--signer", "ABCDEF"},
         "certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits"},
        {{"resume", (dir / "nothing-here").string()}, "capture-state.toml"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{test::cliPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = runCommand(test::asTestUser(argv));
        EXPECT_EQ(run.status, 2) << c.message << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Requesting elevation"), std::string::npos) << run.err;
    }
}

// The owner of the output folder swaps the new archive folder for a link to a
// root-only folder the moment root's first temporary file appears in it:
// nothing the capture writes may land there.
TEST(ArchiveCommand, ARootCaptureNeverWritesThroughASwappedArchiveFolder) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to capture on behalf of the test user";
    const passwd* pw = ::getpwnam("tolvane-test");
    if (pw == nullptr) GTEST_SKIP() << "the user tolvane-test does not exist (scripts/setup creates it)";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    test::writeFile(dir / "disk.raw", test::diskLikeBytes(4 << 20));
    ASSERT_EQ(::chown((dir / "disk.raw").c_str(), pw->pw_uid, pw->pw_gid), 0);
    const fs::path rootOnly = dir / "root-only";
    fs::create_directory(rootOnly);
    ::chmod(rootOnly.c_str(), 0700);
    const auto landedInRootOnly = [&] {
        std::vector<std::string> landed;
        for (const auto& entry : fs::directory_iterator(rootOnly)) landed.push_back(entry.path().filename());
        return landed;
    };

    // The swap comes when the first temporary file appears, and every later
    // write checks the folder's name first, so a capture that still finished
    // was swapped only after its last write (late, on a busy machine): that
    // attempt proves nothing and is made again in a fresh output folder.
    int attempt = 0;
    const bool stoppedBySwap = test::untilConclusive(5, [&] {
        const fs::path out = dir / ("out" + std::to_string(attempt));
        const fs::path moved = dir / ("moved" + std::to_string(attempt++));
        fs::create_directory(out);
        EXPECT_EQ(::chown(out.c_str(), pw->pw_uid, pw->pw_gid), 0);
        test::FolderSwap swap(out, "", moved, rootOnly);
        const auto run = runCommand(archiveArgs(dir / "disk.raw", out), {},
                                    {"SUDO_UID=" + std::to_string(pw->pw_uid),
                                     "SUDO_GID=" + std::to_string(pw->pw_gid), "SUDO_USER=tolvane-test"});
        const bool swapped = swap.stop();
        const std::vector<std::string> landed = landedInRootOnly();
        EXPECT_TRUE(landed.empty()) << landed.size() << " file(s) landed, the first " << landed.front();
        // A watch that reached the new folder only after the capture had ended
        // saw none of its files: no swap, and again nothing proven.
        if (run.status == 0) return false;
        EXPECT_TRUE(swapped) << "the archive folder was never swapped: " << run.err;
        EXPECT_NE(run.err.find("no longer leads to the archive folder this command opened"),
                  std::string::npos)
            << run.err;
        return true;
    });
    EXPECT_TRUE(stoppedBySwap) << "every capture ended before the swap";
}

TEST(ArchiveCommand, ASecondCaptureOfTheSameDayRefusesTheExistingDirectory) {
    test::TempDir dir;
    test::writeFile(dir / "disk one.raw", test::diskLikeBytes(1 << 20));
    const auto first = runCommand(archiveArgs(dir / "disk one.raw", dir / "out", {"--skip-verify"}));
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path archive = test::onlyArchiveIn(dir / "out");
    EXPECT_NE(archive.filename().string().find("-disk-oneraw-unknown"), std::string::npos) << archive;
    EXPECT_NE(test::readFile(archive / "ARCHIVE_STATUS.txt").find("\ndetail=created with --skip-verify\n"),
              std::string::npos);

    auto argv = archiveArgs(dir / "disk one.raw", dir / "out");
    argv.insert(argv.begin() + 1, "--porcelain");
    const auto second = runCommand(argv);
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.err.find("archive directory already exists: " + archive.string()), std::string::npos);
    const auto problems = test::eventsNamed(test::porcelainLines(second.out), "problem");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0]["code"], "archive-directory-already-exists");
    EXPECT_EQ(problems[0]["steps"].size(), 3u);
}

TEST(ArchiveCommand, LowSpaceIsRefusedUnlessOverridden) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "mounting a small filesystem needs root";
    test::TempDir dir;
    test::writeFile(dir / "disk.raw", test::diskLikeBytes(3 << 20));
    fs::create_directories(dir / "small");
    ASSERT_EQ(::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=4m"), 0);
    const auto refused = runCommand(archiveArgs(dir / "disk.raw", dir / "small"));
    const auto allowed = runCommand(archiveArgs(dir / "disk.raw", dir / "small", {"--allow-low-space"}));
    const bool archived =
        allowed.status == 0 && fs::exists(test::onlyArchiveIn(dir / "small") / "manifest.toml");
    ::umount((dir / "small").c_str());
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("destination check failed: free space "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(". Use --allow-low-space to proceed anyway"), std::string::npos)
        << refused.err;
    EXPECT_TRUE(archived) << allowed.err;
    EXPECT_NE(allowed.err.find("Destination (overridden): free space "), std::string::npos) << allowed.err;
}

// A refusal that does not depend on the image's bytes comes before the archive
// folder is made: a folder left holding a failed capture would stop the next
// capture of that day ("archive directory already exists").
TEST(ArchiveCommand, RefusalsThatDoNotDependOnTheImageLeaveNoFolder) {
    test::TempDir dir;
    test::writeFile(dir / "disk.raw", test::diskLikeBytes(1 << 20));
    test::writeFile(dir / "other.map", "0x0 +\n0x0 0x80000 +\n");
    const std::vector<std::string> noCaller{"SUDO_UID=", "SUDO_GID=", "SUDO_USER=", "PKEXEC_UID="};
    const struct {
        const char* what;
        std::vector<std::string> extra;
        std::vector<std::string> environment;
        std::string message;
        bool needsRoot;
    } cases[] = {
        {"the map of another image",
         {"--map", (dir / "other.map").string()},
         {},
         "the ddrescue map covers 524288 bytes but the image is 1048576 bytes; it is not the map for this "
         "image",
         false},
        // Its worker runs as the invoking user, whom a root shell does not name.
        {"allocation priority as root without a caller",
         {"--allocation-priority"},
         noCaller,
         kNoInvokingUserMessage,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !tvn::test::runsAsRoot()) continue;
        const fs::path out = dir / "out";
        std::vector<std::string> extra = c.extra;
        extra.push_back("--skip-verify");
        const auto refused = runCommand(archiveArgs(dir / "disk.raw", out, extra), {}, c.environment);
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(out)) << refused.err;
        // The next capture of the day is not stopped by it.
        const auto next =
            runCommand(archiveArgs(dir / "disk.raw", out, {"--skip-verify"}), {}, c.environment);
        EXPECT_EQ(next.status, 0) << next.err;
        fs::remove_all(out);
    }
}

// Under sudo, the files a user names are opened with that user's rights: root's
// own files cannot be archived, its map and provenance cannot be read, and what
// the user may read works as before and ends up owned by the user.
TEST(ArchiveCommand, ElevatedRunReadsNamedPathsAsTheInvokingUser) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act as sudo would";
    const passwd* user = ::getpwnam("tolvane-test");
    ASSERT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    const std::vector<std::string> sudo{"SUDO_UID=" + std::to_string(user->pw_uid),
                                        "SUDO_GID=" + std::to_string(user->pw_gid), "SUDO_USER=tolvane-test"};
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    test::writeFile(dir / "secret.raw", test::diskLikeBytes(1 << 20));
    ::chmod((dir / "secret.raw").c_str(), 0600);
    test::writeFile(dir / "open.raw", test::diskLikeBytes(1 << 20));
    ::chmod((dir / "open.raw").c_str(), 0644);
    test::writeFile(dir / "secret.map", "0x0 +\n0x0 0x100000 +\n");
    ::chmod((dir / "secret.map").c_str(), 0600);
    fs::create_directories(dir / "evidence");
    ::chmod((dir / "evidence").c_str(), 0755);
    test::writeFile(dir / "evidence/secret.txt", "root only");
    ::chmod((dir / "evidence/secret.txt").c_str(), 0600);
    // The outputs go where the user may write.
    const fs::path mine = dir / "mine";
    fs::create_directories(mine);
    ASSERT_EQ(::chown(mine.c_str(), user->pw_uid, user->pw_gid), 0);

    const auto image = runCommand(archiveArgs(dir / "secret.raw", mine / "out1"), {}, sudo);
    EXPECT_EQ(image.status, 2);
    EXPECT_FALSE(fs::exists(mine / "out1")) << image.err;
    const auto map = runCommand(
        archiveArgs(dir / "open.raw", mine / "out2", {"--map", (dir / "secret.map").string()}), {}, sudo);
    EXPECT_EQ(map.status, 2);
    EXPECT_NE(map.err.find("cannot read ddrescue map: "), std::string::npos) << map.err;
    const auto provenance = runCommand(
        archiveArgs(dir / "open.raw", mine / "out3", {"--provenance-dir", (dir / "evidence").string()}), {},
        sudo);
    EXPECT_EQ(provenance.status, 2);
    EXPECT_NE(provenance.err.find("cannot copy " + (dir / "evidence/secret.txt").string()), std::string::npos)
        << provenance.err;

    const auto open = runCommand(archiveArgs(dir / "open.raw", mine / "out4"), {}, sudo);
    ASSERT_EQ(open.status, 0) << open.err;
    struct stat st {};
    ASSERT_EQ(::stat(test::onlyArchiveIn(mine / "out4").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->pw_uid) << "the archive is the invoking user's";
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace {

TEST(ResumeCommand, RefusesBadWordsBeforeTheCapture) {
    test::TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {{{}, "resume requires an incomplete archive directory"},
                 {{"--drive", "3"}, "unknown argument: 3"},
                 {{dir.path().string(), "--retry-archive-id"}, "missing value for --retry-archive-id"},
                 {{dir.path().string(), "--retry-archive-id", ""},
                  "--retry-archive-id requires the failed archive ID"},
                 {{dir.path().string(), "--drive", "x"}, "invalid integer for --drive: x"},
                 {{dir.path().string(), "--allow-source-mismatch", "--bogus"}, "unknown argument: --bogus"}};
    bool leftOut = false;
    for (const auto& c : cases) {
        // Without a folder, resume asks an ordinary user for root before it reads its words.
        if (c.args.empty() && !tvn::test::runsAsRoot()) {
            leftOut = true;
            continue;
        }
        std::vector<std::string> argv{test::cliPath(), "resume"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = test::runCommand(argv);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    if (leftOut && !HasFailure())
        GTEST_SKIP() << "resume without a folder was not checked: it asks an ordinary user for root first";
}

TEST(DoctorCommand, AnOrdinaryUserIsWarnedButNotFailed) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act as the unprivileged test user";
    const auto run = test::runCommand(test::asTestUser({test::cliPath(), "doctor"}));
    // Every command that needs root on Linux is named; notes about the password
    // prompts this computer lacks may follow before the next item.
    EXPECT_TRUE(run.out.starts_with(
        "doctor\nadmin=0\nWARN archive, resume, drive-health, inspect, mount, and unmount require root "
        "privileges (run with sudo)\n"))
        << run.out;
    EXPECT_NE(run.out.find("\npar2=ok attested=1"), std::string::npos) << run.out;
    EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace {

// A capture that fails before reading reports the failed state, and its retry
// through the command line finishes the archive.
TEST(ArchiveCommand, FailedCaptureIsReportedAndRetried) {
    test::TempDir dir;
    test::writeFile(dir / "disk.raw", test::diskLikeBytes(2 << 20));
    fs::create_directories(dir / "empty-evidence/sub");
    auto argv =
        archiveArgs(dir / "disk.raw", dir / "out", {"--provenance-dir", (dir / "empty-evidence").string()});
    argv.insert(argv.begin() + 1, "--porcelain");
    const auto failed = runCommand(argv);
    EXPECT_EQ(failed.status, 2);
    const fs::path archive = test::onlyArchiveIn(dir / "out");
    const auto states = test::eventsNamed(test::porcelainLines(failed.out), "capture-state");
    ASSERT_EQ(states.size(), 1u) << failed.out;
    EXPECT_EQ(states[0]["state"], "failed");
    EXPECT_EQ(states[0]["archive_dir"], archive.string());
    const std::string status = test::readFile(archive / "ARCHIVE_STATUS.txt");
    EXPECT_EQ(status.substr(0, 13), "state=failed\n");
    EXPECT_NE(status.find("\ndetail=--provenance-dir has no files to copy: "), std::string::npos) << status;

    const std::string id = readCaptureJournal(archive).archive_id;
    const auto retried = runCommand({test::cliPath(), "resume", archive.string(), "--retry-archive-id", id});
    EXPECT_EQ(retried.status, 0) << retried.err;
    test::expectCompleteArchive(archive, test::sha256Of(dir / "disk.raw"));
}

// Linux paths are bytes: an image named in Latin-1 and an output folder with a byte
// that is no UTF-8 are used as given, through a failed capture and its resume; only
// what is shown to people carries the replacement character.
TEST(ArchiveCommand, NamesThatAreNotUtf8AreKeptAsBytes) {
    test::TempDir dir;
    const fs::path image = dir / "d\xE9.img";
    const fs::path out = dir / "arch\xFF" / "a1";
    test::writeFile(image, test::diskLikeBytes(1 << 20));
    fs::create_directories(dir / "empty-evidence/sub");
    auto argv = archiveArgs(image, out, {"--provenance-dir", (dir / "empty-evidence").string()});
    argv.insert(argv.begin() + 1, "--porcelain");
    const auto failed = runCommand(argv);
    EXPECT_EQ(failed.status, 2) << failed.err;
    ASSERT_TRUE(fs::is_directory(out)) << failed.err;
    const fs::path archive = test::onlyArchiveIn(out);
    EXPECT_FALSE(fs::exists(dir / "arch\xEF\xBF\xBD")) << "the folder name was rewritten";
    const auto states = test::eventsNamed(test::porcelainLines(failed.out), "capture-state");
    ASSERT_EQ(states.size(), 1u) << failed.out;
    EXPECT_EQ(states[0]["archive_dir"], displayText(archive.string()));

    const std::string id = readCaptureJournal(archive).archive_id;
    const auto retried = runCommand({test::cliPath(), "resume", archive.string(), "--retry-archive-id", id});
    EXPECT_EQ(retried.status, 0) << retried.err;
    test::expectCompleteArchive(archive, test::sha256Of(image));
    EXPECT_EQ(test::manifestValue(archive, "path"), displayText(fs::absolute(image).string()));
    EXPECT_NE(retried.err.find("arch\xEF\xBF\xBD/a1"), std::string::npos) << retried.err;

    // Snapshot consistency has no meaning for an image file: refused before any folder is made.
    const auto snapshot = runCommand(archiveArgs(image, dir / "snap", {"--consistency", "snapshot"}));
    EXPECT_EQ(snapshot.status, 2);
    EXPECT_NE(snapshot.err.find("snapshot consistency does not apply to an image file"), std::string::npos)
        << snapshot.err;
    EXPECT_FALSE(fs::exists(dir / "snap"));

    // Free text stored in the archive is UTF-8: a label that is not is refused up front.
    const auto label = runCommand(archiveArgs(image, dir / "other", {"--label", "caf\xE9"}));
    EXPECT_EQ(label.status, 2);
    EXPECT_NE(label.err.find("--label must be UTF-8 text"), std::string::npos) << label.err;
    EXPECT_FALSE(fs::exists(dir / "other"));
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace {

// Run with sudo, a container import and its resume read the container as the
// invoking user: the process leaves root before parsing it, and everything it
// writes belongs to that user.
TEST(ArchiveCommand, ContainerImportAndItsResumeRunAsTheSudoCaller) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "runs the engine as root with a sudo caller";
    const passwd* user = ::getpwnam("tolvane-test");
    ASSERT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    test::TempDir dir;
    const fs::path raw = dir / "disk.raw";
    test::writeFile(raw, test::diskLikeBytes(2 << 20));
    const fs::path vhd = dir / "disk.vhd";
    ASSERT_EQ(runCommand({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o",
                          "subformat=dynamic,force_size=on", raw.string(), vhd.string()})
                  .status,
              0);
    ::chmod(vhd.c_str(), 0644);
    test::giveToTestUser(dir, dir / "out");
    fs::create_directories(dir / "empty-evidence/sub");
    ::chmod((dir / "empty-evidence").c_str(), 0755);
    ::chmod((dir / "empty-evidence/sub").c_str(), 0755);
    const std::vector<std::string> sudo{"SUDO_UID=" + std::to_string(user->pw_uid),
                                        "SUDO_GID=" + std::to_string(user->pw_gid), "SUDO_USER=tolvane-test"};

    // A capture that fails after its folder exists, then its retry.
    const auto failed = runCommand(
        archiveArgs(vhd, dir / "out", {"--provenance-dir", (dir / "empty-evidence").string()}), {}, sudo);
    ASSERT_EQ(failed.status, 2) << failed.err;
    EXPECT_EQ(failed.err.find("container imports must run without"), std::string::npos) << failed.err;
    const fs::path archive = test::onlyArchiveIn(dir / "out");
    const std::string id = readCaptureJournal(archive).archive_id;
    const auto retried =
        runCommand({test::cliPath(), "resume", archive.string(), "--retry-archive-id", id}, {}, sudo);
    ASSERT_EQ(retried.status, 0) << retried.err;
    test::expectCompleteArchive(archive, test::sha256Of(raw));
    for (const auto& entry : fs::recursive_directory_iterator(archive)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user->pw_uid) << entry.path();
    }
}

}  // namespace
}  // namespace tvn
