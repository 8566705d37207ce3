#include "util/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "util/errors.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

struct LogState {
    std::mutex mutex;
    std::FILE* file = nullptr;
    std::filesystem::path path;
};

LogState& logState() {
    static auto* state = new LogState;  // never destroyed: logging works until the process ends
    return *state;
}

void logLine(const char* tag, std::string_view level, std::string_view raw) {
    // Messages carry names as bytes; the log is text for people to read.
    const std::string shown = displayText(raw);
    const std::string_view message = shown;
    const std::string timestamp = isoTimestampUtc();
    auto& state = logState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const int length = static_cast<int>(message.size());
        std::fprintf(stderr, "[%s] %s %.*s\n", timestamp.c_str(), tag, length, message.data());
        std::fflush(stderr);
        if (state.file != nullptr) {
            std::fprintf(state.file, "[%s] %s %.*s\n", timestamp.c_str(), tag, length, message.data());
            std::fflush(state.file);
        }
    }
    porcelain::emitLog(level, message);
}

}  // namespace

void logInfo(std::string_view message) { logLine("INFO ", "info", message); }
void logWarn(std::string_view message) { logLine("WARN ", "warn", message); }
void logError(std::string_view message) { logLine("ERROR", "error", message); }

void openLogFile(const std::filesystem::path& archiveDirectory) {
    auto& state = logState();
    std::filesystem::path path = archiveDirectory / kArchiveLogFilename;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.file != nullptr) std::fclose(state.file);
        state.file = nullptr;
        state.path.clear();
        state.file = std::fopen(path.c_str(), "ae");
        if (state.file == nullptr) return;
        state.path = path;
    }
    logInfo("Log file opened: " + pathToUtf8(path));
}

void closeLogFile() {
    auto& state = logState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.file != nullptr) std::fclose(state.file);
    state.file = nullptr;
    state.path.clear();
}

CaptureLogLock::CaptureLogLock(const std::filesystem::path& archiveDirectory, bool mustExist) {
    const std::filesystem::path path = archiveDirectory / kArchiveLogFilename;
    int flags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    if (!mustExist) flags |= O_CREAT;
    fd_ = ::open(path.c_str(), flags, 0666);
    if (fd_ < 0) throwLastSystemError("open capture log for locking: " + pathToUtf8(path));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd_);
        throw ToolError("capture log must be an ordinary file with one link");
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        if (error == EWOULDBLOCK) throw ToolError("another capture is using this archive directory");
        throwSystemError(static_cast<unsigned>(error), "lock capture log: " + pathToUtf8(path));
    }
}

CaptureLogLock::~CaptureLogLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tvn
