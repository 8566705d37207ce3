#include "core/library_view_model.h"

#include <algorithm>

#include "core/library_view_model_internal.h"

namespace tolvane {

// ---------------------------------------------------------------- schedule

void LibraryViewModel::setVerificationEveryDays(std::int64_t days) {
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

bool LibraryViewModel::canStepVerificationEveryDays(std::int64_t by) const {
    const std::int64_t days = std::clamp<std::int64_t>(verificationEveryDays_ + by, 1, maxEveryDaysStep);
    return days != verificationEveryDays_;
}

void LibraryViewModel::stepVerificationEveryDays(std::int64_t by) {
    const std::int64_t days = std::clamp<std::int64_t>(verificationEveryDays_ + by, 1, maxEveryDaysStep);
    if (days != verificationEveryDays_) setVerificationEveryDays(days);
}

std::string LibraryViewModel::everyDaysText(std::int64_t days) {
    return "Every " + std::to_string(days) + " day" + (days == 1 ? "" : "s");
}

void LibraryViewModel::scheduleInputsChanged() {
    if (verificationEveryDays_ < 1) verificationEveryDays_ = 1;
    if (scheduleEnabled_) scheduleStatus_ = "Schedule settings changed; choose Apply schedule changes.";
    notifyChanged();
}

bool LibraryViewModel::canEnableSchedule() const { return !isScheduling_ && !roots_.empty(); }

std::string LibraryViewModel::agentStateText() const {
    if (!scheduleEnabled_ || !agentLoaded_) return "";
    return *agentLoaded_
               ? "systemd has the agent loaded."
               : "systemd does not have the agent loaded — choose Apply schedule changes to reinstall it.";
}

std::string LibraryViewModel::scheduleStatusText(bool enabled, std::int64_t everyDays, bool full) {
    if (!enabled) return "Automatic checks are off.";
    const std::string n = std::to_string(everyDays);
    return "Runs every " + n + " day" + (everyDays == 1 ? "" : "s") + " at 3:00 AM" +
           (full ? " with full-image verification." : " with a standard integrity check.") +
           " Runs fall on fixed days of the month (never closer together than " + n + " days).";
}

void LibraryViewModel::enableSchedule(Done done) {
    if (!canEnableSchedule() || !agentManager_) {
        if (done) done();
        return;
    }
    isScheduling_ = true;
    scheduleStatus_ = "Registering scheduled verification…";
    notifyChanged();
    const auto agent = agentManager_;
    const std::string cliPath = jobs_->cliPath().string();
    const auto roots = roots_;
    const std::string history = settings_->settings().verificationHistoryPath;
    const std::int64_t days = verificationEveryDays_;
    const bool full = verificationFull_;
    const bool repair = verificationRepair_;
    inBackground<LaunchAgentManager::Outcome>(
        [=] { return agent->registerAgent(cliPath, roots, history, days, full, repair); },
        [=](LibraryViewModel& self, LaunchAgentManager::Outcome outcome) {
            if (outcome.ok) {
                self.settings_->update([&](AppSettings& s) {
                    s.verificationScheduleEnabled = true;
                    s.verificationEveryDays = days;
                    s.verificationFull = full;
                    s.verificationRepair = repair;
                    s.verificationAgentLabel = agent->label();
                });
                self.scheduleEnabled_ = true;
                self.scheduleStatus_ = scheduleStatusText(true, days, full) + "\n" + outcome.detail;
            } else {
                self.scheduleStatus_ = "Could not enable schedule: " + outcome.detail;
            }
            self.isScheduling_ = false;
            self.notifyChanged();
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
    scheduleStatus_ = "Removing scheduled verification…";
    notifyChanged();
    const auto agent = agentManager_;
    inBackground<LaunchAgentManager::Outcome>(
        [agent] { return agent->remove(); },
        [done](LibraryViewModel& self, LaunchAgentManager::Outcome outcome) {
            if (outcome.ok) {
                self.settings_->update([](AppSettings& s) { s.verificationScheduleEnabled = false; });
                self.scheduleEnabled_ = false;
                self.agentLoaded_.reset();
                self.scheduleStatus_ = "Automatic checks are off.";
            } else {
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

void LibraryViewModel::runMissedCheckNow() {
    if (roots_.empty()) return;
    auto words = LaunchAgentManager::buildArguments("", roots_, settings_->settings().verificationHistoryPath,
                                                    verificationFull_, verificationRepair_);
    words.erase(words.begin());
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    MainQueue* queue = &queue_;
    startJob_("Run the missed check", words, [weak, queue](JobViewModel&) {
        queue->post([weak] {
            if (auto self = weak.lock()) self->scan();
        });
    });
}

}  // namespace tolvane
