/*
 * Turns a job view model into a plain snapshot of what its window shows. describe() takes outcome,
 * phase and figures from the aggregator and the pause, cancel and recovery conditions from the
 * view model, then derives buttons, tone and texts. Two answers steer much of it: whether an exit
 * code exists yet, and whether the job ran to its end, which a failed or cancelled one did not.
 * Nothing is kept between calls, so a changed job needs a fresh call.
 */
#include "core/job_window_state.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/byte_format.h"

namespace tolvane {

// Raises the first letter of each word in place and keeps the separators, underscores included:
// "read_back" becomes "Read_Back". Only a to z change, so the bytes of other UTF-8 characters pass
// through untouched.
std::string JobWindowState::phaseTitle(const std::string& phase) {
    std::string title = phase;
    bool wordStart = true;
    for (char& c : title) {
        if (wordStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        wordStart = c == ' ' || c == '-' || c == '_';
    }
    return title;
}

std::string JobWindowState::phaseAccessibleName(const PhaseInfo& phase) {
    switch (phase.state) {
        case PhaseState::Done:
            return phase.name + ": done";
        case PhaseState::Active:
            return phase.name + ": in progress";
        case PhaseState::Pending:
            return phase.name + ": pending";
    }
    return phase.name;
}

JobWindowState JobWindowState::describe(const JobViewModel& job) {
    const JobProgressAggregator& aggregator = job.aggregator();
    JobWindowState state;
    state.running = !aggregator.exitCode().has_value();
    state.showPause = job.showPause();
    state.pauseEnabled = job.canPause();
    state.showResume = job.showResume();
    state.resumeEnabled = job.canResume();
    state.showCancel = state.running;
    // A pending cancel leaves the button visible but disabled, so it cannot be pressed again while
    // the job winds down.
    state.cancelEnabled = state.running && !job.cancelPending();
    state.showHide = state.running;
    state.showSourceLockCard = job.showSourceLockRecovery();
    state.showReviewBestEffort = state.showSourceLockCard && job.canReviewBestEffort();
    if (!state.running) {
        state.showCopyReport = true;
        state.showOpenFolder = job.resultFolder().has_value();
        // A capture from the wizard that did not finish (a refused lock, a
        // dismissed password prompt) leads back to its setup with every choice kept.
        if (job.canReviewBestEffort()) {
            if (state.showSourceLockCard)
                state.back = BackAction::reviewBestEffort;
            else if (aggregator.outcome() == JobOutcome::Failed)
                state.back = BackAction::reopenSetup;
        }
        // Close and the way back exclude each other: Close appears only when no back action was
        // chosen above.
        state.showClose = state.back == BackAction::none;
    }
    switch (aggregator.outcome()) {
        case JobOutcome::Failed:
        case JobOutcome::DamageFound:
            state.verdictTone = CheckTone::danger;
            break;
        case JobOutcome::Cancelled:
            state.verdictTone = CheckTone::warning;
            break;
        default:
            state.verdictTone = aggregator.succeededInPart() ? CheckTone::warning : CheckTone::info;
    }
    const JobOutcome outcome = aggregator.outcome();
    // A job that ran to its end: succeeded, or finished its check and found damage.
    const bool ranToEnd = outcome == JobOutcome::Succeeded || outcome == JobOutcome::SucceededWithWarnings ||
                          outcome == JobOutcome::DamageFound;
    state.stepperPhases = job.phases();
    // A failed or cancelled job keeps this lone phase Active, because it did not run to its end.
    if (state.stepperPhases.empty() && !aggregator.currentPhase().empty())
        state.stepperPhases.push_back(
            {aggregator.currentPhase(), 0, ranToEnd ? PhaseState::Done : PhaseState::Active});
    if (state.stepperPhases.empty() && state.running) state.stepperPlaceholder = "Starting…";
    state.progressTitle =
        aggregator.currentPhase().empty() ? "Progress" : phaseTitle(aggregator.currentPhase());
    // A job that ran to its end reads 100 whatever figure came last; a failed or cancelled one
    // keeps the aggregator's figure.
    const double pct = ranToEnd ? 100.0 : aggregator.pct();
    state.percentText = JobIndicator::percentText(pct);
    // clamp would let NaN through, so a percentage that is not finite draws an empty bar; 42.5
    // gives 0.425 and 130 a full bar.
    state.barFraction = std::isfinite(pct) ? std::clamp(pct / 100.0, 0.0, 1.0) : 0.0;
    if (!ranToEnd) state.countsText = job.progressDetail();
    // Rate and remaining time describe work that moves: never while pausing or
    // paused, cancelling or after the end, nor from figures older than the last pause.
    const bool moving =
        state.running && aggregator.captureState() != "paused" && !job.cancelPending() && !job.pausePending();
    if (moving && aggregator.currentPhaseIsBytes() && aggregator.bytesPerSecond() > 0)
        state.rateText = ByteFormat::humanRate(aggregator.bytesPerSecond());
    if (moving && aggregator.eta()) state.etaText = JobViewModel::etaText(*aggregator.eta());
    const std::size_t lines = job.logLines().size();
    state.logCountText = std::to_string(lines) + (lines == 1 ? " line" : " lines");
    return state;
}

}  // namespace tolvane
