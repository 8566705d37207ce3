#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cli_job.h"
#include "core/cli_runner.h"
#include "core/job_service.h"
#include "core/privileged_launcher.h"

namespace tolvane {

// A heavy start while another heavy job is unfinished.
class JobManagerError : public std::runtime_error {
public:
    explicit JobManagerError(const std::string& activeDescription)
        : std::runtime_error("a job is already running: " + activeDescription),
          description_(activeDescription) {}
    const std::string& activeDescription() const { return description_; }

private:
    std::string description_;
};

// Every engine run of the app: at most one unfinished heavy job, any number of
// queries beside it; commands that read a drive go through the privileged
// launcher unless the app already runs as root.
class JobManager : public JobService {
public:
    JobManager(CliRunner runner, std::shared_ptr<PrivilegedLauncher> privilegedLauncher,
               CliJob::Timing timing = {}, std::function<bool()> processIsRoot = {});
    // Queries still running are cancelled, since nobody is left to read their
    // answers, and the direct ones waited for, so that each removes its work
    // folder. Heavy jobs run on unsupervised (RunningJobGuard says so).
    ~JobManager() override;
    JobManager(const JobManager&) = delete;
    JobManager& operator=(const JobManager&) = delete;

    const std::filesystem::path& cliPath() const override { return runner_.cliPath(); }
    // True while the last heavy job has not finished.
    bool isBusy() const override;
    // Throws JobManagerError while the active heavy job runs, or the start
    // errors of CliJob (then the active job stays as it was).
    std::shared_ptr<CliJob> startHeavy(const std::vector<std::string>& words) override;
    std::shared_ptr<CliJob> startQuery(const std::vector<std::string>& words) override;
    PromptProblem administratorPromptProblem() const override;
    bool appRunsAsRoot() const override { return processIsRoot_(); }

private:
    std::shared_ptr<CliJob> startJob(const std::vector<std::string>& words);
    // Why an engine found from the working directory never runs as administrator.
    std::string foundFromWorkingDirectoryText() const;

    const CliRunner runner_;
    const std::shared_ptr<PrivilegedLauncher> privilegedLauncher_;
    const CliJob::Timing timing_;
    const std::function<bool()> processIsRoot_;
    mutable std::mutex lock_;
    std::shared_ptr<CliJob> active_;
    std::vector<std::weak_ptr<CliJob>> queries_;
};

}  // namespace tolvane
