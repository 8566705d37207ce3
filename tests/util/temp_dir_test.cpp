#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// What a test leaves in its folder is removed with it, whatever modes it left:
// an ordinary user's run otherwise keeps such folders and fails for them.
TEST(TempDir, RemovesFoldersLeftWithoutWriteOrSearchPermission) {
    const struct {
        const char* name;
        fs::perms mode;
    } rows[] = {
        {"read-only", fs::perms::owner_read | fs::perms::owner_exec},
        {"unsearchable", fs::perms::owner_read | fs::perms::owner_write},
        {"closed", fs::perms::none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path top;
        {
            std::optional<test::TempDir> dir(std::in_place);
            top = dir->path();
            fs::create_directories(*dir / "a" / "b");
            test::writeFile(*dir / "a" / "b" / "file", "bytes");
            // A link out of the folder is removed, never followed.
            test::TempDir outside;
            test::writeFile(outside / "kept", "kept");
            fs::create_directory_symlink(outside.path(), *dir / "a" / "b" / "out");
            fs::permissions(*dir / "a" / "b", row.mode);
            fs::permissions(*dir / "a", row.mode);
            dir.reset();
            EXPECT_TRUE(fs::exists(outside / "kept"));
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    }
}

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
// the test that runs it: from a root shell on a terminal, a process of the user's
// with that terminal could type into root's shell (TIOCSTI).
TEST(AsUser, TheUsersProcessHasNeitherTheCallersTerminalNorItsSession) {
    if (!test::runsAsRoot()) GTEST_SKIP() << "skipped: acting as the test user needs root";
    const passwd* account = ::getpwnam("tolvane-test");
    ASSERT_NE(account, nullptr);
    const std::string uid = std::to_string(account->pw_uid);
    const std::vector<std::string> argv = test::asTestUser({"sh", "-c", "id -u && cat /proc/self/stat"});
    test::TempDir dir;
    const auto seen = dir / "seen";
    // In a child that leads a session with a terminal, as a root shell on a console does.
    const int status = test::runInChild([&] {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (::setsid() < 0 || master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 10;
        const int terminal = ::open(::ptsname(master), O_RDWR);
        if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) return 11;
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

}  // namespace
}  // namespace tvn
