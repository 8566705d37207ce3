/*
 * Folds the engine's events, one at a time, into the current state of a job. apply picks the
 * branch for the event type and returns whether the event was used; phase and progress events feed
 * the counters and the rate window, log and standard error lines feed the bounded tail. The
 * outcome is not stored but worked out on demand from the exit code, the read error count and the
 * last result. Order matters: the hello event decides whether later standard error lines are still
 * taken.
 */
#include "core/job_progress_aggregator.h"

#include <algorithm>

namespace tolvane {

const std::set<std::string>& JobProgressAggregator::bytePhases() {
    static const std::set<std::string> phases{"imaging",      "extract",       "verify",
                                              "verify-image", "verify-frames", "catalog"};
    return phases;
}

bool JobProgressAggregator::isUnmountedVolumeWarning(const LogEvent& log) {
    // "Volume <n> (<filesystem>, <device>) is attached read-only but was not mounted: <reason>"
    static constexpr std::string_view kLead = "Volume ";
    static constexpr std::string_view kVerdict = ") is attached read-only but was not mounted: ";
    const std::string& m = log.message;
    if (log.level != "warn" || !m.starts_with(kLead)) return false;
    // For "Volume 2 (ntfs, /dev/sdb2) is attached..." the scan starts at 7 and stops at 8, where "
    // (" must follow. With no digit at all the line is rejected. at may equal m.size(), a position
    // compare accepts and reports as a mismatch.
    std::size_t at = kLead.size();
    const std::size_t digits = at;
    while (at < m.size() && m[at] >= '0' && m[at] <= '9') ++at;
    if (at == digits || m.compare(at, 2, " (") != 0) return false;
    return m.find(kVerdict, at) != std::string::npos;
}

bool JobProgressAggregator::succeededInPart() const {
    // A running, cancelled or failed job is never a partial success. Unmounted volumes count only
    // once a mounted event has arrived.
    const JobOutcome ended = outcome();
    if (ended != JobOutcome::Succeeded && ended != JobOutcome::SucceededWithWarnings) return false;
    return (mounted_ && !unmountedVolumes_.empty()) ||
           (ended == JobOutcome::SucceededWithWarnings && readErrorCount_ > 0);
}

JobProgressAggregator::JobProgressAggregator(Clock clock) : clock_(std::move(clock)) {}

bool JobProgressAggregator::apply(const CliEvent& event) {
    if (const auto* hello = event.as<HelloEvent>()) {
        sawHello_ = true;
        toolVersion_ = hello->version;
        protocolTooNew_ = hello->protocolVersion > CliEvent::supportedProtocol;
    } else if (const auto* log = event.as<LogEvent>()) {
        // The early copy leaves before the new line enters. The other way round, a full tail would
        // push out an older line to make room for a message it already held.
        dropEarlyCopy(log->message);
        appendLog("[" + log->level + "] " + log->message);
        if (isUnmountedVolumeWarning(*log)) unmountedVolumes_.push_back(log->message);
    } else if (const auto* problem = event.as<ProblemEvent>()) {
        problem_ = *problem;
    } else if (const auto* phase = event.as<PhaseEvent>()) {
        announcePhase(*phase);
    } else if (const auto* progress = event.as<ProgressEvent>()) {
        // Progress also names its phase, so the current phase is right even without an
        // announcement. done_ and total_ must be set before updateRate, which samples them.
        currentPhase_ = progress->phase;
        pct_ = progress->pct;
        done_ = progress->done;
        total_ = progress->total;
        updateRate(progress->phase);
    } else if (const auto* readError = event.as<ReadErrorEvent>()) {
        readErrorCount_ = readError->count;
    } else if (const auto* state = event.as<CaptureStateEvent>()) {
        captureState_ = state->state;
        // Figures from before a pause say nothing of the speed after it.
        if (state->state == "paused" || state->state == "running") forgetRate();
        captureArchiveDir_ = state->archiveDir;
        rawCommitted_ = state->rawCommitted;
        captureArchiveId_ = state->archiveId();
    } else if (const auto* result = event.as<ResultEvent>()) {
        result_ = *result;
    } else if (const auto* mounted = event.as<MountedEvent>()) {
        mounted_ = *mounted;
    } else if (const auto* done = event.as<DoneEvent>()) {
        exitCode_ = done->exitCode;
        // A check that found damage still ran to its end, so its phase counts as done. After any
        // other nonzero code the active phase stays Active and shows where the job stopped.
        if (done->exitCode == 0 || resultReportsDamage()) {
            for (auto& p : phases_)
                if (p.state == PhaseState::Active) p.state = PhaseState::Done;
        }
    } else if (const auto* malformed = event.as<MalformedLine>()) {
        appendLog("[gui] unparseable output line: " + malformed->line + " (" + malformed->error + ")");
    } else if (const auto* err = event.as<StderrLine>()) {
        // Every engine log line also arrives as a log event once the engine is up.
        if (sawHello_) return false;
        appendLog(err->line);
        // This list stops taking lines when full, whereas logTail_ drops its oldest.
        if (earlyStderr_.size() < kMaxLogLines) earlyStderr_.push_back(err->line);
    } else {
        return false;
    }
    return true;
}

void JobProgressAggregator::announcePhase(const PhaseEvent& phase) {
    // Keeps at most one phase Active. A phase announced again is reactivated in its old place with
    // its first index.
    for (auto& p : phases_)
        if (p.state == PhaseState::Active) p.state = PhaseState::Done;
    const auto found = std::find_if(phases_.begin(), phases_.end(),
                                    [&](const PhaseInfo& p) { return p.name == phase.name; });
    if (found != phases_.end()) {
        found->state = PhaseState::Active;
    } else {
        phases_.push_back({phase.name, phase.index, PhaseState::Active});
    }
    currentPhase_ = phase.name;
    // The counters belong to the phase that just ended. The rate samples stay until updateRate
    // sees a byte phase with another name.
    pct_ = 0;
    done_ = 0;
    total_ = 0;
    bytesPerSecond_ = 0;
    eta_.reset();
}

void JobProgressAggregator::forgetRate() {
    rateSamples_.clear();
    bytesPerSecond_ = 0;
    eta_.reset();
}

void JobProgressAggregator::updateRate(const std::string& phase) {
    if (!bytePhases().contains(phase)) {
        bytesPerSecond_ = 0;
        eta_.reset();
        return;
    }
    // Byte counts of two phases are unrelated, so a rate must not span them.
    if (phase != rateSamplePhase_) {
        rateSamples_.clear();
        rateSamplePhase_ = phase;
    }
    const auto now = clock_();
    rateSamples_.push_back({now, done_});
    while (rateSamples_.size() > kMaxRateSamples) rateSamples_.pop_front();
    if (rateSamples_.size() < 2) {
        bytesPerSecond_ = 0;
        eta_.reset();
        return;
    }
    // The rate is the average over the window of up to 30 samples, which smooths out bursts. With
    // 100 MB at 0 s and 400 MB at 10 s out of 1000 MB, it is 30 MB/s and 20 s remain.
    const RateSample& oldest = rateSamples_.front();
    const double elapsed = std::chrono::duration<double>(now - oldest.at).count();
    // Without a gain in time or bytes over the oldest sample, the previous rate and estimate
    // stand. The test also prevents a division by zero and an unsigned wrap in the subtraction
    // below.
    if (elapsed <= 0 || done_ <= oldest.done) return;
    bytesPerSecond_ = static_cast<double>(done_ - oldest.done) / elapsed;
    // Requiring done_ below total_ keeps the unsigned difference from wrapping when the total is
    // unknown or exceeded.
    if (bytesPerSecond_ > 0 && done_ < total_) {
        eta_ = static_cast<double>(total_ - done_) / bytesPerSecond_;
    } else {
        eta_.reset();
    }
}

void JobProgressAggregator::dropEarlyCopy(const std::string& message) {
    // The engine writes "[time] LEVEL message" to standard error and the same
    // message as a log event. Standard error and the events are read apart, so
    // a line can arrive before the hello that was written ahead of it: the
    // event then stands in for it.
    if (earlyStderr_.empty() || message.empty()) return;
    const std::string tail = " " + message;
    const auto copy = std::find_if(earlyStderr_.begin(), earlyStderr_.end(), [&](const std::string& line) {
        return line.starts_with('[') && line.ends_with(tail);
    });
    if (copy == earlyStderr_.end()) return;
    // The copy may already have scrolled out of the tail, so not finding it is normal. It is
    // erased from earlyStderr_ last because the search reads it, and erased in any case so that
    // one early line answers for one event only.
    const auto shown = std::find(logTail_.begin(), logTail_.end(), *copy);
    if (shown != logTail_.end()) logTail_.erase(shown);
    earlyStderr_.erase(copy);
}

void JobProgressAggregator::appendLog(std::string line) {
    logTail_.push_back(std::move(line));
    while (logTail_.size() > kMaxLogLines) logTail_.pop_front();
}

bool JobProgressAggregator::currentPhaseIsBytes() const { return bytePhases().contains(currentPhase_); }

bool JobProgressAggregator::resultReportsDamage() const {
    // A missing health member, or one that is not text, does not count as damage.
    if (!result_) return false;
    const auto health = result_->raw.member("health");
    return health && health->stringValue() == std::optional<std::string>("fail");
}

std::string JobProgressAggregator::damageDetail() const {
    return resultReportsDamage() ? result_->raw.string("failure") : std::string();
}

JobOutcome JobProgressAggregator::outcome() const {
    // Exit code 2 alone means failure; only together with a result whose health is "fail" does it
    // mean that a check found damage. Code 0 with 3 read errors gives SucceededWithWarnings.
    if (!exitCode_) return JobOutcome::Running;
    switch (*exitCode_) {
        case 4:
            return JobOutcome::Cancelled;
        case 0:
            return readErrorCount_ > 0 ? JobOutcome::SucceededWithWarnings : JobOutcome::Succeeded;
        case 2:
            return resultReportsDamage() ? JobOutcome::DamageFound : JobOutcome::Failed;
        default:
            return JobOutcome::Failed;
    }
}

bool JobProblemCatalog::isSourceLockProblem(const std::optional<ProblemEvent>& problem) {
    if (!problem) return false;
    return problem->code == "source-volume-busy" || problem->code == "source-volume-lock-failed" ||
           problem->code == "source-volume-dismount-failed";
}

}  // namespace tolvane
