#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/busy_state.h"
#include "core/check_row.h"
#include "core/cli_event.h"
#include "core/job_service.h"
#include "core/observable.h"

namespace tolvane {

// The update-check card: the engine's "check for updates" setting, a check
// run at once, its result, and the engine's settings file. Every step is an
// engine query (settings, check-updates); nothing here touches the network.
// Main thread only.
class UpdateCheckViewModel : public Observable {
public:
    // Takes the optional "on"/"off" value; calls back once with the settings
    // event (absent when none came), on the main queue.
    using SettingsQuery =
        std::function<void(std::optional<std::string>, std::function<void(std::optional<SettingsEvent>)>)>;
    using SystemClock = std::function<std::chrono::system_clock::time_point()>;

    // Without a job manager every query gives nothing; settingsQuery, when
    // given, replaces the engine's settings query.
    UpdateCheckViewModel(
        std::shared_ptr<JobService> jobs, MainQueue& queue, SettingsQuery settingsQuery = {},
        SystemClock now = [] { return std::chrono::system_clock::now(); });

    bool checkForUpdates() const { return checkForUpdates_; }
    const std::string& lastUpdateCheck() const { return lastUpdateCheck_; }
    // "Last check: " and the last check, or "unknown" before any is known.
    std::string lastCheckLine() const;
    const std::string& updateStatus() const { return updateStatus_; }
    // The notice's tone: a check that could not run is a warning, never a success.
    CheckTone updateStatusTone() const;
    const std::string& updateDetail() const { return updateDetail_; }
    const std::optional<std::string>& releasesUrl() const { return releasesUrl_; }
    const std::string& settingsPath() const { return settingsPath_; }
    bool hasChecked() const { return hasChecked_; }
    BusyState& busy() { return busy_; }

    // The toggle: once settings have loaded, a change is written to the engine.
    void setCheckForUpdates(bool value);
    // Loads the engine's settings; only the newest refresh applies its result.
    void refresh();
    // Runs the engine's update check and fills the result texts.
    void checkForUpdatesNow();

    // An address the card may open: https (any case) with a host.
    static bool isUsableReleasesUrl(const std::string& url);
    // "yyyy-MM-dd HH:mm UTC".
    static std::string formatUtc(std::chrono::system_clock::time_point when);

private:
    void querySettings(std::optional<std::string> value,
                       std::function<void(std::optional<SettingsEvent>)> done);
    void firstUpdateCheckEvent(std::function<void(std::optional<UpdateCheckEvent>)> done);
    void applySettings(const std::optional<SettingsEvent>& event);
    void applyUpdateResult(const std::optional<UpdateCheckEvent>& event);
    void assignFromEngine(bool value);
    std::weak_ptr<UpdateCheckViewModel*> weakSelf() const { return self_; }

    std::shared_ptr<JobService> jobs_;
    MainQueue& queue_;
    SettingsQuery settingsQuery_;
    SystemClock now_;
    BusyState busy_;
    bool checkForUpdates_ = false;
    std::string lastUpdateCheck_;
    std::string updateStatus_;
    std::string updateDetail_;
    std::optional<std::string> releasesUrl_;
    std::string settingsPath_;
    bool hasChecked_ = false;
    bool settingsLoaded_ = false;
    int refreshGeneration_ = 0;
    std::shared_ptr<UpdateCheckViewModel*> self_ = std::make_shared<UpdateCheckViewModel*>(this);
};

}  // namespace tolvane
