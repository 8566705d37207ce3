/*
 * Starts the engine for the app and chooses, per command, between a direct run and one through the
 * privileged launcher. Both public start methods meet in startJob, which makes that choice;
 * startHeavy adds the one-at-a-time rule through active_, while startQuery only remembers its jobs
 * so that the destructor can cancel them. One mutex guards active_ and queries_, and the other
 * members stay const after construction.
 */
#include "core/job_manager.h"

#include "core/cli_commands.h"

namespace tolvane {

JobManager::JobManager(CliRunner runner, std::shared_ptr<PrivilegedLauncher> privilegedLauncher,
                       CliJob::Timing timing, std::function<bool()> processIsRoot)
    : runner_(std::move(runner)),
      privilegedLauncher_(std::move(privilegedLauncher)),
      timing_(timing),
      processIsRoot_(processIsRoot ? std::move(processIsRoot)
                                   : std::function<bool()>(CliCommands::currentProcessIsRoot)) {}

JobManager::~JobManager() {
    std::vector<std::shared_ptr<CliJob>> running;
    {
        // The lock covers only the collecting. Cancelling and waiting work on the strong
        // references in running, which also keep those jobs alive until the loops end.
        std::lock_guard guard(lock_);
        for (const auto& query : queries_)
            if (auto job = query.lock(); job && !job->isFinished()) running.push_back(std::move(job));
    }
    for (const auto& job : running) job->requestCancel();
    // A privileged engine answers a cancel marker alone, in its own time.
    for (const auto& job : running)
        if (!job->isPrivileged()) job->waitForExit();
}

std::string JobManager::foundFromWorkingDirectoryText() const {
    return "The engine at " + runner_.cliPath().string() +
           " was found from the working directory and is used only for runs without administrator rights.";
}

std::shared_ptr<CliJob> JobManager::startJob(const std::vector<std::string>& words) {
    if (CliCommands::requiresRoot(words) && !processIsRoot_()) {
        if (runner_.foundFromWorkingDirectory())
            throw PrivilegedLaunchError::untrustedEngine(foundFromWorkingDirectoryText());
        return CliJob::startPrivileged(runner_.cliPath(), words, privilegedLauncher_, timing_);
    }
    return CliJob::start(runner_.cliPath(), words, timing_);
}

bool JobManager::isBusy() const {
    std::lock_guard guard(lock_);
    return active_ && !active_->isFinished();
}

std::shared_ptr<CliJob> JobManager::startHeavy(const std::vector<std::string>& words) {
    // Held across the check, the start and the assignment, so two threads cannot both find the
    // slot free. When startJob throws, active_ has not been touched.
    std::lock_guard guard(lock_);
    if (active_ && !active_->isFinished()) throw JobManagerError(active_->description());
    auto job = startJob(words);
    active_ = job;
    return job;
}

std::shared_ptr<CliJob> JobManager::startQuery(const std::vector<std::string>& words) {
    // Started before locking, so a slow start does not hold up isBusy or startHeavy.
    auto job = startJob(words);
    std::lock_guard guard(lock_);
    // Dropping ended queries at each start stops the list from growing for the life of the app.
    std::erase_if(queries_, [](const std::weak_ptr<CliJob>& query) {
        const auto known = query.lock();
        return !known || known->isFinished();
    });
    queries_.push_back(job);
    return job;
}

PromptProblem JobManager::administratorPromptProblem() const {
    if (processIsRoot_()) return {};
    if (!privilegedLauncher_) return {"This app has no administrator prompt.", true};
    // An engine that root must not run fails every privileged start, whatever the prompt.
    if (runner_.foundFromWorkingDirectory()) return {foundFromWorkingDirectoryText(), true};
    if (std::string why = untrustedEngineText(runner_.cliPath()); !why.empty()) return {std::move(why), true};
    return privilegedLauncher_->promptProblem();
}

}  // namespace tolvane
