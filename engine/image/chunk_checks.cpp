#include "image/chunk_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "archive/digest.h"
#include "util/archive_file.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/text.h"

namespace tvn {

namespace {

// Small enough that a cancel or a stop is seen within a millisecond of hashing.
constexpr std::size_t kHashPieceBytes = 1 << 20;
constexpr const char* kChecksContext = "checking image chunks";

}  // namespace

ChunkChecks::~ChunkChecks() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool ChunkChecks::add(std::filesystem::path path, std::string sha256, std::string failure) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    if (!cancelled_ && !failure_)
        pending_.push_back({std::move(path), std::move(sha256), std::move(failure)});
    changed_.notify_all();
    return true;
}

std::optional<std::string> ChunkChecks::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return cancelled_ || (pending_.empty() && !busy_); });
    if (cancelled_) {
        throwIfCancelled(kChecksContext);
        throw CancelledError(std::string("cancelled by user during ") + kChecksContext);
    }
    return failure_;
}

std::optional<std::string> ChunkChecks::failureSoFar() {
    if (!failed_) return std::nullopt;
    std::lock_guard lock(mutex_);
    return failure_;
}

void ChunkChecks::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !pending_.empty(); });
        if (stop_) return;
        const Check next = std::move(pending_.front());
        pending_.pop_front();
        busy_ = true;
        lock.unlock();
        std::optional<std::string> failure;
        bool cancelled = false;
        try {
            failure = check(next);
        } catch (const CancelledError&) {
            cancelled = true;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        lock.lock();
        busy_ = false;
        if (cancelled) {
            cancelled_ = true;
            pending_.clear();
        } else if (failure) {
            // The first failure settles the outcome: the rest need not be read.
            failure_ = std::move(failure);
            failed_ = true;
            pending_.clear();
        }
        changed_.notify_all();
    }
}

std::optional<std::string> ChunkChecks::check(const Check& check) {
    std::optional<FileDescriptor> file;
    try {
        file = tryOpenArchiveFile(check.path.parent_path(), check.path.filename());
    } catch (const ToolError& error) {
        return std::string("failed to open for hashing: ") + error.what();
    }
    if (!file) return "failed to open for hashing: " + pathToUtf8(check.path);
    const int fd = file->get();
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto readPieces = [&](std::uint64_t size, const auto& sink) {
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kHashPieceBytes]);
        std::uint64_t total = 0;
        while (total <= size) {
            if (stop_) throw CancelledError("image chunk check stopped");
            throwIfCancelled(kChecksContext);
            const ssize_t n = ::read(fd, buffer.get(), kHashPieceBytes);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw ToolError("read failed while hashing " + pathToUtf8(check.path));
            if (n == 0) break;
            sink(buffer.get(), static_cast<std::size_t>(n));
            total += static_cast<std::uint64_t>(n);
        }
        return total;
    };
    if (hashOpenFileSha256(fd, check.path, readPieces) != check.sha256) return check.failure;
    return std::nullopt;
}

}  // namespace tvn
