/*
 * Exercises atomic replacement, locked appends, complete writes, the names of temporaries and the
 * identity a root run acts for, on real files, pipes and processes. Cases that need another user
 * or a system-call trace run a probe program as a child, and the rest call the functions directly.
 * Cases that need root skip themselves otherwise, and they rely on the account tolvane-test. Many
 * checks compare error text literally, so the labels, the errno numbers and the wording are part
 * of what is fixed here.
 */
#include "util/durable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/file_descriptor.h"

namespace tvn {
namespace {

TEST(WriteFileAtomically, ReplacesAndLeavesNoTemporary) {
    test::TempDir dir;
    const auto target = dir / "manifest.toml";
    writeFileAtomically(target, std::string_view("old"), "manifest.toml");
    writeFileAtomically(target, std::string_view("new contents"), "manifest.toml");
    EXPECT_EQ(test::readFile(target), "new contents");
    int entries = 0;
    // Only the number of entries matters. One entry means that the second write replaced the first
    // file and that neither write left its temporary beside it.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomically, MissingDirectoryFailsWithTheLabel) {
    test::TempDir dir;
    try {
        writeFileAtomically(dir / "nope/file", std::string_view("x"), "capture journal");
        FAIL();
    } catch (const ToolError& error) {
        // The caller's label is put into the name of the step that failed, followed by the errno
        // number and its system text. The parent folder \"nope\" does not exist, so creating the
        // temporary already fails with ENOENT, which is 2.
        EXPECT_EQ(std::string(error.what()),
                  std::string("creating temporary file for capture journal (errno 2: ") +
                      std::strerror(ENOENT) + ")");
    }
    try {
        // Joining an empty name leaves a path that ends in a separator and so has no filename to
        // replace. The check below uses rfind with position 0 as a prefix test, because the path
        // that follows differs on each run.
        writeFileAtomically(dir / "", std::string_view("x"), "x");
        FAIL();
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("atomic file target has no filename: ", 0), 0u);
    }
}

TEST(WriteFileAtomically, SyscallOrderIsExclusiveCreateFsyncRenameDirectoryFsync) {
    if (!test::haveTool("strace")) GTEST_SKIP() << "strace is not installed";
    test::TempDir dir;
    const auto target = dir / "status.txt";
    // LeakSanitizer cannot run under ptrace; in a sanitizer build it would fail the traced probe.
    const auto result = test::runCommand({"strace", "-f", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                                          "trace=openat,write,fsync,rename,renameat,renameat2",
                                          TVN_UTIL_PROBE, "write", target.string(), "hello"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::readFile(target), "hello");
    // strace writes its trace to standard error by default, so the order of the calls is read from
    // there.
    const std::string& t = result.err;
    const auto create = t.find("status.txt.tolvane-tmp.");
    ASSERT_NE(create, std::string::npos) << t;
    const auto createLine = t.substr(create, t.find('\n', create) - create);
    EXPECT_NE(createLine.find("O_CREAT"), std::string::npos);
    EXPECT_NE(createLine.find("O_EXCL"), std::string::npos);
    // Each search starts where the previous one matched, so the chain holds only if the calls come
    // in this order. A missing step gives npos, and a search from npos gives npos again, so the
    // steps after it fail too.
    const auto write = t.find("write(", create);
    const auto fileSync = t.find("fsync(", write);
    // This matches rename, renameat and renameat2 alike, so the test does not depend on which of
    // them is used.
    const auto rename = t.find("rename", fileSync);
    const auto dirSync = t.find("fsync(", rename);
    // The folder is opened once, before the temporary file, and both the
    // rename and the folder's sync go through that descriptor.
    const auto dirOpen = t.rfind("O_DIRECTORY", create);
    EXPECT_NE(write, std::string::npos);
    EXPECT_NE(fileSync, std::string::npos);
    EXPECT_NE(rename, std::string::npos);
    EXPECT_NE(dirOpen, std::string::npos);
    EXPECT_NE(dirSync, std::string::npos) << t;
}

// A folder its user may write but not list (mode 0300) still takes the file.
TEST(WriteFileAtomically, WritesIntoAFolderItMayNotList) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act as the unprivileged test user";
    const passwd* pw = ::getpwnam("tolvane-test");
    if (pw == nullptr) GTEST_SKIP() << "the user tolvane-test does not exist (scripts/setup creates it)";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The temporary folder was opened to 0755 so that the test user can pass through it. Mode 0300
    // on the inner folder grants write and search, enough to create and rename a file by name, but
    // opening the folder for reading is refused.
    const auto dropBox = dir / "drop";
    ASSERT_EQ(::mkdir(dropBox.c_str(), 0300), 0);
    ASSERT_EQ(::chown(dropBox.c_str(), pw->pw_uid, pw->pw_gid), 0);
    const auto result = test::runCommand(
        test::asUser("tolvane-test", {TVN_UTIL_PROBE, "write", (dropBox / "file").string(), "x"}));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // Read back as root, which the mode of the folder does not stop.
    EXPECT_EQ(test::readFile(dropBox / "file"), "x");
}

TEST(WriteFileAtomically, AsRootUnderSudoTheFileBelongsToTheCaller) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root (CI runs as root)";
    const passwd* pw = ::getpwnam("tolvane-test");
    if (pw == nullptr) GTEST_SKIP() << "the user tolvane-test does not exist (scripts/setup creates it)";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const auto target = dir / "owned";
    // The folder is open to everyone, so the write can succeed under either identity, and only the
    // owner of the file tells which one was applied. The probe still runs as root; the caller is
    // named by the SUDO variables alone.
    const auto result =
        test::runCommand({TVN_UTIL_PROBE, "write", target.string(), "x"}, {},
                         {"SUDO_UID=" + std::to_string(pw->pw_uid), "SUDO_GID=" + std::to_string(pw->pw_gid),
                          "SUDO_USER=tolvane-test"});
    ASSERT_EQ(result.status, 0) << result.out;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_gid, pw->pw_gid);

    // SUDO_UID 0 is root running sudo for itself: root's file.
    const auto rootsOwn = dir / "sudo-uid-0";
    ASSERT_EQ(test::runCommand({TVN_UTIL_PROBE, "write", rootsOwn.string(), "x"}, {}, {"SUDO_UID=0"}).status,
              0);
    ASSERT_EQ(::stat(rootsOwn.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// A uid the password database does not know, from a generous range.
std::uint32_t uidWithoutAnAccount() {
    // Returns the first free id in the range. If there is none it throws, since any number
    // returned instead would be taken for an unknown user and make the refusal cases test
    // something else.
    for (std::uint32_t uid = 61000; uid < 65000; ++uid)
        if (::getpwuid(uid) == nullptr) return uid;
    throw std::runtime_error("every uid from 61000 to 64999 has an account");
}

// An account other than root and the test user, for a name that is not the caller's.
std::string anotherAccountName(std::uint32_t callerUid) {
    // An account with user id 0 or with the caller's own id is passed over, so the name returned
    // belongs to a different user and SUDO_USER really disagrees with SUDO_UID.
    for (const char* name : {"nobody", "daemon", "bin"})
        if (const passwd* pw = ::getpwnam(name); pw != nullptr && pw->pw_uid != 0 && pw->pw_uid != callerUid)
            return name;
    throw std::runtime_error("this system has none of the accounts nobody, daemon and bin");
}

// A root run whose environment names a caller either has that caller whole
// (user id, primary group, groups) or is refused: a lookup that fails, or
// variables that disagree with the account of the user id, never leave the
// run acting as root or as anyone else.
TEST(InvokingUser, ACallerNamedButNotResolvedIsRefusedNeverTakenForRoot) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "the caller is computed only for a root run";
    const passwd* found = ::getpwnam("tolvane-test");
    ASSERT_NE(found, nullptr) << "scripts/setup creates the user tolvane-test";
    const std::string other = anotherAccountName(found->pw_uid);
    const passwd* pw = ::getpwnam("tolvane-test");  // the lookup above reused the static entry
    const std::string uid = std::to_string(pw->pw_uid);
    const std::string gid = std::to_string(pw->pw_gid);
    const std::string unknown = std::to_string(uidWithoutAnAccount());
    // Any group id but the caller's will do. With primary group 1000 this is 65534; only if the
    // caller's group is 65534 itself does it become 65533.
    const std::string notTheirs = pw->pw_gid == 65534 ? "65533" : "65534";
    // A refusal is this opening, the reason from the table and a fixed closing text, so a row with
    // a reason spells out only the middle part.
    constexpr const char* kRefused = "cannot tell which user this root run is for (";
    // The rows fix how the variables combine. A SUDO_UID of 0 does not end the search, so
    // PKEXEC_UID can still name the user, and empty variables count as unset. SUDO_UID needs a
    // valid SUDO_GID beside it, while PKEXEC_UID stands alone and SUDO_USER may be absent. Ids are
    // plain decimal digits: \"+5\" and \"12x\" are refused, and so is 4294967295, which as a
    // 32-bit user id equals -1, the value system calls such as chown read as \"leave unchanged\".
    const struct {
        std::vector<std::string> environment;
        std::string outcome;  // "user", "none", or the reason
    } cases[] = {
        {{"SUDO_UID=" + uid, "SUDO_GID=" + gid, "SUDO_USER=tolvane-test"}, "user"},
        {{"SUDO_UID=" + uid, "SUDO_GID=" + gid}, "user"},
        {{"PKEXEC_UID=" + uid}, "user"},
        {{"SUDO_UID=0", "PKEXEC_UID=" + uid}, "user"},
        {{}, "none"},
        {{"SUDO_UID=0"}, "none"},
        {{"SUDO_UID=", "PKEXEC_UID="}, "none"},
        {{"PKEXEC_UID=0"}, "none"},
        {{"SUDO_UID=" + uid}, "SUDO_UID is set, but SUDO_GID is missing or no group id"},
        {{"SUDO_UID=" + uid, "SUDO_GID=x"}, "SUDO_UID is set, but SUDO_GID is missing or no group id"},
        {{"SUDO_UID=12x", "SUDO_GID=0"}, "SUDO_UID is \"12x\", which is no user id"},
        {{"SUDO_UID=+5", "SUDO_GID=0"}, "SUDO_UID is \"+5\", which is no user id"},
        {{"SUDO_UID=4294967295", "SUDO_GID=0"}, "SUDO_UID is \"4294967295\", which is no user id"},
        {{"PKEXEC_UID=abc"}, "PKEXEC_UID is \"abc\", which is no user id"},
        {{"PKEXEC_UID=" + unknown},
         "user id " + unknown + " has no account on this computer, or the account service did not answer"},
        {{"SUDO_UID=" + unknown, "SUDO_GID=0"},
         "user id " + unknown + " has no account on this computer, or the account service did not answer"},
        // The name does not decide the account: the user id does, and the rest must agree with it.
        {{"SUDO_UID=" + unknown, "SUDO_GID=" + gid, "SUDO_USER=tolvane-test"},
         "user id " + unknown + " has no account on this computer, or the account service did not answer"},
        {{"SUDO_UID=" + uid, "SUDO_GID=" + gid, "SUDO_USER=" + other},
         "SUDO_USER is \"" + other + "\", but user id " + uid + " is tolvane-test"},
        {{"SUDO_UID=" + uid, "SUDO_GID=" + gid, "SUDO_USER=root"},
         "SUDO_USER is \"root\", but user id " + uid + " is tolvane-test"},
        {{"SUDO_UID=" + uid, "SUDO_GID=" + gid, "SUDO_USER=no-such-account-here"},
         "SUDO_USER is \"no-such-account-here\", but user id " + uid + " is tolvane-test"},
        {{"SUDO_UID=" + uid, "SUDO_GID=0", "SUDO_USER=tolvane-test"},
         "SUDO_GID is 0, but the primary group of tolvane-test is " + gid},
        {{"SUDO_UID=" + uid, "SUDO_GID=0"}, "SUDO_GID is 0, but the primary group of tolvane-test is " + gid},
        {{"SUDO_UID=" + uid, "SUDO_GID=" + notTheirs, "SUDO_USER=tolvane-test"},
         "SUDO_GID is " + notTheirs + ", but the primary group of tolvane-test is " + gid},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& entry : c.environment) shown += entry + " ";
        // Local to the loop body, so one row's caller is gone before the next row sets up its own.
        const test::ScopedCaller caller(c.environment);
        const std::string& outcome = c.outcome;
        if (outcome == "user" || outcome == "none") {
            const InvokingUser& user = invokingUser();
            // Stops the test at once on a mismatch, because the fields compared below mean
            // something only for a known user.
            ASSERT_EQ(user.known, outcome == "user") << shown;
            if (!user.known) continue;
            EXPECT_EQ(user.uid, pw->pw_uid) << shown;
            EXPECT_EQ(user.gid, pw->pw_gid) << shown;
            EXPECT_EQ(user.name, "tolvane-test") << shown;
            EXPECT_EQ(user.home, pw->pw_dir) << shown;
            // The list has to hold the primary group as well as any supplementary ones, so whoever
            // applies it does not lose the user's own group.
            EXPECT_NE(std::find(user.groups.begin(), user.groups.end(), pw->pw_gid), user.groups.end())
                << shown;
            continue;
        }
        // Refused, and refused again on every later ask.
        for (int ask = 0; ask < 2; ++ask)
            EXPECT_EQ(test::errorOf([] { invokingUser(); }),
                      kRefused + outcome +
                          "), so it does nothing: run tolvane-cli through "
                          "sudo or pkexec from your own account, or as root "
                          "with neither SUDO_UID nor PKEXEC_UID set to act "
                          "as root")
                << shown;
    }
}

