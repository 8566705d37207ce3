// Root runs on behalf of a sudo caller: every output path is reached, and every
// archive is read, only as that caller could.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "archive/capture_journal.h"
#include "attached_image.h"
#include "capture/archive_command.h"
#include "capture/capture_source_drive.h"
#include "capture_cli_fixture.h"
#include "sources/drive_enumeration.h"
#include "support/event_gates.h"
#include "support/folder_swap.h"
#include "support/runs_as_root.h"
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
        if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "runs the engine as root with a sudo caller";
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
// new capture without --allow-system-drive would, and leaves it as it was. The
// refusal says what to do instead, never to pass an option resume refuses.
TEST_F(ForSudoCaller, TheCallersJournalNeverLeadsRootToTheSystemDrive) {
    DriveInfo system;
    for (const DriveInfo& drive : enumerateDrives())
        if (drive.isSystemDrive && !drive.unresponsive && !drive.systemDiskUnknown) system = drive;
    if (system.devicePath.empty()) GTEST_SKIP() << "this machine lists no system drive";
    const CaptureSourceIdentity identity = sourceIdentityWithSamples(system);
    if (!captureSourceHasStrongIdentity(identity))
        GTEST_SKIP() << "the system drive has no serial number and no readable samples";

    const std::string number = std::to_string(system.number);
    const struct {
        const char* name;
        bool retry;
        bool allowed;  // the journal allows the system drive
        std::string why;
    } cases[] = {
        {"resume", false, true,
         "its capture journal is not root's own, and only a capture that root started itself, not for a "
         "user, may be resumed on the system drive"},
        {"retry", true, true,
         "its capture journal is not root's own, and only a capture that root started itself, not for a "
         "user, may be resumed on the system drive"},
        {"resume-not-allowed", false, false, "the capture was not started with --allow-system-drive"},
    };
    for (const auto& c : cases) {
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
        journal.options.consistency_mode = c.allowed ? "live" : "strict";
        journal.options.allow_system_drive = c.allowed;
        writeCaptureJournalAtomic(capture, journal);
        test::writeFile(capture / "ARCHIVE_STATUS.txt", c.retry ? "state=failed\n" : "state=interrupted\n");
        test::writeFile(capture / "archive.log", "");
        ASSERT_EQ(runCommand({"chown", "-R", "tolvane-test:", capture.string()}).status, 0);

        std::vector<std::string> words{"resume", capture.string()};
        if (c.retry) words.insert(words.end(), {"--retry-archive-id", journal.archive_id});
        const CommandResult refused = run(words);
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_NE(refused.err.find(
                      "refusing to resume the capture of the system drive (disk" + number + "): " + c.why +
                      ". Start the capture again instead: `tolvane-cli archive --drive " + number +
                      " --allow-system-drive --consistency live --out " + home.string() + "`"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.err.find("--allow-system-drive to override"), std::string::npos) << refused.err;
        const CaptureJournal after = readCaptureJournal(capture);
        EXPECT_EQ(after.source, journal.source);
        EXPECT_EQ(after.state, journal.state);
    }
}

// Everything below a folder, as root sees it: names, owners, modes, sizes and
// change times, so that a file made, changed or handed over there shows.
std::map<std::string, std::tuple<uid_t, gid_t, mode_t, off_t, long, long>> treeState(const fs::path& folder) {
    std::map<std::string, std::tuple<uid_t, gid_t, mode_t, off_t, long, long>> state;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        state[it->path().lexically_relative(folder).string()] = {st.st_uid,
                                                                 st.st_gid,
                                                                 st.st_mode,
                                                                 st.st_size,
                                                                 st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 7,
                                                                 st.st_ctim.tv_nsec + st.st_ctim.tv_sec * 7};
    }
    struct stat top {};
    ::lstat(folder.c_str(), &top);
    state["."] = {top.st_uid,
                  top.st_gid,
                  top.st_mode,
                  0,
                  top.st_mtim.tv_nsec + top.st_mtim.tv_sec * 7,
                  top.st_ctim.tv_nsec + top.st_ctim.tv_sec * 7};
    return state;
}

