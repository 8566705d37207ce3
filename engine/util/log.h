#pragma once

#include <filesystem>
#include <string_view>

namespace tvn {

inline constexpr const char* kArchiveLogFilename = "archive.log";

// One timestamped line to standard error, to the open archive log, and in
// porcelain mode a `log` event. Never throw for the text destinations.
void logInfo(std::string_view message);
void logWarn(std::string_view message);
void logError(std::string_view message);

// Makes archiveDirectory/archive.log the second destination (closing any other);
// silently stays off when it cannot be opened.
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
};

}  // namespace tvn