// A program that takes the caller's identity first, as the engine does, stops
// there when it cannot: nothing is written, as root or as anyone.
TEST(InvokingUser, AProgramWhoseCallerCannotBeResolvedWritesNothing) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "the caller is computed only for a root run";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::string unknown = std::to_string(uidWithoutAnAccount());
    const passwd* pw = ::getpwnam("tolvane-test");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the user tolvane-test";
    const std::string uid = std::to_string(pw->pw_uid);
    const std::string gid = std::to_string(pw->pw_gid);
    // Each row names a caller that cannot be resolved: an unknown user id, a malformed one, or a
    // known one whose name or group disagrees. The fourth row pairs an unknown id with a valid
    // name and group, which must not rescue it.
    const std::vector<std::vector<std::string>> environments{
        {"PKEXEC_UID=" + unknown},
        {"SUDO_UID=" + unknown},
        {"SUDO_UID=12x", "SUDO_GID=0"},
        {"SUDO_UID=" + unknown, "SUDO_GID=" + gid, "SUDO_USER=tolvane-test"},
        {"SUDO_UID=" + uid, "SUDO_GID=" + gid, "SUDO_USER=root"},
        {"SUDO_UID=" + uid, "SUDO_GID=0", "SUDO_USER=tolvane-test"}};
    for (const auto& environment : environments) {
        std::string shown;
        for (const std::string& entry : environment) shown += entry + " ";
        SCOPED_TRACE(shown);
        // The folder is open to everyone and the same target serves all rows, so a file left by
        // any row would be seen. Permissions cannot be what keeps the folder empty.
        const auto target = dir / "written";
        const auto result =
            test::runCommand({TVN_UTIL_PROBE, "write", target.string(), "x"}, {}, environment);
        EXPECT_EQ(result.status, 2) << result.out;
        EXPECT_NE(result.out.find("cannot tell which user this root run is for"), std::string::npos)
            << result.out;
        // Looks at the whole folder rather than the target, so a temporary left behind would fail
        // the test too.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

// What a root run for a user makes is that user's by creation; the look at the
// end of a capture changes nothing, neither in the tree nor where a link leads,
// and names what is not the user's.
TEST(CheckOwnedByInvokingUser, ChangesNothingAndNamesWhatIsNotTheUsers) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "giving files to another user needs root";
    const passwd* pw = ::getpwnam("tolvane-test");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the user tolvane-test";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);  // the look is the caller's
    const auto archive = dir / "archive";
    const auto outside = dir / "outside";
    std::filesystem::create_directories(archive / "recovery" / "deeper");
    std::filesystem::create_directories(outside / "folder");
    test::writeFile(archive / "manifest.toml", "m");
    test::writeFile(archive / "recovery" / "deeper" / "c.par2", "p");
    test::writeFile(outside / "secret", "s");
    test::writeFile(outside / "folder" / "inner", "i");
    // One link leads to a file and one to a folder. Following the first would touch \"secret\",
    // and descending through the second would reach \"inner\", so both ways out of the tree are
    // covered.
    ASSERT_EQ(::symlink((outside / "secret").c_str(), (archive / "link").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "folder").c_str(), (archive / "recovery" / "folder-link").c_str()), 0);
    const auto result =
        test::runCommand({TVN_UTIL_PROBE, "check-owner", archive.string()}, {},
                         {"SUDO_UID=" + std::to_string(pw->pw_uid), "SUDO_GID=" + std::to_string(pw->pw_gid),
                          "SUDO_USER=tolvane-test"});
    ASSERT_EQ(result.status, 0) << result.out;
    // The seven are the archive folder itself, manifest.toml, recovery, recovery/deeper, c.par2
    // and the two links, all made by root above. The links count as items of their own, and
    // nothing behind them is counted. The finding goes to standard error while the exit status
    // stays 0.
    EXPECT_NE(result.err.find("7 item(s) under " + archive.string() + " do not belong to tolvane-test"),
              std::string::npos)
        << result.err;
    // Uses lstat so that a link reports its own owner; stat would report the owner of what it
    // points to and hide a change to the link.
    const auto ownerOf = [](const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_uid;
    };
    // The empty name stands for the archive folder itself. User id 0 is expected throughout,
    // because the files were made by root and the check must not hand them over.
    for (const char* inside : {"", "manifest.toml", "recovery", "recovery/deeper", "recovery/deeper/c.par2",
                               "link", "recovery/folder-link"})
        EXPECT_EQ(ownerOf(archive / inside), 0u) << inside;
    for (const char* beyond : {"secret", "folder", "folder/inner"})
        EXPECT_EQ(ownerOf(outside / beyond), 0u) << beyond;
}