// Every command root runs for a caller, with each path it takes put behind a
// link into a folder only root may enter: once as a link itself, once below a
// linked parent. Each is refused with the reason, and nothing in that folder is
// made, changed or handed to the caller.
TEST_F(ForSudoCaller, EveryPathBehindALinkIntoARootOnlyFolderIsRefused) {
    const test::TestUserLock lock;
    const passwd* pw = ::getpwnam("tolvane-test");
    // Root's own: an archive, a shelf of archives, an unfinished capture, a history.
    fs::copy(archive, rootOnly / "archive", fs::copy_options::recursive);
    fs::create_directories(rootOnly / "shelf");
    fs::copy(archive, rootOnly / "shelf" / "archive", fs::copy_options::recursive);
    fs::create_directories(rootOnly / "files");
    test::writeFile(rootOnly / "files" / "a.txt", "root's");
    test::writeFile(rootOnly / "history.ndjson", "");
    test::writeFile(rootOnly / "x.img", "");
    CaptureJournal journal;
    journal.archive_id = generateArchiveId();
    journal.created_utc = journal.updated_utc = isoTimestampUtc();
    journal.machine = "test-host";
    journal.state = CaptureState::capturing;
    journal.source.drive_number = -1;
    journal.source.device_path = (dir / "disk.img").string();
    journal.source.bus_type = "ImageFile";
    journal.source.size_bytes = 1 << 20;
    journal.source.sector_size = 512;
    journal.options.compression_level = 1;
    journal.options.chunk_size = 1 << 20;
    fs::create_directories(rootOnly / "capture");
    writeCaptureJournalAtomic(rootOnly / "capture", journal);
    // The caller's own: an archive, a shelf, a folder of files, a small disk image.
    const fs::path mine = home / "mine";
    const fs::path shelf = home / "shelf";
    fs::copy(archive, mine, fs::copy_options::recursive);
    fs::create_directories(shelf);
    fs::copy(archive, shelf / "archive", fs::copy_options::recursive);
    fs::create_directories(home / "files");
    test::writeFile(dir / "disk.img", std::string(1 << 20, 'd'));
    ::chmod((dir / "disk.img").c_str(), 0644);
    ASSERT_EQ(runCommand({"chown", "-R", "tolvane-test:", home.string()}).status, 0);
    const fs::path linked = home / "linked";  // a parent that leads into root's folder
    fs::create_symlink(rootOnly, linked);
    ASSERT_EQ(::lchown(linked.c_str(), pw->pw_uid, pw->pw_gid), 0);

    const fs::path history = home / "history.ndjson";
    const struct {
        std::vector<std::string> words;  // "@" stands for the path under test
        std::string name;                // what it names in root's folder
    } cases[] = {
        {{"archive", "--from-image", (dir / "disk.img").string(), "--out", "@", "--zstd-level", "1",
          "--skip-verify"},
         "out"},
        {{"resume", "@"}, "capture"},
        {{"repair", "@"}, "archive"},
        {{"repair", mine.string(), "--history", "@"}, "history.ndjson"},
        {{"repair-set", "--root", "@"}, "shelf"},
        {{"repair-set", "--root", shelf.string(), "--history", "@"}, "history.ndjson"},
        {{"build-recovery", "@"}, "archive"},
        {{"build-recovery", "--root", "@"}, "shelf"},
        {{"verify", "@"}, "archive"},
        {{"verify", mine.string(), "--history", "@"}, "history.ndjson"},
        {{"health", "@"}, "archive"},
        {{"health", mine.string(), "--history", "@"}, "history.ndjson"},
        {{"scheduled-health", "--root", "@", "--history", history.string()}, "shelf"},
        {{"scheduled-health", "--root", shelf.string(), "--history", "@"}, "history.ndjson"},
        {{"extract", "@", (home / "out.img").string()}, "archive"},
        {{"extract", mine.string(), "@"}, "x.img"},
        {{"export-bag", "@", (home / "bag").string()}, "archive"},
        {{"export-bag", mine.string(), "@"}, "bag"},
        {{"report", "@", "--out", (home / "r.html").string()}, "archive"},
        {{"report", mine.string(), "--out", "@"}, "r.html"},
        {{"mount", "@", "--temp", (home / "mounts").string()}, "archive"},
        {{"mount", mine.string(), "--temp", "@"}, "mounts"},
        {{"search", "--root", "@", "--query", "a"}, "shelf"},
        {{"index-files", "@", (home / "files").string()}, "archive"},
        {{"index-files", mine.string(), "@"}, "files"},
        {{"doctor", "--out", "@"}, "out"},
    };
    const auto before = treeState(rootOnly);
    for (const auto& c : cases) {
        // The path itself a link into root's folder, then a path below a linked parent.
        const fs::path selfLink = home / ("link-" + c.name);
        fs::remove(selfLink);
        fs::create_symlink(rootOnly / c.name, selfLink);
        ASSERT_EQ(::lchown(selfLink.c_str(), pw->pw_uid, pw->pw_gid), 0);
        for (const fs::path& path : {selfLink, linked / c.name}) {
            std::vector<std::string> words = c.words;
            for (std::string& word : words)
                if (word == "@") word = path.string();
            const CommandResult result = run(words);
            const std::string shown = words.front() + " " + path.string();
            // Refused with its reason, or (an output that is itself a link) the
            // link replaced; either way root's folder is untouched.
            if (result.status != 0) {
                EXPECT_FALSE(result.err.empty() && result.out.empty()) << shown;
            }
            EXPECT_EQ(treeState(rootOnly), before) << shown << "\n" << result.out << result.err;
        }
    }
}

