#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane {

// Every choice the capture wizard collects for one capture of a physical drive.
struct ArchiveCommandOptions {
    std::int64_t driveNumber = 0;
    std::string outputDirectory;
    std::string label;
    std::string notes;
    std::string owner;
    std::string computer;
    std::string inUseFrom;
    std::string inUseTo;
    std::string whyArchived;
    std::string contentsSummary;
    std::int64_t zstdLevel = 12;
    std::int64_t zstdThreads = 0;  // 0 leaves the choice to the engine
    bool zstdLongDistance = true;
    std::int64_t chunkGib = 4;
    std::int64_t frameSpanMib = 256;  // 0: one frame per piece
    std::int64_t par2Redundancy = 100;
    std::string rescueMode = "none";
    std::string consistencyMode = "strict";
    bool captureDriveHealth = true;
    std::string signerFingerprint;  // empty: no signature
    bool isSystemDrive = false;
    bool allowSystemDrive = false;

    bool operator==(const ArchiveCommandOptions&) const = default;
};

// A value the engine would take as one of its global options.
class ArchiveCommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace ArchiveCommandBuilder {

// The engine's global option words, which the engine takes wherever they
// stand among its arguments, also in the place of an option's value.
const std::vector<std::string>& globalOptionWords();

// The sentence for the wizard when a free-text value, as it would be written,
// is exactly a global option word; nothing when every value can be written.
std::optional<std::string> refusal(const ArchiveCommandOptions& options);

// The name of the folder the engine makes under --out for these options:
// "archive-<UTC date>-<host>-<label, or else the drive's model>-<serial>", the
// label as build() writes it, each part kept to ASCII letters, digits, '-' and
// '_' with a space as '-' ("unknown" when nothing is left). hostname is the
// computer's name up to its first dot; utcDate is "YYYY-MM-DD".
std::string archiveFolderName(const ArchiveCommandOptions& options, const std::string& driveModel,
                              const std::string& driveSerial, const std::string& hostname,
                              const std::string& utcDate);
// This computer's name as the engine names it in archive folders: up to its
// first dot, "unknown-host" when it has none.
std::string hostNameForFolders();
// Today's date in UTC, "YYYY-MM-DD".
std::string utcDateToday();

// The engine words of one capture, beginning with "archive". Checks no ranges
// (the engine refuses what it cannot take); throws ArchiveCommandError with the
// refusal() sentence rather than let a value turn into a global option.
std::vector<std::string> build(const ArchiveCommandOptions& options);

}  // namespace ArchiveCommandBuilder
}  // namespace tolvane
