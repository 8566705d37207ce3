/*
 * Starts programs with posix_spawn and follows each through a pidfd, which becomes readable when
 * the process ends. The mutex guards the exit status and the count of holds; reaping happens under
 * it, and signals are sent under it, so a signal is not sent once the status is recorded. Waiting
 * itself is done outside the mutex, in a loop that checks again after each wake. runAndCapture
 * builds on this: it drains both pipes to their end and only then waits for the exit.
 */
#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

extern char** environ;

namespace tolvane {

namespace {

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sendSignal(int pidfd, int signalNumber) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
}

// A normal exit gives its own code and a signal gives 128 plus its number, so SIGKILL (9) becomes
// 137.
int decodeStatus(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return 128;
}

// Owns spawn attributes and file actions for one start.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// The pointers borrow from the given strings, which must outlive the result and stay unchanged.
// The closing null is the terminator that posix_spawn expects.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
    if (options.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program to start");
    SpawnSetup setup;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    if (options.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means the child's own pid, so its group id equals pid().
        posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    posix_spawnattr_setflags(&setup.attr, flags);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in the order they are added: the given descriptors must be duplicated onto
    // 1 and 2 before the closefrom action below closes the originals.
    for (const auto& [fd, target] : {std::pair{options.stdoutFd, 1}, std::pair{options.stderrFd, 2}}) {
        if (fd >= 0) {
            posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
        } else {
            posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
        }
    }
    // Whatever the rest of the app left open, the child gets only 0, 1 and 2.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    auto argv = cStrings(options.argv);
    auto envp = cStrings(options.environment);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
    // posix_spawn returns the error number itself instead of setting errno.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + options.argv[0]);
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        // Our own unreaped child: the pid is still ours to stop and reap.
        const int error = errno;
        ::kill(pid, SIGKILL);
        // No ChildProcess will exist to reap this child, so it is reaped here; the wait is short
        // because it was just killed.
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(error, std::generic_category(), "pidfd_open");
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<ChildProcess>(new ChildProcess(pid, pidfd));
}

ChildProcess::~ChildProcess() {
    std::unique_lock guard(mutex_);
    if (!status_) {
        // Nobody waits any more: reap it when it ends, without holding anybody up.
        const pid_t pid = pid_;
        // The thread gets a copy of the pid, as this object is gone by the time the child ends.
        std::thread([pid] {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    ::close(pidfd_);
}

// The caller must hold the mutex. True means the process has ended, not that a status exists: with
// holds outstanding status_ stays empty, and callers have to check it.
bool ChildProcess::reapIfExited(std::unique_lock<std::mutex>&) {
    if (status_) return true;
    // A zero timeout makes this a mere query, so the waitpid below runs only for an ended process
    // and does not block the mutex for long.
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    // Ended; while something holds it unreaped it stays a zombie that keeps its pid.
    if (holds_ > 0) return true;
    int wstatus = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &wstatus, 0);
    } while (r < 0 && errno == EINTR);
    // A failed waitpid is recorded as 128, so later calls find a status and do not try to reap
    // again.
    status_ = r == pid_ ? decodeStatus(wstatus) : 128;
    return true;
}

std::optional<int> ChildProcess::waitExit(std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline =
        timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    for (;;) {
        {
            // The lock ends with this block, before the poll below, so other threads can signal
            // the child or take a hold during a long wait.
            std::unique_lock guard(mutex_);
            if (reapIfExited(guard)) {
                if (status_) return status_;
                // Ended but held unreaped: wait for the holds to go.
                const auto released = [&] { return holds_ == 0 || status_.has_value(); };
                if (!timeout) {
                    holdsReleased_.wait(guard, released);
                } else if (!holdsReleased_.wait_until(guard, deadline, released)) {
                    return std::nullopt;
                }
                // Goes round again to reap under the lock, or to pick up the status if another
                // waiter has reaped it meanwhile.
                continue;
            }
        }
        int waitMs = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            // The cast above truncates, so one millisecond is added: 7.6 ms left becomes 7, and
            // poll waits 8 rather than waking early. The cap keeps the value within int; a longer
            // wait takes further rounds.
            waitMs = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        pollfd p{pidfd_, POLLIN, 0};
        const int r = ::poll(&p, 1, waitMs);
        if (r < 0 && errno != EINTR) return std::nullopt;
    }
}

bool ChildProcess::hasExited() {
    std::unique_lock guard(mutex_);
    return reapIfExited(guard);
}

bool ChildProcess::signal(int signalNumber) {
    std::lock_guard guard(mutex_);
    if (status_) return false;
    return sendSignal(pidfd_, signalNumber) == 0;
}

std::optional<ChildProcess::UnreapedHold> ChildProcess::holdUnreaped() {
    std::lock_guard guard(mutex_);
    // After reaping there is nothing left to hold, since the pid may already belong to another
    // process.
    if (status_) return std::nullopt;
    ++holds_;
    return UnreapedHold(this);
}

ChildProcess::UnreapedHold::~UnreapedHold() {
    // A moved-from hold has given up its pointer and must not lower the count a second time.
    if (process_ == nullptr) return;
    {
        std::lock_guard guard(process_->mutex_);
        --process_->holds_;
    }
    process_->holdsReleased_.notify_all();
}

CapturedRun runAndCapture(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw std::system_error(e, std::generic_category(), "pipe");
    }
    std::shared_ptr<ChildProcess> child;
    try {
        child = ChildProcess::spawn({argv, environment, out[1], err[1], false});
    } catch (...) {
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        throw;
    }
    ::close(out[1]);
    ::close(err[1]);
    CapturedRun run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    // Counts the pipes still being read. End of file arrives only when all write ends are closed,
    // which is why the parent closed its own copies above.
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        // Watching both pipes at once keeps the child from blocking on a full one while the parent
        // waits on the other.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Descriptors are still open here only if poll failed and broke off the loop.
    for (const auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    run.status = child->waitExit().value_or(128);
    return run;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace tolvane
