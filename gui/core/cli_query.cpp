#include "core/cli_query.h"

#include "core/privileged_launcher.h"

namespace tolvane {

std::vector<std::string> QueryOutcome::errorMessages() const {
    std::vector<std::string> messages;
    for (const auto& event : events)
        if (const auto* log = event.as<LogEvent>(); log && log->level == "error")
            messages.push_back(log->message);
    return messages;
}

std::string QueryOutcome::failureSummary() const {
    if (launchError) return *launchError;
    const auto messages = errorMessages();
    if (!messages.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < messages.size(); ++i) joined += (i ? "; " : "") + messages[i];
        return joined;
    }
    return "The command ended with code " + std::to_string(exitCode) + ".";
}

namespace CliQuery {
namespace {

// The job has finished: its hub replays the whole history and then ends.
QueryOutcome collectFinished(const std::shared_ptr<CliJob>& job, int status) {
    QueryOutcome outcome;
    auto stream = job->events();
    while (auto event = stream->next()) outcome.events.push_back(std::move(*event));
    outcome.exitCode = status;
    outcome.launchError = job->launchErrorText();
    if (const auto error = job->launchError()) {
        try {
            std::rethrow_exception(error);
        } catch (const PrivilegedLaunchError& launch) {
            outcome.launchCancelledByUser = launch.kind() == PrivilegedLaunchError::Kind::CancelledByUser;
        } catch (...) {
            // Any other launch error is told by its text alone.
        }
    }
    return outcome;
}

}  // namespace

QueryOutcome drain(const std::shared_ptr<CliJob>& job) {
    const int status = job->waitForExit();
    return collectFinished(job, status);
}

void drainAsync(const std::shared_ptr<CliJob>& job, MainQueue& queue,
                std::function<void(QueryOutcome)> done) {
    // The completion handler runs after the job's hub has finished, on the
    // thread that ended the job (or here, when it already has).
    job->addCompletionHandler([job, &queue, done = std::move(done)](int status) mutable {
        auto outcome = std::make_shared<QueryOutcome>(collectFinished(job, status));
        queue.post([done = std::move(done), outcome] { done(std::move(*outcome)); });
    });
}

}  // namespace CliQuery
}  // namespace tolvane