TEST(AppendLineLocked, ConcurrentAppendersWriteWholeRecords) {
    test::TempDir dir;
    const auto path = dir / "history.ndjson";
    auto appender = [&](char c) {
        // A record is 4000 equal letters and a newline, 4001 bytes. Two threads write 50 each, so
        // the file must end at exactly 100 * 4001 = 400200 bytes; a lost or overwritten record
        // makes it shorter.
        const std::string line = std::string(4000, c) + "\n";
        for (int i = 0; i < 50; ++i) appendLineLocked(path, line, "history");
    };
    std::thread a(appender, 'a');
    std::thread b(appender, 'b');
    a.join();
    b.join();
    const std::string text = test::readFile(path);
    ASSERT_EQ(text.size(), 100u * 4001u);
    // Steps from record to record, taking the first letter as the one the rest must match. Torn
    // records would mix the two letters within a step. The order in which the threads take turns
    // is left open.
    for (std::size_t i = 0; i < text.size(); i += 4001) {
        const char c = text[i];
        EXPECT_EQ(text.substr(i, 4000), std::string(4000, c));
    }
    // The path stands between the label and the errno, so the message is checked in two parts: a
    // fixed prefix, then the number.
    try {
        appendLineLocked(dir / "missing/x", "x\n", "scheduled health history");
        FAIL();
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("opening scheduled health history: cannot open ", 0), 0u)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("(errno 2"), std::string::npos) << error.what();
    }
}

