#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cli_event.h"
#include "core/cli_job.h"
#include "core/observable.h"

namespace tolvane {

// Everything a short engine run (a query) produced.
struct QueryOutcome {
    std::vector<CliEvent> events;  // in publication order, standard-error lines included
    std::int32_t exitCode = 0;
    std::optional<std::string> launchError;  // the description of a failed privileged launch
    bool launchCancelledByUser = false;      // that launch failed because the prompt was dismissed

    // The messages of the log events whose level is exactly "error", in order.
    std::vector<std::string> errorMessages() const;
    // One sentence for a query that did not succeed: the launch error, else the
    // error messages joined with "; ", else "The command ended with code <n>.".
    std::string failureSummary() const;

    // The payload of the first event of type T, if any.
    template <typename T>
    std::optional<T> first() const {
        for (const auto& event : events)
            if (const T* payload = event.as<T>()) return *payload;
        return std::nullopt;
    }
};

namespace CliQuery {

// Blocks until the started job has ended and returns all it produced. Never throws.
QueryOutcome drain(const std::shared_ptr<CliJob>& job);

// Collects the outcome when the job ends, without holding any thread meanwhile,
// and hands it to done on the main queue. Never throws.
void drainAsync(const std::shared_ptr<CliJob>& job, MainQueue& queue, std::function<void(QueryOutcome)> done);

}  // namespace CliQuery
}  // namespace tolvane
