// Root runs on behalf of a sudo caller: every output path is reached, and every
// archive is read, only as that caller could.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/capture_journal.h"
#include "capture/archive_command.h"
#include "capture/capture_source_drive.h"
#include "capture_cli_fixture.h"
#include "sources/drive_enumeration.h"
#include "support/test_support.h"
#include "support/test_user_lock.h"
#include "util/text.h"
#include "verify/archive_fixture.h"
#include "verify/image_rebuild.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::runCommand;
using test::TempDir;

class ForSudoCaller : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "runs the engine as root with a sudo caller";
        const passwd* pw = ::getpwnam("tolvane-test");
        ASSERT_NE(pw, nullptr) << "the user tolvane-test is missing; run scripts/setup";
        uid = pw->pw_uid;
        sudo = {"SUDO_UID=" + std::to_string(pw->pw_uid), "SUDO_GID=" + std::to_string(pw->pw_gid),
                "SUDO_USER=tolvane-test"};
        ::chmod(dir.path().c_str(), 0755);
        test::makeFixtureArchive(archive, {.recoveryData = false});
        ASSERT_EQ(runCommand({"chmod", "-R", "a+rX", archive.string()}).status, 0);
        fs::create_directories(home);
        ASSERT_EQ(::chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);
        fs::create_directories(rootOnly);
        ::chmod(rootOnly.c_str(), 0700);
    }

    CommandResult run(const std::vector<std::string>& words) const {
        std::vector<std::string> argv{test::cliPath(), "--porcelain"};
        argv.insert(argv.end(), words.begin(), words.end());
        CommandResult result = runCommand(argv, {}, sudo);
        // A mount that should have been refused is undone, so a failure leaves nothing attached.
        if (result.status == 0 && words.front() == "mount") {
            const std::string image = test::jq("select(.e == \"mounted\") | .vhd_path", result.out);
            runCommand({test::cliPath(), "unmount", image.substr(0, image.find('\n'))});
        }
        return result;
    }

    // The command fails because the caller may not go where it leads.
    void expectDenied(const std::vector<std::string>& words) const {
        const CommandResult result = run(words);
        EXPECT_EQ(result.status, 2) << words.front() << ": " << result.err;
        EXPECT_NE(result.err.find("Permission denied"), std::string::npos)
            << words.front() << ": " << result.err;
    }

    TempDir dir;
    fs::path archive = dir / "archive";
    fs::path home = dir / "home";           // the caller's own folder
    fs::path rootOnly = dir / "root-only";  // a folder the caller cannot enter
    uid_t uid = 0;
    std::vector<std::string> sudo;
};

TEST_F(ForSudoCaller, AnOutputBehindALinkToAFolderTheCallerCannotEnterIsRefused) {
    const test::TestUserLock lock;
    fs::create_symlink(rootOnly, home / "plink");
    const fs::path through = home / "plink";
    const std::vector<std::vector<std::string>> commands{
        {"extract", archive.string(), (through / "x.img").string()},
        {"export-bag", archive.string(), (through / "bag").string()},
        {"report", archive.string(), "--out", (through / "r.html").string()},
        {"mount", archive.string(), "--temp", (through / "mounts").string()},
    };
    for (const auto& words : commands) {
        expectDenied(words);
        EXPECT_TRUE(fs::is_empty(rootOnly)) << words.front();
    }

    // The same outputs in the caller's own folder are made, and are the caller's.
    const CommandResult extracted = run({"extract", archive.string(), (home / "x.img").string()});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    const CommandResult bagged = run({"export-bag", archive.string(), (home / "bag").string()});
    ASSERT_EQ(bagged.status, 0) << bagged.err;
    for (const fs::path& made : {home / "x.img", home / "bag" / "bagit.txt", home / "bag" / "data"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_uid, uid) << made;
    }
}

