#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/cli_event.h"

namespace tolvane {

enum class PhaseState { Pending, Active, Done };

struct PhaseInfo {
    std::string name;
    std::int64_t index = 0;  // as the engine gave it at the first announcement
    PhaseState state = PhaseState::Pending;
    bool operator==(const PhaseInfo&) const = default;
};

enum class JobOutcome { Running, Succeeded, SucceededWithWarnings, Cancelled, Failed, DamageFound };

// Folds one job's events into what the job window shows: phases, the current
// phase's counters, rate and remaining time, read errors, capture state, a
// bounded log tail, the engine's version, the last result, mount and problem,
// the exit code and the outcome. Used from one thread at a time.
//
// Phases stand in the order in which they were first announced; the engine's
// index is kept for display only and never reorders them, so a stepper over
// phases() moves forward as new phases arrive even when two phases share or
// swap an index.
class JobProgressAggregator {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t kMaxRateSamples = 30;
    static constexpr std::size_t kMaxLogLines = 1000;
    // Phases whose done and total count bytes.
    static const std::set<std::string>& bytePhases();

    explicit JobProgressAggregator(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Updates the state; true when the event changed anything.
    bool apply(const CliEvent& event);

    const std::vector<PhaseInfo>& phases() const { return phases_; }
    const std::string& currentPhase() const { return currentPhase_; }
    double pct() const { return pct_; }
    std::uint64_t done() const { return done_; }
    std::uint64_t total() const { return total_; }
    double bytesPerSecond() const { return bytesPerSecond_; }
    std::optional<double> eta() const { return eta_; }  // seconds
    std::uint64_t readErrorCount() const { return readErrorCount_; }
    const std::string& captureState() const { return captureState_; }
    const std::string& captureArchiveDir() const { return captureArchiveDir_; }
    const std::string& captureArchiveId() const { return captureArchiveId_; }
    std::uint64_t rawCommitted() const { return rawCommitted_; }
    const std::deque<std::string>& logTail() const { return logTail_; }
    const std::string& toolVersion() const { return toolVersion_; }
    bool protocolTooNew() const { return protocolTooNew_; }
    const std::optional<ResultEvent>& result() const { return result_; }
    const std::optional<MountedEvent>& mounted() const { return mounted_; }
    // The mount command's sentences for volumes it attached but did not mount, in order.
    const std::vector<std::string>& unmountedVolumes() const { return unmountedVolumes_; }
    // Whether a log line is the mount command's warning for such a volume. The
    // engine's tests and the app's read the same lines of that shape from
    // tests/support/unmounted-volume-warnings.ndjson.
    static bool isUnmountedVolumeWarning(const LogEvent& log);
    // The job ended well but did not do all it was asked: a mount left a volume
    // unmounted, or a capture could not read every block.
    bool succeededInPart() const;
    const std::optional<ProblemEvent>& problem() const { return problem_; }
    std::optional<std::int64_t> exitCode() const { return exitCode_; }

    bool currentPhaseIsBytes() const;
    // The last result's raw "health" is exactly the text "fail".
    bool resultReportsDamage() const;
    // The result's "failure" text when it reports damage; empty otherwise.
    std::string damageDetail() const;
    JobOutcome outcome() const;

private:
    struct RateSample {
        std::chrono::steady_clock::time_point at;
        std::uint64_t done;
    };
    void announcePhase(const PhaseEvent& phase);
    void updateRate(const std::string& phase);
    void forgetRate();
    void appendLog(std::string line);
    // Removes the standard-error copy of a log event's message that arrived before the hello.
    void dropEarlyCopy(const std::string& message);

    Clock clock_;
    std::deque<RateSample> rateSamples_;
    std::string rateSamplePhase_;
    bool sawHello_ = false;
    std::vector<PhaseInfo> phases_;
    std::string currentPhase_;
    double pct_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    double bytesPerSecond_ = 0;
    std::optional<double> eta_;
    std::uint64_t readErrorCount_ = 0;
    std::string captureState_ = "running";
    std::string captureArchiveDir_;
    std::string captureArchiveId_;
    std::uint64_t rawCommitted_ = 0;
    std::deque<std::string> logTail_;
    std::vector<std::string> earlyStderr_;  // lines of standard error read before the hello
    std::string toolVersion_;
    bool protocolTooNew_ = false;
    std::optional<ResultEvent> result_;
    std::optional<MountedEvent> mounted_;
    std::vector<std::string> unmountedVolumes_;
    std::optional<ProblemEvent> problem_;
    std::optional<std::int64_t> exitCode_;
};

// Problem codes that the screens treat alike.
namespace JobProblemCatalog {
// True for a present problem whose code says the capture could not lock its
// source: source-volume-busy, source-volume-lock-failed, source-volume-dismount-failed.
bool isSourceLockProblem(const std::optional<ProblemEvent>& problem);
}  // namespace JobProblemCatalog

}  // namespace tolvane
