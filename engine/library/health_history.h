#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tvn {

// The scheduled-health history: an append-only file of one JSON object per line,
// one line per health check of an archive copy (scheduled checks, repair-set runs,
// and manual health and verify runs given a history file). Only the engine writes
// it; several engine processes may append at once.

enum class ScheduledHealthOutcome : std::int32_t { passed = 0, failed = 1, cancelled = 2 };

struct ScheduledHealthRecord {
    std::string checkedUtc;            // isoTimestampUtc() when the check was recorded
    std::string archiveId;             // 64 hexadecimal characters, written in lower case
    std::filesystem::path archiveDir;  // the copy that was checked
    bool scheduled = false;            // true for runs of the scheduled commands
    ScheduledHealthOutcome outcome = ScheduledHealthOutcome::passed;
    std::uint64_t filesChecked = 0;
    std::uint64_t bytesChecked = 0;
    std::uint64_t durationMs = 0;
    std::string detail;  // one sentence for the user, UTF-8
};

// The longest line accepted, its line feed included.
inline constexpr std::size_t kMaxHealthRecordBytes = 1048576;

// Appends the record as one line under an exclusive file lock, creating the file
// and its folder when missing. Throws ToolError for an empty time or folder, a bad
// archive ID, an unknown outcome or a line above 1 MiB (nothing written), and the
// errors of appendLineLocked ("scheduled health history"); earlier lines stay.
void appendScheduledHealthRecord(const std::filesystem::path& historyPath,
                                 const ScheduledHealthRecord& record);

// The stand-in ID of a folder whose manifest cannot be read: the SHA-256 of
// "unreadable-archive-path-v1\n" and the folder's UTF-8 path. Never a real ID,
// and the same for every record of that folder.
std::string unreadableArchiveId(const std::filesystem::path& archiveDir);

namespace detail {
// The line appendScheduledHealthRecord writes, line feed included.
std::string renderScheduledHealthRecord(const ScheduledHealthRecord& record);
}  // namespace detail

}  // namespace tvn
