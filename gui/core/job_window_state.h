#pragma once

#include <string>
#include <vector>

#include "core/check_row.h"
#include "core/job_view_model.h"

namespace tolvane {

// What the job window shows and offers for one job at one moment: the footer's
// buttons, the verdict's tone and the small texts around the progress. Read
// from the job view model only; the window draws it.
struct JobWindowState {
    // What "Back to archive setup" does.
    enum class BackAction { none, reviewBestEffort, reopenSetup };

    bool running = false;
    bool showPause = false;
    bool pauseEnabled = false;
    bool showResume = false;
    bool resumeEnabled = false;
    bool showCancel = false;
    bool cancelEnabled = false;
    bool showCopyReport = false;
    bool showOpenFolder = false;
    bool showHide = false;
    bool showClose = false;
    BackAction back = BackAction::none;  // shown when not none
    bool showSourceLockCard = false;
    bool showReviewBestEffort = false;
    // danger for a failure or damage, warning for unreadable regions or a
    // cancelled job, info otherwise: never the success colour for damage.
    CheckTone verdictTone = CheckTone::info;
    // The stepper's phases: those announced, else the phase the progress names.
    std::vector<PhaseInfo> stepperPhases;
    std::string stepperPlaceholder;  // "Starting…" while running with nothing to show
    std::string progressTitle;       // "Verify Image", or "Progress"
    std::string percentText;         // "%.1f%%"; 100% once the job has run to its end
    double barFraction = 0;          // the bar, 0...1, as the percentage says
    std::string countsText;          // "<done> of <total>" until the job has run to its end
    std::string rateText;            // byte phases only, while the work moves
    std::string etaText;             // when an estimate exists and the work moves
    std::string logCountText;        // "1 line", "<n> lines"

    static JobWindowState describe(const JobViewModel& job);
    // "imaging" -> "Imaging", "verify-image" -> "Verify-Image"; words split at blanks and dashes.
    static std::string phaseTitle(const std::string& phase);
    // What a screen reader says of one phase: "<name>: done", "<name>: in progress", "<name>: pending".
    static std::string phaseAccessibleName(const PhaseInfo& phase);
};

}  // namespace tolvane
