#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/app_settings.h"
#include "core/observable.h"

namespace tolvane {

// The app's settings in memory, shared by every screen; each change made
// through update() is written to the settings file at once. Main thread only.
class SettingsStore : public Observable {
public:
    // Without a path the settings' default file is used.
    explicit SettingsStore(AppSettings settings, std::optional<std::filesystem::path> path = std::nullopt);

    const AppSettings& settings() const { return settings_; }
    // Absent after a successful save, else "Settings could not be saved: " and the reason.
    const std::optional<std::string>& lastSaveError() const { return lastSaveError_; }
    const std::optional<std::filesystem::path>& path() const { return path_; }

    // Applies the change, saves the whole record and publishes one change. Never
    // throws; a failed save keeps the change in memory and sets lastSaveError.
    void update(const std::function<void(AppSettings&)>& mutation);

private:
    AppSettings settings_;
    std::optional<std::string> lastSaveError_;
    std::optional<std::filesystem::path> path_;
};

}  // namespace tolvane
