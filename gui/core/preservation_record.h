#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp_parser.h"

namespace tolvane {

// One recorded place where a copy of an archive is kept.
struct PreservationCopy {
    std::string machine;     // host name on which path is meaningful; empty for a place added by hand
    std::string path;        // the archive folder on that machine; empty for a place added by hand
    std::string location;    // the user's name for the place
    std::string checkedUtc;  // the last recorded check, as text; empty when none
    std::string outcome = "unknown";  // unknown, passed, failed or cancelled
    std::string detail;

    PreservationCopy() = default;
    PreservationCopy(std::string machine, std::string path);

    // location, else path, else "New copy location".
    std::string label() const;
    // "No check recorded for this copy." or "Recorded check: <outcome> on <time>" and the detail on a new
    // line.
    std::string checkDescription() const;

    bool operator==(const PreservationCopy&) const = default;
};

// The user's own account of one archive: where its copies are, their last
// checks, and what a recovery needs. Stored as a small JSON file per archive ID.
struct PreservationRecord {
    static constexpr const char* currentSchema = "tolvane-preservation-record-v1";
    static constexpr std::size_t kMaxEncodedBytes = 1048576;

    // A record that breaks the format or the limits; what() is the sentence for the user.
    class RecordError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // Bytes that are not a record's JSON (malformed, a key missing, a value of the wrong type).
    class DecodeError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    std::string schema = currentSchema;
    std::string archiveId;
    std::string label;
    std::string savedUtc;
    std::vector<PreservationCopy> copies;
    std::string keyLocation;
    std::string requiredSoftware;
    std::string recoveryNotes;
    std::string importantFilesNotes;

    PreservationRecord(std::string archiveId, std::string label);

    // Throws RecordError when the record does not belong to expectedArchiveId or breaks a limit.
    void validate(const std::string& expectedArchiveId) const;
    // Pretty-printed JSON with sorted keys. Throws RecordError.
    std::string encoded() const;
    // Throws RecordError or DecodeError.
    static PreservationRecord parse(std::string_view bytes, const std::string& expectedArchiveId);
    // Reads at most 1 MiB and one byte of the file. Throws std::system_error, RecordError or DecodeError.
    static PreservationRecord read(const std::filesystem::path& file, const std::string& expectedArchiveId);
    // Writes a copy stamped with the current time, atomically; this record keeps its savedUtc.
    // Throws RecordError or std::system_error.
    void save(const std::filesystem::path& file) const;
    // Saves an exported copy, refusing a file inside the archive folder (links
    // resolved as far as the paths exist). Throws RecordError or std::system_error.
    void exportTo(const std::filesystem::path& file, const std::filesystem::path& archiveDir) const;
    // The app's own copy: <app data folder>/preservation/<sha256 of the ID>.json.
    static std::filesystem::path localURL(const std::string& archiveId);
    // Where earlier versions kept it, in the configuration folder.
    static std::filesystem::path legacyLocalURL(const std::string& archiveId);
    // The app's own copy to read: localURL, else a copy an earlier version
    // left at legacyLocalURL, else localURL (which does not exist).
    static std::filesystem::path storedLocalFile(const std::string& archiveId);
    // Saves to localURL, then removes a copy left at legacyLocalURL. Throws as save() does.
    void saveLocal() const;

    // Adds a copy for each path not yet recorded for this machine.
    void rememberCopies(const std::vector<std::string>& paths, const std::string& machine);
    // Folds scheduled-health history lines into this machine's copies.
    void applyHistory(const std::vector<std::string>& lines, const std::string& machine,
                      TimePoint now = TimestampParser::now());

    static std::string describeCapture(const std::string& status, std::uint64_t unreadableRegions);

    bool operator==(const PreservationRecord&) const = default;
};

}  // namespace tolvane
