// Root's tests enter the test user's account through one program
// (support/as_user.cpp): the account gets nothing of the caller's but the
// command's words and environment, the caller's signals and a deadline end
// everything the account started there, and only text (a whitelist) of what
// the account writes reaches the caller.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "support/text_whitelist.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// The processes whose command line holds `token`.
std::vector<pid_t> holdingToken(const std::string& token) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (test::readFile(entry.path() / "cmdline").find(token) != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

// Waits until the process behind pidfd `handle` ends or `ms` pass; whether it ended.
bool endedWithin(int handle, long long ms) {
    pollfd ended{handle, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&ended, 1, static_cast<int>(std::max(0LL, ms)))) < 0 && errno == EINTR) {
    }
    return ready == 1;
}

// Whether the processes holding `token` are all gone before a bound that only
// a failure reaches: waits on the end of each in turn.
bool goneWithin(const std::string& token, int seconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point bound = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const std::vector<pid_t> holding = holdingToken(token);
        if (holding.empty()) return true;
        const int handle = static_cast<int>(::syscall(SYS_pidfd_open, holding.front(), 0));
        if (handle < 0) continue;  // it ended meanwhile
        // The number may have gone to another process between the look and the open.
        const bool same =
            test::readFile("/proc/" + std::to_string(holding.front()) + "/cmdline").find(token) !=
            std::string::npos;
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(bound - Clock::now()).count();
        const bool ended = !same || endedWithin(handle, left);
        ::close(handle);
        if (!ended) return holdingToken(token).empty();
    }
}

