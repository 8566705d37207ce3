#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/timestamp_parser.h"

namespace tolvane {

// An archived image that the app mounted and still tracks.
struct MountRecord {
    std::string archiveDir;
    std::string mountPath;
    std::string device;
    std::vector<std::string> mountPoints;
    TimePoint mountedUtc{};

    bool operator==(const MountRecord&) const = default;
};

// A copy of an archive that the user is in the middle of making.
struct PendingCopyRecord {
    std::string archiveDir;
    std::string archiveName;
    TimePoint startedUtc{};
    bool reminded = false;

    bool operator==(const PendingCopyRecord&) const = default;
};

// A settings file that could not be saved; what() is the sentence for the user.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The app's settings file gui-settings.json, whole. Loading never fails; a
// file that cannot be read is copied aside as ".broken" and the defaults are
// used, with loadWarning saying so.
struct AppSettings {
    std::vector<std::string> archiveRoots;
    std::string lastOutputDirectory;
    std::vector<MountRecord> mounts;
    std::string signerFingerprint;
    bool verificationScheduleEnabled = false;
    std::int64_t verificationEveryDays = 28;  // monthly, the longest interval the schedule offers
    bool verificationFull = false;
    bool verificationRepair = false;
    std::map<std::string, std::vector<std::string>> knownArchiveCopies;
    std::map<std::string, std::vector<std::string>> retiredArchiveCopies;
    std::map<std::string, PendingCopyRecord> pendingCopies;
    std::string copyMemoryStartedUtc;
    bool copyMemoryExplained = false;
    std::string verificationAgentLabel = "tolvane-scheduled-health";
    std::string verificationHistoryPath = defaultHistoryPath();
    std::optional<std::string> loadWarning;  // never written to the file

    // The app's per-user folder (~/.config/tolvane) and the settings file in it.
    static std::filesystem::path applicationSupportDirectory();
    static std::filesystem::path defaultPath();
    static std::string defaultHistoryPath();

    // Reads the file (defaultPath() when none is given). Never fails.
    static AppSettings load(const std::optional<std::filesystem::path>& path = std::nullopt);
    // Writes the whole value (defaultPath() when none is given) through a
    // ".tmp" file renamed over the target. Throws SettingsError.
    void save(const std::optional<std::filesystem::path>& path = std::nullopt) const;

    // The file's JSON text: pretty-printed, sorted keys, all fifteen members.
    std::string encoded() const;
    // Decodes the file's text; throws std::runtime_error naming what is wrong.
    static AppSettings decode(const std::string& text);

    bool operator==(const AppSettings&) const = default;
};

}  // namespace tolvane