// Swaps the archive folder for a link to another archive while a root verify
// reads it: the engine's first open of `watched` waits (a permission event)
// until the swap is made, so the verify is always mid-run when it happens.
TEST_F(ForSudoCaller, AVerifyWhoseFolderIsSwappedSaysItMovedAndReportsNothingFromBehindTheLink) {
    const test::TestUserLock lock;
    const fs::path mine = home / "mine";
    const fs::path other = home / "other";
    fs::copy(archive, mine, fs::copy_options::recursive);
    test::makeFixtureArchive(other, {.recoveryData = false, .seed = 11});
    ASSERT_EQ(runCommand({"chown", "-R", "tolvane-test:", home.string()}).status, 0);
    test::OpenGate swap(mine / "image.img.zst.part0002", [&] {
        fs::rename(mine, home / "moved");
        fs::create_directory_symlink(other, mine);
    });
    if (!swap.available()) GTEST_SKIP() << "this kernel offers no fanotify permission events";
    const CommandResult result = run({"verify", mine.string()});
    ASSERT_TRUE(swap.acted());
    EXPECT_NE(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.err.find(mine.string() + " no longer leads to the archive folder this command opened"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find((other / "").string()), std::string::npos) << result.err;
}

// A repair takes no chunk from a replica the caller could not read.
TEST_F(ForSudoCaller, AReplicaInARootOnlyFolderIsRefused) {
    const test::TestUserLock lock;
    const fs::path mine = home / "mine";
    fs::copy(archive, mine, fs::copy_options::recursive);
    fs::copy(archive, rootOnly / "replica", fs::copy_options::recursive);
    ASSERT_EQ(runCommand({"chown", "-R", "tolvane-test:", mine.string()}).status, 0);
    fs::path chunk;
    for (const auto& entry : fs::recursive_directory_iterator(mine))
        if (entry.path().filename().string().starts_with("image.img.zst.part") && chunk.empty())
            chunk = entry.path();
    ASSERT_FALSE(chunk.empty());
    test::flipByte(chunk, 100);
    const std::string damaged = test::readFile(chunk);
    const auto before = treeState(rootOnly);
    const CommandResult result = run({"repair", mine.string(), "--replica", (rootOnly / "replica").string()});
    EXPECT_NE(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.err.find("Permission denied"), std::string::npos) << result.err;
    EXPECT_EQ(test::readFile(chunk), damaged);
    EXPECT_EQ(treeState(rootOnly), before);
}

// The owner of --out swaps the new archive folder for a link into root's
// folder the moment it appears: the capture never writes there.
TEST_F(ForSudoCaller, ACaptureWhoseNewFolderIsSwappedForALinkWritesNothingThere) {
    const test::TestUserLock lock;
    test::writeFile(dir / "disk.img", std::string(1 << 20, 'd'));
    ::chmod((dir / "disk.img").c_str(), 0644);
    const auto before = treeState(rootOnly);
    // The swap races the capture's first steps; several tries give it its chances.
    for (int attempt = 0; attempt < 10 && !HasFailure(); ++attempt) {
        const fs::path out = home / ("out-" + std::to_string(attempt));
        fs::create_directories(out);
        ASSERT_EQ(runCommand({"chown", "-R", "tolvane-test:", home.string()}).status, 0);
        test::FolderSwap swap(out, "", home / ("moved-" + std::to_string(attempt)), rootOnly, "");
        const CommandResult result = run({"archive", "--from-image", (dir / "disk.img").string(), "--out",
                                          out.string(), "--zstd-level", "1", "--skip-verify"});
        EXPECT_TRUE(swap.stop());
        EXPECT_NE(result.status, 0) << result.out << result.err;
        EXPECT_EQ(treeState(rootOnly), before) << "attempt " << attempt << "\n" << result.err;
    }
}

// Everything under a folder, the folder included, belongs to the caller.
void expectAllTheCallers(const fs::path& folder, uid_t uid) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, uid) << folder;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
        EXPECT_EQ(st.st_uid, uid) << entry.path();
    }
}

