/*
 * Reads and writes small record files so that a reader finds either the old content or the new,
 * never half of one. Writing goes through a temporary file that is flushed, closed and renamed
 * over the target, in that order; reading stops at a byte limit, and JSON parsing at a nesting
 * limit. I/O failures are thrown as std::system_error carrying errno.
 */
#include "core/record_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvane::RecordFiles {
namespace {

// Closes on every way out, exceptions included. It must not be copied, or two owners would close
// the same number.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

void syncDirectory(const std::filesystem::path& directory) {
    // A bare file name has an empty parent path, which open would reject; "." stands for it.
    Descriptor dir{::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);  // best effort: the rename has happened either way
}

}  // namespace

std::system_error systemError(int error, const std::string& what) {
    return std::system_error(error, std::generic_category(), what);
}

nlohmann::json parseJson(std::string_view text) {
    const auto limitDepth = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        // Throwing stops the parse at once, whereas returning false would only drop the value and
        // read on. Callers see the same exception type as for malformed JSON.
        if (depth > kMaxJsonDepth)
            throw nlohmann::json::parse_error::create(101, 0, "JSON nested too deeply", nullptr);
        return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), limitDepth);
}

std::string readPrefix(const std::filesystem::path& path, std::size_t maxBytes) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) throw systemError(errno, "could not open " + path.string());
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < maxBytes) {
        // With maxBytes 100000 the reads ask for 65536 and then at most 34464. A longer file is
        // cut without an error.
        const std::size_t want = std::min(sizeof buffer, maxBytes - bytes.size());
        const ssize_t n = ::read(file.fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw systemError(errno, "could not read " + path.string());
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

void writeAtomically(const std::filesystem::path& target, std::string_view bytes) {
    const std::filesystem::path directory = target.parent_path();
    // The same folder means the same file system, which rename needs.
    std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    Descriptor file{::mkostemp(pattern.data(), O_CLOEXEC)};
    if (file.fd < 0) throw systemError(errno, "could not create a temporary file beside " + target.string());
    const std::string temporary = pattern;
    // The error number is passed in because unlink may overwrite errno.
    auto failWith = [&](int error, const std::string& what) {
        ::unlink(temporary.c_str());
        return systemError(error, what);
    };
    // write may take only part of the bytes, so the loop goes on from there.
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw failWith(errno, "could not write " + temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(file.fd) != 0) throw failWith(errno, "could not flush " + temporary);
    if (::close(file.fd) != 0) {
        // Linux releases the number even when close fails; clearing it keeps the destructor from
        // closing it again.
        file.fd = -1;
        throw failWith(errno, "could not close " + temporary);
    }
    file.fd = -1;
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        throw failWith(errno, "could not replace " + target.string());
    syncDirectory(directory);
}

}  // namespace tolvane::RecordFiles
