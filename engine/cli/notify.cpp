#include "cli/notify.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "util/process.h"

namespace tvn {
namespace {

constexpr const char* kNotifierName = "notify-send";
constexpr const char* kNotifierFallback = "/usr/bin/notify-send";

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

}  // namespace detail

bool notifyUser(const std::string& title, const std::string& message) {
    return detail::notifyUserWith(detail::findNotifier(std::getenv("PATH")), title, message);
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
