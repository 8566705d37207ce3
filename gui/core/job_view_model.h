#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_model.h"
#include "core/cli_event.h"
#include "core/cli_job.h"
#include "core/job_progress_aggregator.h"
#include "core/observable.h"

namespace tolvane {

// Hands the events of a job's reader threads to the main thread in batches, at
// most one batch every 100 ms, in arrival order.
class EventPump : public std::enable_shared_from_this<EventPump> {
public:
    static constexpr std::chrono::milliseconds kInterval{100};

    explicit EventPump(MainQueue& queue) : queue_(queue) {}
    // Any thread.
    void push(CliEvent event);
    // Main thread: hands what is pending to onDrain now.
    void drainNow();
    void setOnDrain(std::function<void(std::vector<CliEvent>)> onDrain) { onDrain_ = std::move(onDrain); }

private:
    MainQueue& queue_;
    std::mutex lock_;
    std::vector<CliEvent> pending_;
    bool scheduled_ = false;
    std::function<void(std::vector<CliEvent>)> onDrain_;
};

// The main-thread face of one heavy engine job: the aggregator fed through the
// pump, what the job window, the banner and the chip draw, the verdict and the
// other sentences the user reads, and the diagnostic report.
class JobViewModel : public HeavyJobView, public std::enable_shared_from_this<JobViewModel> {
public:
    // Registers on the job at once; the job replays what it already published.
    static std::shared_ptr<JobViewModel> create(std::shared_ptr<CliJob> job, std::string title,
                                                bool canReviewBestEffort, MainQueue& queue);

    const std::string& id() const { return id_; }
    std::string title() const override { return title_; }
    std::string description() const override { return job_->description(); }
    // The command words as a one-line, quoted command line.
    std::string commandLine() const;
    const JobProgressAggregator& aggregator() const override { return aggregator_; }
    const std::shared_ptr<CliJob>& job() const { return job_; }
    std::int64_t revision() const { return revision_; }
    const std::vector<PhaseInfo>& phases() const { return phases_; }
    const std::vector<std::string>& logLines() const { return logLines_; }
    bool cancelPending() const { return cancelPending_; }
    bool pausePending() const override { return pausePending_; }
    bool completionObserved() const { return completionObserved_; }
    bool canReviewBestEffort() const { return canReviewBestEffort_; }

    // The window's confirmed cancel (the window asks the job itself).
    void markCancelPending();
    // Asks the job to pause; on success a pause is pending until the engine answers
    // with a capture state other than a checkpoint, or leaves imaging.
    bool requestPause();

    std::function<void(JobViewModel&)> onFinished;
    std::function<void()> onClose;
    std::function<void()> onRetrySourceOffline;
    std::function<void()> onReviewBestEffort;

    bool isCaptureJob() const;
    bool canPause() const;
    bool canResume() const;
    bool showPause() const;
    bool showResume() const;
    std::string progressDetail() const;
    std::string readErrorText() const;
    bool manifestWritten() const;
    std::string cancelConsequenceText() const;
    bool showSourceLockRecovery() const;
    std::string sourceLockRecoverySummary() const;
    std::optional<std::string> resultFolder() const;
    std::string outcomeText() const override;
    std::string diagnosticReport() const;
    std::optional<std::vector<std::string>> sourceOfflineRetryArguments() const;

    static std::string outcomeText(JobOutcome outcome, bool cancelPending, bool isPaused, bool pausePending,
                                   bool isCaptureJob, std::uint64_t rawCommitted, std::uint64_t readErrors,
                                   bool hasKnownProblem, std::optional<std::int64_t> exitCode,
                                   const std::string& damageDetail);
    // What a job that ended with 0 did beyond "nothing reported a problem": the
    // pieces a repair fixed, the volumes a mount could not mount; none otherwise.
    static std::optional<std::string> finishedWorkText(const JobProgressAggregator& aggregator);
    // "2 damaged pieces were replaced from another copy, and 1 damaged piece was
    // rebuilt from recovery data"; empty when both are 0.
    static std::string describeRepairedPieces(std::int64_t fromCopies, std::int64_t fromRecoveryData);
    static std::string reportingCode(std::optional<std::int64_t> exitCode);
    static std::string etaText(double seconds);

    // Whether a job's command words make it a capture (archive or resume).
    static bool isCaptureDescription(const std::string& description);

private:
    JobViewModel(std::shared_ptr<CliJob> job, std::string title, bool canReviewBestEffort, MainQueue& queue);
    void apply(const std::vector<CliEvent>& batch);
    void finish(int exitCode);
    void refreshLogLines();

    std::string id_;
    std::string title_;
    std::shared_ptr<CliJob> job_;
    std::int64_t revision_ = 0;
    std::vector<PhaseInfo> phases_;
    std::vector<std::string> logLines_;
    bool cancelPending_ = false;
    bool pausePending_ = false;
    bool completionObserved_ = false;
    bool canReviewBestEffort_ = false;
    JobProgressAggregator aggregator_;
    std::shared_ptr<EventPump> pump_;
};

}  // namespace tolvane