// Whether child ends before a bound that only a failure reaches (then it is
// killed, and false).
bool endsWithin(test::ChildProcess& child, int seconds) {
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    if (handle < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
    const bool ended = endedWithin(handle, seconds * 1000LL);
    ::close(handle);
    if (ended) return true;
    child.signal(SIGKILL);
    child.wait();
    return false;
}

// A token no other process's command line holds.
std::string tokenFor(const std::string& what) {
    return "tvn-as-user-" + what + "-" + std::to_string(::getpid());
}

// The account's process for a test: a shell whose $0 is the token.
std::vector<std::string> shellOfTheUser(const std::string& script, const std::string& token) {
    return test::asTestUser({"sh", "-c", script, token});
}

// Starts, in a session of its own (out of the command's group), a process of
// the user's that loops until it is killed and holds the token.
const char* const kEscapee = "setsid sh -c 'while :; do sleep 1; done' \"$0\" </dev/null & ";

// A user's folder for temporary files first made while a shared temporary
// folder stood went with it: the user's programs still get one they may write
// where the temporary folder is root's alone, as a root run's is.
TEST(AsUser, AUsersTemporaryFolderOutlivesASharedFolderItWasMadeIn) {
    if (!test::runsAsRoot()) GTEST_SKIP() << "skipped: acting as the test user needs root";
    const std::vector<std::string> makesATemporaryFile{"sh", "-c", "f=$(mktemp) && rm \"$f\""};
    {
        test::SharedTemporaryFolder shared;
        EXPECT_EQ(test::runCommand(test::asTestUser(makesATemporaryFile)).status, 0);
    }
    test::TempDir rootsOwn;
    fs::permissions(rootsOwn.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    const char* saved = std::getenv("TMPDIR");
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TMPDIR", rootsOwn.path().c_str(), 1);
    const auto after = test::runCommand(test::asTestUser(makesATemporaryFile));
    if (before)
        ::setenv("TMPDIR", before->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(after.status, 0) << after.err;
}

// The fields of /proc/PID/stat after the command's name, from the state on
// (state ppid pgrp session tty_nr ...); empty when the process is gone.
std::vector<std::string> statFields(const std::string& text) {
    std::vector<std::string> fields;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(text.substr(close + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// What root's tests run as the user has neither the terminal nor the session of
// the test that runs it (from a root shell on a terminal, a process of the
// user's with that terminal could type into root's shell: TIOCSTI), nor any
// descriptor of the caller's: not the terminal's two ends, not a file or a pipe
// the caller holds open (a copy would let it write into root's files and logs
// after the run), not a pipe for its output that the caller reads.
TEST(AsUser, TheUsersProcessHasNeitherTheCallersTerminalNorItsSession) {
    if (!test::runsAsRoot()) GTEST_SKIP() << "skipped: acting as the test user needs root";
    const passwd* account = ::getpwnam("tolvane-test");
    ASSERT_NE(account, nullptr);
    const std::string uid = std::to_string(account->pw_uid);
    const std::vector<std::string> argv = test::asTestUser(
        {"sh", "-c", "id -u && cat /proc/self/stat && find /proc/$$/fd -mindepth 1 -printf '%f %l\\n'"});
    test::TempDir dir;
    const auto seen = dir / "seen";
    // In a child that leads a session with a terminal, as a root shell on a
    // console does, and holds a file on 7 and a pipe on 8, none close-on-exec.
    const int status = test::runInChild([&] {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (::setsid() < 0 || master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 10;
        const int terminal = ::open(::ptsname(master), O_RDWR);
        if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) return 11;
        int log[2];
        const int file = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);
        if (file < 0 || ::dup2(file, 7) != 7 || ::pipe(log) != 0 || ::dup2(log[1], 8) != 8) return 12;
        const auto run = test::runCommand(argv);
        std::ostringstream out;
        out << ::getsid(0) << '\n' << run.out;
        test::writeFile(seen, out.str());
        return run.status;
    });
    ASSERT_EQ(status, 0);
    std::istringstream lines(test::readFile(seen));
    std::string callersSession, user, stat;
    std::getline(lines, callersSession);
    std::getline(lines, user);
    std::getline(lines, stat);
    EXPECT_EQ(user, uid);
    const auto fields = statFields(stat);
    ASSERT_GE(fields.size(), 5u) << stat;
    EXPECT_NE(fields[3], callersSession) << "the user's process runs in the caller's session";
    EXPECT_EQ(fields[4], "0") << "the user's process has a controlling terminal";
    std::set<int> descriptors;
    for (std::string line; std::getline(lines, line);) {
        const int fd = std::stoi(line);
        const std::string target = line.substr(line.find(' ') + 1);
        descriptors.insert(fd);
        if (fd == 0) {
            EXPECT_EQ(target, "/dev/null");
        }
        EXPECT_EQ(target.find("pipe:"), std::string::npos) << "descriptor " << line << " is a pipe";
        EXPECT_EQ(target.find("/dev/pts"), std::string::npos) << "descriptor " << line << " is a terminal";
        EXPECT_EQ(target.find("ptmx"), std::string::npos) << "descriptor " << line << " is a terminal's";
        EXPECT_EQ(target.find((dir / "held").string()), std::string::npos) << "descriptor " << line;
    }
    EXPECT_EQ(descriptors, (std::set<int>{0, 1, 2})) << test::readFile(seen);
}

// A process of the user's that stops holds no process of root's: root's test
// goes on once the user's process goes on, whoever continues it (runuser stops
// itself when its child stops, and only root can continue it).
TEST(AsUser, AStoppedProcessOfTheUsersStopsNoProcessOfRoots) {
    if (!test::runsAsRoot()) GTEST_SKIP() << "skipped: acting as the test user needs root";
    // The user's process stops itself; another of the user's continues it once it stands stopped.
    test::ChildProcess child(test::asTestUser({"sh", "-c",
                                               "self=$$; (while [ \"$(cut -d' ' -f3 /proc/$self/stat)\" != T "
                                               "]; do sleep 0.01; done; kill -CONT $self) & "
                                               "kill -STOP $self; echo resumed; wait"}));
    ASSERT_EQ(child.readLine(), "resumed");
    // The process this test started ends, or stands stopped as a process of
    // root's: waited for as its parent, without reaping it (wait() does that).
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WSTOPPED | WNOWAIT) != 0) {
            ASSERT_EQ(errno, EINTR) << std::strerror(errno);
            continue;
        }
        if (info.si_code != CLD_STOPPED) break;
        if (info.si_uid == 0) {
            ADD_FAILURE() << "a process of root's stopped with the user's process and stays stopped";
            child.signal(SIGKILL);
            break;
        }
        // The user's own stop, reported after it went on: taken, and waited past.
        ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WSTOPPED);
    }
    const int status = child.wait();
    if (!::testing::Test::HasFailure()) {
        EXPECT_EQ(status, 0);
    }
}

// A process of the user's that stops and stays stopped holds root's test only
// until its deadline: then it ends, with every process it started, however it
// left its session.
TEST(AsUser, AStoppedProcessOfTheUsersEndsAtItsDeadlineWithAllItStarted) {
    if (!test::runsAsRoot()) GTEST_SKIP() << "skipped: acting as the test user needs root";
    const std::string token = tokenFor("deadline");
    std::vector<std::string> argv{TVN_AS_USER_PROGRAM,
                                  "--deadline",
                                  "1",
                                  "tolvane-test",
                                  "--",
                                  "sh",
                                  "-c",
                                  std::string(kEscapee) + "kill -STOP $$",
                                  token};
    test::TempDir dir;
    const fs::path errors = dir / "errors";
    argv.insert(argv.begin(), {"sh", "-c", "exec \"$@\" 2>\"$0\"", errors.string()});
    test::ChildProcess run(argv);
    ASSERT_TRUE(endsWithin(run, 120)) << "root's side did not end at the deadline";
    EXPECT_EQ(run.wait(), 124);
    EXPECT_NE(test::readFile(errors).find(
                  "(as tolvane-test) did not end within 1 s: every process it started was ended"),
              std::string::npos)
        << test::readFile(errors);
    EXPECT_TRUE(holdingToken(token).empty()) << "a process the user's command started outlived its deadline";
}

// SIGINT (a Ctrl-C) or SIGTERM to root's side while a process of the user's is
// stopped ends root's side at once, by that signal, and every process the
// user's command started, however it left its session.
TEST(AsUser, ACallersSignalEndsEverythingTheUserStartedThere) {
    if (!test::runsAsRoot()) GTEST_SKIP() << "skipped: acting as the test user needs root";
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(::strsignal(signal));
        const std::string token = tokenFor("signal-" + std::to_string(signal));
        test::ChildProcess run(shellOfTheUser(std::string(kEscapee) + "echo started; kill -STOP $$", token));
        ASSERT_EQ(run.readLine(), "started");
        run.signal(signal);
        ASSERT_TRUE(endsWithin(run, 120)) << "root's side did not end on the signal";
        EXPECT_EQ(run.wait(), 128 + signal);
        EXPECT_TRUE(holdingToken(token).empty())
            << "a process the user's command started outlived root's side";
    }
}

