/*
 * Runs one engine process as a job: it makes a private work directory, starts the engine directly
 * or through a privileged launcher, and publishes its output as events. Two detached threads read
 * the two output pipes, and the one that ends last settles the exit status, removes the directory,
 * ends the event stream and calls the completion handlers. Pause, resume and cancel requests go
 * through marker files in the control directory, joined by signals when the engine is
 * unprivileged. State shared between the threads is guarded by one lock, which is released before
 * events are published or handlers run.
 */
#include "core/cli_job.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// The work directories of the jobs standing. One that is still held when the
// process ends (a completion handler queued on a loop that no longer runs, a
// job object kept by a singleton) is removed then, not left in the temporary
// folder.
struct StandingWorkDirectories {
    std::mutex lock;
    std::set<fs::path> folders;
};

// The first call creates the registry and registers the exit hook together, so the hook exists
// before a folder can be listed. The registry is not deleted, which lets late destructors still
// use it.
StandingWorkDirectories& standingWorkDirectories() {
    static StandingWorkDirectories* standing = [] {
        auto* made = new StandingWorkDirectories;  // outlives every job, static ones too
        std::atexit([] {
            StandingWorkDirectories& left = standingWorkDirectories();
            std::lock_guard guard(left.lock);
            for (const fs::path& folder : left.folders) {
                // The error_code form does not throw, so one folder that cannot be removed does
                // not keep the others from being tried.
                std::error_code ignored;
                fs::remove_all(folder, ignored);
            }
            left.folders.clear();
        });
        return made;
    }();
    return *standing;
}

constexpr std::size_t kStderrTailBytes = 4096;

// Both ends of a pipe, closed unless released.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps a child started at the same moment by another thread from inheriting
        // a write end, which would hold back the end of output the readers wait for.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        // Marked as closed so that the destructor does not close the number again; by then another
        // thread may have been given it for a different file.
        write = -1;
    }
    // The reader thread takes over the descriptor and closes it once its output ends.
    int releaseRead() { return std::exchange(read, -1); }
};

// Global options go in front of the command, so the words "mount a.img" become "--porcelain
// --control-dir <control> mount a.img".
std::vector<std::string> engineArguments(const fs::path& control, const std::vector<std::string>& words) {
    std::vector<std::string> args{"--porcelain", "--control-dir", control.string()};
    args.insert(args.end(), words.begin(), words.end());
    return args;
}

std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// A user without a passwd entry is named by the numeric user id instead.
std::string loginName() {
    if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
    return std::to_string(::getuid());
}

// Rethrowing is the way to reach the exception behind the pointer. The pointer must not be null,
// which launchErrorText checks first.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// The description is joined from words_, not from the parameter, which has been moved from by
// then. Members are initialized in declaration order, so words_ must stay declared before
// description_.
CliJob::CliJob(std::vector<std::string> words, bool privileged, Timing timing)
    : words_(std::move(words)),
      description_(joinWords(words_)),
      isPrivileged_(privileged),
      timing_(timing),
      hub_(EventHub::create()) {}

// Covers a job that never reached finish, such as one whose spawn threw. After a normal finish the
// directory is already gone and this second removal changes nothing.
CliJob::~CliJob() { cleanupWorkDirectory(); }

std::shared_ptr<CliJob> CliJob::create(const std::vector<std::string>& arguments, bool privileged,
                                       Timing timing) {
    // The job is owned by a shared pointer before anything can fail, so an exception destroys it
    // and the destructor cleans up. The reader and cancel threads need that ownership for
    // shared_from_this.
    auto job = std::shared_ptr<CliJob>(new CliJob(arguments, privileged, timing));
    job->makeWorkDirectory();
    return job;
}

