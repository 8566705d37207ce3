/*
 * Two ways to hold another thread or process at a known system call while a test acts. OpenGate's
 * thread reads fanotify permission events, runs the action at the first one, then allows that open
 * and those after it; a byte in a pipe ends the thread. runPausingAfterCalls forks a child,
 * follows it with ptrace from one system call stop to the next, and calls back while the child is
 * held at a successful return.
 */
#include "support/event_gates.h"

#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace tvn::test {

OpenGate::OpenGate(const std::filesystem::path& file, std::function<void()> action)
    : action_(std::move(action)) {
    fanotify_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fanotify_ < 0) return;
    if (::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0 ||
        ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        ::close(fanotify_);
        // Makes available() false and keeps the destructor from closing this descriptor again.
        fanotify_ = -1;
        return;
    }
    // The mark is in place once fanotify_mark returns: an open from now on waits for answer().
    thread_ = std::thread([this] { answer(); });
}

OpenGate::~OpenGate() {
    if (thread_.joinable()) {
        (void)::write(stopPipe_[1], "x", 1);
        // The thread polls and reads these descriptors, so it must be gone before they are closed.
        thread_.join();
    }
    for (const int fd : {stopPipe_[0], stopPipe_[1], fanotify_})
        if (fd >= 0) ::close(fd);
}

// The stop byte is never read, so once it is written poll returns at once each time, and the loop
// ends on the first pass that finds no event queued.
void OpenGate::answer() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{fanotify_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Queued events first: an opener waiting now is answered before the watch ends.
        if ((fds[0].revents & POLLIN) == 0) break;
        ssize_t n = ::read(fanotify_, buffer, sizeof buffer);
        for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
             n > 0 && FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
            // The action runs before the reply below, while the opener is still blocked in
            // open(2).
            if (!acted_.load()) {
                action_();
                acted_.store(true);
            }
            // The reply identifies the event by its descriptor, so it is written before that
            // descriptor is closed.
            const fanotify_response allow{event->fd, FAN_ALLOW};
            (void)::write(fanotify_, &allow, sizeof allow);
            if (event->fd >= 0) ::close(event->fd);
        }
    }
}

std::optional<int> runPausingAfterCalls(const std::function<int()>& body, const std::vector<long>& calls,
                                        const std::function<void()>& afterCall) {
    constexpr int kTracingRefused = 97;
    // Output still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kTracingRefused);
        ::raise(SIGSTOP);  // the parent sets its options here, before body runs
        exitWithResultOf(body);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == kTracingRefused ? std::nullopt
                                                      : std::optional<int>(WEXITSTATUS(status));
    // TRACESYSGOOD adds 0x80 to the signal of a system call stop, which tells it from a real
    // SIGTRAP; EXITKILL ends the child if this process dies.
    if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::nullopt;
    }
    long entered = -1;  // the call whose return comes next
    int deliver = 0;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
        deliver = 0;
        if (::waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // A child killed by SIGKILL (9) gives 137.
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);  // the child's own signal, passed on
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0)
            continue;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            entered = static_cast<long>(info.entry.nr);
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
            // With mkdir's number in calls, a mkdir that returns 0 runs afterCall before the child
            // goes on; one that fails with EEXIST does not.
            if (info.exit.is_error == 0 && std::find(calls.begin(), calls.end(), entered) != calls.end())
                afterCall();
            entered = -1;
        }
    }
}

}  // namespace tvn::test