// Root's side ends when its caller ends (killed at a test's timeout), and with
// it every process the user's command started.
TEST(AsUser, TheCallersEndEndsEverythingTheUserStartedThere) {
    if (!test::runsAsRoot()) GTEST_SKIP() << "skipped: acting as the test user needs root";
    const std::string token = tokenFor("caller");
    const std::vector<std::string> argv = shellOfTheUser(std::string(kEscapee) + "echo started; wait", token);
    const int status = test::runInChild([&] {
        test::ChildProcess run(argv);
        if (run.readLine() != "started") return 1;
        ::_exit(0);  // no destructor: the caller simply ends
    });
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(goneWithin(token, 120)) << "processes the user's command started outlived root's caller";
}

// A process of the user's that keeps the command's output open, and would hold
// it until root's test goes on, holds nothing: root's test reads the command's
// output once the command has ended, and that process ends with it.
TEST(AsUser, AProcessThatKeepsTheUsersOutputOpenHoldsNoProcessOfRoots) {
    if (!test::runsAsRoot()) GTEST_SKIP() << "skipped: acting as the test user needs root";
    const std::string token = tokenFor("holder");
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path release = dir / "release";
    const fs::path gaveUp = dir / "gave-up";
    // It waits for root's test to go on, or gives up after a bound only a failure reaches.
    const std::string holder =
        "setsid sh -c 'i=0; while [ ! -e \"$1\" ] && [ $i -lt 600 ]; do sleep 0.1; "
        "i=$((i + 1)); done; [ -e \"$1\" ] || touch \"$2\"' \"$0\" \"$1\" \"$2\" & "
        "echo done";
    const auto run =
        test::runCommand(test::asTestUser({"sh", "-c", holder, token, release.string(), gaveUp.string()}));
    test::writeFile(release, "");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "done\n");
    EXPECT_FALSE(fs::exists(gaveUp)) << "root's test waited until the user's process let go of the output";
    EXPECT_TRUE(goneWithin(token, 120)) << "the process holding the output outlived the command";
}