void CliJob::makeWorkDirectory() {
    const fs::path dir = fs::temp_directory_path() / ("Tolvane-job-" + makeUuid());
    // mkdir refuses a name that already exists, so the job cannot adopt a directory someone else
    // made. Mode 0700 keeps other ordinary users out.
    if (::mkdir(dir.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
    // Set before the control directory is attempted, because the cleanup removes only what this
    // member names.
    workDirectory_ = dir;
    {
        StandingWorkDirectories& standing = standingWorkDirectories();
        std::lock_guard guard(standing.lock);
        standing.folders.insert(dir);
    }
    const fs::path control = dir / "control";
    if (::mkdir(control.c_str(), 0777) != 0) {
        // Saved first, since the cleanup makes system calls of its own that can overwrite errno.
        const int error = errno;
        cleanupWorkDirectory();
        throw std::system_error(error, std::generic_category(), "cannot create " + control.string());
    }
    controlDirectory_ = control;
}

void CliJob::cleanupWorkDirectory() {
    // Empty means no directory was created. The path is not cleared afterwards, so finish and the
    // destructor may both call this.
    if (workDirectory_.empty()) return;
    std::error_code ignored;  // a directory that cannot be removed is left for the system to clear
    fs::remove_all(workDirectory_, ignored);
    StandingWorkDirectories& standing = standingWorkDirectories();
    std::lock_guard guard(standing.lock);
    standing.folders.erase(workDirectory_);
}

std::shared_ptr<CliJob> CliJob::start(const fs::path& cliPath, const std::vector<std::string>& arguments,
                                      Timing timing) {
    auto job = create(arguments, false, timing);
    std::vector<std::string> environment;
    // Drops an inherited value, so the engine sees one TOLVANE_CONTROL_DIR, the one for this job.
    for (auto& entry : currentEnvironment())
        if (!entry.starts_with("TOLVANE_CONTROL_DIR=")) environment.push_back(std::move(entry));
    environment.push_back("TOLVANE_CONTROL_DIR=" + job->controlDirectory_.string());
    // If the spawn throws, the pipe destructors close all four ends.
    Pipe out, err;
    SpawnOptions options;
    options.argv = {cliPath.string()};
    for (auto& a : engineArguments(job->controlDirectory_, arguments)) options.argv.push_back(std::move(a));
    options.environment = std::move(environment);
    options.stdoutFd = out.write;
    options.stderrFd = err.write;
    job->process_ = ChildProcess::spawn(options);  // the destructor removes the work directory on failure
    // No lock is needed yet: the readers have not started and the caller does not hold the job.
    job->pid_ = job->process_->pid();
    // Only the engine may hold the write ends, so their end means the engine's end.
    out.closeWrite();
    err.closeWrite();
    job->startReader("Tolvane stdout", out.releaseRead(), true);
    job->startReader("Tolvane stderr", err.releaseRead(), false);
    return job;
}

std::shared_ptr<CliJob> CliJob::startPrivileged(const fs::path& cliPath,
                                                const std::vector<std::string>& arguments,
                                                std::shared_ptr<PrivilegedLauncher> launcher, Timing timing) {
    // Checked before the job is created, so an unavailable launcher leaves no work directory
    // behind.
    if (!launcher->isAvailable()) {
        const std::string why = launcher->problem();
        throw PrivilegedLaunchError::notAvailable(
            launcher->displayName() + " is not available on this computer." + (why.empty() ? "" : " " + why));
    }
    auto job = create(arguments, true, timing);
    job->launcher_ = launcher;
    Pipe out, err;
    PrivilegedLaunchRequest request;
    request.executable = cliPath;
    request.arguments = engineArguments(job->controlDirectory_, arguments);
    // The SUDO_ variables carry the invoking user's name and ids in the form sudo itself uses.
    request.environment = {{"TOLVANE_CONTROL_DIR", job->controlDirectory_.string()},
                           {"SUDO_USER", loginName()},
                           {"SUDO_UID", std::to_string(::getuid())},
                           {"SUDO_GID", std::to_string(::getgid())}};
    request.stdoutFd = out.write;
    request.stderrFd = err.write;
    try {
        auto result = launcher->launch(request);
        std::lock_guard guard(job->lock_);
        job->process_ = std::move(result.process);
        // The launcher may not know the process ID; kill can then only publish a note.
        if (result.processIdentifier) job->pid_ = *result.processIdentifier;
    } catch (...) {
        // Unlike in start, a failed launch is not thrown to the caller. It is stored in the job,
        // which then runs through the normal ending and reports status 3.
        const auto error = std::current_exception();
        {
            std::lock_guard guard(job->lock_);
            job->launchFailure_ = error;
        }
        job->publishNote("[gui] privileged launch failed: " + describe(error));
    }
    // After a failed launch these may be the last write ends. Closing them lets both readers reach
    // the end of output, without which finish would never run.
    out.closeWrite();
    err.closeWrite();
    job->startReader("Tolvane stdout", out.releaseRead(), true);
    job->startReader("Tolvane stderr", err.releaseRead(), false);
    return job;
}

void CliJob::startReader(const char* name, int fd, bool isStdout) {
    // The captured pointer keeps the job alive until the reader is through, even if the caller
    // drops its own.
    std::thread reader([self = shared_from_this(), fd, isStdout] {
        LineReader::pump(fd, [&](std::string line) { self->handleLine(std::move(line), isStdout); });
        ::close(fd);
        bool last = false;
        {
            std::lock_guard guard(self->lock_);
            // Counted under the lock, so exactly one reader sees 2. By then both outputs are
            // drained, and the done code and the stderr tail are final.
            last = ++self->readersFinished_ == 2;
        }
        if (last) self->finish();
    });
    ::pthread_setname_np(reader.native_handle(), name);
    reader.detach();
}

// Standard error lines are kept as a bounded tail and published as they are; standard output lines
// are parsed. Each is recorded before it is published, so a subscriber that asks the job finds the
// line already counted.
void CliJob::handleLine(std::string line, bool isStdout) {
    if (!isStdout) {
        {
            std::lock_guard guard(lock_);
            stderrTail_ += line;
            stderrTail_ += '\n';
            // Drops the oldest bytes: a tail of 4090 bytes plus a 10-byte line and its newline
            // makes 4101, so the first 5 go.
            if (stderrTail_.size() > kStderrTailBytes)
                stderrTail_.erase(0, stderrTail_.size() - kStderrTailBytes);
        }
        hub_->publish(StderrLine{std::move(line)});
        return;
    }
    CliEvent event = CliEvent::tryParse(line);
    {
        std::lock_guard guard(lock_);
        // A malformed line counts too, because it still shows that something other than the prompt
        // produced output. If several done events arrive, the last one's code stays.
        sawOutputLine_ = true;
        if (const auto* done = event.as<DoneEvent>()) doneEventExitCode_ = done->exitCode;
    }
    hub_->publish(std::move(event));
}

// Runs once, on the reader thread that ended last. It chooses the status in this order: the
// process's own exit status, the code from the done event, then 3.
void CliJob::finish() {
    std::optional<std::int64_t> doneCode;
    std::exception_ptr launchFailure;
    std::shared_ptr<ChildProcess> process;
    bool sawOutput = false;
    std::string stderrTail;
    {
        // Copied out so that the wait below runs without the lock; status queries and cancel
        // requests would otherwise block until the process ended.
        std::lock_guard guard(lock_);
        doneCode = doneEventExitCode_;
        launchFailure = launchFailure_;
        process = process_;
        sawOutput = sawOutputLine_;
        stderrTail = stderrTail_;
    }
    int status = 3;
    if (!launchFailure && process) {
        // A done event limits the wait to doneGrace, and a privileged job without one waits
        // privilegedExitWait. An unprivileged job without a done event passes no limit.
        std::optional<std::chrono::milliseconds> wait;
        if (doneCode) {
            wait = timing_.doneGrace;
        } else if (isPrivileged_) {
            wait = timing_.privilegedExitWait;
        }
        const auto exited = process->waitExit(wait);
        if (exited && isPrivileged_ && !sawOutput && *exited != 0) {
            // The engine never spoke: the prompt itself ended the run.
            const auto error = std::make_exception_ptr(launcher_->failureFromExit(*exited, stderrTail));
            {
                std::lock_guard guard(lock_);
                launchFailure_ = error;
            }
            publishNote("[gui] privileged launch failed: " + describe(error));
            status = 3;
        } else if (exited) {
            status = *exited;  // the real status wins over the done code
        } else if (doneCode) {
            publishNote(
                "[gui] the engine reported done but its process is still winding down; using the reported "
                "exit code");
            // A code outside the int range becomes 3. A plain cast would turn 4294967296 into 0,
            // which reads as success.
            status = *doneCode >= INT_MIN && *doneCode <= INT_MAX ? static_cast<int>(*doneCode) : 3;
        } else {
            publishNote(
                "[gui] the privileged engine closed its output without a done event and has not exited; the "
                "job is "
                "reported as unexpected (3)");
            status = 3;
        }
    }
    // The work directory goes first, so whoever sees the job finished (or its
    // event stream ended) finds it gone.
    cleanupWorkDirectory();
    std::vector<std::function<void(int)>> handlers;
    {
        std::lock_guard guard(lock_);
        if (!exitStatus_) exitStatus_ = status;
        status = *exitStatus_;
        // The flag is set and the list taken under one lock, so a handler is either in this list
        // or finds the job finished and is called at once; it is neither lost nor run twice.
        finished_ = true;
        handlers.swap(completionHandlers_);
    }
    changed_.notify_all();
    hub_->finish();
    // Called without the lock, so a handler may query the job or add another handler.
    for (auto& handler : handlers) handler(status);
}

void CliJob::addCompletionHandler(std::function<void(int)> handler) {
    int status = 0;
    {
        std::lock_guard guard(lock_);
        if (!finished_) {
            completionHandlers_.push_back(std::move(handler));
            return;
        }
        status = *exitStatus_;
    }
    // A handler added after the end runs right here on the caller's thread, while earlier ones run
    // on the last reader's thread.
    handler(status);
}

int CliJob::waitForExit() {
    std::unique_lock guard(lock_);
    // The condition also covers a job that finished before the call. A reader thread must not wait
    // here before finish, since finish needs that thread to end its reading.
    changed_.wait(guard, [&] { return finished_; });
    return *exitStatus_;
}

std::optional<int> CliJob::waitForExit(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    // A timeout gives no value and leaves the job running.
    if (!changed_.wait_for(guard, timeout, [&] { return finished_; })) return std::nullopt;
    return *exitStatus_;
}

bool CliJob::isFinished() const {
    std::lock_guard guard(lock_);
    return finished_;
}

bool CliJob::cancelRequested() const {
    std::lock_guard guard(lock_);
    return cancelRequested_;
}

std::exception_ptr CliJob::launchError() const {
    std::lock_guard guard(lock_);
    return launchFailure_;
}

std::optional<std::string> CliJob::launchErrorText() const {
    const auto error = launchError();
    if (!error) return std::nullopt;
    return describe(error);
}

std::optional<pid_t> CliJob::processIdentifier() const {
    std::lock_guard guard(lock_);
    return pid_;
}

// Can be true before isFinished is: the child may have exited while the readers still drain its
// output.
bool CliJob::exitKnown() const {
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(lock_);
        if (exitStatus_) return true;
        process = process_;
    }
    return process && process->hasExited();
}

bool CliJob::writeMarker(const char* name) const {
    if (controlDirectory_.empty()) return false;
    const fs::path marker = controlDirectory_ / name;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // A marker already there counts as written, because its presence is the request. Once the work
    // directory is removed, the open fails for another reason and this gives false.
    return errno == EEXIST;
}

bool CliJob::signalControl(const char* marker, int signalNumber) {
    if (exitKnown()) return false;
    const bool written = writeMarker(marker);
    // An ordinary user may not signal a root process, so the marker is the only channel for a
    // privileged job.
    if (isPrivileged_) return written;
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(lock_);
        process = process_;
    }
    const bool delivered = process && process->signal(signalNumber);
    // One channel is enough, so a failed marker does not matter when the signal arrived.
    return delivered || written;
}