TEST(RenameReplace, LabelIsTheWholeStep) {
    test::TempDir dir;
    test::writeFile(dir / "staged", "data");
    renameReplace(dir / "staged", dir / "files.sha256", "committing files.sha256");
    EXPECT_EQ(test::readFile(dir / "files.sha256"), "data");
    try {
        // The first call moved the staged file away, so the same call now has no source and fails
        // with errno 2. The message starts with the label unchanged, with no wording put before
        // it.
        renameReplace(dir / "staged", dir / "files.sha256", "committing files.sha256");
        FAIL();
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("committing files.sha256 (errno 2", 0), 0u);
    }
    EXPECT_THROW(flushFileToStableStorage(dir / "missing"), ToolError);
    flushFileToStableStorage(dir / "files.sha256");
    // The link points to a regular file that was flushed without error just above, so the refusal
    // is due to the link itself and not to its target.
    ASSERT_EQ(::symlink((dir / "files.sha256").c_str(), (dir / "link").c_str()), 0);
    EXPECT_THROW(flushFileToStableStorage(dir / "link"), ToolError);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(flushFileToStableStorage(dir / "fifo"),
                 ToolError);  // an error at once, never a wait for a reader
}

TEST(PerUserDataDirectory, IsUnderTheConfigFolder) {
    const auto path = perUserDataDirectory();
    ASSERT_FALSE(path.empty());
    // Only the last component is compared, so the test does not depend on where the config folder
    // lies.
    EXPECT_EQ(path.filename(), "tolvane");
}