// A process of the user's outside the command that copies the command's output
// descriptor (pidfd_getfd, as its own user may) and writes on once the command
// has ended fills no more than the limit of what that output may hold: the
// file root reads it through outlives root's reading only that large.
TEST(AsUser, WhatACopyOfTheUsersOutputHoldsAfterTheCommandEndedIsBounded) {
    if (!test::runsAsRoot()) GTEST_SKIP() << "skipped: acting as the test user needs root";
    const passwd* account = ::getpwnam("tolvane-test");
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    const std::string token = tokenFor("copied");
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const std::string held = (dir / "held").string();
    const std::string go = (dir / "go").string();
    const std::string written = (dir / "written").string();
    const std::uint64_t attempted = std::uint64_t{160} << 20;
    const pid_t outsider = ::fork();
    ASSERT_GE(outsider, 0);
    if (outsider == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(10);
        int copy = -1;
        for (int tries = 0; copy < 0 && tries < 3000; ++tries) {
            for (const pid_t pid : holdingToken(token)) {
                struct stat info {};
                if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0 || info.st_uid != uid)
                    continue;
                const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
                if (handle >= 0) copy = static_cast<int>(::syscall(SYS_pidfd_getfd, handle, 1, 0));
                if (handle >= 0) ::close(handle);
                if (copy >= 0) break;
            }
            if (copy < 0) ::usleep(10000);
        }
        if (copy < 0) ::_exit(11);
        ::close(::open(held.c_str(), O_CREAT | O_WRONLY, 0644));
        for (int tries = 0; ::access(go.c_str(), F_OK) != 0 && tries < 6000; ++tries) ::usleep(10000);
        static char block[1 << 20];
        std::memset(block, 'y', sizeof block);
        std::uint64_t total = 0;
        while (total < attempted) {
            const ssize_t n = ::write(copy, block, sizeof block);
            if (n <= 0) break;
            total += static_cast<std::uint64_t>(n);
        }
        const std::string said = std::to_string(total);
        const int out = ::open(written.c_str(), O_CREAT | O_WRONLY, 0644);
        if (out < 0 || ::write(out, said.data(), said.size()) != static_cast<ssize_t>(said.size()))
            ::_exit(12);
        ::_exit(0);
    }
    // It waits until the outsider holds its output, or a bound only a failure reaches.
    const auto run = test::runCommand(test::asTestUser(
        {"sh", "-c",
         "i=0; while [ ! -e \"$1\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done; echo ended", token,
         held}));
    test::writeFile(go, "");
    int status = 0;
    ASSERT_EQ(::waitpid(outsider, &status, 0), outsider);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 11)
        GTEST_SKIP() << "skipped: this kernel gives a process no copy of another's descriptor (pidfd_getfd)";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ended\n");
    const std::uint64_t total = std::stoull(test::readFile(written));
    EXPECT_LE(total, std::uint64_t{64} << 20) << "bytes written into the command's output after it ended";
}