bool CliJob::requestPause() { return signalControl("pause", SIGUSR1); }

bool CliJob::requestResume() { return signalControl("resume", SIGUSR2); }

// Asks the engine to stop by itself and starts a timer that ends in kill if it does not. Only the
// first call acts; repeated calls return without starting a second timer.
void CliJob::requestCancel() {
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(lock_);
        if (cancelRequested_) return;
        cancelRequested_ = true;
        process = process_;
    }
    if (exitKnown()) return;
    const bool written = writeMarker("cancel");
    if (!isPrivileged_) {
        const bool delivered = process && process->signal(SIGINT);
        // Neither channel reached the engine, so waiting for a graceful stop would be pointless.
        if (!written && !delivered) {
            kill();
            return;
        }
    }
    std::thread([self = shared_from_this()] {
        {
            std::unique_lock guard(self->lock_);
            // Wakes early when finish notifies, so a job that stops in time ends this thread
            // without a kill.
            if (self->changed_.wait_for(guard, self->timing_.cancelEscalation,
                                        [&] { return self->finished_; }))
                return;
        }
        // The job may be unfinished only because its output is still being read; a process that
        // has exited needs no kill.
        if (self->exitKnown()) return;
        self->publishNote("[gui] graceful cancel timed out; terminating the process");
        self->kill();
    }).detach();
}

// Ends the process without asking it. The status is not set here: the readers see the output end
// and finish records it as usual.
void CliJob::kill() {
    if (exitKnown()) return;
    std::shared_ptr<ChildProcess> process;
    std::optional<pid_t> pid;
    {
        std::lock_guard guard(lock_);
        process = process_;
        pid = pid_;
    }
    if (!isPrivileged_) {
        if (process) process->signal(SIGKILL);
        return;
    }
    if (!launcher_ || !pid || !process) {
        publishNote("[gui] cannot terminate the privileged job: its process ID is unknown");
        return;
    }
    // Runs on its own thread so that the caller does not wait for the launcher. The thread holds
    // the job and the process for as long as it needs them.
    std::thread([self = shared_from_this(), process, pid = *pid] {
        // While held, the process stays unreaped, so its pid cannot have been reused.
        const auto hold = process->holdUnreaped();
        if (!hold) return;
        // An exception leaving a detached thread would end the whole program, so a launcher error
        // becomes a note.
        try {
            self->launcher_->terminate(static_cast<std::int32_t>(pid));
        } catch (const std::exception& e) {
            self->publishNote(std::string("[gui] could not terminate the privileged job: ") + e.what());
        }
    }).detach();
}

}  // namespace tolvane
