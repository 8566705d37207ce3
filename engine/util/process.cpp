#include "util/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "util/cancel.h"
#include "util/durable.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/invoking_user_access.h"
#include "util/system.h"
#include "util/text.h"

extern char** environ;

namespace tvn {
namespace {

constexpr std::size_t kReadPieceBytes = 4096;
// The child's stack until exec: it runs a few system calls and their C library wrappers.
constexpr std::size_t kChildStackBytes = 256 * 1024;

// The child runs on a stack of its own until exec, which AddressSanitizer takes
// for a broken stack and says so on the child's standard error: the child side
// stays out of its instrumentation.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVN_CHILD_SIDE __attribute__((no_sanitize("address")))
#endif
#endif
#if !defined(TVN_CHILD_SIDE) && defined(__SANITIZE_ADDRESS__)
#define TVN_CHILD_SIDE __attribute__((no_sanitize_address))
#endif
#ifndef TVN_CHILD_SIDE
#define TVN_CHILD_SIDE
#endif

// Everything the child needs between clone and exec, prepared before the clone:
// the child shares the engine's memory until exec, so it makes system calls only
// and writes nothing but its errno (the sleeping parent thread's) and the error pipe.
struct ChildStart {
    const char* executable = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workingDirectory = nullptr;
    int outputFd = -1;  // the pipe's write end, or -1
    int inputFd = -1;   // the standard input given, or -1
    bool mergeStderr = false;
    bool ownGroup = false;
    // The invoking user's identity, taken before exec; -1 keeps the engine's.
    long uid = -1;
    long gid = -1;
    const gid_t* groups = nullptr;
    std::size_t groupCount = 0;
    // For a child that stays root when the engine took the invoking user's file
    // system identity: root's, taken back before exec; -1 keeps the engine's.
    long rootFsUid = -1;
    long rootFsGid = -1;
    const gid_t* rootGroups = nullptr;
    std::size_t rootGroupCount = 0;
    pid_t parent = 0;
    int errorFd = -1;  // receives errno when the start fails
};

[[noreturn]] TVN_CHILD_SIDE void failChildStart(int errorFd) {
    const int error = errno;
    (void)!::write(errorFd, &error, sizeof error);
    ::_exit(127);
}

// dup2 onto the descriptor itself changes nothing, close-on-exec included.
TVN_CHILD_SIDE bool placeDescriptor(int from, int to) {
    if (from != to) return ::dup2(from, to) >= 0;
    const int flags = ::fcntl(to, F_GETFD);
    return flags >= 0 && ::fcntl(to, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

[[noreturn]] TVN_CHILD_SIDE void startChild(const ChildStart& start) {
    if (start.outputFd >= 0) {
        if (!placeDescriptor(start.outputFd, STDOUT_FILENO)) failChildStart(start.errorFd);
        if (start.mergeStderr && !placeDescriptor(start.outputFd, STDERR_FILENO))
            failChildStart(start.errorFd);
        if (start.inputFd < 0) {
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null < 0 || !placeDescriptor(null, STDIN_FILENO)) failChildStart(start.errorFd);
        }
    }
    if (start.inputFd >= 0 && !placeDescriptor(start.inputFd, STDIN_FILENO)) failChildStart(start.errorFd);
    // Whatever the engine holds open, with or without close-on-exec, stays out of the child.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // A kernel before 5.11, or a filter that refuses the call: one by one.
        rlimit limit{};
        const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? limit.rlim_cur
                               : 65536;
        for (rlim_t fd = 3; fd < end; ++fd) (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    // The system calls themselves: the C library's wrappers would signal every
    // thread of the engine, whose memory this child still shares.
    if (start.uid >= 0) {
        if (::syscall(SYS_setgroups, start.groupCount, start.groups) != 0 ||
            ::syscall(SYS_setresgid, start.gid, start.gid, start.gid) != 0 ||
            ::syscall(SYS_setresuid, start.uid, start.uid, start.uid) != 0)
            failChildStart(start.errorFd);
    } else if (start.rootFsUid >= 0) {
        // exec would set the file system ids back to root's itself, and clear the
        // parent-death signal set below as it did: they change here instead.
        if (::syscall(SYS_setgroups, start.rootGroupCount, start.rootGroups) != 0)
            failChildStart(start.errorFd);
        ::syscall(SYS_setfsgid, start.rootFsGid);
        ::syscall(SYS_setfsuid, start.rootFsUid);
        if (::syscall(SYS_setfsgid, -1L) != start.rootFsGid ||
            ::syscall(SYS_setfsuid, -1L) != start.rootFsUid) {
            errno = EPERM;
            failChildStart(start.errorFd);
        }
    }
    if (start.workingDirectory != nullptr && ::chdir(start.workingDirectory) != 0)
        failChildStart(start.errorFd);
    if (start.ownGroup && ::setpgid(0, 0) != 0) failChildStart(start.errorFd);
    // The child ends with the engine: a killed engine leaves no worker behind.
    // Set after every identity change, which clears it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChildStart(start.errorFd);
    if (::getppid() != start.parent) ::_exit(127);
    // No handler of the engine's may run here, and ignored signals survive
    // exec: the child starts with every signal at its default and none blocked.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(start.executable, start.argv, start.envp);
    failChildStart(start.errorFd);
}

TVN_CHILD_SIDE int childEntry(void* start) { startChild(*static_cast<const ChildStart*>(start)); }

// The child's stack, unmapped once the child has exec'd or ended.
class ChildStack {
public:
    ChildStack() {
        base_ = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base_ == MAP_FAILED) throwLastSystemError("stack for child process");
    }
    ~ChildStack() { ::munmap(base_, kChildStackBytes); }
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    void* top() const { return static_cast<char*>(base_) + kChildStackBytes; }

private:
    void* base_ = nullptr;
};

// A descriptor at 3 or above, so that placing the standard streams cannot replace it.
FileDescriptor aboveStandardStreams(int fd) {
    FileDescriptor held(fd);
    if (fd > STDERR_FILENO) return held;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) throwLastSystemError("pipe for child process");
    return FileDescriptor(moved);
}

// Starts the child in the engine's memory, the calling thread waiting until it
// has exec'd (no page tables are copied, and no memory has to be committed
// twice); returns its pid, or throws with the reason it could not start.
pid_t launchChild(ChildStart start, const std::string& programText) {
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) throwLastSystemError("pipe for child process");
    FileDescriptor errorWrite(errorPipe[1]);
    const FileDescriptor errorRead = aboveStandardStreams(errorPipe[0]);
    errorWrite = aboveStandardStreams(errorWrite.release());
    start.errorFd = errorWrite.get();
    start.parent = ::getpid();
    const ChildStack stack;
    // No handler of the engine's may run in the child before exec.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::clone(childEntry, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) throwSystemError(static_cast<unsigned>(cloneError), "launch " + programText);
    errorWrite.reset();
    int childError = 0;
    ssize_t got = 0;
    do {
        got = ::read(errorRead.get(), &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return pid;  // exec closed the pipe: the program runs
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throwSystemError(static_cast<unsigned>(childError), "launch " + programText);
}

// Waits for the child, retrying interrupted waits. Returns 0 or the error number.
int waitForExit(pid_t pid, int& status) {
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return 0;
        if (errno != EINTR) return errno;
    }
}

// The child has ended (it stays a zombie, so its group id stays ours to signal).
bool hasEndedWithoutReaping(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid;
        if (errno != EINTR) return false;
    }
}

int exitCodeOf(int status) {
    if (WIFSTOPPED(status)) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// One running child and the signals that reach it.
class Child {
public:
    Child(pid_t pid, bool ownGroup) : pid_(pid), ownGroup_(ownGroup) {}

    void signal(int number) const { (void)::kill(ownGroup_ ? -pid_ : pid_, number); }

    // Kills the child (and its group) and reaps it; used on every error path.
    void killAndReap() const {
        signal(SIGKILL);
        int status = 0;
        (void)waitForExit(pid_, status);
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
    bool ownGroup_;
};

void readCapturedOutput(const Child& child, FileDescriptor& pipe, const ProcessOptions& options,
                        ProcessResult& result) {
    char buffer[kReadPieceBytes];
    std::uint64_t total = 0;
    for (;;) {
        if (options.supervise) {
            if (isCancelRequested()) {
                child.killAndReap();
                pipe.reset();
                throwIfCancelled("reader process");
            }
            pollfd entry{pipe.get(), POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(options.pollIntervalMs));
            if (ready == 0) continue;
            if (ready < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                child.killAndReap();
                pipe.reset();
                throwSystemError(static_cast<unsigned>(error), "poll child output");
            }
        }
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const auto count = static_cast<std::uint64_t>(n);
        if (count > options.outputLimit || total > options.outputLimit - count) {
            child.killAndReap();
            pipe.reset();
            throw ToolError("child output exceeds its limit");
        }
        total += count;
        if (options.onOutput) {
            try {
                options.onOutput(buffer, static_cast<std::size_t>(n));
            } catch (...) {
                child.killAndReap();
                pipe.reset();
                throw;
            }
        } else {
            result.output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    pipe.reset();
}

// Returns when the child ends or the interval has passed, whichever comes first:
// a child that ends a moment after a check is reaped at once, not an interval
// later (a kernel without process descriptors sleeps the interval).
void awaitExitOrInterval(const FileDescriptor& exitWatch, std::uint32_t intervalMs) {
    if (intervalMs == 0) return;
    if (exitWatch.isOpen()) {
        pollfd entry{exitWatch.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(intervalMs)) >= 0) return;
        if (errno == EINTR) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
}

int waitSupervised(const Child& child, const std::string& programText, const ProcessOptions& options) {
    using Clock = std::chrono::steady_clock;
    // Readable once the child has ended; the pid stays ours until it is reaped.
    const FileDescriptor exitWatch(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(child.pid(), &status, WNOHANG);
        if (ended < 0) {
            if (errno == EINTR) continue;
            throwLastSystemError("waitpid " + programText);
        }
        if (ended == child.pid()) return status;
        if (isCancelRequested()) {
            child.signal(SIGTERM);
            const auto deadline = Clock::now() + std::chrono::milliseconds(options.killGraceMs);
            while (Clock::now() < deadline && !hasEndedWithoutReaping(child.pid())) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
            }
            // Also stops grandchildren that outlived a leader which obeyed SIGTERM.
            child.killAndReap();
            throwIfCancelled("child process " + programText);
        }
        awaitExitOrInterval(exitWatch, options.pollIntervalMs);
    }
}

// The invoking user a child runs as: the caller the engine computed once, for
// its files too.
const InvokingUser& childIdentity() {
    const InvokingUser& user = invokingUser();
    if (!user.known || user.uid == 0) throw ToolError(kNoInvokingUserMessage);
    return user;
}

bool namesVariable(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// The system's unprivileged account, for a child of a root engine that acts for no user.
const InvokingUser& nobodyIdentity() {
    static const std::optional<InvokingUser> nobody = []() -> std::optional<InvokingUser> {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
            found->pw_uid == 0)
            return std::nullopt;
        InvokingUser identity;
        identity.known = true;
        identity.uid = found->pw_uid;
        identity.gid = found->pw_gid;
        identity.groups = {found->pw_gid};
        identity.name = "nobody";
        identity.home = "/";
        return identity;
    }();
    if (!nobody) throw ToolError(kNoInvokingUserMessage);
    return *nobody;
}

// The engine's environment; for a child run as the invoking user, that user's
// home and names, and none of root's per-user folders; then the caller's own
// entries, each in place of the engine's of that name.
std::vector<std::string> childEnvironment(const InvokingUser* identity,
                                          const std::vector<std::string>& extra) {
    std::vector<std::string> environment;
    const auto replaced = [&](std::string_view text) {
        for (const std::string& entry : extra) {
            const std::size_t equals = entry.find('=');
            if (equals != std::string::npos && namesVariable(text, std::string_view(entry).substr(0, equals)))
                return true;
        }
        return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (identity != nullptr && (text.starts_with("HOME=") || text.starts_with("USER=") ||
                                    text.starts_with("LOGNAME=") || text.starts_with("XDG_")))
            continue;
        if (replaced(text)) continue;
        environment.emplace_back(text);
    }
    if (identity != nullptr) {
        for (std::string entry : {identity->home.empty() ? std::string() : "HOME=" + identity->home,
                                  "USER=" + identity->name, "LOGNAME=" + identity->name})
            if (!entry.empty() && !replaced(entry)) environment.push_back(std::move(entry));
    }
    for (const std::string& entry : extra) environment.push_back(entry);
    return environment;
}

std::vector<char*> nullTerminated(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ProcessOptions workerProcessOptions(std::uint64_t outputLimit) {
    ProcessOptions options;
    options.captureOutput = true;
    options.mergeStderr = false;
    options.runAsInvokingUser = true;
    options.outputLimit = outputLimit;
    options.supervise = true;
    options.pollIntervalMs = 200;
    options.killGraceMs = 5000;
    return options;
}

void requireInvokingUserForChildren() {
    if (!isRunningElevated()) return;
    const InvokingUser& user = invokingUser();
    if (!user.known || user.uid == 0) throw ToolError(kNoInvokingUserMessage);
}

ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
    std::string executable = program.native();
    std::vector<std::string> words = {executable};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const std::string programText = pathToUtf8(executable);
    const InvokingUser* identity = nullptr;
    if (options.runAsInvokingUser && isRunningElevated()) {
        const InvokingUser& user = invokingUser();
        identity = options.nobodyWithoutInvokingUser && (!user.known || user.uid == 0) ? &nobodyIdentity()
                                                                                       : &childIdentity();
    }
    const std::optional<FileSystemIdentity> root =
        identity == nullptr ? rootFileSystemIdentity() : std::optional<FileSystemIdentity>();
    std::vector<std::string> environment = childEnvironment(identity, options.environment);

    FileDescriptor readEnd;
    FileDescriptor writeEnd;
    if (options.captureOutput) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throwLastSystemError("pipe for child process");
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }

    const std::vector<char*> argv = nullTerminated(words);
    const std::vector<char*> envp = nullTerminated(environment);

    ChildStart start;
    start.executable = executable.c_str();
    start.argv = argv.data();
    start.envp = envp.data();
    if (identity != nullptr) {
        start.uid = identity->uid;
        start.gid = identity->gid;
        start.groups = identity->groups.data();
        start.groupCount = identity->groups.size();
    } else if (root) {
        start.rootFsUid = root->uid;
        start.rootFsGid = root->gid;
        start.rootGroups = root->groups.data();
        start.rootGroupCount = root->groups.size();
    }
    start.workingDirectory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    start.outputFd = options.captureOutput ? writeEnd.get() : -1;
    start.inputFd = options.standardInput;
    start.mergeStderr = options.mergeStderr;
    start.ownGroup = options.supervise;
    pid_t pid = 0;
    try {
        pid = launchChild(start, programText);
    } catch (...) {
        writeEnd.reset();
        readEnd.reset();
        throw;
    }
    writeEnd.reset();

    const Child child(pid, options.supervise);
    ProcessResult result;
    if (options.captureOutput) readCapturedOutput(child, readEnd, options, result);

    int status = 0;
    if (options.supervise) {
        status = waitSupervised(child, programText, options);
    } else if (const int error = waitForExit(pid, status); error != 0) {
        throwSystemError(static_cast<unsigned>(error), "waitpid " + programText);
    }
    result.exitCode = exitCodeOf(status);
    return result;
}

}  // namespace tvn