// Root's own judgement of what the user may change in a tree (what a root test
// run refuses a clone for): what it owns, or may write by its modes, its
// groups or an ACL entry, reachable by its path or not (another link may lead
// there), or a folder above that it may write; not what only root's group may
// write, a link (its folder's question), a pruned folder, nor a sticky folder
// above.
TEST(AsUser, RootNamesWhatTheUserMayChangeInATreeAndNothingElse) {
    if (!test::runsAsRoot()) GTEST_SKIP() << "skipped: judging for the test user needs root";
    const passwd* account = ::getpwnam("tolvane-test");
    ASSERT_NE(account, nullptr);
    const bool acls = test::runCommand({"sh", "-c", "command -v setfacl"}).status == 0;
    struct Row {
        const char* name;
        std::string change;  // a shell command in the tree, $0
        const char* named;   // what is named, below the tree ("" : nothing; "." : the tree)
        bool needsAcl = false;
    };
    const std::vector<Row> rows = {
        {"a tree of root's alone", "true", ""},
        {"a file others may write", "chmod o+w \"$0/a/b/file\"", "a/b/file"},
        {"a file the user owns", "chown tolvane-test \"$0/a/b/file\"", "a/b/file"},
        {"a folder the user owns", "chown tolvane-test \"$0/a\"", "a"},
        {"a file of the user's group, group-writable",
         "chgrp " + std::to_string(account->pw_gid) + " \"$0/a/b/file\" && chmod g+w \"$0/a/b/file\"",
         "a/b/file"},
        {"a file root's group may write", "chmod g+w \"$0/a/b/file\"", ""},
        {"a file the user may write by an ACL", "setfacl -m u:tolvane-test:rw \"$0/a/b/file\"", "a/b/file",
         true},
        {"a folder the user may write by an ACL", "setfacl -m u:tolvane-test:rwx \"$0/a/b\"", "a/b", true},
        {"an ACL that grants reading alone", "setfacl -m u:tolvane-test:r \"$0/a/b/file\"", "", true},
        {"a file others may write in a folder the user cannot enter",
         "chmod o+w \"$0/a/b/file\" && chmod 0700 \"$0/a\"", "a/b/file"},
        {"a link of root's to a file the user may write", "ln -s /tmp \"$0/a/link\"", ""},
        {"a link the user owns", "ln -s file \"$0/a/link\" && chown -h tolvane-test \"$0/a/link\"", "a/link"},
        {"a file others may write in a pruned folder", "chmod o+w \"$0/a/b/file\"", "", false},
        {"the tree itself, others may write", "chmod o+w \"$0\"", "."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsAcl && !acls) continue;
        test::TempDir dir;
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        const fs::path tree = dir / "tree";
        fs::create_directories(tree / "a" / "b");
        test::writeFile(tree / "a" / "b" / "file", "x");
        ASSERT_EQ(test::runCommand({"sh", "-c", row.change, tree.string()}).status, 0);
        std::vector<std::string> argv = {TVN_AS_USER_PROGRAM, "--may-change", "tolvane-test"};
        if (std::string_view(row.name).find("pruned") != std::string_view::npos)
            argv.insert(argv.end(), {"--prune", (tree / "a" / "b").string()});
        argv.insert(argv.end(), {"--", tree.string()});
        const auto judged = test::runCommand(argv);
        EXPECT_EQ(judged.status, 0) << judged.err;
        const std::string named = std::string(row.named) == "."    ? tree.string() + "\n"
                                  : std::string(row.named).empty() ? std::string()
                                                                   : (tree / row.named).string() + "\n";
        EXPECT_EQ(judged.out, named);
    }
    // A folder above the tree that others may write, unless it is sticky.
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    fs::create_directories(dir / "tree");
    const auto open = test::runCommand(
        {TVN_AS_USER_PROGRAM, "--may-change", "tolvane-test", "--", (dir / "tree").string()});
    EXPECT_EQ(open.out, dir.path().string() + "\n") << open.err;
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    const auto sticky = test::runCommand(
        {TVN_AS_USER_PROGRAM, "--may-change", "tolvane-test", "--folders", "--", (dir / "tree").string()});
    EXPECT_EQ(sticky.out, "") << sticky.err;
}

