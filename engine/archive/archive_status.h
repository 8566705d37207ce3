#pragma once

#include <filesystem>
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

}  // namespace tvn
