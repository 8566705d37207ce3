#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

namespace tvn {

// The update check: one small JSON feed fetched over HTTPS that names the newest
// released version. Nothing is ever downloaded or installed.

enum class UpdateStatus { upToDate = 0, updateAvailable = 1, checkFailed = 2 };

struct UpdateCheckResult {
    UpdateStatus checkStatus = UpdateStatus::checkFailed;
    std::string currentVersion;
    std::string latestVersion;
    std::string released;
    std::string summary;
    std::string releasesUrl;
    bool critical = false;  // the update affects archive integrity
    std::string message;    // why the check failed; empty otherwise
};

// The product's web site (kProductWebSite) + "/updates.json".
std::string defaultUpdateFeedUrl();

// Throws ToolError "update manifest URL must be https" for a URL that does not
// begin with "https://"; every other failure is a result with checkFailed.
UpdateCheckResult checkForUpdates(std::string_view feedUrl);

// Reads the feed as text (not as a JSON document) against the current version.
UpdateCheckResult parseUpdateManifest(std::string_view text, std::string_view currentVersion);

// Up to four dotted numeric components; -1 when a is older than b, 0 equal, 1 newer.
int compareVersions(std::string_view a, std::string_view b);

// The automatic check after a successful command: when the settings file allows
// it and no check ran today (UTC), records today's date first, then asks the feed
// and prints a short notice on `out` when an update is available. Never throws.
void runDailyUpdateCheck(std::ostream& out, std::string_view feedUrl,
                         const std::filesystem::path& settingsFile);

}  // namespace tvn
