/*
 * Turns the result of one health check into a JSON line and appends it to a history file. The line
 * is rendered and checked in full before the folder or file is touched, so a rejected record
 * changes nothing on disk.
 */
#include "library/health_history.h"

#include "archive/archive_path_keys.h"
#include "archive/digest.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/json_text.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// The one escaper: bytes that are not UTF-8 (a folder name) become U+FFFD, so
// every line stays valid for strict JSON readers.
std::string jsonEscape(std::string_view text) {
    std::string out;
    appendJsonEscaped(out, text);
    return out;
}

const char* outcomeWord(ScheduledHealthOutcome outcome) {
    switch (outcome) {
        case ScheduledHealthOutcome::passed:
            return "passed";
        case ScheduledHealthOutcome::failed:
            return "failed";
        case ScheduledHealthOutcome::cancelled:
            return "cancelled";
    }
    // Reached only by a value cast from an integer outside the enum, such as 3.
    throw ToolError("invalid scheduled health outcome");
}

}  // namespace

namespace detail {

std::string renderScheduledHealthRecord(const ScheduledHealthRecord& record) {
    if (record.checkedUtc.empty()) throw ToolError("scheduled health record timestamp is empty");
    // The ID goes into the line unescaped, so it must be plain hexadecimal by then.
    const std::string id = lowercaseHex(record.archiveId, "scheduled health archive ID");
    if (record.archiveDir.empty()) throw ToolError("scheduled health archive directory is empty");
    std::string line =
        "{\"schema\":1,\"checked_utc\":\"" + jsonEscape(record.checkedUtc) + "\",\"archive_id\":\"" + id +
        "\",\"archive_dir\":\"" + jsonEscape(pathToUtf8(record.archiveDir)) +
        "\",\"scheduled\":" + (record.scheduled ? "true" : "false") + ",\"outcome\":\"" +
        outcomeWord(record.outcome) + "\",\"files_checked\":" + std::to_string(record.filesChecked) +
        ",\"bytes_checked\":" + std::to_string(record.bytesChecked) +
        ",\"duration_ms\":" + std::to_string(record.durationMs) + ",\"detail\":\"" +
        jsonEscape(record.detail) + "\"}\n";
    // Measured after escaping: a detail of 600,000 double quotes takes 1,200,000 bytes and is
    // refused, while a line of exactly 1,048,576 bytes passes.
    if (line.size() > kMaxHealthRecordBytes) throw ToolError("scheduled health record is too large");
    return line;
}

}  // namespace detail

void appendScheduledHealthRecord(const std::filesystem::path& historyPath,
                                 const ScheduledHealthRecord& record) {
    const std::string line = detail::renderScheduledHealthRecord(record);
    // A bare file name has no parent, so there is no folder to create.
    if (historyPath.has_parent_path()) ensureDirectory(historyPath.parent_path());
    appendLineLocked(historyPath, line, "scheduled health history");
}

std::string unreadableArchiveId(const std::filesystem::path& archiveDir) {
    // Changing the prefix or the path's spelling changes the ID, which would separate a folder's
    // new records from its earlier ones.
    const std::string text = "unreadable-archive-path-v1\n" + pathToUtf8(archiveDir);
    return Sha256::hashHex(text.data(), text.size());
}

}  // namespace tvn
