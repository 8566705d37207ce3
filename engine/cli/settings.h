#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tvn {

// The engine's per-user settings file `settings.txt`: whether automatic daily
// update checks are allowed (off by default) and the UTC date of the last one.

struct Settings {
    bool checkForUpdates = false;
    std::string lastUpdateCheck;  // YYYY-MM-DD, empty when never
    std::string loadError;        // a problem met while reading; the last one wins
};

// settings.txt in the per-user data directory, or "tolvane-settings.txt" in the
// current directory when there is none.
std::filesystem::path settingsPath();

// Never throws: a missing file gives the defaults, a damaged one whatever could
// be read with the problem in loadError.
Settings loadSettings();
Settings loadSettings(const std::filesystem::path& file);

// Writes the whole file in the engine's own layout through `settings.txt.partial`
// and a rename, so a failed save leaves the existing file as it was. When the
// engine runs as root for a known invoking user, the file and any folder made for
// it are created as that user. Throws ToolError.
void saveSettings(const Settings& settings);
void saveSettings(const Settings& settings, const std::filesystem::path& file);

// The first ten characters of isoTimestampUtc: YYYY-MM-DD.
std::string todayUtcDate();

// True exactly when checks are on, today is known and differs from the last check.
bool shouldAutoCheckToday(const Settings& settings, std::string_view today);

}  // namespace tvn
