#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tvn {

// ARCHIVE_STATUS.txt: "state=" + word, "updated_utc=" + time, and "detail=" + text when
// there is a detail, one line each. The state line is always first: later runs read
// only that line.
inline constexpr const char* kArchiveStatusFilename = "ARCHIVE_STATUS.txt";

// Replaces the archive's status file atomically. Line breaks inside the state or the
// detail become blanks. Throws ToolError.
void writeArchiveStatus(const std::filesystem::path& archiveDirectory, std::string_view state,
                        std::string_view detail);

// The status file's bytes, read without following links (a root run must not read
// a file elsewhere through a planted link) and at most 64 KiB; empty when the file
// is missing. Throws ToolError for a link, a non-regular file or a read error.
std::string readArchiveStatusText(const std::filesystem::path& archiveDirectory);

// The word of the first "state=" line, blanks trimmed; empty when there is none
// or the file cannot be read.
std::string archiveStatusState(const std::filesystem::path& archiveDirectory);

}  // namespace tvn
