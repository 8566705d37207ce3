// Workers the engine starts through sudo end with it, whatever they are doing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

std::string firstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The process's state letter; empty once it is gone.
std::string stateOf(pid_t pid) {
    const std::string stat = firstLine("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? std::string() : stat.substr(close + 2, 1);
}

pid_t parentOf(pid_t pid) {
    const std::string stat = firstLine("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(stat.substr(close + 4)));
}

// The child of parent that is blocked writing into a pipe (the kernel calls the
// wait pipe_write or anon_pipe_write); 0 when there is none yet.
pid_t childBlockedOnAPipe(pid_t parent) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (parentOf(pid) == parent &&
            firstLine(entry.path() / "wchan").find("pipe_write") != std::string::npos)
            return pid;
    }
    return 0;
}

// Waits, polling, until check() holds; false after a generous bound.
template <typename Check>
bool eventually(Check check) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The capture starts its catalogue worker through sudo as the invoking user; a
// kill of the engine ends sudo, and the worker must not outlive it. The worker's
// output pipe is full from the start, so it blocks on its first line and would
// otherwise wait there for ever.
TEST(WorkerLifetime, AWorkerStartedThroughSudoEndsWithIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "starts the worker through sudo as the test user";
    ASSERT_NE(::getpwnam("tolvane-test"), nullptr) << "the user tolvane-test is missing; run scripts/setup";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, 'x');
    while (::write(out[1], block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);

    const std::string cli = test::cliPath();
    const pid_t sudo = ::fork();
    ASSERT_GE(sudo, 0);
    if (sudo == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execl("/usr/bin/sudo", "sudo", "-n", "-u", "tolvane-test", "--", cli.c_str(), "--porcelain",
                "catalog-files", "/nonexistent-archive", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    pid_t worker = 0;
    const bool blocked = eventually([&] { return (worker = childBlockedOnAPipe(sudo)) != 0; });
    ::kill(sudo, SIGKILL);
    int status = 0;
    ::waitpid(sudo, &status, 0);
    ASSERT_TRUE(blocked) << "the worker never started";
    const bool ended = eventually([&] {
        const std::string state = stateOf(worker);
        return state.empty() || state == "Z";
    });
    if (!ended) ::kill(worker, SIGKILL);
    ::close(out[0]);
    EXPECT_TRUE(ended) << "the worker outlived the sudo that started it";
}

}  // namespace
}  // namespace tvn
