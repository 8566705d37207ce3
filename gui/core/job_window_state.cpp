#include "core/job_window_state.h"

#include <cctype>

#include "core/byte_format.h"

namespace tolvane {

std::string JobWindowState::phaseTitle(const std::string& phase) {
    std::string title = phase;
    bool wordStart = true;
    for (char& c : title) {
        if (wordStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        wordStart = c == ' ' || c == '-' || c == '_';
    }
    return title;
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
        case JobOutcome::SucceededWithWarnings:
            state.verdictTone = aggregator.readErrorCount() > 0 ? CheckTone::warning : CheckTone::info;
            break;
        default:
            state.verdictTone = CheckTone::info;
    }
    if (job.phases().empty() && state.running) state.stepperPlaceholder = "Starting…";
    state.progressTitle =
        aggregator.currentPhase().empty() ? "Progress" : phaseTitle(aggregator.currentPhase());
    state.percentText = JobIndicator::percentText(aggregator.pct());
    if (aggregator.currentPhaseIsBytes()) state.rateText = ByteFormat::humanRate(aggregator.bytesPerSecond());
    if (aggregator.eta()) state.etaText = JobViewModel::etaText(*aggregator.eta());
    const std::size_t lines = job.logLines().size();
    state.logCountText = std::to_string(lines) + (lines == 1 ? " line" : " lines");
    return state;
}

}  // namespace tolvane
