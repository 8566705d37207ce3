#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane {

// The exit status and the combined output of one systemctl run.
struct SystemctlResult {
    int status = 0;
    std::string output;  // UTF-8, ill-formed bytes replaced by U+FFFD
};

// systemctl could not be started; what() is the reason.
class SystemctlLaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs "systemctl --user" with arguments. Implementations block until it exits
// and throw SystemctlLaunchError when it cannot be started.
class SystemctlRunner {
public:
    virtual ~SystemctlRunner() = default;
    virtual SystemctlResult run(const std::vector<std::string>& arguments) = 0;
};

// The runner the app uses: the "systemctl" found on PATH, standard output and
// standard error through one pipe, standard input from /dev/null.
class ProcessSystemctlRunner : public SystemctlRunner {
public:
    SystemctlResult run(const std::vector<std::string>& arguments) override;
};

// The per-user scheduled health check: a oneshot systemd user service that runs
// the engine and a timer that starts it, in ~/.config/systemd/user, managed with
// "systemctl --user". Holds no state between calls; every call blocks until
// systemctl has exited, so callers run it off the main thread.
class LaunchAgentManager {
public:
    struct Outcome {
        bool ok = false;
        std::string detail;  // a sentence for the user
        bool operator==(const Outcome&) const = default;
    };

    // The units as text, ready to be written.
    struct Units {
        std::string service;
        std::string timer;
    };

    // The units' name: the app's id on Linux ("tolvane", as in ~/.config/tolvane) and the job.
    static constexpr const char* defaultLabel = "tolvane-scheduled-health";
    // The name earlier versions gave the units; they are retired when the schedule is next saved.
    static constexpr const char* legacyLabel = "com.brakmoor.tolvane.scheduled-health";
    static constexpr int runHour = 3;
    static constexpr int runMinute = 0;
    // The last day of the month a check runs on: every month has it.
    static constexpr int lastRunDay = 28;
    // February of a common year: across its end the calendar's runs come closest.
    static constexpr int shortestMonthDays = 28;
    // Days a scheduled check may run late (the computer off or asleep) before it counts as missed.
    static constexpr int monthEndSlackDays = 3;

    // $XDG_CONFIG_HOME/systemd/user and $XDG_STATE_HOME/tolvane.
    static std::filesystem::path defaultUnitDirectory();
    static std::filesystem::path defaultLogDirectory();

    // retiredLabels: earlier names of the same units in unitDirectory; saving or
    // removing the schedule stops, disables and deletes them, so two timers
    // never run the same check.
    LaunchAgentManager(std::string label, std::filesystem::path unitDirectory,
                       std::filesystem::path logDirectory, std::shared_ptr<SystemctlRunner> systemctl,
                       std::vector<std::string> retiredLabels = {});

    const std::string& label() const { return label_; }
    std::string serviceName() const { return label_ + ".service"; }
    std::string timerName() const { return label_ + ".timer"; }
    std::filesystem::path serviceURL() const { return unitDirectory_ / serviceName(); }
    std::filesystem::path timerURL() const { return unitDirectory_ / timerName(); }
    std::filesystem::path logURL() const { return logDirectory_ / "scheduled-health.log"; }

    // Days after the last check at which a scheduled archive counts as overdue.
    static std::int64_t overdueDays(std::int64_t everyDays);
    // Days of the month on which the check runs; empty means every day.
    static std::vector<int> calendarDays(std::int64_t everyDays);
    // The fewest days between two runs of that calendar in any year.
    static std::int64_t shortestGapDays(std::int64_t everyDays);
    // The engine's argument vector, the engine's path first.
    static std::vector<std::string> buildArguments(const std::string& cliPath,
                                                   const std::vector<std::string>& roots,
                                                   const std::string& historyPath, bool full, bool repair);

    // The two unit texts. Throws std::invalid_argument when a path cannot be
    // written into a unit safely (a line break or NUL, text that is not UTF-8,
    // an engine path that is not absolute).
    Units buildUnits(const std::string& cliPath, const std::vector<std::string>& roots,
                     const std::string& historyPath, std::int64_t everyDays, bool full, bool repair) const;

    // Writes both units and (re)starts the timer, then retires units of earlier names.
    Outcome registerAgent(const std::string& cliPath, const std::vector<std::string>& roots,
                          const std::string& historyPath, std::int64_t everyDays, bool full,
                          bool repair) const;
    // What a successful registration reports.
    std::string installedDetail() const;
    // The failures the manager words itself, as their outcome's detail says
    // them here: no user session, a unit or log folder it may not write.
    std::vector<std::string> refusalDetails() const;
    // Stops and disables the timer and deletes both units, also those of
    // earlier names. When the disable fails, a name's units are deleted only
    // if systemd ("systemctl show") says nothing would start its timer again:
    // stopped and not enabled, or not known to it. Otherwise (another answer,
    // none, or no user session) they stay, as the timer may still run, and
    // the outcome says why.
    Outcome remove() const;
    // Whether the timer (or one of an earlier name still installed) is
    // active, as "systemctl show" tells; nothing when systemd cannot be asked
    // (systemctl cannot be run, or it reaches no user session) or answers in
    // words it does not use.
    std::optional<bool> isLoaded() const;

private:
    // Disables the timer of label, then deletes its units unless systemd
    // would not let go of it; adds what went wrong to messages. Whether
    // systemctl ran.
    bool withdrawUnits(const std::string& label, std::vector<std::string>& messages) const;
    // Withdraws installed units of retired names; what went wrong.
    std::vector<std::string> retireOldUnits() const;
    // The retired names whose units are still installed.
    std::vector<std::string> installedRetiredLabels() const;

    std::string label_;
    std::filesystem::path unitDirectory_;
    std::filesystem::path logDirectory_;
    std::shared_ptr<SystemctlRunner> systemctl_;
    std::vector<std::string> retiredLabels_;
};

}  // namespace tolvane