// A write into a full pipe that a signal interrupts returns short (or EINTR when
// nothing went through); the loop carries on and the reader gets every byte once.
TEST(WriteFully, CarriesOnAfterAnInterruptedShortWrite) {
    struct sigaction action {};
    // The handler does nothing, but it has to exist: the default action of SIGUSR1 ends the
    // process, and an ignored signal would not interrupt the write.
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);  // no SA_RESTART
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const FileDescriptor readEnd(fds[0]);
    const FileDescriptor writeEnd(fds[1]);
    // The data is four times what the pipe can hold, so the writer cannot finish before the reader
    // starts draining. A pipe of 65536 bytes gives 262144 bytes to send.
    const int capacity = ::fcntl(writeEnd.get(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    std::string sent(static_cast<std::size_t>(capacity) * 4, '\0');
    // Varied bytes make a lost or repeated stretch visible. The pattern repeats every 7 * 256 =
    // 1792 bytes, which does not divide 4096, so even a whole page dropped or sent twice shifts
    // what follows.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 / 7);

    int result = -1;
    std::thread writer([&] { result = writeFully(writeEnd.get(), sent.data(), sent.size()); });
    // Once the pipe is full the writer is inside write(), blocked or about to be.
    for (int queued = 0; queued < capacity;) ASSERT_EQ(::ioctl(readEnd.get(), FIONREAD, &queued), 0);
    // Aimed at the writer thread. A signal sent to the process could be taken by this thread
    // instead, and the write would go on undisturbed.
    ASSERT_EQ(::pthread_kill(writer.native_handle(), SIGUSR1), 0);
    std::string received;
    char buffer[4096];
    while (received.size() < sent.size()) {
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
    }
    // The join comes before result is read, since the writer thread sets it, and before the old
    // signal handler is put back.
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result, 0);
    // Compared as a truth value, so a failure does not print both long strings.
    EXPECT_TRUE(received == sent);
}

