#include "core/launch_agent.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "core/app_paths.h"
#include "core/record_files.h"
#include "core/unicode_text.h"
#include "core/utf8_text.h"

extern char** environ;

namespace tolvane {
namespace fs = std::filesystem;

namespace {

void checkUnitText(const std::string& value) {
    if (value.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
        throw std::invalid_argument(
            "the path \"" + replaceInvalidUtf8(value) +
            "\" holds a line break or NUL character, which a systemd unit cannot carry");
    if (!text::isValidUtf8(value))
        throw std::invalid_argument("the path \"" + replaceInvalidUtf8(value) +
                                    "\" is not UTF-8 text, which a systemd unit cannot carry");
}

// One ExecStart= word: double-quoted, with systemd's C escapes for quotes,
// backslashes and control bytes, "%%" for a specifier sign and, in arguments,
// "$$" for a variable sign (the program path is not searched for variables),
// so the word reaches the engine exactly as given.
std::string execWord(const std::string& value, bool isProgram) {
    checkUnitText(value);
    std::string out = "\"";
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '%') {
            out += "%%";
        } else if (c == '$' && !isProgram) {
            out += "$$";
        } else if (c < 0x20 || c == 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// A path after "append:": taken to the end of the line, specifiers expanded.
std::string outputPath(const std::string& value) {
    checkUnitText(value);
    std::string out;
    for (const char ch : value) out += ch == '%' ? std::string("%%") : std::string(1, ch);
    return out;
}

std::string onCalendar(const std::vector<int>& days) {
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:00", LaunchAgentManager::runHour,
                  LaunchAgentManager::runMinute);
    if (days.empty()) return std::string("*-*-* ") + clock;
    std::string list;
    for (const int day : days) {
        if (!list.empty()) list += ',';
        list += std::to_string(day);
    }
    return "*-*-" + list + " " + clock;
}

std::string trimmed(const std::string& s) { return text::trimWhitespace(s); }

// What a failure comes to when systemctl reached no user manager (no systemd
// user session, as under su): its bus error means nothing to the user.
std::string noUserSessionText() {
    const passwd* user = ::getpwuid(::getuid());
    return "Tolvane could not reach your systemd user session, and a scheduled check runs there. Log in to "
           "a desktop session as this user, or let the session run without a login with: sudo loginctl "
           "enable-linger " +
           (user && user->pw_name ? std::string(user->pw_name) : std::string("<your user name>"));
}

// A unit as systemd describes it in its own terms.
struct UnitState {
    std::string load;      // LoadState: "loaded", "not-found", "masked", ...
    std::string unitFile;  // UnitFileState: "enabled", "disabled", ...; empty without a unit file
    std::string active;    // ActiveState: "active", "inactive", "failed", ...

    bool running() const { return active == "active" || active == "reloading"; }
    // Nothing would start the unit again: it is stopped, and no enablement
    // brings it back (disabled, masked, or systemd has no file for it).
    bool letGo() const {
        return (active == "inactive" || active == "failed") &&
               (unitFile.empty() || unitFile == "disabled" || unitFile == "masked" ||
                unitFile == "masked-runtime");
    }
};

// systemd's answer about a unit. reached: systemctl ran and succeeded, which
// it does for any unit, known or not, once it reaches the user manager.
// state: the answer, unless it was not the one asked for.
struct UnitAnswer {
    bool reached = false;
    std::optional<UnitState> state;
};

bool isOneOf(const std::string& value, std::initializer_list<const char*> known) {
    return std::any_of(known.begin(), known.end(), [&](const char* k) { return value == k; });
}

UnitAnswer askSystemd(SystemctlRunner& systemctl, const std::string& unit) {
    SystemctlResult result;
    try {
        result = systemctl.run({"show", "-p", "LoadState,UnitFileState,ActiveState", unit});
    } catch (const SystemctlLaunchError&) {
        return {};
    }
    if (result.status != 0) return {};
    UnitAnswer answer{true, std::nullopt};
    std::optional<std::string> load, unitFile, active;
    std::size_t start = 0;
    while (start < result.output.size()) {
        std::size_t end = result.output.find('\n', start);
        if (end == std::string::npos) end = result.output.size();
        const std::string line = result.output.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        std::optional<std::string>* slot = key == "LoadState"       ? &load
                                           : key == "UnitFileState" ? &unitFile
                                           : key == "ActiveState"   ? &active
                                                                    : nullptr;
        if (slot == nullptr) continue;
        // Each asked once: a second value is not systemd's answer.
        if (*slot) return answer;
        *slot = line.substr(equals + 1);
    }
    // Words systemd does not use are no answer to act on.
    if (!load || !active ||
        !isOneOf(*load, {"stub", "loaded", "not-found", "bad-setting", "error", "merged", "masked"}) ||
        !isOneOf(*active, {"active", "reloading", "inactive", "failed", "activating", "deactivating",
                           "maintenance", "refreshing"}))
        return answer;
    answer.state = UnitState{*load, unitFile.value_or(""), *active};
    return answer;
}

}  // namespace

SystemctlResult ProcessSystemctlRunner::run(const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw SystemctlLaunchError(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<std::string> argv = {"systemctl", "--user"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        throw SystemctlLaunchError(std::string("systemctl: ") + std::strerror(spawned));
    }
    std::string output;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    SystemctlResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = replaceInvalidUtf8(output);
    return result;
}

fs::path LaunchAgentManager::defaultUnitDirectory() { return AppPaths::configHome() / "systemd" / "user"; }
fs::path LaunchAgentManager::defaultLogDirectory() { return AppPaths::stateHome() / "tolvane"; }

LaunchAgentManager::LaunchAgentManager(std::string label, fs::path unitDirectory, fs::path logDirectory,
                                       std::shared_ptr<SystemctlRunner> systemctl,
                                       std::vector<std::string> retiredLabels)
    : label_(std::move(label)),
      unitDirectory_(std::move(unitDirectory)),
      logDirectory_(std::move(logDirectory)),
      systemctl_(std::move(systemctl)),
      retiredLabels_(std::move(retiredLabels)) {}

std::vector<std::string> LaunchAgentManager::installedRetiredLabels() const {
    std::vector<std::string> installed;
    for (const std::string& old : retiredLabels_) {
        // Only plain unit names of this folder, never this agent's own.
        if (old.empty() || old == label_ || old.find('/') != std::string::npos || old == "." || old == "..")
            continue;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(unitDirectory_ / (old + ".timer"), ec)) ||
            fs::exists(fs::symlink_status(unitDirectory_ / (old + ".service"), ec)))
            installed.push_back(old);
    }
    return installed;
}

bool LaunchAgentManager::withdrawUnits(const std::string& label, std::vector<std::string>& messages) const {
    const fs::path timer = unitDirectory_ / (label + ".timer");
    const fs::path service = unitDirectory_ / (label + ".service");
    std::error_code ec;
    const bool installed =
        fs::exists(fs::symlink_status(timer, ec)) || fs::exists(fs::symlink_status(service, ec));
    SystemctlResult result;
    try {
        result = systemctl_->run({"disable", "--now", label + ".timer"});
    } catch (const SystemctlLaunchError& e) {
        messages.push_back(std::string("Could not run systemctl: ") + e.what());
        return false;
    }
    if (result.status != 0 && installed) {
        // systemd's own account of the timer decides: while something could
        // still start it, its units stay, so what is on disk is what may run,
        // and removing again can finish the job.
        const UnitAnswer answer = askSystemd(*systemctl_, label + ".timer");
        if (!answer.state || !answer.state->letGo()) {
            const std::string output = trimmed(result.output);
            messages.push_back(!answer.reached ? noUserSessionText()
                               : output.empty()
                                   ? "systemctl disable exited with status " + std::to_string(result.status)
                                   : output);
            return true;
        }
    }
    for (const fs::path& unit : {timer, service}) {
        if (!fs::exists(fs::symlink_status(unit, ec))) continue;
        if (!fs::remove(unit, ec) || ec)
            messages.push_back("Could not delete " + unit.string() + ": " +
                               (ec ? ec.message() : "not removed"));
    }
    return true;
}

std::vector<std::string> LaunchAgentManager::retireOldUnits() const {
    std::vector<std::string> messages;
    const std::vector<std::string> installed = installedRetiredLabels();
    bool ran = false;
    for (const std::string& old : installed) ran = withdrawUnits(old, messages) || ran;
    if (ran) {
        try {
            systemctl_->run({"daemon-reload"});
        } catch (const SystemctlLaunchError&) {
        }
    }
    return messages;
}

namespace {
// Far more than a unit listing every archive folder takes; a longer file is not ours.
constexpr std::size_t kLargestUnitBytes = 4 << 20;

// Writes a unit's earlier bytes back, or deletes it when there was none.
void putBack(const fs::path& unit, const std::optional<std::string>& bytes) {
    try {
        if (bytes) {
            RecordFiles::writeAtomically(unit, *bytes);
            return;
        }
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    fs::remove(unit, ignored);
}
}  // namespace

std::int64_t LaunchAgentManager::overdueDays(std::int64_t everyDays) {
    if (everyDays < 2) return 1;
    // From 28 days on the check runs once a month, which may be 31 days apart.
    if (everyDays >= lastRunDay) return 31 + monthEndSlackDays;
    return everyDays + monthEndSlackDays;
}

std::vector<int> LaunchAgentManager::calendarDays(std::int64_t everyDays) {
    std::vector<int> days;
    if (everyDays < 2) return days;
    // Compared before adding, so a hand-edited interval cannot overflow.
    for (std::int64_t day = 1;; day += everyDays) {
        days.push_back(static_cast<int>(day));
        if (everyDays > lastRunDay - day) break;
    }
    return days;
}

std::int64_t LaunchAgentManager::shortestGapDays(std::int64_t everyDays) {
    const std::vector<int> days = calendarDays(everyDays);
    if (days.empty()) return 1;
    // The days restart each month: from the last of a short month to the first of the next.
    std::int64_t shortest = shortestMonthDays - days.back() + days.front();
    for (std::size_t i = 1; i < days.size(); ++i)
        shortest = std::min<std::int64_t>(shortest, days[i] - days[i - 1]);
    return shortest;
}

std::vector<std::string> LaunchAgentManager::buildArguments(const std::string& cliPath,
                                                            const std::vector<std::string>& roots,
                                                            const std::string& historyPath, bool full,
                                                            bool repair) {
    std::vector<std::string> args = {cliPath, repair ? "repair-set" : "scheduled-health"};
    for (const std::string& root : roots) {
        args.push_back("--root");
        args.push_back(root);
    }
    args.push_back("--history");
    args.push_back(historyPath);
    // repair-set refuses --full.
    if (full && !repair) args.push_back("--full");
    args.push_back("--notify");
    return args;
}

LaunchAgentManager::Units LaunchAgentManager::buildUnits(const std::string& cliPath,
                                                         const std::vector<std::string>& roots,
                                                         const std::string& historyPath,
                                                         std::int64_t everyDays, bool full,
                                                         bool repair) const {
    if (cliPath.empty() || cliPath.front() != '/')
        throw std::invalid_argument("the engine path \"" + replaceInvalidUtf8(cliPath) +
                                    "\" is not absolute");
    // systemd refuses a program path with quotes, backslashes or control characters.
    if (std::any_of(cliPath.begin(), cliPath.end(), [](char c) {
            return c == '"' || c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        }))
        throw std::invalid_argument(
            "the engine path \"" + replaceInvalidUtf8(cliPath) +
            "\" holds a quote, backslash or control character, which systemd does not accept "
            "in a program path");
    std::string exec;
    const std::vector<std::string> words = buildArguments(cliPath, roots, historyPath, full, repair);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!exec.empty()) exec += ' ';
        exec += execWord(words[i], i == 0);
    }
    const std::string log = outputPath(fs::absolute(logURL()).lexically_normal().string());
    Units units;
    units.service =
        "[Unit]\n"
        "Description=Tolvane scheduled archive health check\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "ExecStart=" +
        exec +
        "\n"
        "Nice=10\n"
        "IOSchedulingClass=idle\n"
        "StandardOutput=append:" +
        log +
        "\n"
        "StandardError=append:" +
        log + "\n";
    units.timer =
        "[Unit]\n"
        "Description=Tolvane scheduled archive health check\n"
        "\n"
        "[Timer]\n"
        "OnCalendar=" +
        onCalendar(calendarDays(everyDays)) +
        "\n"
        "Persistent=true\n"
        "Unit=" +
        serviceName() +
        "\n"
        "\n"
        "[Install]\n"
        "WantedBy=timers.target\n";
    return units;
}

