#pragma once

#include <optional>
#include <string>

namespace tolvane {

// The advice shown when the user quits while a heavy job still runs: the engine
// keeps running on its own, unsupervised.
namespace RunningJobGuard {

struct TerminationAdvice {
    bool shouldConfirm = false;
    std::string message;  // empty when no confirmation is needed
    bool operator==(const TerminationAdvice&) const = default;
};

// activeJobDescription: the running heavy job's engine words, absent when none runs.
TerminationAdvice adviceForTermination(const std::optional<std::string>& activeJobDescription);

}  // namespace RunningJobGuard

}  // namespace tolvane