// The roads meant for a failing drive, taken through sudo: a rescue capture of
// a drive in either mode, and recovery data built afterwards. Each does its
// work, leaves nothing of its own behind, and what it made is the caller's.
TEST_F(ForSudoCaller, RescueCapturesAndBuildingRecoveryDataWorkForTheCaller) {
    const fs::path disk = dir / "disk.img";
    test::writeFile(disk, test::diskLikeBytes(4 << 20));
    test::AttachedImage loop(disk);
    if (!loop.attached()) GTEST_SKIP() << loop.error();
    const std::string sha = test::sha256Of(disk);
    for (const std::string mode : {"gentle", "thorough"}) {
        SCOPED_TRACE(mode);
        const fs::path out = home / ("rescue-" + mode);
        fs::create_directories(out);
        ASSERT_EQ(::chown(out.c_str(), uid, static_cast<gid_t>(-1)), 0);
        const CommandResult result =
            run({"archive", "--drive", std::to_string(loop.number()), "--out", out.string(), "--rescue", mode,
                 "--zstd-level", "1", "--par2-redundancy", "5"});
        ASSERT_EQ(result.status, 0) << result.err;
        const fs::path captured = test::onlyArchiveIn(out);
        test::expectCompleteArchive(captured, sha);
        EXPECT_FALSE(fs::exists(captured / "capture-rescue.raw.partial"));
        expectAllTheCallers(out, uid);
    }

    const fs::path mine = home / "mine";
    fs::copy(archive, mine, fs::copy_options::recursive);
    ASSERT_EQ(runCommand({"chown", "-R", "tolvane-test:", mine.string()}).status, 0);
    const CommandResult built = run({"build-recovery", mine.string()});
    ASSERT_EQ(built.status, 0) << built.err;
    const CommandResult status = run({"build-recovery", "--status", mine.string()});
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    // The archive beside the captures, and no staging folder beside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mine", "rescue-gentle", "rescue-thorough"}));
    expectAllTheCallers(mine, uid);
}

