/*
 * Keeps the inputs of the scheduled check, words its status, and turns the systemd agent on and
 * off. Edits change the fields and leave the installed schedule alone; enableSchedule registers a
 * snapshot of them in the background and saves it to the settings once the agent accepts it. The
 * fields may therefore differ from the saved values, which describe what is installed.
 * isScheduling_ keeps a second turn-on or turn-off from starting while one is under way. The
 * status text is itself state: setAgentAnswer recognises it by its wording, so the sentences and
 * prefixes must stay in step.
 */
#include "core/library_view_model.h"

#include <algorithm>

#include "core/library_view_model_internal.h"

namespace tolvane {

// ---------------------------------------------------------------- schedule

void LibraryViewModel::setVerificationEveryDays(std::int64_t days) {
    // Stored unchecked; scheduleInputsChanged then raises anything below 1 to 1. The stepper's
    // upper limit is not applied here.
    verificationEveryDays_ = days;
    scheduleInputsChanged();
}

void LibraryViewModel::setVerificationFull(bool full) {
    verificationFull_ = full;
    scheduleInputsChanged();
}

void LibraryViewModel::setVerificationRepair(bool repair) {
    verificationRepair_ = repair;
    notifyChanged();
}

// False when the step would change nothing: at 1 day a step of -1 is clamped back to 1.
bool LibraryViewModel::canStepVerificationEveryDays(std::int64_t by) const {
    const std::int64_t days = std::clamp<std::int64_t>(verificationEveryDays_ + by, 1, maxEveryDaysStep);
    return days != verificationEveryDays_;
}

// A step past either end lands on the end, so 3 days with a step of -5 gives 1. At the end
// already, nothing is set and no change is announced.
void LibraryViewModel::stepVerificationEveryDays(std::int64_t by) {
    const std::int64_t days = std::clamp<std::int64_t>(verificationEveryDays_ + by, 1, maxEveryDaysStep);
    if (days != verificationEveryDays_) setVerificationEveryDays(days);
}

std::string LibraryViewModel::everyDaysText(std::int64_t days) {
    return "Every " + std::to_string(days) + " day" + (days == 1 ? "" : "s");
}

void LibraryViewModel::scheduleInputsChanged() {
    if (verificationEveryDays_ < 1) verificationEveryDays_ = 1;
    // While the schedule is off the status stays, because its sentence does not depend on the
    // inputs.
    if (scheduleEnabled_) scheduleStatus_ = library_detail::kScheduleInputsChanged;
    notifyChanged();
}

// Replaces the fields with the saved inputs and so discards edits that were not applied.
// enableSchedule uses it after a refused change.
void LibraryViewModel::takeSavedScheduleInputs() {
    const AppSettings& s = settings_->settings();
    // Within the stepper: from 28 days on, the schedule runs monthly anyway.
    verificationEveryDays_ = std::clamp<std::int64_t>(s.verificationEveryDays, 1, maxEveryDaysStep);
    verificationRepair_ = s.verificationRepair;
    verificationFull_ = s.verificationFull;
}

// Turning the schedule on needs at least one folder to check; disableSchedule has no such
// condition.
bool LibraryViewModel::canEnableSchedule() const { return !isScheduling_ && !roots_.empty(); }

namespace {
constexpr const char* kAgentLoaded = "systemd has the agent loaded.";
constexpr const char* kAgentNotLoaded =
    "systemd does not have the agent loaded — choose Apply schedule changes to reinstall it.";
// After a turn-off systemd refused: the user asked for the schedule to go, not to come back.
constexpr const char* kAgentNotLetGo =
    "systemd has stopped the agent but not disabled it — choose Turn off schedule to try again.";
constexpr const char* kAgentUnknown = "systemd could not be asked whether it has the agent loaded.";
constexpr const char* kRegistering = "Registering scheduled verification…";
constexpr const char* kRemoving = "Removing scheduled verification…";
constexpr const char* kPillEnabled = "Schedule enabled";
constexpr const char* kPillNotRunning = "Schedule not running";
constexpr const char* kPillDisabled = "Schedule disabled";
// A schedule that is on while systemd has its timer stopped.
constexpr const char* kScheduleStopped = "The schedule is not running: systemd has its timer stopped.";
// An Apply refused, after which the earlier timer could not run again either.
constexpr const char* kStoppedNotApplied = "The schedule is not running. The change was not applied: ";
// Starts with a line break because it follows the running sentence. setAgentAnswer relies on this
// exact joint to find where the refusal's detail begins.
constexpr const char* kNotApplied = "\nThe change was not applied: ";

// What a schedule operation hands back: its outcome and, after a failure,
// systemd's answer about the timer, which the failure may have changed or
// shown to be unknown.
struct ScheduleAnswer {
    LaunchAgentManager::Outcome outcome;
    // Empty both when systemd was not asked and when it could not tell.
    std::optional<bool> loaded;
};

// askOnFailure: the schedule was on before, so its agent's line is shown.
ScheduleAnswer answerOf(const LaunchAgentManager& agent, LaunchAgentManager::Outcome outcome,
                        bool askOnFailure) {
    ScheduleAnswer answer{std::move(outcome), std::nullopt};
    // Asked here so that the question to systemd runs in the background together with the
    // operation itself.
    if (!answer.outcome.ok && askOnFailure) answer.loaded = agent.isLoaded();
    return answer;
}
}  // namespace

// Words the saved schedule as running, without looking at whether it is on. It reads the settings
// and not the fields, which may hold edits that are not applied yet.
std::string LibraryViewModel::savedScheduleText() const {
    const AppSettings& s = settings_->settings();
    return scheduleStatusText(true, std::clamp<std::int64_t>(s.verificationEveryDays, 1, maxEveryDaysStep),
                              s.verificationFull);
}

// Records systemd's answer and brings the status into line with it. An unknown answer is recorded
// too but leaves the status alone, as do statuses that match none of the forms below, such as the
// notice that the inputs changed.
void LibraryViewModel::setAgentAnswer(std::optional<bool> loaded) {
    agentLoaded_ = loaded;
    agentAsked_ = true;
    if (!scheduleEnabled_ || !loaded) return;
    // The status never says the schedule runs while systemd has its timer
    // stopped, and says so again once it runs.
    // A refused change's detail stays with it either way.
    const std::string running = savedScheduleText();
    const std::string runningNotApplied = running + kNotApplied;
    const std::string stoppedNotApplied = kStoppedNotApplied;
    // The refused form is tested first because it also starts with the running sentence and a line
    // break; in the other order the refusal's detail would be lost. "Runs every 7 days ... The
    // change was not applied: X" becomes "The schedule is not running. The change was not applied:
    // X", and the last branch turns it back once the timer runs.
    if (!*loaded) {
        if (scheduleStatus_.starts_with(runningNotApplied))
            scheduleStatus_ = stoppedNotApplied + scheduleStatus_.substr(runningNotApplied.size());
        else if (scheduleStatus_ == running || scheduleStatus_.starts_with(running + "\n"))
            scheduleStatus_ = kScheduleStopped;
    } else if (scheduleStatus_ == kScheduleStopped) {
        // Only the sentence comes back; a detail line that followed it before the timer stopped is
        // not restored.
        scheduleStatus_ = running;
    } else if (scheduleStatus_.starts_with(stoppedNotApplied)) {
        scheduleStatus_ = runningNotApplied + scheduleStatus_.substr(stoppedNotApplied.size());
    }
}

// Empty while the schedule is off or systemd has not been asked, so an unasked question is not
// shown as an unknown answer.
std::string LibraryViewModel::agentStateText() const {
    if (!scheduleEnabled_ || !agentAsked_) return "";
    if (!agentLoaded_) return kAgentUnknown;
    if (*agentLoaded_) return kAgentLoaded;
    // After a refused turn-off the advice is to try turning off again, not to reinstall.
    return turnOffRefused_ ? kAgentNotLetGo : kAgentNotLoaded;
}

std::vector<std::string> LibraryViewModel::agentStateTexts() {
    return {kAgentLoaded, kAgentNotLoaded, kAgentNotLetGo, kAgentUnknown};
}

std::pair<std::string, CheckTone> LibraryViewModel::schedulePill() const {
    if (!scheduleEnabled_) return {kPillDisabled, CheckTone::warning};
    // On, and systemd says its timer is stopped.
    if (agentAsked_ && agentLoaded_ == false) return {kPillNotRunning, CheckTone::warning};
    return {kPillEnabled, CheckTone::success};
}

std::vector<std::string> LibraryViewModel::schedulePillTexts() {
    return {kPillEnabled, kPillNotRunning, kPillDisabled};
}

// Builds the possible status texts from the same constants and functions that set them, so a new
// status form has to be added here as well. With an agent that has two refusal details the list
// holds 25: seven fixed texts, six prefixed refusals, and four sentences with three endings each.
std::vector<std::string> LibraryViewModel::scheduleStatusTexts() const {
    std::vector<std::string> texts = {scheduleStatusText(false, verificationEveryDays_, verificationFull_),
                                      library_detail::kScheduleInputsChanged,
                                      library_detail::kScheduleFoldersChanged,
                                      library_detail::kScheduleFoldersGone,
                                      kRegistering,
                                      kRemoving};
    texts.push_back(kScheduleStopped);
    // Without an agent manager there are no details, and the sentences are listed bare.
    const std::string installed = agentManager_ ? "\n" + agentManager_->installedDetail() : "";
    const std::vector<std::string> refusals =
        agentManager_ ? agentManager_->refusalDetails() : std::vector<std::string>{};
    for (const std::string& refusal : refusals)
        for (const char* prefix :
             {"Could not enable schedule: ", "Could not disable schedule: ", kStoppedNotApplied})
            texts.push_back(prefix + refusal);
    // The present inputs, and the longest the stepper and the switch can make them.
    for (const std::int64_t days : {verificationEveryDays_, maxEveryDaysStep})
        for (const bool full : {false, true}) {
            const std::string sentence = scheduleStatusText(true, days, full);
            texts.push_back(sentence + installed);
            for (const std::string& refusal : refusals) texts.push_back(sentence + kNotApplied + refusal);
        }
    return texts;
}

// The days and the full switch do not matter when enabled is false. The same inputs must give the
// same text each time, because setAgentAnswer compares the current status with a freshly built
// sentence.
std::string LibraryViewModel::scheduleStatusText(bool enabled, std::int64_t everyDays, bool full) {
    if (!enabled) return "Automatic checks are off.";
    const std::string n = std::to_string(everyDays);
    return "Runs every " + n + " day" + (everyDays == 1 ? "" : "s") + " at 3:00 AM" +
           (full ? " with full-image verification." : " with a standard integrity check.") +
           " Runs fall on fixed days of the month (never closer together than " +
           std::to_string(LaunchAgentManager::shortestGapDays(everyDays)) + " days).";
}

void LibraryViewModel::enableSchedule(Done done) {
    if (!canEnableSchedule() || !agentManager_) {
        if (done) done();
        return;
    }
    // Set before the background work starts, so canEnableSchedule and disableSchedule turn away
    // further requests until the answer is handled.
    isScheduling_ = true;
    turnOffRefused_ = false;
    scheduleStatus_ = kRegistering;
    notifyChanged();
    const auto agent = agentManager_;
    // Everything the registration needs is copied now. Edits made while it runs change neither
    // what is registered nor what is saved afterwards.
    const std::string cliPath = jobs_->cliPath().string();
    const auto roots = roots_;
    const std::string history = settings_->settings().verificationHistoryPath;
    const std::int64_t days = verificationEveryDays_;
    const bool full = verificationFull_;
    const bool repair = verificationRepair_;
    // Decides how a refusal is worded: with an earlier schedule there is still something to
    // describe, otherwise the attempt has simply failed.
    const bool wasOn = scheduleEnabled_;
    inBackground<ScheduleAnswer>(
        [=] {
            return answerOf(*agent, agent->registerAgent(cliPath, roots, history, days, full, repair), wasOn);
        },
        [=](LibraryViewModel& self, ScheduleAnswer answer) {
            const LaunchAgentManager::Outcome& outcome = answer.outcome;
            if (outcome.ok) {
                // Saved after the agent accepted, so a refused change leaves the earlier schedule
                // in the settings.
                self.settings_->update([&](AppSettings& s) {
                    s.verificationScheduleEnabled = true;
                    s.verificationEveryDays = days;
                    s.verificationFull = full;
                    s.verificationRepair = repair;
                    s.verificationAgentLabel = agent->label();
                });
                self.scheduleEnabled_ = true;
                // The detail goes on a line of its own, which lets setAgentAnswer still recognise
                // the sentence before it.
                self.scheduleStatus_ = scheduleStatusText(true, days, full) + "\n" + outcome.detail;
            } else if (wasOn) {
                // The agent put the earlier schedule back, and started it again
                // where systemd let it: show what runs, not the refused change.
                self.takeSavedScheduleInputs();
                // Called for the recorded answer; the full status follows in the next statement.
                // An unknown answer gets the running wording, since only a definite false counts
                // as stopped.
                self.setAgentAnswer(answer.loaded);
                self.scheduleStatus_ = answer.loaded == false
                                           ? kStoppedNotApplied + outcome.detail
                                           : self.savedScheduleText() + kNotApplied + outcome.detail;
            } else {
                self.scheduleStatus_ = "Could not enable schedule: " + outcome.detail;
            }
            self.isScheduling_ = false;
            self.notifyChanged();
            // The scan asks systemd about the agent again and recomputes the cards with the
            // schedule on. It takes over done, so done is called here only after a failure.
            if (outcome.ok)
                self.scan(done);
            else if (done)
                done();
        });
}

void LibraryViewModel::disableSchedule(Done done) {
    if (isScheduling_ || !scheduleEnabled_ || !agentManager_) {
        if (done) done();
        return;
    }
    isScheduling_ = true;
    // Each new attempt clears the mark of an earlier refusal, so the agent line does not keep
    // outdated advice.
    turnOffRefused_ = false;
    scheduleStatus_ = kRemoving;
    notifyChanged();
    const auto agent = agentManager_;
    inBackground<ScheduleAnswer>(
        [agent] { return answerOf(*agent, agent->remove(), true); },
        [done](LibraryViewModel& self, ScheduleAnswer answer) {
            const LaunchAgentManager::Outcome& outcome = answer.outcome;
            if (outcome.ok) {
                // Only the switch is saved as off; the saved days and options remain.
                self.settings_->update([](AppSettings& s) { s.verificationScheduleEnabled = false; });
                self.scheduleEnabled_ = false;
                // Forget the earlier answer, so that turning the schedule on again does not begin
                // with an outdated agent state.
                self.agentLoaded_.reset();
                self.agentAsked_ = false;
                self.scheduleStatus_ =
                    scheduleStatusText(false, self.verificationEveryDays_, self.verificationFull_);
            } else {
                // The units stay until systemd lets go of the timer: the schedule is still on.
                self.turnOffRefused_ = true;
                self.setAgentAnswer(answer.loaded);
                // Assigned after setAgentAnswer so that the refusal has the last word. Its prefix
                // matches none of the forms recognised there, so later answers from systemd leave
                // it in place.
                self.scheduleStatus_ = "Could not disable schedule: " + outcome.detail;
            }
            self.isScheduling_ = false;
            self.notifyChanged();
            if (outcome.ok)
                self.scan(done);
            else if (done)
                done();
        });
}

// Starts a job with the folders and options as they stand in the fields, applied or not. It does
// nothing without folders.
void LibraryViewModel::runMissedCheckNow() {
    if (roots_.empty()) return;
    auto words = LaunchAgentManager::buildArguments("", roots_, settings_->settings().verificationHistoryPath,
                                                    verificationFull_, verificationRepair_);
    // The first word is dropped, so startJob_ receives the words that follow it.
    words.erase(words.begin());
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    // The callback posts through this pointer without touching the model, and the weak pointer is
    // locked when the queued task runs. The scan then picks up what the job recorded.
    MainQueue* queue = &queue_;
    startJob_("Run the missed check", words, [weak, queue](JobViewModel&) {
        queue->post([weak] {
            if (auto self = weak.lock()) self->scan();
        });
    });
}

}  // namespace tolvane
