#include "util/elevation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "util/cancel.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/log.h"
#include "util/number_text.h"
#include "util/process.h"
#include "util/system.h"

extern char** environ;

namespace tvn {
namespace {

std::vector<std::string>& storedArguments() {
    static auto* arguments = new std::vector<std::string>;
    return *arguments;
}

constexpr const char* kSudoPath = "/usr/bin/sudo";

// Whether sudo, asked without a password, lists `command` (sudo's path, "--",
// the command's words) among what it lets the user run, or, with no command,
// lists the user's rules at all. Under sudo's default listpw=any it answers
// without a password only when one of the user's rules is NOPASSWD; it says
// nothing of whether this command's own rule wants a password.
bool sudoLists(const std::vector<std::string>& command) {
    std::vector<std::string> question{"-n", "-l"};
    if (command.size() > 1) question.insert(question.end(), command.begin() + 1, command.end());
    ProcessOptions options;
    options.captureOutput = true;  // what sudo lists, and its refusal
    options.mergeStderr = true;
    options.outputLimit = 1 << 20;
    return runProcess(command.front(), question, options).exitCode == 0;
}

// Set by the handler when the start announcement came while it was not blocked.
std::atomic<bool> g_startAnnounced{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onStartAnnounced(int) { g_startAnnounced.store(true); }

// While it lives, the start announcement waits in the calling thread's pending
// set (blocked there, and no other thread exists yet), so that it is read once
// the child has ended and never missed: it was sent before the elevated engine
// ended, so before sudo's end could be seen.
class StartAnnouncementWatch {
public:
    StartAnnouncementWatch() {
        installElevatedStartHandler();
        sigemptyset(&blocked_);
        sigaddset(&blocked_, elevatedStartSignal());
        ::pthread_sigmask(SIG_BLOCK, &blocked_, &previous_);
        drain();
        g_startAnnounced.store(false);
    }
    ~StartAnnouncementWatch() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    StartAnnouncementWatch(const StartAnnouncementWatch&) = delete;
    StartAnnouncementWatch& operator=(const StartAnnouncementWatch&) = delete;

    // The signal mask the child starts with: the caller's own.
    const sigset_t& previousMask() const { return previous_; }
    bool announced() {
        if (drain() || g_startAnnounced.load()) seen_ = true;
        return seen_;
    }

private:
    bool drain() {
        bool seen = false;
        const timespec now{};
        siginfo_t info{};
        while (::sigtimedwait(&blocked_, &info, &now) == elevatedStartSignal()) seen = true;
        return seen;
    }

    sigset_t blocked_{};
    sigset_t previous_{};
    bool seen_ = false;
};

// How sudo ended, and what it printed on standard error before the elevated
// engine began: its refusal, when there was one.
struct SudoRun {
    int status = 0;
    std::string said;
};

constexpr std::size_t kSaidLimit = 64 * 1024;

// Writes all of `data` to standard error, as far as it can be written.
void writeToStandardError(std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Starts sudo with `words` (its path first) and the engine's environment and
// standard streams, and waits for it, forwarding one cancel to it. With
// `relayErrors`, sudo's standard error is a pipe whose every byte this copies to
// the engine's own, keeping what came before the elevated engine announced its
// start: sudo says there why it ran nothing, which only then can be told apart.
SudoRun runSudo(std::vector<std::string> words, StartAnnouncementWatch& watch, bool relayErrors) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    FileDescriptor errorsRead;
    FileDescriptor errorsWrite;
    if (relayErrors) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throwLastSystemError("pipe2(sudo's standard error)");
        errorsRead.reset(ends[0]);
        errorsWrite.reset(ends[1]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (relayErrors) posix_spawn_file_actions_adddup2(&actions, errorsWrite.get(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &watch.previousMask());
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int spawnError =
        ::posix_spawn(&pid, words.front().c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) throwSystemError(static_cast<unsigned>(spawnError), "posix_spawn(sudo)");
    errorsWrite.reset();
    const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process.isOpen()) throwLastSystemError("pidfd_open(sudo)");

    SudoRun run;
    bool forwarded = false;
    const auto relay = [&](bool untilEmpty) {
        char buffer[4096];
        for (;;) {
            if (untilEmpty) {
                pollfd ready{errorsRead.get(), POLLIN, 0};
                if (::poll(&ready, 1, 0) <= 0) return;
            }
            const ssize_t got = ::read(errorsRead.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                errorsRead.reset();
                return;
            }
            const std::string_view data(buffer, static_cast<std::size_t>(got));
            writeToStandardError(data);
            if (!watch.announced() && run.said.size() < kSaidLimit)
                run.said.append(data.substr(0, kSaidLimit - run.said.size()));
            if (!untilEmpty) return;
        }
    };
    for (;;) {
        pollfd waits[2] = {{process.get(), POLLIN, 0}, {errorsRead.get(), POLLIN, 0}};
        const int count = ::poll(waits, errorsRead.isOpen() ? 2 : 1, -1);
        if (count < 0 && errno != EINTR) throwLastSystemError("poll(sudo)");
        if (count > 0 && errorsRead.isOpen() && (waits[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            relay(false);
        if (count > 0 && (waits[0].revents & POLLIN) != 0) break;
        if (cancelSignalSeen() && !forwarded) {
            forwarded = true;
            const bool started = watch.announced();
            if (::kill(pid, SIGTERM) == 0) {
                // Before the privileged job began, sudo is at its prompt, which the
                // cancel ends: there is nothing to forward to.
                if (started) logInfo("cancel requested; forwarding to the privileged job");
            } else if (started) {
                logError("cancel requested, but the privileged job could not be signalled (" +
                         describeSystemError(static_cast<unsigned>(errno)) +
                         "); press Ctrl+C in its terminal or use --control-dir");
            }
        }
    }
    // What sudo wrote before it ended; a process that outlived it and still
    // holds the pipe is not waited for.
    if (errorsRead.isOpen()) relay(true);
    while (::waitpid(pid, &run.status, 0) != pid)
        if (errno != EINTR) throwLastSystemError("waitpid(sudo)");
    return run;
}

// Whether sudo said it does not let this user run the command at all (no rule
// for it, or none for the user), as sudo words it.
bool saysNoRule(const std::string& said) {
    return said.find("is not in the sudoers file") != std::string::npos ||
           said.find("is not allowed to execute") != std::string::npos ||
           said.find("is not allowed to run sudo") != std::string::npos ||
           said.find("may not run sudo") != std::string::npos;
}

RelaunchResult refusedWith(ElevationRefusal refusal) { return RelaunchResult{refusal, 0}; }

// What the announcement needs to know of one process.
struct ProcessFacts {
    pid_t parent = 0;
    std::optional<std::uint64_t> realUid;
    std::optional<std::uint64_t> effectiveUid;
    bool runsThisProgram = false;
};

ProcessFacts readProcessFacts(pid_t pid, const struct stat& program) {
    ProcessFacts facts;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const std::string stat = readProcessFile(pid, "stat", 4096);
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 4 < stat.size()) {
        const std::size_t start = close + 4;
        const std::size_t end = stat.find(' ', start);
        if (end != std::string::npos)
            if (auto parent = parseDecimal(std::string_view(stat).substr(start, end - start), 0x3FFFFFFF))
                facts.parent = static_cast<pid_t>(*parent);
    }
    // "Uid:\treal\teffective\tsaved\tfile system"
    const std::string status = readProcessFile(pid, "status", 16384);
    const std::size_t uidLine = status.find("\nUid:\t");
    if (uidLine != std::string::npos) {
        std::string_view rest = std::string_view(status).substr(uidLine + 6);
        rest = rest.substr(0, rest.find('\n'));
        const std::size_t tab = rest.find('\t');
        facts.realUid = parseDecimal(rest.substr(0, tab), 0xFFFFFFFF);
        if (tab != std::string_view::npos) {
            std::string_view after = rest.substr(tab + 1);
            facts.effectiveUid = parseDecimal(after.substr(0, after.find('\t')), 0xFFFFFFFF);
        }
    }
    struct stat exe {};
    const std::string exePath = "/proc/" + std::to_string(pid) + "/exe";
    facts.runsThisProgram =
        ::stat(exePath.c_str(), &exe) == 0 && exe.st_dev == program.st_dev && exe.st_ino == program.st_ino;
    return facts;
}

int pidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

bool isRunningElevated() { return ::geteuid() == 0; }

void setProcessArguments(std::vector<std::string> arguments) { storedArguments() = std::move(arguments); }

const std::vector<std::string>& processArguments() { return storedArguments(); }

std::vector<std::string> buildRelaunchArguments(const std::vector<std::string>& arguments,
                                                const std::string& executable,
                                                const std::string& controlDirectory) {
    std::vector<std::string> words{kSudoPath, "--", executable};
    bool hasControlDir = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--control-dir") hasControlDir = true;
        words.push_back(arguments[i]);
    }
    if (!controlDirectory.empty() && !hasControlDir) {
        words.emplace_back("--control-dir");
        words.push_back(controlDirectory);
    }
    return words;
}

int elevatedStartSignal() { return SIGRTMIN + 1; }

void installElevatedStartHandler() {
    struct sigaction action {};
    action.sa_handler = onStartAnnounced;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(elevatedStartSignal(), &action, nullptr);
}

RelaunchResult relaunchElevated(const std::filesystem::path& sudo) {
    if (::access(sudo.c_str(), X_OK) != 0) return refusedWith(ElevationRefusal::noSudo);
    const auto& arguments = processArguments();
    const std::string exe = executablePath().native();
    if (arguments.empty() || exe.empty())
        throw ToolError("the engine cannot be run again through sudo: its own path is unknown");

    std::vector<std::string> words = buildRelaunchArguments(arguments, exe, controlDirectory().native());
    words.front() = sudo.native();
    const std::vector<std::string> command = words;  // what sudo is asked about
    const bool atTerminal = ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO);
    if (!atTerminal) {
        // No one could answer a password prompt: the command runs only without one
        // (-n). Where sudo lists the user's rules and this command is not among
        // them, it is not tried (sudo would report the attempt). Where sudo lists
        // nothing without a password, only the run can tell.
        if (!sudoLists(command) && sudoLists({sudo.native()})) return refusedWith(ElevationRefusal::noRule);
        words.insert(words.begin() + 1, "-n");
    }

    SudoRun run;
    bool started = false;
    {
        StartAnnouncementWatch watch;
        run = runSudo(words, watch, atTerminal);
        started = watch.announced();
    }
    if (started) return RelaunchResult{std::nullopt, WIFSIGNALED(run.status) ? 3 : WEXITSTATUS(run.status)};
    // sudo ended without starting the command: its refusal, whatever its status.
    if (cancelSignalSeen()) return refusedWith(ElevationRefusal::cancelled);
    if (!atTerminal) {
        // sudo lists this command: it would run it, given the password a terminal can take.
        return refusedWith(sudoLists(command) ? ElevationRefusal::passwordNeeded
                                              : ElevationRefusal::passwordBeforeAnswer);
    }
    if (saysNoRule(run.said)) return refusedWith(ElevationRefusal::noRule);
    if (run.said.find("incorrect password attempt") != std::string::npos || sudoLists(command))
        return refusedWith(ElevationRefusal::passwordNotGiven);
    return refusedWith(sudoLists({sudo.native()}) ? ElevationRefusal::noRule : ElevationRefusal::refused);
}

void announceElevatedStart() {
    if (::geteuid() != 0) return;
    const char* caller = std::getenv("SUDO_UID");
    if (caller == nullptr) return;
    const std::optional<std::uint64_t> callerUid = parseDecimal(caller, 0xFFFFFFFE);
    if (!callerUid || *callerUid == 0) return;
    struct stat program {};
    if (::stat("/proc/self/exe", &program) != 0) return;
    // sudo, its monitor when it runs the command on a terminal of its own, then
    // the engine that ran sudo.
    pid_t pid = ::getppid();
    for (int hop = 0; hop < 3 && pid > 1; ++hop) {
        // Held while the process is looked at, so that what was read is known to be
        // this process's once it is still there, and the signal reaches no other.
        const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!process.isOpen()) return;
        const ProcessFacts facts = readProcessFacts(pid, program);
        if (pidfdSendSignal(process.get(), 0) != 0) return;
        if (facts.runsThisProgram && facts.realUid == callerUid && facts.effectiveUid == callerUid) {
            (void)pidfdSendSignal(process.get(), elevatedStartSignal());
            return;
        }
        pid = facts.parent;
    }
}

}  // namespace tvn
