#include "cli/notify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "util/errors.h"
#include "util/process.h"

namespace tvn {
namespace {

constexpr const char* kNotifierName = "notify-send";
constexpr const char* kNotifierFallback = "/usr/bin/notify-send";
constexpr const char* kRuntimeRoot = "/run/user";

std::string count(int number, const char* singular, const char* plural) {
    return std::to_string(number) + " " + (number == 1 ? singular : plural);
}

// A notification is one line: line breaks become blanks. The texts travel as
// separate arguments, so no quoting is needed.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace

namespace detail {

bool notifyUserWith(const std::filesystem::path& notifier, const std::string& title,
                    const std::string& message) {
    if (title.empty()) return false;
    if (::access(notifier.c_str(), X_OK) != 0) return false;
    try {
        ProcessOptions options;
        options.captureOutput = true;
        options.mergeStderr = true;
        // A root run posts to its caller's desktop, as the caller; one without a
        // caller (a root timer) posts as root, as it runs.
        const InvokingUser& user = invokingUser();
        options.runAsInvokingUser = user.known;
        if (user.known) options.environment = userSessionEnvironment(user, kRuntimeRoot);
        // "--" keeps a title or message that starts with '-' from reading as an option.
        const ProcessResult result = runProcess(notifier, {"--", oneLine(title), oneLine(message)}, options);
        return result.exitCode == 0;
    } catch (...) {
        // A notification is a courtesy; its failure is reported only by the false result.
        return false;
    }
}

std::filesystem::path findNotifier(const char* searchPath) {
    if (searchPath == nullptr) return kNotifierFallback;
    std::string_view rest(searchPath);
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        // An empty or relative entry means the working folder, which may be anyone's.
        if (!folder.empty() && folder.front() == '/') {
            const std::filesystem::path candidate = std::filesystem::path(folder) / kNotifierName;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return kNotifierFallback;
}

std::vector<std::string> userSessionEnvironment(const InvokingUser& user,
                                                const std::filesystem::path& runtimeRoot) {
    std::vector<std::string> session;
    const std::filesystem::path runtime = runtimeRoot / std::to_string(user.uid);
    struct stat folder {};
    const bool runtimeIsTheUsers =
        ::lstat(runtime.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == user.uid;
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && *value != '\0')
        session.push_back(std::string("XDG_RUNTIME_DIR=") + value);
    else if (runtimeIsTheUsers)
        session.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    if (const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS"); value != nullptr && *value != '\0') {
        session.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + value);
    } else if (runtimeIsTheUsers) {
        struct stat bus {};
        const std::filesystem::path socket = runtime / "bus";
        if (::lstat(socket.c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode))
            session.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket.string());
    }
    return session;
}

}  // namespace detail

bool notifyUser(const std::string& title, const std::string& message) {
    // A root run for a caller never starts what that caller's PATH names (sudo
    // may keep it); a root run of its own, and a user's own run, use their own.
    bool forCaller = false;
    try {
        forCaller = invokingUser().known;
    } catch (const ToolError&) {
        return false;
    }
    const char* searchPath = forCaller ? kSystemProgramFolders : std::getenv("PATH");
    return detail::notifyUserWith(detail::findNotifier(searchPath), title, message);
}

std::string describeCheckFoundProblems(int needingAttention, int checked) {
    if (needingAttention <= 0) return {};
    return "The scheduled check looked at " + count(checked, "archive", "archives") + " and " +
           count(needingAttention, "archive needs", "archives need") +
           " attention. Nothing was changed. Open Tolvane to see what, and to repair from another copy.";
}

std::string describeRepairsThatFailed(int notRepaired, int repaired) {
    if (notRepaired <= 0) return {};
    std::string text = "The scheduled repair could not repair " + count(notRepaired, "copy", "copies") + ".";
    if (repaired > 0)
        text += " The other " + count(repaired, "copy was", "copies were") + " checked and repaired.";
    text += " Nothing was deleted. Open Tolvane to see which, and why.";
    return text;
}

}  // namespace tvn