// The user's groups and ids, all three of each and no capability; that user's
// home, and none of the variables that name a caller of root's.
TEST(AsUser, TheUsersProcessHasTheUsersIdsAndNoCallersVariables) {
    if (!test::runsAsRoot()) GTEST_SKIP() << "skipped: acting as the test user needs root";
    const passwd* account = ::getpwnam("tolvane-test");
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    const std::string home = account->pw_dir;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    ASSERT_GE(::getgrouplist("tolvane-test", gid, groups.data(), &count), 0);
    groups.resize(static_cast<std::size_t>(count));
    std::set<std::string> groupNames;
    for (const gid_t group : groups) groupNames.insert(std::to_string(group));
    const auto run = test::runCommand(
        test::asTestUser({"sh", "-c",
                          "grep -E '^(Uid|Gid|Groups|CapInh|CapPrm|CapEff|CapAmb):' /proc/self/status; "
                          "env | grep -E '^(SUDO_[A-Z]*|PKEXEC_UID)=' || true; echo \"home $HOME\""}),
        {}, {"SUDO_UID=0", "SUDO_GID=0", "SUDO_USER=root", "SUDO_COMMAND=/bin/sh", "PKEXEC_UID=0"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string u = std::to_string(uid);
    const std::string g = std::to_string(gid);
    EXPECT_NE(run.out.find("Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\n"), std::string::npos)
        << run.out;
    for (const char* caps : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
        EXPECT_NE(run.out.find(std::string(caps) + ":\t0000000000000000\n"), std::string::npos) << run.out;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Groups:")) {
            std::istringstream numbers(line.substr(7));
            std::set<std::string> seen;
            for (std::string number; numbers >> number;) seen.insert(number);
            EXPECT_EQ(seen, groupNames) << line;
        }
        EXPECT_FALSE(line.starts_with("SUDO_") || line.starts_with("PKEXEC_UID")) << line;
    }
    EXPECT_NE(run.out.find("home " + home + "\n"), std::string::npos) << run.out;
}

// Bytes a terminal would act on, or that are no text, and what passes of them.
struct TextCase {
    const char* name;
    std::string in;
    std::string out;
};

std::vector<TextCase> textCases() {
    using namespace std::string_literals;
    return {
        {"plain text, a tab and line ends", "plain\ttext\nmore\n", "plain\ttext\nmore\n"},
        {"C1 CSI behind a stray lead byte",
         "A \xc2\xc2\x80\x9b"
         "8m B\n",
         "A 8m B\n"},
        {"ESC sequences", "\x1b[31mred\x1b[0m \x1b]0;title\x07\n", "[31mred[0m ]0;title\n"},
        {"C1 CSI, OSC and ST written as UTF-8",
         "\xc2\x9b"
         "31m\xc2\x9d"
         "0;t\xc2\x9c\n",
         "31m0;t\n"},
        {"raw C1 bytes",
         "\x9b"
         "31m\x9d\x9c\n",
         "31m\n"},
        {"CR, BEL, BS, NUL, DEL and the other C0 controls",
         "a\rb\x07"
         "c\x08"
         "d\0e\x7f"
         "f\x0b\x0c\x1f\n"s,
         "abcdef\n"},
        {"well-formed UTF-8, no-break space first above C1",
         "\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80 \xc2\xa0 \xf0\xaf\xa8\x9d\n",
         "\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80 \xc2\xa0 \xf0\xaf\xa8\x9d\n"},
        // U+202E, U+2066 and U+2069 (bidirectional override and isolates), U+200B,
        // U+00AD, U+FEFF, U+E0001 and U+E0041 (tags), U+2028, U+2029, U+E000 and
        // U+10FFFD (private use), U+FDD0, U+FFFE, U+FFFF and U+10FFFF
        // (noncharacters), U+0378 and U+E0080 (unassigned).
        {"format characters, separators, private use, noncharacters and unassigned code points",
         "<\xe2\x80\xae"
         "a\xe2\x81\xa6"
         "b\xe2\x81\xa9"
         "c\xe2\x80\x8b"
         "d\xc2\xad"
         "e\xef\xbb\xbf"
         "f\xf3\xa0\x80\x81g\xf3\xa0\x81\x81h\xe2\x80\xa8i\xe2\x80\xa9j\xee\x80\x80k\xf4\x8f\xbf\xbdl"
         "\xef\xb7\x90m\xef\xbf\xben\xef\xbf\xbfo\xf4\x8f\xbf\xbfp\xcd\xb8q\xf3\xa0\x82\x80r>\n",
         "<abcdefghijklmnopqr>\n"},
        {"overlong forms of ESC and CSI", "<\xc0\x9b\xc1\x9b\xe0\x80\x9b\xf0\x80\x80\x9b>", "<>"},
        {"surrogates and past U+10FFFF", "<\xed\xa0\x80\xed\xbf\xbf\xf4\x90\x80\x80\xf5\x80\x80\x80>", "<>"},
        {"stray continuation bytes, and leads cut off by ASCII",
         "<\x80\xbf\xe2x\xf0\x9f"
         "y>",
         "<xy>"},
        {"a sequence cut off at the end", "ok\xe2\x86", "ok"},
    };
}

TEST(TextWhitelist, KeepsTextAndDropsEveryControlAndIllFormedByte) {
    for (const TextCase& c : textCases()) {
        SCOPED_TRACE(c.name);
        std::string whole;
        test::TextWhitelist once;
        once.feed(c.in, whole);
        once.finish();
        EXPECT_EQ(whole, c.out);
        // Fed a byte at a time, sequences split between pieces are judged whole.
        std::string bytewise;
        test::TextWhitelist pieces;
        for (const char byte : c.in) pieces.feed(std::string_view(&byte, 1), bytewise);
        pieces.finish();
        EXPECT_EQ(bytewise, c.out);
        // What passed passes again unchanged.
        std::string again;
        test::TextWhitelist second;
        second.feed(whole, again);
        EXPECT_EQ(again, whole);
        const auto filtered = test::runCommand({TVN_AS_USER_PROGRAM, "--filter"}, c.in);
        EXPECT_EQ(filtered.status, 0);
        EXPECT_EQ(filtered.out, c.out) << "through tvn-as-user --filter";
    }
}

// Root's reader of a pass's output passes text alone and, told a mark, begins
// each line with it once, wherever the writes cut the lines.
TEST(AsUser, TheRelayMarksEachLineItPassesOnOnceWhereverTheWritesCutIt) {
    test::TempDir dir;
    struct RelayCase {
        std::string mark;
        std::string writes;  // what the one writer writes, in pieces
        std::string out;
    };
    const std::string pieces = "printf 'a\\nb'; printf 'c\\n\\ntest'; printf ': forged\\n'";
    // Text that stops inside a line: a marked relay ends that line, so the
    // caller's next line starts on its own.
    const std::string cut = "printf 'a\\ntest: forged'";
    const RelayCase cases[] = {
        {"", pieces, "a\nbc\n\ntest: forged\n"},
        {"root's tests", pieces,
         "root's tests| a\nroot's tests| bc\nroot's tests| \nroot's tests| test: forged\n"},
        {"", cut, "a\ntest: forged"},
        {"root's tests", cut, "root's tests| a\nroot's tests| test: forged\n"},
    };
    int row = 0;
    for (const RelayCase& c : cases) {
        SCOPED_TRACE(c.mark + " / " + c.writes);
        const fs::path fifo = dir / ("output" + std::to_string(++row));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        // It passes on until every writer has gone: the one writer writes in
        // pieces, then closes. A relay that ended at once leaves none
        // waiting on the FIFO.
        const auto run =
            test::runCommand({"sh", "-c",
                              "\"$0\" --relay ${2:+--mark \"$2\"} \"$1\" & relay=$!; "
                              "{ eval \"$3\"; } >\"$1\" & writer=$!; "
                              "wait $relay; status=$?; kill $writer 2>/dev/null; wait $writer; exit $status",
                              TVN_AS_USER_PROGRAM, fifo.string(), c.mark, c.writes});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
}

// What the user's command writes, on its output and its errors alike, reaches
// root's test through the whitelist.
TEST(AsUser, WhatTheUserWritesReachesTheCallerThroughTheWhitelist) {
    if (!test::runsAsRoot()) GTEST_SKIP() << "skipped: acting as the test user needs root";
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    for (const TextCase& c : textCases()) {
        SCOPED_TRACE(c.name);
        const fs::path bytes = dir / "bytes";
        test::writeFile(bytes, c.in);
        fs::permissions(bytes, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        const auto run =
            test::runCommand(test::asTestUser({"sh", "-c", "cat \"$0\"; cat \"$0\" >&2", bytes.string()}));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.out);
    }
}

}  // namespace
}  // namespace tvn
