#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tvn {

inline constexpr const char* kArchiveLogFilename = "archive.log";

// One timestamped line to standard error, to the open archive log, and in
// porcelain mode a `log` event. Never throw for the text destinations.
void logInfo(std::string_view message);
void logWarn(std::string_view message);
void logError(std::string_view message);

// Control characters shown as escapes (\n, \r, \t, \xHH, and \u00HH for the C1
// controls U+0080..U+009F): a newline in a folder name must not forge log lines,
// a NUL must not cut a line short, and no text may steer the terminal.
std::string escapeControlCharacters(std::string_view text);

// Makes archiveDirectory/archive.log the second destination (closing any other):
// through the descriptor of this process's CaptureLogLock on that folder when one
// is held, else opened without following links (openArchiveFile). Silently stays
// off when it cannot be opened.
void openLogFile(const std::filesystem::path& archiveDirectory);
void closeLogFile();

// Exclusive, non-blocking lock on archive.log that keeps two captures (or a
// capture and a recovery build) out of one archive directory. Throws ToolError.
class CaptureLogLock {
public:
    CaptureLogLock(const std::filesystem::path& archiveDirectory, bool mustExist);
    ~CaptureLogLock();
    CaptureLogLock(const CaptureLogLock&) = delete;
    CaptureLogLock& operator=(const CaptureLogLock&) = delete;

private:
    int fd_ = -1;
    std::filesystem::path folder_;
};

}  // namespace tvn
