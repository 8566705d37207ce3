// Workers the engine starts as the invoking user end with it, whatever they are doing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

// Reads `fd` into `out` until `done(out)` holds or the pipe ends; false when
// neither came within a generous bound (a stuck process, not a slow one).
template <typename Done>
bool readUntil(int fd, std::string& out, Done done) {
    char buffer[4096];
    while (!done(out)) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 120'000) <= 0) return false;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) return false;
        if (got == 0) return true;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// The children of `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the name may hold blanks and parentheses.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
    }
    return children;
}

// A root engine starts the reader worker as the invoking user itself, so a
// kill of the engine ends the worker. The worker's standard error is a full
// pipe, so the error it reports after its hello blocks it for ever: it can only
// end by being killed.
TEST(WorkerLifetime, AWorkerRunAsTheInvokingUserEndsWithAKilledEngine) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "starts the worker as the test user, which needs root";
    const passwd* user = ::getpwnam("tolvane-test");
    ASSERT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    const std::string uid = std::to_string(user->pw_uid);
    const std::string gid = std::to_string(user->pw_gid);
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(err[1], F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, 'x');
    while (::write(err[1], block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(err[1], F_SETFL, 0), 0);

    const std::string cli = test::cliPath();
    const pid_t engine = ::fork();
    ASSERT_GE(engine, 0);
    if (engine == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::setenv("SUDO_UID", uid.c_str(), 1);
        ::setenv("SUDO_GID", gid.c_str(), 1);
        ::setenv("SUDO_USER", "tolvane-test", 1);
        ::execl(cli.c_str(), cli.c_str(), "--porcelain", "reader-worker", "catalog-files",
                "/nonexistent-archive", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string events;
    const bool started =
        readUntil(out[0], events, [](const std::string& s) { return s.find('\n') != s.npos; });
    const std::vector<pid_t> workers = childrenOf(engine);
    ::kill(engine, SIGKILL);
    int status = 0;
    ::waitpid(engine, &status, 0);
    ASSERT_TRUE(started && events.find("\"hello\"") != std::string::npos)
        << "the worker never started: " << events;
    ASSERT_EQ(workers.size(), 1u);
    // Readable once the worker has ended; a worker still alive after the bound outlived the engine.
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, workers[0], 0));
    bool ended = watch < 0 && errno == ESRCH;
    if (watch >= 0) {
        pollfd gone{watch, POLLIN, 0};
        ended = ::poll(&gone, 1, 120'000) == 1;
        ::close(watch);
    }
    ::close(err[0]);  // a worker still running fails its write and goes on to its end
    ::close(out[0]);
    EXPECT_TRUE(ended) << "the worker outlived the engine that started it";
}

}  // namespace
}  // namespace tvn
