#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/cli_job.h"

namespace tolvane {

// What the screens need of the job manager: the engine's path, the one-heavy-
// job rule and the two ways of starting the engine. The app's JobManager is the
// real one; tests hand view models a fake.
class JobService {
public:
    virtual ~JobService() = default;
    virtual const std::filesystem::path& cliPath() const = 0;
    // True while the last heavy job has not finished.
    virtual bool isBusy() const = 0;
    // Throws JobManagerError while the heavy job runs, or the engine's start errors.
    virtual std::shared_ptr<CliJob> startHeavy(const std::vector<std::string>& words) = 0;
    // Starts beside any heavy job; throws when the engine cannot be started.
    virtual std::shared_ptr<CliJob> startQuery(const std::vector<std::string>& words) = 0;
    // Why the administrator prompt that privileged runs need cannot be shown,
    // with what to install; empty when nothing is known to be missing (or the
    // app runs as root and needs no prompt).
    virtual PromptProblem administratorPromptProblem() const { return {}; }
    // The app itself runs as root: no engine run asks for an administrator password.
    virtual bool appRunsAsRoot() const { return false; }
};

}  // namespace tolvane
