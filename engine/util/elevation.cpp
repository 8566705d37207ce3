#include "util/elevation.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "util/cancel.h"
#include "util/log.h"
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

// Whether sudo, asked without a password, lets the user run the command of
// `words` (sudo's path, "--", the command) with these very words. `sudo -n -v`
// would want a password as soon as any rule of the user's needs one. Under
// sudo's default listpw=any, `sudo -n -l` answers without a password once any
// rule is NOPASSWD: where this command's own rule still wants one, the run
// with -n then ends with sudo's "a password is required", and nothing runs.
bool sudoRunsWithoutPassword(const std::vector<std::string>& words) {
    std::vector<std::string> question{"-n", "-l"};
    question.insert(question.end(), words.begin() + 1, words.end());
    ProcessOptions options;
    options.captureOutput = true;  // the command's path that sudo prints, and its refusal
    options.mergeStderr = true;
    options.outputLimit = 1 << 20;
    return runProcess(words.front(), question, options).exitCode == 0;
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

int relaunchElevated(const std::filesystem::path& sudo) {
    const auto& arguments = processArguments();
    if (::access(sudo.c_str(), X_OK) != 0) return -1;
    if (arguments.empty()) return -1;
    const std::string exe = executablePath().native();
    if (exe.empty()) return -1;

    std::vector<std::string> words = buildRelaunchArguments(arguments, exe, controlDirectory().native());
    words.front() = sudo.native();
    if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) {
        // No one could answer a password prompt.
        if (!sudoRunsWithoutPassword(words)) return -1;
        words.insert(words.begin() + 1, "-n");
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawnError = ::posix_spawn(&pid, sudo.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawnError != 0) throwSystemError(static_cast<unsigned>(spawnError), "posix_spawn(sudo)");

    bool forwarded = false;
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) throwLastSystemError("waitpid(sudo)");
        if (cancelSignalSeen() && !forwarded) {
            forwarded = true;
            if (::kill(pid, SIGTERM) == 0) {
                logInfo("cancel requested; forwarding to the privileged job");
            } else {
                logError("cancel requested, but the privileged job could not be signalled (" +
                         describeSystemError(static_cast<unsigned>(errno)) +
                         "); press Ctrl+C in its terminal or use --control-dir");
            }
        }
    }
    if (WIFSIGNALED(status)) return 3;
    return WEXITSTATUS(status);
}

}  // namespace tvn
