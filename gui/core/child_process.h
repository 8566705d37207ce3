#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

// What a child process is started with. Descriptors given here are duplicated
// onto 0, 1 and 2 of the child; every other descriptor is closed in the child,
// and every signal starts with its default disposition and unblocked.
struct SpawnOptions {
    std::vector<std::string> argv;         // argv[0] is the program's absolute path
    std::vector<std::string> environment;  // NAME=value entries
    int stdoutFd = -1;                     // -1: /dev/null
    int stderrFd = -1;                     // -1: /dev/null
    bool newProcessGroup = false;          // the child leads a group of its own
};

// One child process followed through a pidfd. The process is reaped only by
// waitExit/hasExited, and never while an UnreapedHold exists, so its pid (and
// group id) cannot name another process while anything may still signal it.
class ChildProcess {
public:
    // Starts the program; throws std::system_error when it cannot be started.
    static std::shared_ptr<ChildProcess> spawn(const SpawnOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the exit (forever without a timeout) and answers the status:
    // the exit code, or 128 plus the signal for a process ended by a signal.
    // Absent when the timeout passed first.
    std::optional<int> waitExit(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // True once the process has ended (reaping it when possible).
    bool hasExited();
    // Sends a signal through the pidfd; false when it was not delivered.
    bool signal(int signalNumber);

    class UnreapedHold {
    public:
        ~UnreapedHold();
        UnreapedHold(UnreapedHold&& other) noexcept : process_(std::exchange(other.process_, nullptr)) {}
        UnreapedHold(const UnreapedHold&) = delete;
        UnreapedHold& operator=(const UnreapedHold&) = delete;

    private:
        friend class ChildProcess;
        explicit UnreapedHold(ChildProcess* process) : process_(process) {}
        ChildProcess* process_;
    };
    // A hold that keeps the process unreaped; absent once it has been reaped.
    std::optional<UnreapedHold> holdUnreaped();

private:
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    bool reapIfExited(std::unique_lock<std::mutex>& guard);

    pid_t pid_;
    int pidfd_;
    std::mutex mutex_;
    std::condition_variable holdsReleased_;
    int holds_ = 0;
    std::optional<int> status_;
};

// The output and status of a program run to its end.
struct CapturedRun {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs argv (stdin from /dev/null) with the given environment and collects its
// two output streams; throws std::system_error when it cannot be started.
CapturedRun runAndCapture(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

// The current process environment as NAME=value entries.
std::vector<std::string> currentEnvironment();

}  // namespace tolvane
