// Workers the engine starts through sudo end with it, whatever they are doing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

// The capture starts its catalogue worker through sudo as the invoking user; a
// kill of the engine ends sudo, and the worker must not outlive it. The worker
// ties itself to sudo before its first event, so once its hello arrives the tie
// is made. Its standard error is a full pipe, so the error it then reports
// blocks it for ever: the only way its output can end without a "done" event
// is that it was killed.
TEST(WorkerLifetime, AWorkerStartedThroughSudoEndsWithIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "starts the worker through sudo as the test user";
    ASSERT_NE(::getpwnam("tolvane-test"), nullptr) << "the user tolvane-test is missing; run scripts/setup";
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
    const pid_t sudo = ::fork();
    ASSERT_GE(sudo, 0);
    if (sudo == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execl("/usr/bin/sudo", "sudo", "-n", "-u", "tolvane-test", "--", cli.c_str(), "--porcelain",
                "catalog-files", "/nonexistent-archive", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string events;
    const bool started =
        readUntil(out[0], events, [](const std::string& s) { return s.find('\n') != s.npos; });
    ::kill(sudo, SIGKILL);
    int status = 0;
    ::waitpid(sudo, &status, 0);
    ASSERT_TRUE(started && events.find("\"hello\"") != std::string::npos)
        << "the worker never started: " << events;
    // The pipe ends once every holder of its write end has ended: sudo, which
    // was killed, and the worker.
    const bool ended = readUntil(out[0], events, [](const std::string&) { return false; });
    ::close(err[0]);  // a worker still running fails its write and goes on to its end
    ::close(out[0]);
    EXPECT_TRUE(ended) << "the worker outlived the sudo that started it";
    EXPECT_EQ(events.find("\"done\""), std::string::npos) << "the worker ended by itself: " << events;
}

}  // namespace
}  // namespace tvn
