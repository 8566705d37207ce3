#include "util/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/archive_file.h"
#include "util/archive_folder.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/number_text.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// The archive log is written through one descriptor: the capture lock's when a
// lock on that folder is held (the path is opened once), else one opened
// without following links. Lines are single write() calls.
struct LogState {
    std::mutex mutex;
    int fd = -1;
    bool ownsFd = false;
    std::filesystem::path directory;
    // Locks held by this process: folder and descriptor.
    std::vector<std::pair<std::filesystem::path, int>> locks;
};

LogState& logState() {
    static auto* state = new LogState;  // never destroyed: logging works until the process ends
    return *state;
}

// Caller holds the mutex.
void dropLogDescriptor(LogState& state) {
    if (state.ownsFd && state.fd >= 0) ::close(state.fd);
    state.fd = -1;
    state.ownsFd = false;
    state.directory.clear();
}

void writeLine(int fd, const std::string& line) {
    // A failure is let go: the log is a second destination; standard error still has the line.
    (void)writeFully(fd, line.data(), line.size());
}

void logLine(const char* tag, std::string_view level, std::string_view raw) {
    // Messages carry names as bytes; the log is text for people to read.
    const std::string shown = displayText(raw);
    const std::string_view message = shown;
    const std::string timestamp = isoTimestampUtc();
    const std::string line = "[" + timestamp + "] " + tag + " " + escapeControlCharacters(message) + "\n";
    auto& state = logState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        if (state.fd >= 0) writeLine(state.fd, line);
    }
    porcelain::emitLog(level, message);
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        // U+0080..U+009F in UTF-8: C1 controls, which a terminal obeys as it does
        // C0 ones (U+009B opens a control sequence as ESC [ does).
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += "\\u00";
            appendHexByte(out, static_cast<unsigned char>(text[++i]));
            continue;
        }
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
            continue;
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                out += "\\x";
                appendHexByte(out, byte);
            }
        }
    }
    return out;
}

void logInfo(std::string_view message) { logLine("INFO ", "info", message); }
void logWarn(std::string_view message) { logLine("WARN ", "warn", message); }
void logError(std::string_view message) { logLine("ERROR", "error", message); }

void openLogFile(const std::filesystem::path& archiveDirectory) {
    auto& state = logState();
    const std::filesystem::path key = lexicalAbsolutePath(archiveDirectory);
    const std::filesystem::path path = archiveDirectory / kArchiveLogFilename;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        dropLogDescriptor(state);
        for (const auto& [folder, fd] : state.locks) {
            if (folder == key) {
                state.fd = fd;
                state.ownsFd = false;
                break;
            }
        }
        if (state.fd < 0) {
            try {
                state.fd =
                    openArchiveFile(archiveDirectory, kArchiveLogFilename, O_WRONLY | O_APPEND | O_CREAT)
                        .release();
                state.ownsFd = true;
            } catch (const ToolError&) {
                return;  // silently stays off
            }
        }
        state.directory = key;
    }
    logInfo("Log file opened: " + pathToUtf8(path));
}

void closeLogFile() {
    auto& state = logState();
    std::lock_guard<std::mutex> lock(state.mutex);
    dropLogDescriptor(state);
}

CaptureLogLock::CaptureLogLock(const std::filesystem::path& archiveDirectory, bool mustExist) {
    const std::filesystem::path path = archiveDirectory / kArchiveLogFilename;
    int flags = O_RDWR | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    if (!mustExist) flags |= O_CREAT;
    fd_ = openInFolder(path, flags, 0666).release();
    if (fd_ < 0) throwLastSystemError("open capture log for locking: " + pathToUtf8(path));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd_);
        fd_ = -1;
        throw ToolError("capture log must be an ordinary file with one link");
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK) throw ToolError("another capture is using this archive directory");
        throwSystemError(static_cast<unsigned>(error), "lock capture log: " + pathToUtf8(path));
    }
    folder_ = lexicalAbsolutePath(archiveDirectory);
    auto& state = logState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.locks.emplace_back(folder_, fd_);
}

CaptureLogLock::~CaptureLogLock() {
    if (fd_ < 0) return;
    auto& state = logState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.ownsFd && state.fd == fd_) dropLogDescriptor(state);
        for (auto it = state.locks.begin(); it != state.locks.end(); ++it) {
            if (it->second == fd_) {
                state.locks.erase(it);
                break;
            }
        }
    }
    ::close(fd_);
}

}  // namespace tvn
