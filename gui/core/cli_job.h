#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/event_hub.h"
#include "core/privileged_launcher.h"

namespace tolvane {

// How long a job waits for the engine at its end and after a cancel.
struct CliJobTiming {
    std::chrono::milliseconds doneGrace{5000};            // exit wait after a done event
    std::chrono::milliseconds privilegedExitWait{60000};  // exit wait of a privileged engine without done
    std::chrono::milliseconds cancelEscalation{30000};    // a cancel may take this long before the kill
};

// One run of the engine in porcelain mode, from its start to its exit status:
// a private work directory with the control directory, the engine started
// directly or through the privileged launcher, one reader thread per output
// stream feeding the event hub, pause, resume and cancel through marker files
// (and signals for a direct engine), and the final status.
//
// Status: the engine's (0 success, 1 usage, 2 failure, 3 unexpected, 4
// cancelled; 128 + signal for an engine ended by a signal), or 3 for a
// privileged launch that failed. Notes of the job itself reach the event
// stream as stderr lines beginning "[gui] ".
class CliJob : public std::enable_shared_from_this<CliJob> {
public:
    using Timing = CliJobTiming;

    // Starts the engine as this user. Throws std::system_error or
    // std::filesystem::filesystem_error; nothing is left behind then.
    static std::shared_ptr<CliJob> start(const std::filesystem::path& cliPath,
                                         const std::vector<std::string>& arguments, Timing timing = {});
    // Starts the engine as root through launcher. Throws
    // PrivilegedLaunchError::NotAvailable before creating anything when the
    // launcher is unavailable; every later failure (prompt dismissed, engine
    // refused) ends the returned job with status 3 and launchError().
    static std::shared_ptr<CliJob> startPrivileged(const std::filesystem::path& cliPath,
                                                   const std::vector<std::string>& arguments,
                                                   std::shared_ptr<PrivilegedLauncher> launcher,
                                                   Timing timing = {});
    ~CliJob();

    // Every event of the job from its first (see EventHub).
    std::unique_ptr<EventStream> events() { return hub_->subscribe(); }
    std::string addEventHandler(EventHub::Handler handler) { return hub_->addHandler(std::move(handler)); }
    // Called once with the status when the job has ended; at once, on the
    // caller's thread, when it already has.
    void addCompletionHandler(std::function<void(int)> handler);
    int waitForExit();
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

    bool isFinished() const;
    bool cancelRequested() const;
    std::exception_ptr launchError() const;
    std::optional<std::string> launchErrorText() const;
    const std::string& description() const { return description_; }
    // The engine words, the command word first (description() joins them).
    const std::vector<std::string>& words() const { return words_; }
    bool isPrivileged() const { return isPrivileged_; }
    const std::filesystem::path& workDirectory() const { return workDirectory_; }
    const std::filesystem::path& controlDirectory() const { return controlDirectory_; }
    std::optional<pid_t> processIdentifier() const;

    // Marker "pause" plus SIGUSR1 for a direct engine; false once the engine has exited.
    bool requestPause();
    // Marker "resume" plus SIGUSR2 for a direct engine.
    bool requestResume();
    // Marker "cancel" plus SIGINT for a direct engine, then a kill when the job
    // has not ended within the escalation time. Only the first call acts.
    void requestCancel();

private:
    CliJob(std::vector<std::string> words, bool privileged, Timing timing);
    static std::shared_ptr<CliJob> create(const std::vector<std::string>& arguments, bool privileged,
                                          Timing timing);
    void makeWorkDirectory();
    void cleanupWorkDirectory();
    void startReader(const char* name, int fd, bool isStdout);
    void handleLine(std::string line, bool isStdout);
    void finish();
    bool exitKnown() const;
    bool writeMarker(const char* name) const;
    bool signalControl(const char* marker, int signalNumber);
    void kill();
    void publishNote(const std::string& text) { hub_->publish(StderrLine{text}); }

    const std::vector<std::string> words_;
    const std::string description_;
    const bool isPrivileged_;
    const Timing timing_;
    std::filesystem::path workDirectory_;
    std::filesystem::path controlDirectory_;
    std::shared_ptr<EventHub> hub_;
    std::shared_ptr<PrivilegedLauncher> launcher_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::shared_ptr<ChildProcess> process_;
    std::optional<pid_t> pid_;
    std::exception_ptr launchFailure_;
    bool cancelRequested_ = false;
    std::optional<int> exitStatus_;
    bool finished_ = false;
    std::optional<std::int64_t> doneEventExitCode_;
    bool sawOutputLine_ = false;
    std::string stderrTail_;
    int readersFinished_ = 0;
    std::vector<std::function<void(int)>> completionHandlers_;
};

}  // namespace tolvane