// A root run whose environment names a caller it cannot resolve (an account
// service that does not answer, a SUDO_UID without its SUDO_GID, variables
// that disagree with the account of the user id) is refused before anything
// is made, never run with root's rights or another account's instead; the
// caller sudo really names, with their own name, user id and primary group,
// captures, and what the capture makes is theirs.
TEST(UnresolvedCaller, IsRefusedBeforeAnythingIsMade) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "the caller is computed only for a root run";
    const passwd* pw = ::getpwnam("tolvane-test");
    ASSERT_NE(pw, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    std::uint32_t unknown = 61000;
    while (::getpwuid(unknown) != nullptr) ++unknown;
    TempDir dir;
    test::writeFile(dir / "disk.img", std::string(1 << 20, 'd'));
    const uid_t userId = pw->pw_uid;
    const gid_t groupId = pw->pw_gid;
    const std::string uid = std::to_string(userId);
    const std::string gid = std::to_string(groupId);
    const std::string other = ::getpwnam("nobody") != nullptr ? "nobody" : "daemon";
    const std::vector<std::vector<std::string>> environments{
        {"PKEXEC_UID=" + std::to_string(unknown)},
        {"SUDO_UID=" + uid, "SUDO_USER=tolvane-test"},
        {"SUDO_UID=12x", "SUDO_GID=0"},
        {"SUDO_UID=" + std::to_string(unknown), "SUDO_GID=" + gid, "SUDO_USER=tolvane-test"},
        {"SUDO_UID=" + uid, "SUDO_GID=" + gid, "SUDO_USER=" + other},
        {"SUDO_UID=" + uid, "SUDO_GID=" + gid, "SUDO_USER=root"},
        {"SUDO_UID=" + uid, "SUDO_GID=0", "SUDO_USER=tolvane-test"},
    };
    ::chmod(dir.path().c_str(), 0777);  // so that no refusal is down to the folder's rights
    for (const auto& environment : environments) {
        std::string shown;
        for (const std::string& entry : environment) shown += entry + " ";
        SCOPED_TRACE(shown);
        const fs::path out = dir / "out";
        const CommandResult result = runCommand(
            {test::cliPath(), "--porcelain", "archive", "--from-image", (dir / "disk.img").string(), "--out",
             out.string(), "--zstd-level", "1", "--skip-verify"},
            {}, environment);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_EQ(result.err.rfind("error: cannot tell which user this root run is for (", 0), 0u)
            << result.err;
        EXPECT_FALSE(fs::exists(out));
    }
    const fs::path out = dir / "out";
    const CommandResult real =
        runCommand({test::cliPath(), "--porcelain", "archive", "--from-image", (dir / "disk.img").string(),
                    "--out", out.string(), "--zstd-level", "1", "--skip-verify"},
                   {}, {"SUDO_UID=" + uid, "SUDO_GID=" + gid, "SUDO_USER=tolvane-test"});
    ASSERT_EQ(real.status, 0) << real.err;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, userId) << entry.path();
        EXPECT_EQ(st.st_gid, groupId) << entry.path();
    }
}

// A root run without a caller (a root shell, a timer) acts as root and gives
// what it makes to no one, whoever sits at the console.
TEST(RootWithoutCaller, HandsNothingOver) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "runs the engine as root";
    TempDir dir;
    test::writeFile(dir / "disk.img", std::string(1 << 20, 'd'));
    const CommandResult result =
        runCommand({test::cliPath(), "archive", "--from-image", (dir / "disk.img").string(), "--out",
                    (dir / "out").string(), "--zstd-level", "1", "--skip-verify"},
                   {}, {"SUDO_UID=", "SUDO_GID=", "SUDO_USER=", "PKEXEC_UID="});
    ASSERT_EQ(result.status, 0) << result.err;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << entry.path();
        EXPECT_EQ(st.st_gid, 0u) << entry.path();
    }
}

}  // namespace
}  // namespace tvn