LaunchAgentManager::Outcome LaunchAgentManager::registerAgent(const std::string& cliPath,
                                                              const std::vector<std::string>& roots,
                                                              const std::string& historyPath,
                                                              std::int64_t everyDays, bool full,
                                                              bool repair) const {
    if (roots.empty()) return {false, "Add an archive folder first."};
    // The units of a schedule already in place share these names: a change that
    // cannot start puts them back rather than leave no schedule at all.
    std::vector<std::pair<fs::path, std::optional<std::string>>> earlier;
    for (const fs::path& unit : {serviceURL(), timerURL()}) {
        std::optional<std::string> bytes;
        std::error_code ec;
        if (fs::is_regular_file(unit, ec)) {
            try {
                bytes = RecordFiles::readPrefix(unit, kLargestUnitBytes);
            } catch (const std::system_error&) {
            }
        }
        earlier.emplace_back(unit, std::move(bytes));
    }
    const bool hadSchedule = earlier[0].second && earlier[1].second;
    // What is being written, for a failure's message: a folder is created, a file written.
    fs::path writing = serviceURL();
    bool folder = false;
    try {
        const Units units = buildUnits(cliPath, roots, historyPath, everyDays, full, repair);
        folder = true;
        for (const fs::path& directory : {unitDirectory_, logDirectory_}) {
            writing = directory;
            fs::create_directories(directory);
        }
        folder = false;
        writing = serviceURL();
        RecordFiles::writeAtomically(writing, units.service);
        writing = timerURL();
        RecordFiles::writeAtomically(writing, units.timer);
    } catch (const std::exception& e) {
        // A new service beside the earlier timer would run on the earlier days.
        if (writing == timerURL()) putBack(earlier[0].first, earlier[0].second);
        // The path is named once: a system error's own text names it again.
        const auto* system = dynamic_cast<const std::system_error*>(&e);
        return {false, (folder ? "Could not create " : "Could not write ") + writing.string() + ": " +
                           (system ? system->code().message() : std::string(e.what()))};
    }

    // Stop a timer of an earlier registration; its failure never fails this one.
    std::optional<SystemctlResult> stopped;
    try {
        stopped = systemctl_->run({"stop", timerName()});
    } catch (const SystemctlLaunchError&) {
    }
    // Whether systemd has read the new units: until then it still has the earlier ones.
    bool readNew = false;
    // A schedule that could not be started leaves behind only what was there
    // before it, and systemd running it again where it still has it; what
    // went wrong on the way, one note a line.
    const auto restoreEarlier = [&]() -> std::vector<std::string> {
        for (const auto& [unit, bytes] : earlier) putBack(unit, bytes);
        if (!hadSchedule) return {};
        std::vector<std::string> notes;
        const auto note = [&](const char* step, const SystemctlResult& result) {
            const std::string output = trimmed(result.output);
            notes.push_back(
                std::string("(") + step + ": " +
                (output.empty() ? "exited with status " + std::to_string(result.status) : output) + ")");
        };
        try {
            // Told to read the earlier units again, also when it may not have read the new ones.
            const SystemctlResult reloaded = systemctl_->run({"daemon-reload"});
            if (reloaded.status != 0 && readNew) note("daemon-reload", reloaded);
            const bool hasEarlier = reloaded.status == 0 || !readNew;
            const bool stoppedHere = stopped && stopped->status == 0;
            if (hasEarlier && stoppedHere) {
                const SystemctlResult started = systemctl_->run({"start", timerName()});
                if (started.status != 0) note("start", started);
            } else if (!hasEarlier && !stoppedHere) {
                // Still running, on the new units: stopped, so that nothing
                // runs on days neither on disk nor shown.
                const SystemctlResult stoppedNow = systemctl_->run({"stop", timerName()});
                if (stoppedNow.status != 0) note("stop", stoppedNow);
            }
        } catch (const SystemctlLaunchError&) {
        }
        return notes;
    };
    auto failure = [&](const char* step, const SystemctlResult& result) {
        // A systemd that cannot be asked about the timer is no user session at
        // all: that alone is the cause, of the stop's failure too.
        const bool reached = askSystemd(*systemctl_, timerName()).reached;
        const std::vector<std::string> notes = restoreEarlier();
        if (!reached) return Outcome{false, noUserSessionText()};
        std::string detail = trimmed(result.output);
        if (detail.empty())
            detail =
                std::string("systemctl ") + step + " exited with status " + std::to_string(result.status);
        if (stopped && stopped->status != 0) {
            const std::string stop = trimmed(stopped->output);
            if (!stop.empty() && stop != detail) detail += "\n(stop: " + stop + ")";
        }
        for (const std::string& n : notes) detail += "\n" + n;
        return Outcome{false, detail};
    };
    try {
        const SystemctlResult reloaded = systemctl_->run({"daemon-reload"});
        if (reloaded.status != 0) return failure("daemon-reload", reloaded);
        readNew = true;
        const SystemctlResult enabled = systemctl_->run({"enable", "--now", timerName()});
        if (enabled.status != 0) return failure("enable", enabled);
    } catch (const SystemctlLaunchError& e) {
        (void)restoreEarlier();
        return {false, std::string("Could not run systemctl: ") + e.what()};
    }
    // Only now that the new timer runs may an earlier one go.
    std::string detail = installedDetail();
    for (const std::string& message : retireOldUnits())
        detail += "\nThe timer of an earlier version could not be removed: " + message;
    return {true, detail};
}