TEST_F(ForSudoCaller, AnArchiveTheCallerCannotReadIsNotServed) {
    const test::TestUserLock lock;
    const fs::path locked = rootOnly / "archive";
    fs::rename(archive, locked);
    const std::vector<std::vector<std::string>> commands{
        {"extract", locked.string(), (home / "x.img").string()},
        {"export-bag", locked.string(), (home / "bag").string()},
        {"mount", locked.string(), "--temp", (home / "mounts").string()},
    };
    for (const auto& words : commands) expectDenied(words);
    EXPECT_FALSE(fs::exists(home / "x.img"));
    EXPECT_FALSE(fs::exists(home / "bag" / "data"));
}

// The archive is read as the caller, but the gap list of a salvage mount goes
// into the folder root made for the image.
TEST_F(ForSudoCaller, ASalvageMountForTheCallerKeepsItsGapList) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) GTEST_SKIP() << "this kernel offers no /dev/loop-control";
    ::close(control);
    const test::TestUserLock lock;
    std::vector<std::string> argv{test::cliPath(),  "--porcelain", "mount",
                                  archive.string(), "--temp",      (home / "mounts").string(),
                                  "--salvage"};
    const CommandResult mounted = runCommand(argv, {}, sudo);
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    const std::string shown = test::jq("select(.e == \"mounted\") | .vhd_path", mounted.out);
    const fs::path image = shown.substr(0, shown.find('\n'));
    EXPECT_TRUE(fs::is_regular_file(salvageGapsPath(image))) << image;
    const CommandResult undo = runCommand({test::cliPath(), "unmount", image.string()});
    EXPECT_EQ(undo.status, 0) << undo.err;
}

// The caller owns the interrupted capture's folder, so its journal may name any
// drive and allow the system drive: root resumes it, or retries it, only as a
// new capture without --allow-system-drive would, and leaves it as it was.
TEST_F(ForSudoCaller, TheCallersJournalNeverLeadsRootToTheSystemDrive) {
    DriveInfo system;
    for (const DriveInfo& drive : enumerateDrives())
        if (drive.isSystemDrive && !drive.unresponsive && !drive.systemDiskUnknown) system = drive;
    if (system.devicePath.empty()) GTEST_SKIP() << "this machine lists no system drive";
    const CaptureSourceIdentity identity = sourceIdentityWithSamples(system);
    if (!captureSourceHasStrongIdentity(identity))
        GTEST_SKIP() << "the system drive has no serial number and no readable samples";

    struct Case {
        const char* name;
        bool retry;
    };
    for (const Case& c : {Case{"resume", false}, Case{"retry", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path capture = home / c.name;
        fs::create_directories(capture);
        CaptureJournal journal;
        journal.archive_id = generateArchiveId();
        journal.created_utc = journal.updated_utc = isoTimestampUtc();
        journal.machine = "test-host";
        journal.state = c.retry ? CaptureState::failed : CaptureState::capturing;
        journal.source = identity;
        journal.options.compression_level = 1;
        journal.options.chunk_size = 1ull << 30;
        journal.options.consistency_mode = "strict";
        journal.options.allow_system_drive = true;
        writeCaptureJournalAtomic(capture, journal);
        test::writeFile(capture / "ARCHIVE_STATUS.txt", c.retry ? "state=failed\n" : "state=interrupted\n");
        test::writeFile(capture / "archive.log", "");
        ASSERT_EQ(runCommand({"chown", "-R", "tolvane-test:", capture.string()}).status, 0);

        std::vector<std::string> words{"resume", capture.string()};
        if (c.retry) words.insert(words.end(), {"--retry-archive-id", journal.archive_id});
        const CommandResult refused = run(words);
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_NE(refused.err.find("refusing to archive the system drive"), std::string::npos) << refused.err;
        const CaptureJournal after = readCaptureJournal(capture);
        EXPECT_EQ(after.source, journal.source);
        EXPECT_EQ(after.state, journal.state);
    }
}

}  // namespace
}  // namespace tvn