TEST(WriteFully, ReportsTheErrorOfTheWriteThatFailed) {
    // On Linux each write to this device fails with ENOSPC, which gives a full disk without
    // filling one.
    const FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.isOpen());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const FileDescriptor readEnd(fds[0]);
    ::close(fds[1]);  // no writer end: a closed descriptor
    // Two errors per row, because the positioned write can fail for another reason than the plain
    // one. The read end of a pipe is not open for writing, so write gives EBADF, but a pipe has no
    // positions at all, so pwrite gives ESPIPE. The closed row keeps the old number of fds[1], and
    // no descriptor is opened in between that could take it over.
    const struct {
        const char* name;
        int fd;
        int error;
        int errorAt;
    } cases[] = {{"device full", full.get(), ENOSPC, ENOSPC},
                 {"closed", fds[1], EBADF, EBADF},
                 {"read end", readEnd.get(), EBADF, ESPIPE}};
    const char data[] = "bytes";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The errno value itself is returned, with 0 for success, so the caller need not read
        // errno afterwards.
        EXPECT_EQ(writeFully(c.fd, data, sizeof data), c.error);
        EXPECT_EQ(writeFullyAt(c.fd, data, sizeof data, 0), c.errorAt);
        // Nothing to write is no write at all.
        EXPECT_EQ(writeFully(c.fd, data, 0), 0);
    }
}