std::string LaunchAgentManager::installedDetail() const {
    return "Scheduled verification agent installed at " + timerURL().string() + ".";
}

std::vector<std::string> LaunchAgentManager::refusalDetails() const {
    const std::string denied = std::generic_category().message(EACCES);
    return {noUserSessionText(), "Could not create " + unitDirectory_.string() + ": " + denied,
            "Could not create " + logDirectory_.string() + ": " + denied,
            "Could not write " + serviceURL().string() + ": " + denied,
            "Could not write " + timerURL().string() + ": " + denied};
}

LaunchAgentManager::Outcome LaunchAgentManager::remove() const {
    std::vector<std::string> messages;
    if (withdrawUnits(label_, messages)) {
        // Forget the deleted units. A timer still enabled kept its files, so
        // a failure here leaves nothing scheduled that is not on disk.
        try {
            systemctl_->run({"daemon-reload"});
        } catch (const SystemctlLaunchError&) {
        }
    }
    for (std::string& message : retireOldUnits())
        // Without a user session every unit fails alike: say it once.
        if (std::find(messages.begin(), messages.end(), message) == messages.end())
            messages.push_back(std::move(message));
    if (messages.empty()) return {true, "Scheduled verification agent removed."};
    std::string detail;
    for (const std::string& m : messages) detail += (detail.empty() ? "" : "\n") + m;
    return {false, detail};
}

std::optional<bool> LaunchAgentManager::isLoaded() const {
    // Whether the timer runs; nothing when systemd gave no answer.
    const auto active = [this](const std::string& timer) -> std::optional<bool> {
        const std::optional<UnitState> state = askSystemd(*systemctl_, timer).state;
        if (!state) return std::nullopt;
        return state->running();
    };
    const std::optional<bool> current = active(timerName());
    if (!current || *current) return current;
    // A schedule saved by an earlier version runs under its old name until saved again.
    for (const std::string& old : installedRetiredLabels()) {
        const std::optional<bool> earlier = active(old + ".timer");
        if (!earlier || *earlier) return earlier;
    }
    return false;
}

}  // namespace tolvane
