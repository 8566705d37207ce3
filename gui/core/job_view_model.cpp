/*
 * Turns the events of one engine job into the state and sentences a job window shows. The job's
 * handler pushes events into an EventPump, which gathers them under a lock and delivers them as a
 * batch on the main queue; JobViewModel then folds the batch into its aggregator and notifies
 * once. Completion is posted to the same queue, and finish drains the pump first so that the last
 * events are counted before the end is shown. The text functions only read the aggregator, the
 * pending flags and the copied phases.
 */
#include "core/job_view_model.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/byte_format.h"
#include "core/event_hub.h"
#include "core/mounts_view_model.h"
#include "core/shell_quoting.h"

namespace tolvane {
namespace {

// Smaller than the aggregator's own limit of 1000 lines, which the diagnostic report uses in full.
constexpr std::size_t kShownLogLines = 400;

// The chunk commit that makes a pause durable reports a checkpoint first: the
// pause is still on its way then, however long the journal takes to reach the
// disk. Any other capture state answers the request; a capture that moves on
// from imaging without pausing (asked during its last block) never will.
bool endsPendingPause(const CliEvent& event) {
    if (const auto* state = event.as<CaptureStateEvent>()) return state->state != "checkpoint";
    if (const auto* phase = event.as<PhaseEvent>()) return phase->name != "imaging";
    return false;
}

// Names the same three codes as JobProblemCatalog::isSourceLockProblem; a code added to one must
// be added to the other for the two to agree.
bool isSourceLockCode(const std::string& code) {
    return code == "source-volume-busy" || code == "source-volume-lock-failed" ||
           code == "source-volume-dismount-failed";
}

}  // namespace

void EventPump::push(CliEvent event) {
    {
        std::lock_guard guard(lock_);
        pending_.push_back(std::move(event));
        // At most one delayed drain is outstanding per batch. If 500 events arrive within one
        // interval, the first schedules the drain and the other 499 only join pending_.
        if (scheduled_) return;
        scheduled_ = true;
    }
    // Scheduled after the lock is released. The weak pointer lets the pump go away before the
    // delay is over; the task then does nothing.
    queue_.postDelayed(kInterval, [weak = weak_from_this()] {
        if (const auto pump = weak.lock()) pump->drainNow();
    });
}

void EventPump::drainNow() {
    std::vector<CliEvent> batch;
    {
        std::lock_guard guard(lock_);
        // Taking the batch and clearing scheduled_ under one lock loses no event: a push either
        // lands in this batch or schedules a new drain. The callback runs outside the lock, so
        // push is not held up by it. When finish drains early, the task already scheduled may find
        // nothing, which is harmless.
        batch.swap(pending_);
        scheduled_ = false;
    }
    if (!batch.empty() && onDrain_) onDrain_(std::move(batch));
}

std::shared_ptr<JobViewModel> JobViewModel::create(std::shared_ptr<CliJob> job, std::string title,
                                                   bool canReviewBestEffort, MainQueue& queue) {
    // The wiring is done here and not in the constructor because the callbacks need a weak
    // pointer, which exists only once a shared_ptr owns the model.
    std::shared_ptr<JobViewModel> model(
        new JobViewModel(std::move(job), std::move(title), canReviewBestEffort, queue));
    // Set before any event can arrive, since drainNow discards a batch when there is no callback.
    model->pump_->setOnDrain([weak = std::weak_ptr<JobViewModel>(model)](std::vector<CliEvent> batch) {
        if (const auto self = weak.lock()) self->apply(batch);
    });
    // The handler keeps the pump, not the view model; the job replays its history at once.
    model->job_->addEventHandler([pump = model->pump_](const CliEvent& event) { pump->push(event); });
    // Added after the event handler, so the replayed history is in the pump before finish drains
    // it. The queue is captured by reference and must therefore outlive the job's use of this
    // handler; the model need not, as the weak pointer covers its end.
    model->job_->addCompletionHandler([weak = std::weak_ptr<JobViewModel>(model), &queue](int status) {
        queue.post([weak, status] {
            if (const auto self = weak.lock()) self->finish(status);
        });
    });
    return model;
}

JobViewModel::JobViewModel(std::shared_ptr<CliJob> job, std::string title, bool canReviewBestEffort,
                           MainQueue& queue)
    : id_(makeUuid()),
      title_(std::move(title)),
      job_(std::move(job)),
      canReviewBestEffort_(canReviewBestEffort),
      pump_(std::make_shared<EventPump>(queue)) {}

// Only records that a cancel was asked for, which changes the texts and turns off pausing and
// resuming. It sends nothing to the job.
void JobViewModel::markCancelPending() {
    cancelPending_ = true;
    ++revision_;
    notifyChanged();
}

bool JobViewModel::requestPause() {
    // When the job does not take the request, the state stays as it was and the caller learns it
    // from the result. Otherwise pausePending_ holds until apply sees an event that
    // endsPendingPause accepts.
    const bool sent = job_->requestPause();
    if (sent) {
        pausePending_ = true;
        ++revision_;
        notifyChanged();
    }
    return sent;
}

void JobViewModel::refreshLogLines() {
    const auto& tail = aggregator_.logTail();
    // With 1000 lines in the tail, 600 are skipped and the last 400 shown. With 400 or fewer, skip
    // is 0 and the unsigned subtraction is not made.
    const std::size_t skip = tail.size() > kShownLogLines ? tail.size() - kShownLogLines : 0;
    logLines_.assign(tail.begin() + static_cast<std::ptrdiff_t>(skip), tail.end());
}

void JobViewModel::apply(const std::vector<CliEvent>& batch) {
    bool changed = false;
    bool phase = false;
    bool pauseCleared = false;
    for (const CliEvent& event : batch) {
        if (aggregator_.apply(event)) changed = true;
        // Only these two events alter the phase list, so the copy in phases_ is left alone for
        // batches of mere progress.
        if (event.as<PhaseEvent>() != nullptr || event.as<DoneEvent>() != nullptr) phase = true;
        if (pausePending_ && endsPendingPause(event)) {
            pausePending_ = false;
            pauseCleared = true;
        }
    }
    if (!changed) {
        if (pauseCleared) notifyChanged();
        return;
    }
    refreshLogLines();
    if (phase) phases_ = aggregator_.phases();
    ++revision_;
    notifyChanged();
}

void JobViewModel::finish(int exitCode) {
    // Events still waiting for their delayed drain must be applied first. Otherwise the done event
    // among them would be missed and the process status used in its place.
    pump_->drainNow();
    // An engine that died without a done event would leave the outcome at Running for good. A
    // made-up done event with the process status, say 9, turns that into Failed; an exit code the
    // engine did report is kept.
    if (!aggregator_.exitCode()) {
        JSONValue::Object empty;
        aggregator_.apply(CliEvent(DoneEvent{exitCode, JSONValue::makeObject(std::move(empty))}));
    }
    phases_ = aggregator_.phases();
    refreshLogLines();
    completionObserved_ = true;
    ++revision_;
    notifyChanged();
    // Called last, so the listener sees the final phases, log and outcome.
    if (onFinished) onFinished(*this);
}

bool JobViewModel::isCaptureDescription(const std::string& description) {
    // Matches whole words only: "archive /dev/sdb" and "archive" pass, "archives" does not. A
    // description shorter than the word simply compares unequal.
    const auto startsWithWord = [&](const std::string& word) {
        return description.compare(0, word.size(), word) == 0 &&
               (description.size() == word.size() || description[word.size()] == ' ');
    };
    return startsWithWord("archive") || startsWithWord("resume");
}

std::string JobViewModel::commandLine() const { return ShellQuoting::displayCommand(job_->words()); }

bool JobViewModel::isCaptureJob() const { return isCaptureDescription(job_->description()); }

bool JobViewModel::canPause() const {
    // The phase test limits pausing to imaging. pausePending_ blocks a second request while the
    // first is unanswered.
    return isCaptureJob() && !aggregator_.exitCode() && !cancelPending_ && !pausePending_ &&
           aggregator_.captureState() != "paused" && aggregator_.currentPhase() == "imaging";
}

bool JobViewModel::canResume() const {
    return isCaptureJob() && !aggregator_.exitCode() && !cancelPending_ &&
           aggregator_.captureState() == "paused";
}

bool JobViewModel::showPause() const {
    // Looser than canPause: it stays true while a pause or cancel is pending and in phases other
    // than imaging. Until a capture has an exit code, exactly one of showPause and showResume is
    // true.
    return isCaptureJob() && !aggregator_.exitCode() && aggregator_.captureState() != "paused";
}

bool JobViewModel::showResume() const {
    return isCaptureJob() && !aggregator_.exitCode() && aggregator_.captureState() == "paused";
}

std::string JobViewModel::progressDetail() const {
    // A total of zero means there is nothing to measure against, so no text is given. Outside the
    // byte phases the figures are plain counts, such as "3 of 12".
    if (aggregator_.total() == 0) return {};
    if (aggregator_.currentPhaseIsBytes())
        return ByteFormat::human(aggregator_.done()) + " of " + ByteFormat::human(aggregator_.total());
    return std::to_string(aggregator_.done()) + " of " + std::to_string(aggregator_.total());
}

std::string JobViewModel::readErrorText() const {
    if (aggregator_.readErrorCount() == 0) return {};
    return std::to_string(aggregator_.readErrorCount()) +
           " unreadable region(s) so far \xE2\x80\x94 archived as zeros and listed in the manifest with any "
           "affected files.";
}

bool JobViewModel::manifestWritten() const {
    for (const PhaseInfo& phase : phases_) {
        // A phase other than imaging and manifest that has been entered is taken as proof that the
        // manifest is behind it. So verify being Active gives true, while manifest being Active
        // does not, as it is still being written.
        if (phase.name != "imaging" && phase.name != "manifest" && phase.state != PhaseState::Pending)
            return true;
        if (phase.name == "manifest" && phase.state == PhaseState::Done) return true;
    }
    return false;
}

std::string JobViewModel::cancelConsequenceText() const {
    // Tested before the manifest, so a capture speaks of its checkpoints even in its later phases.
    if (isCaptureJob())
        return "Completed chunk checkpoints are retained. Resume capture can continue this capture from its "
               "last "
               "committed boundary.";
    if (manifestWritten())
        return "The manifest is already written, so Repair can resume this archive where it left off.";
    return "The command will stop after its current safe cancellation point.";
}

bool JobViewModel::showSourceLockRecovery() const {
    // Waits for completionObserved_ and not just the done event, so recovery is offered only after
    // finish has run.
    return completionObserved_ && aggregator_.exitCode() && isCaptureJob() && aggregator_.problem() &&
           isSourceLockCode(aggregator_.problem()->code);
}

std::string JobViewModel::sourceLockRecoverySummary() const {
    // Only this code means the claim succeeded and the unmount then failed. The other two lock
    // codes share the text below.
    if (aggregator_.problem() && aggregator_.problem()->code == "source-volume-dismount-failed")
        return "Tolvane claimed the source disk, but Linux would not unmount its volumes. The claim was "
               "released "
               "and no source sectors were copied.";
    return "Tolvane asked Linux to unmount the source volumes before reading. That was refused because "
           "something "
           "still has them open, so no source sectors were copied. A network save location does not cause "
           "this "
           "refusal unless that share is hosted from the same source disk.";
}

std::optional<std::string> JobViewModel::resultFolder() const {
    const auto& result = aggregator_.result();
    if (!result) return std::nullopt;
    // A folder named by the result comes first, with archive_dir ahead of archive. Failing that,
    // the folder holding the output file is used: "/data/img/disk.raw" gives "/data/img". Members
    // that are not text are passed over.
    for (const char* key : {"archive_dir", "archive"}) {
        if (const auto member = result->raw.member(key))
            if (const auto text = member->stringValue()) return *text;
    }
    if (const auto member = result->raw.member("output"))
        if (const auto text = member->stringValue())
            return std::filesystem::path(*text).parent_path().string();
    return std::nullopt;
}

// Counts of 1 and 3 give "1 damaged piece was replaced from another copy, and 3 damaged pieces
// were rebuilt from recovery data". A count below one drops its clause, and two such counts give
// the empty text that finishedWorkText reads as nothing fixed.
std::string JobViewModel::describeRepairedPieces(std::int64_t fromCopies, std::int64_t fromRecoveryData) {
    const auto pieces = [](std::int64_t n, const char* how) {
        return std::to_string(n) + (n == 1 ? " damaged piece was " : " damaged pieces were ") + how;
    };
    std::string text;
    if (fromCopies >= 1) text = pieces(fromCopies, "replaced from another copy");
    if (fromRecoveryData >= 1)
        text += (text.empty() ? "" : ", and ") + pieces(fromRecoveryData, "rebuilt from recovery data");
    return text;
}

std::optional<std::string> JobViewModel::finishedWorkText(const JobProgressAggregator& aggregator) {
    // Only a success without read errors gets a specific sentence. For the rest, nullopt sends
    // outcomeText to its general wording.
    if (aggregator.outcome() != JobOutcome::Succeeded) return std::nullopt;
    // Checked ahead of the result, so a mount that left volumes out is not reported as a plain
    // success.
    if (const auto& mounted = aggregator.mounted(); mounted && !aggregator.unmountedVolumes().empty()) {
        return std::string(mounted->mountPoints.empty()
                               ? "The image is attached read-only, but no volume was mounted. "
                               : "Mounted, but not every volume: ") +
               describeUnmountedVolumes(aggregator.unmountedVolumes());
    }
    const auto& result = aggregator.result();
    if (!result) return std::nullopt;
    // A member that is missing or not an integer counts as zero, which leaves its clause out.
    const auto count = [&](const char* key) {
        const auto value = result->raw.member(key);
        return value ? value->int64Value().value_or(0) : std::int64_t{0};
    };
    if (result->cmd == "repair") {
        std::string fixed =
            describeRepairedPieces(count("chunks_from_replicas"), count("chunks_repaired_par2"));
        const std::int64_t recreated = count("par2_created");
        // With nothing else fixed and 2 recreated, the clause stands alone as "recovery data was
        // recreated for 2 pieces"; otherwise ", and " joins it to the repairs.
        if (recreated >= 1)
            fixed += std::string(fixed.empty() ? "" : ", and ") + "recovery data was recreated for " +
                     std::to_string(recreated) + " piece" + (recreated == 1 ? "" : "s");
        if (fixed.empty()) return std::nullopt;
        return "Done. Fixed: " + fixed + ". The archive was checked afterwards and is healthy.";
    }
    // This command reports the same two figures under other member names than repair does.
    if (result->cmd == "repair-set") {
        const std::string fixed =
            describeRepairedPieces(count("chunks_from_copies"), count("chunks_from_recovery_data"));
        if (fixed.empty()) return std::nullopt;
        return "Done. Fixed: " + fixed + ". Every repaired copy was checked afterwards.";
    }
    return std::nullopt;
}

std::string JobViewModel::outcomeText() const {
    if (auto finished = finishedWorkText(aggregator_)) return *finished;
    return outcomeText(aggregator_.outcome(), cancelPending_, aggregator_.captureState() == "paused",
                       pausePending_, isCaptureJob(), aggregator_.rawCommitted(),
                       aggregator_.readErrorCount(), aggregator_.problem().has_value(),
                       aggregator_.exitCode(), aggregator_.damageDetail());
}

std::string JobViewModel::outcomeText(JobOutcome outcome, bool cancelPending, bool isPaused,
                                      bool pausePending, bool isCaptureJob, std::uint64_t rawCommitted,
                                      std::uint64_t readErrors, bool hasKnownProblem,
                                      std::optional<std::int64_t> exitCode, const std::string& damageDetail) {
    switch (outcome) {
        case JobOutcome::Running:
            // The order ranks the states: a cancel asked for during a pause reads as cancelling,
            // and a pause that has been reached hides the pending one.
            if (cancelPending) return "Cancelling\xE2\x80\xA6";
            if (isPaused)
                return "Paused safely at " + ByteFormat::human(rawCommitted) +
                       ". Source volumes stay unmounted; choose Resume to continue.";
            if (pausePending) return "Pausing after the current chunk checkpoint\xE2\x80\xA6";
            return "Running\xE2\x80\xA6";
        case JobOutcome::Succeeded:
            if (isCaptureJob)
                return "Done. The archive is written, and every piece of it was checked against its own "
                       "checksum. "
                       "Nothing else is needed.";
            return "Done. Nothing reported a problem.";
        case JobOutcome::SucceededWithWarnings:
            // JobProgressAggregator::outcome gives this outcome only with at least one read error,
            // so the zero case arises only when the arguments come from elsewhere.
            if (readErrors == 0)
                return "Done. The archive is written and verified. Some notes were recorded along the way; "
                       "the log "
                       "below has them.";
            if (readErrors == 1)
                return "Done. The archive is written and verified. 1 region of the source could not be read, "
                       "so it "
                       "was recorded as zeros and listed in the manifest along with any files affected. That "
                       "is a "
                       "record of the drive's condition, not a fault in the archive.";
            return "Done. The archive is written and verified. " + std::to_string(readErrors) +
                   " regions of the source could not be read, so they were recorded as zeros and listed in "
                   "the "
                   "manifest along with any files affected. That is a record of the drive's condition, not a "
                   "fault "
                   "in the archive.";
        case JobOutcome::Cancelled:
            if (isCaptureJob)
                return "Stopped. Completed chunk checkpoints were retained; use Resume capture on this "
                       "incomplete "
                       "archive to continue.";
            return "Cancelled. No completed archive data was removed.";
        case JobOutcome::Failed:
            // A known problem has its own explanation, so the exit code is left out here. The
            // other failures end with it, as it is the best clue there is.
            if (hasKnownProblem)
                return "This did not finish. What went wrong, and what to do about it, is below.";
            if (isCaptureJob)
                return "This did not finish, so there is no complete archive to use yet. Nothing on the "
                       "source drive "
                       "was changed. The log below shows where it stopped." +
                       reportingCode(exitCode);
            return "This did not finish, and nothing was changed. The log below shows where it stopped." +
                   reportingCode(exitCode);
        case JobOutcome::DamageFound:
            if (!damageDetail.empty())
                return "The check finished and found damage: " + damageDetail +
                       ". Nothing was changed. Repair, on this archive's card, can rebuild the damaged piece "
                       "from "
                       "the archive's own recovery data or from another copy.";
            return "The check finished and found damage. Nothing was changed. Repair, on this archive's "
                   "card, can "
                   "rebuild the damaged piece from the archive's own recovery data or from another copy.";
    }
    return {};
}

std::string JobViewModel::reportingCode(std::optional<std::int64_t> exitCode) {
    if (!exitCode) return {};
    // Begins with a space because it is appended straight after a full stop.
    return " Exit code " + std::to_string(*exitCode) + ", if you report this.";
}

std::string JobViewModel::etaText(double seconds) {
    // The aggregator's estimates are finite and positive; anything else reads as zero.
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // Converting a double beyond the integer's range is undefined, so the value is capped first.
    // Half the maximum becomes 2^62 as a double, which still fits, whereas the full maximum would
    // round up to 2^63 and not fit.
    const double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
    const auto s = static_cast<std::int64_t>(std::trunc(std::min(seconds, limit)));
    char text[96];
    // 125.9 seconds are cut to 125 and read "2m 05s remaining"; 3725 seconds read "1h 02m
    // remaining", with the odd seconds dropped.
    if (s < 3600) {
        std::snprintf(text, sizeof text, "%lldm %02llds remaining", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    } else {
        std::snprintf(text, sizeof text, "%lldh %02lldm remaining", static_cast<long long>(s / 3600),
                      static_cast<long long>((s % 3600) / 60));
    }
    return text;
}

std::string JobViewModel::diagnosticReport() const {
    std::string report = "Tolvane diagnostic report\n";
    report += "Job: " + job_->description() + "\n";
    report += "Engine version: " + aggregator_.toolVersion() + "\n";
    // The report can be made while the job runs, when there is no exit code yet.
    report +=
        "Exit code: " + (aggregator_.exitCode() ? std::to_string(*aggregator_.exitCode()) : "(running)") +
        "\n";
    if (const auto& problem = aggregator_.problem()) {
        report += "Known problem: " + problem->code + "\n";
        report += problem->title + "\n";
        report += problem->detail + "\n";
        for (const std::string& step : problem->steps) report += "- " + step + "\n";
    }
    report += "\nRecent log:\n";
    // Takes the aggregator's whole tail and not logLines_, so it can hold more lines than the
    // window shows.
    for (const std::string& line : aggregator_.logTail()) report += line + "\n";
    return report;
}

std::optional<std::vector<std::string>> JobViewModel::sourceOfflineRetryArguments() const {
    // A retry needs a capture that reported "failed" along with both its folder and its archive
    // id. Without either value the command could not name the archive to go on with, so none is
    // offered.
    if (aggregator_.captureState() != "failed" || aggregator_.captureArchiveDir().empty() ||
        aggregator_.captureArchiveId().empty())
        return std::nullopt;
    // The words are separate arguments, the form startHeavy takes, so a folder with spaces needs
    // no quoting.
    return std::vector<std::string>{"resume", aggregator_.captureArchiveDir(), "--retry-archive-id",
                                    aggregator_.captureArchiveId()};
}

}  // namespace tolvane
