#include "util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/invoking_user_access.h"

namespace tvn {
namespace {

using test::TempDir;

ProcessOptions capturing() {
    ProcessOptions options;
    options.captureOutput = true;
    return options;
}

ProcessResult shell(const std::string& script, const ProcessOptions& options) {
    return runProcess("/bin/sh", {"-c", script}, options);
}

using test::errorOf;

// True when the process is gone or only a zombie waiting for its new parent:
// its pidfd reports the end. False when it has not ended within a generous
// bound (a process that lives on, not a slow one).
bool processEnded(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd ended{fd, POLLIN, 0};
    const bool done = ::poll(&ended, 1, 120'000) == 1;
    ::close(fd);
    return done;
}

// Our own children still unreaped (none expected after runProcess returns or throws).
bool hasUnreapedChild() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

TEST(RunProcess, PassesOnExitCodesAndSignals) {
    const struct {
        const char* script;
        int exitCode;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell(c.script, capturing()).exitCode, c.exitCode) << c.script;
        ProcessOptions supervised = capturing();
        supervised.supervise = true;
        EXPECT_EQ(shell(c.script, supervised).exitCode, c.exitCode) << "supervised: " << c.script;
    }
}

// The cancel checks of a supervised wait are far apart; a child that ends in
// between is still reaped when it ends (before, only at the next check: here,
// an hour later).
TEST(RunProcess, SupervisedChildIsReapedWhenItEndsNotAtTheNextCheck) {
    for (const bool capture : {true, false}) {
        ProcessOptions options;
        options.captureOutput = capture;
        options.supervise = true;
        options.pollIntervalMs = 3600u * 1000u;
        // Output closes first, so the wait starts while the child still runs.
        EXPECT_EQ(shell("exec >&-; sleep 0.2; exit 7", options).exitCode, 7) << capture;
        EXPECT_FALSE(hasUnreapedChild());
    }
}

TEST(RunProcess, CapturesOutputUpToTheLimitAndNotOneByteMore) {
    // 10000 bytes arrive in several pieces, so the limit is checked across reads.
    const std::string write10000 = "head -c 10000 /dev/zero | tr '\\0' x";
    for (const bool supervise : {false, true}) {
        ProcessOptions options = capturing();
        options.supervise = supervise;
        options.outputLimit = 10000;
        const ProcessResult exact = shell(write10000, options);
        EXPECT_EQ(exact.exitCode, 0);
        EXPECT_EQ(exact.output, std::string(10000, 'x'));

        options.outputLimit = 9999;
        std::uint64_t delivered = 0;
        options.onOutput = [&](const char*, std::size_t n) { delivered += n; };
        EXPECT_EQ(errorOf([&] { shell(write10000, options); }), "child output exceeds its limit");
        EXPECT_LE(delivered, 9999U);
        EXPECT_FALSE(hasUnreapedChild());
    }
}

TEST(RunProcess, KillsAndReapsAnEndlessWriterAtTheLimit) {
    ProcessOptions options = capturing();
    options.outputLimit = 1 << 20;
    EXPECT_EQ(errorOf([&] { runProcess("/usr/bin/yes", {}, options); }), "child output exceeds its limit");
    EXPECT_FALSE(hasUnreapedChild());
}

TEST(RunProcess, StreamsPiecesToTheCallbackInOrder) {
    ProcessOptions options = capturing();
    options.supervise = true;
    options.pollIntervalMs = 5;
    std::string streamed;
    options.onOutput = [&](const char* data, std::size_t n) { streamed.append(data, n); };
    const ProcessResult result = shell("for i in 1 2 3; do echo line$i; sleep 0.05; done", options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(streamed, "line1\nline2\nline3\n");
    EXPECT_EQ(result.output, "");
}

TEST(RunProcess, CallbackErrorKillsTheChildAndPassesOn) {
    ProcessOptions options = capturing();
    options.onOutput = [](const char*, std::size_t) { throw ToolError("consumer refused"); };
    EXPECT_EQ(errorOf([&] { shell("echo first; exec sleep 30", options); }), "consumer refused");
    EXPECT_FALSE(hasUnreapedChild());
}

TEST(RunProcess, MergesStandardErrorOnlyWhenAsked) {
    ProcessOptions options = capturing();
    EXPECT_EQ(shell("echo out; echo err >&2", options).output, "out\n");
    options.mergeStderr = true;
    EXPECT_EQ(shell("echo out; echo err >&2", options).output, "out\nerr\n");
}

TEST(RunProcess, CapturedChildReadsNullInputAndStartsInTheGivenFolder) {
    TempDir dir;
    ProcessOptions options = capturing();
    options.workingDirectory = dir.path().string();
    const ProcessResult result = shell("readlink /proc/self/fd/0; pwd -P", options);
    EXPECT_EQ(result.output, "/dev/null\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

// A descriptor given as standard input is what the child reads, with or
// without its output captured; it stays open here.
TEST(RunProcess, ChildReadsTheDescriptorGivenAsItsInput) {
    TempDir dir;
    test::writeFile(dir / "input", "given input\n");
    const FileDescriptor input(::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(input.isOpen());
    ProcessOptions options = capturing();
    options.standardInput = input.get();
    EXPECT_EQ(runProcess("/bin/cat", {}, options).output, "given input\n");
    EXPECT_EQ(::fcntl(input.get(), F_GETFD), FD_CLOEXEC);
}

TEST(RunProcess, WithoutCaptureTheChildWritesToOurOwnOutput) {
    testing::internal::CaptureStdout();
    const ProcessResult result = shell("echo straight through", ProcessOptions{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "straight through\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
}

TEST(RunProcess, LeaksNoDescriptorIntoTheChild) {
    // Descriptors opened without close-on-exec, as a careless library might.
    const int plain = ::open("/dev/null", O_RDONLY);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    for (const bool supervise : {false, true}) {
        ProcessOptions options = capturing();
        options.supervise = supervise;
        // ls itself holds the listed folder open as descriptor 3.
        const ProcessResult result = runProcess("/bin/ls", {"/proc/self/fd"}, options);
        std::set<std::string> entries;
        std::istringstream in(result.output);
        for (std::string line; std::getline(in, line);) entries.insert(line);
        EXPECT_EQ(entries, (std::set<std::string>{"0", "1", "2", "3"})) << result.output;
    }
    ::close(plain);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// A child ends with the engine that started it: a killed engine leaves no worker
// running, a worker run as the invoking user included, and a child that stays
// root beside an engine that took the invoking user's file system identity
// (exec sets the file system ids back to root's, which used to clear the signal).
TEST(RunProcess, AChildEndsWhenTheEngineIsKilled) {
    const passwd* pw = ::getpwnam("tolvane-test");
    enum class Kind { engineUser, invokingUser, rootBesideAdoptedEngine };
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {{"as the engine's user", Kind::engineUser},
                 {"as the invoking user", Kind::invokingUser},
                 {"as root, the engine acting for the invoking user", Kind::rootBesideAdoptedEngine}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind != Kind::engineUser && (!tvn::test::runsAsRoot() || pw == nullptr)) {
            std::fprintf(stderr, "%s: needs root and the user tolvane-test (scripts/setup)\n", c.name);
            continue;
        }
        const std::string uid = pw != nullptr ? std::to_string(pw->pw_uid) : "";
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t engine = ::fork();
        ASSERT_GE(engine, 0);
        if (engine == 0) {
            ::close(pipeFds[0]);
            ProcessOptions options = capturing();
            try {
                if (c.kind != Kind::engineUser) {
                    ::setenv("SUDO_UID", uid.c_str(), 1);
                    ::setenv("SUDO_GID", std::to_string(pw->pw_gid).c_str(), 1);
                    ::setenv("SUDO_USER", "tolvane-test", 1);
                    detail::forgetInvokingUser();
                }
                if (c.kind == Kind::rootBesideAdoptedEngine) adoptInvokingUserFileIdentity();
                options.runAsInvokingUser = c.kind == Kind::invokingUser;
                options.supervise = c.kind == Kind::invokingUser;
                options.onOutput = [&](const char* data, std::size_t size) {
                    (void)!::write(pipeFds[1], data, size);
                };
                runProcess("/bin/sh", {"-c", "echo $$ $(id -u); exec sleep 1000"}, options);
            } catch (...) {
            }
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        std::string line;
        char c2 = 0;
        while (::read(pipeFds[0], &c2, 1) == 1 && c2 != '\n') line += c2;
        ::close(pipeFds[0]);
        const std::size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        const pid_t child = static_cast<pid_t>(std::stol(line.substr(0, space)));
        EXPECT_EQ(line.substr(space + 1), c.kind == Kind::invokingUser ? uid : std::to_string(::geteuid()));
        ::kill(engine, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(engine, &status, 0), engine);
        const bool ended = processEnded(child);
        if (!ended) ::kill(child, SIGKILL);
        EXPECT_TRUE(ended) << "the child outlived the engine";
    }
}

// Whatever the engine ignores, handles or blocks, a child starts with every
// signal at its default and none blocked: an ignored signal survives exec.
TEST(RunProcess, AChildStartsWithEverySignalAtItsDefaultAndNoneBlocked) {
    const int status = test::runInChild([] {
        for (const int s :
             {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGQUIT, SIGTSTP, SIGTTOU, SIGXFSZ, SIGRTMIN + 3})
            ::signal(s, SIG_IGN);
        ::signal(SIGTERM, [](int) {});
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGHUP);
        sigaddset(&blocked, SIGWINCH);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        const std::string seen = runProcess("/bin/cat", {"/proc/self/status"}, capturing()).output;
        int wrong = 0;
        for (const char* field : {"SigBlk:\t", "SigIgn:\t", "SigCgt:\t"}) {
            const std::size_t at = seen.find(field);
            const std::string mask =
                at == std::string::npos ? "?" : seen.substr(at, seen.find('\n', at) - at);
            if (mask != std::string(field) + "0000000000000000") {
                std::fprintf(stderr, "%s\n", mask.c_str());
                ++wrong;
            }
        }
        return wrong;
    });
    EXPECT_EQ(status, 0) << "the child kept some of the engine's signal handling (masks above)";
}

// The output pipe can be descriptor 1 or 2 itself when the engine's own were
// closed; the child still writes into it.
TEST(RunProcess, CapturesOutputWhenThePipeIsAStandardDescriptorAlready) {
    const struct {
        const char* name;
        std::vector<int> closed;  // closed before the run; /dev/null reopened on 0 when 2 is closed
        bool mergeStderr;
        const char* script;
    } cases[] = {
        {"pipe on 1", {0, 1}, false, "echo out"},
        {"pipe on 2, merged", {0, 1, 2}, true, "echo err >&2; echo out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int result[2];
        ASSERT_EQ(::pipe(result), 0);
        const pid_t engine = ::fork();
        ASSERT_GE(engine, 0);
        if (engine == 0) {
            ::close(result[0]);
            const int out = ::fcntl(result[1], F_DUPFD_CLOEXEC, 10);
            for (const int fd : c.closed) ::close(fd);
            if (c.closed.size() == 3) ::open("/dev/null", O_RDONLY);
            std::string text;
            try {
                ProcessOptions options = capturing();
                options.mergeStderr = c.mergeStderr;
                text = shell(c.script, options).output;
            } catch (const std::exception& error) {
                text = error.what();
            }
            (void)!::write(out, text.data(), text.size());
            ::_exit(0);
        }
        ::close(result[1]);
        std::string text;
        char buffer[256];
        for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        ::close(result[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(engine, &status, 0), engine);
        EXPECT_EQ(text, c.mergeStderr ? "err\nout\n" : "out\n");
    }
}

// Starting a child copies no page tables: the engine's memory is not made
// copy-on-write, so writing it afterwards costs no page fault per page.
TEST(RunProcess, StartingAChildLeavesTheEnginesMemoryUntouched) {
    constexpr std::size_t kPages = 4096;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* memory = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    (void)::madvise(memory, kPages * page, MADV_NOHUGEPAGE);
    auto* bytes = static_cast<volatile char*>(memory);
    for (std::size_t i = 0; i < kPages; ++i) bytes[i * page] = 1;
    EXPECT_EQ(runProcess("/bin/true", {}, ProcessOptions{}).exitCode, 0);
    rusage before{};
    ASSERT_EQ(::getrusage(RUSAGE_THREAD, &before), 0);
    for (std::size_t i = 0; i < kPages; ++i) bytes[i * page] = 2;
    rusage after{};
    ASSERT_EQ(::getrusage(RUSAGE_THREAD, &after), 0);
    EXPECT_LT(after.ru_minflt - before.ru_minflt, static_cast<long>(kPages / 4));
    ::munmap(memory, kPages * page);
}

TEST(RunProcess, LaunchFailureNamesTheProgramAndTheError) {
    EXPECT_EQ(errorOf([] { runProcess("/nonexistent/tool", {}, capturing()); }),
              "launch /nonexistent/tool (errno 2: No such file or directory)");
    EXPECT_FALSE(hasUnreapedChild());
}

class RunAsInvokingUser : public testing::Test {
protected:
    void SetUp() override {
        if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to run a child as the test user";
        pw = ::getpwnam("tolvane-test");
        ASSERT_NE(pw, nullptr) << "scripts/setup creates the user tolvane-test";
    }
    const passwd* pw = nullptr;
};

TEST_F(RunAsInvokingUser, ChildRunsAsTheSudoCaller) {
    const test::ScopedCaller caller(test::testUserSudoVariables());
    ProcessOptions options = capturing();
    options.runAsInvokingUser = true;
    options.supervise = true;
    EXPECT_EQ(runProcess("/usr/bin/id", {"-u"}, options).output, std::to_string(pw->pw_uid) + "\n");
    // The user's groups and home, not root's.
    EXPECT_EQ(shell("id -g; id -G; echo \"$HOME $USER\"", options).output,
              std::to_string(pw->pw_gid) + "\n" + std::to_string(pw->pw_gid) + "\n" + pw->pw_dir + " " +
                  pw->pw_name + "\n");
    options.runAsInvokingUser = false;
    EXPECT_EQ(runProcess("/usr/bin/id", {"-u"}, options).output, "0\n");
}

// An engine started through pkexec knows its user only from PKEXEC_UID.
TEST_F(RunAsInvokingUser, PkexecsCallerIsTheInvokingUser) {
    const std::uint32_t uid = pw->pw_uid;
    const test::ScopedCaller caller({"PKEXEC_UID=" + std::to_string(uid)});
    ProcessOptions options = capturing();
    options.runAsInvokingUser = true;
    EXPECT_EQ(runProcess("/usr/bin/id", {"-u"}, options).output, std::to_string(uid) + "\n");
}

// A child that reads nothing by name may run as nobody when the root engine
// acts for no user; with a user it still runs as that user.
TEST_F(RunAsInvokingUser, NobodyStandsInForNoUserWhereAsked) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "this system has no account named nobody";
    const std::string nobodyIds =
        std::to_string(nobody->pw_uid) + "\n" + std::to_string(nobody->pw_gid) + "\n";
    ProcessOptions options = capturing();
    options.runAsInvokingUser = true;
    options.nobodyWithoutInvokingUser = true;
    {
        const test::ScopedCaller noCaller({});
        EXPECT_EQ(shell("id -u; id -G", options).output, nobodyIds);
    }
    const test::ScopedCaller caller(test::testUserSudoVariables());
    EXPECT_EQ(runProcess("/usr/bin/id", {"-u"}, options).output, std::to_string(pw->pw_uid) + "\n");
}

// A root run without a caller starts no child as anyone; one whose caller
// cannot be resolved starts nothing at all.
TEST_F(RunAsInvokingUser, RefusesWithoutAnIdentifiedUser) {
    ProcessOptions options = capturing();
    options.runAsInvokingUser = true;
    TempDir dir;
    const std::string marker = (dir / "started").string();
    auto attempt = [&] { runProcess("/bin/touch", {marker}, options); };
    {
        const test::ScopedCaller caller({"SUDO_UID=4294967295", "SUDO_GID=0"});
        EXPECT_EQ(errorOf(attempt).rfind("cannot tell which user this root run is for (SUDO_UID is ", 0), 0u)
            << errorOf(attempt);
    }
    {
        const test::ScopedCaller nobody({});
        EXPECT_EQ(errorOf(attempt), kNoInvokingUserMessage);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// Cancellation is process-wide and never undone, so each case runs in a forked
// copy of this test program; the statement prints the error and exits with 0
// only when everything the child left behind has ended.
class RunProcessCancel : public testing::Test {
protected:
    TempDir dir;
    std::string path(const char* name) const { return (dir / name).string(); }
};

TEST_F(RunProcessCancel, SupervisedChildGetsTermThenKill) {
    const std::string script = "trap 'echo term >> " + path("log") + "' TERM; touch " +
                               path("control/cancel") + "; while :; do sleep 0.1; done";
    EXPECT_EXIT(
        {
            std::filesystem::create_directory(path("control"));
            setControlDirectory(path("control"));
            ProcessOptions options;
            options.supervise = true;
            options.pollIntervalMs = 20;
            options.killGraceMs = 500;
            std::fprintf(stderr, "%s\n", errorOf([&] { shell(script, options); }).c_str());
            const bool termFirst = test::readFile(path("log")).find("term") != std::string::npos;
            test::endDeathTestChild(termFirst && !hasUnreapedChild() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "cancelled by user during child process /bin/sh");
}

TEST_F(RunProcessCancel, StopsTheWholeProcessGroup) {
    // The leader obeys SIGTERM; its child ignores it and must still be stopped.
    const std::string script = "(trap '' TERM; exec sleep 30) & echo $! > " + path("grandchild") +
                               "; touch " + path("control/cancel") + "; wait";
    EXPECT_EXIT(
        {
            std::filesystem::create_directory(path("control"));
            setControlDirectory(path("control"));
            ProcessOptions options;
            options.supervise = true;
            options.pollIntervalMs = 20;
            options.killGraceMs = 2000;
            std::fprintf(stderr, "%s\n", errorOf([&] { shell(script, options); }).c_str());
            const pid_t grandchild = std::atoi(test::readFile(path("grandchild")).c_str());
            test::endDeathTestChild(grandchild > 0 && processEnded(grandchild) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "cancelled by user during child process /bin/sh");
}

TEST_F(RunProcessCancel, CancelWhileReadingKillsAtOnce) {
    const std::string script = "(exec sleep 30) & echo $! > " + path("grandchild") + "; touch " +
                               path("control/cancel") + "; echo partial; wait";
    EXPECT_EXIT(
        {
            std::filesystem::create_directory(path("control"));
            setControlDirectory(path("control"));
            ProcessOptions options = capturing();
            options.supervise = true;
            options.pollIntervalMs = 20;
            std::fprintf(stderr, "%s\n", errorOf([&] { shell(script, options); }).c_str());
            const pid_t grandchild = std::atoi(test::readFile(path("grandchild")).c_str());
            test::endDeathTestChild(grandchild > 0 && processEnded(grandchild) && !hasUnreapedChild() ? 0
                                                                                                      : 1);
        },
        testing::ExitedWithCode(0), "cancelled by user during reader process");
}

TEST_F(RunProcessCancel, UnsupervisedChildIsNotCancelled) {
    EXPECT_EXIT(
        {
            std::filesystem::create_directory(path("control"));
            setControlDirectory(path("control"));
            test::writeFile(path("control/cancel"), "");
            const ProcessResult result = shell("sleep 0.3; echo finished", capturing());
            std::fprintf(stderr, "%s", result.output.c_str());
            test::endDeathTestChild(result.exitCode);
        },
        testing::ExitedWithCode(0), "finished");
}

}  // namespace
}  // namespace tvn
