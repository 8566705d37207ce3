/*
 * Turns the description of a running job into the quit confirmation, keeping no state and touching
 * no job.
 */
#include "core/running_job_guard.h"

namespace tolvane::RunningJobGuard {

TerminationAdvice adviceForTermination(const std::optional<std::string>& activeJobDescription) {
    // Only an absent value means no job: an empty description still asks for confirmation.
    if (!activeJobDescription) return {};
    return {true, "A job is still running (" + *activeJobDescription +
                      "). Quitting Tolvane "
                      "leaves the engine running unsupervised: it keeps its own journal "
                      "and status files, but you will not see its progress or be able "
                      "to pause or cancel it from here. Cancel the job first, or keep "
                      "Tolvane open until it finishes."};
}

}  // namespace tolvane::RunningJobGuard