// Only the durable writer's names, exactly as it writes them, are its
// temporaries: a name that merely holds ".tolvane-tmp." is a file like any other.
TEST(WriterTemporary, OnlyTheExactShapeIsATemporary) {
    // The accepted rows sit on the limits: a counter of 4294967295 is the largest 32-bit value,
    // and a process id of 2147483647 is the largest signed one, while 2147483648 is refused.
    // Leading zeros, signs, trailing letters, a process id of 0 and extra parts are refused, as
    // are a target that is empty, contains a slash or already holds the marker.
    const struct {
        std::string name;
        std::string target;  // empty: not a temporary
        std::uint64_t pid;
    } cases[] = {
        {"manifest.toml.tolvane-tmp.4711.0", "manifest.toml", 4711},
        {"files.sha256.tolvane-tmp.1.4294967295", "files.sha256", 1},
        {".x.tolvane-tmp.2147483647.12", ".x", 2147483647},
        {"files.sha256.tolvane-tmp.4711.17000000001234", "", 0},  // the counter is 32 bits
        {"files.sha256.tolvane-tmp.4711", "", 0},
        {"files.sha256.tolvane-tmp.4711.", "", 0},
        {"files.sha256.tolvane-tmp.4711.1.2", "", 0},
        {"files.sha256.tolvane-tmp.04711.1", "", 0},
        {"files.sha256.tolvane-tmp.4711.01", "", 0},
        {"files.sha256.tolvane-tmp.0.1", "", 0},
        {"files.sha256.tolvane-tmp.+4711.1", "", 0},
        {"files.sha256.tolvane-tmp.4711.1a", "", 0},
        {"files.sha256.tolvane-tmp.2147483648.1", "", 0},
        {".tolvane-tmp.4711.1", "", 0},
        {"a.tolvane-tmp.1.0.tolvane-tmp.4711.1", "", 0},
        {"specs/a.tolvane-tmp.4711.1", "", 0},
        {"notes.txt", "", 0},
    };
    for (const auto& c : cases) {
        const std::optional<WriterTemporary> parsed = parseWriterTemporary(c.name);
        // An empty target can stand for \"not a temporary\" because a name with nothing before the
        // marker is refused as well.
        EXPECT_EQ(parsed ? std::string(parsed->target) : std::string(), c.target) << c.name;
        EXPECT_EQ(parsed ? parsed->pid : 0, c.pid) << c.name;
    }
    // Ties the maker to the parser: a name that is handed out must be recognized, with this
    // process as its writer. The last check asks again for the same target, where the process id
    // is equal too, so only the counter can keep the two names apart.
    const std::string made = nextWriterTemporaryName("manifest.toml");
    const std::optional<WriterTemporary> parsed = parseWriterTemporary(made);
    ASSERT_TRUE(parsed) << made;
    EXPECT_EQ(parsed->target, "manifest.toml");
    EXPECT_EQ(parsed->pid, static_cast<std::uint64_t>(::getpid()));
    EXPECT_NE(nextWriterTemporaryName("manifest.toml"), made);
}

// A running writer is a live process of this program: not one that has ended,
// nor one whose id another program holds (pid 1 always lives).
TEST(WriterTemporary, ARunningWriterIsALiveProcessOfThisProgram) {
    // Must stay in scope until the last check, because the live rows use its process id.
    const test::WaitingCopy writer;
    const std::string live = std::to_string(writer.pid());
    // The last three rows carry a live process id and still fail, since the name must first have
    // the exact shape: one has an extra part, one lacks the counter and one has a slash in its
    // target. The second row has the right shape but the id of a process that is gone.
    const struct {
        std::string name;
        bool running;
    } cases[] = {
        {"files.sha256.tolvane-tmp." + live + ".3", true},
        {"files.sha256.tolvane-tmp." + std::to_string(test::goneProcessId()) + ".3", false},
        {"files.sha256.tolvane-tmp.1.3", false},
        {"files.sha256.tolvane-tmp." + live + ".3.4", false},
        {"files.sha256.tolvane-tmp." + live, false},
        {"specs/README.txt.tolvane-tmp." + live + ".0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isTemporaryOfARunningWriter(c.name), c.running) << c.name;
}

}  // namespace
}  // namespace tvn
