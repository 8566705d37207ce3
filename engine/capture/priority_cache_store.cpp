#include "capture/priority_cache_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

#include "archive/digest.h"
#include "capture/priority_cache_index.h"
#include "util/archive_folder.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/thread_start.h"

namespace tvn::priority_cache {
namespace {

// Writes a piece's bytes to its range file under the final name; the file counts
// only once the store has synced it and appended its index line, so a file left
// by a crash is an orphan that is written afresh. The bytes go to the disk
// straight from the buffer when the filesystem allows: they are read back once,
// by the sweep, and passing the whole cache through the page cache costs more
// than the disk writes themselves (fresh pages to fill, then to write back).
FileDescriptor writeRangeFile(const std::filesystem::path& target, const std::byte* data,
                              std::uint64_t length) {
    // Never truncate what is there: it may be a hard link planted in the user's folder.
    if (unlinkInFolder(target) != 0 && errno != ENOENT) throwLastSystemError("replacing priority cache data");
    FileDescriptor fd = openInFolder(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (!fd.isOpen()) throwLastSystemError("creating priority cache data");
    bool direct = setDirectIo(fd.get(), true);
    while (length > 0) {
        const ssize_t n = ::write(fd.get(), data, length);
        if (n < 0 && errno == EINTR) continue;
        // A length or offset the device cannot take directly: the rest goes through the page cache.
        if (n < 0 && errno == EINVAL && direct) {
            direct = false;
            if (setDirectIo(fd.get(), false)) continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            unlinkInFolder(target);
            throwSystemError(static_cast<unsigned>(error), "writing priority cache data");
        }
        data += n;
        length -= static_cast<std::uint64_t>(n);
    }
    // Starts the write-back of what went through the page cache; the fsync is what counts.
    if (!direct) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return fd;
}

}  // namespace

FileDescriptor openCacheFile(const std::filesystem::path& path, struct stat& st) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.isOpen() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
    return fd;
}

bool readRangeFile(int fd, std::byte* out, std::uint64_t length, std::uint64_t offset) {
    constexpr std::uint64_t kDirectAlignment = 512;
    const bool aligned = (reinterpret_cast<std::uintptr_t>(out) | offset | length) % kDirectAlignment == 0;
    if (aligned && setDirectIo(fd, true)) {
        const ReadOutcome got = readFullyAt(fd, out, length, offset);
        if (got.error != EINVAL) return got.error == 0 && got.bytes == length;
        if (!setDirectIo(fd, false)) return false;
    }
    const ReadOutcome got = readFullyAt(fd, out, length, offset);
    return got.error == 0 && got.bytes == length;
}

PieceStore::PieceStore(const std::filesystem::path& directory, std::filesystem::path index,
                       std::uint32_t sector)
    : directory_(directory), index_(std::move(index)) {
    for (std::size_t i = 0; i < kBuffers; ++i) {
        buffers_.emplace_back(kPieceBytes, sourceBufferAlignment(sector));
        free_.push_back(buffers_.back().data());
    }
    try {
        writer_ = startThread([this] { runWriter(); });
        committer_ = startThread([this] { runCommitter(); });
    } catch (const std::system_error& error) {
        stopThreads();
        throw ToolError(std::string("cannot start the priority cache's threads: ") + error.what());
    }
}

void PieceStore::stopThreads() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (committer_.joinable()) committer_.join();
}

PieceStore::~PieceStore() { stopThreads(); }

std::byte* PieceStore::buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return error_ || !free_.empty(); });
    if (error_) std::rethrow_exception(error_);
    std::byte* data = free_.back();
    free_.pop_back();
    return data;
}

void PieceStore::release(std::byte* data) {
    {
        const std::lock_guard lock(mutex_);
        free_.push_back(data);
    }
    changed_.notify_all();
}

void PieceStore::store(std::uint64_t offset, Record record, std::byte* data, std::filesystem::path target) {
    {
        const std::lock_guard lock(mutex_);
        if (data != nullptr) unwrittenBytes_ += record.length;
        toWrite_.push_back(Piece{offset, std::move(record), data, std::move(target), FileDescriptor(), {}});
    }
    changed_.notify_all();
}

std::uint64_t PieceStore::unwrittenBytes() {
    const std::lock_guard lock(mutex_);
    return unwrittenBytes_;
}

PieceStore::Committed PieceStore::takeCommitted(bool waitForAll) {
    std::unique_lock lock(mutex_);
    if (waitForAll)
        changed_.wait(lock, [&] {
            return error_ || (toWrite_.empty() && !writing_ && toCommit_.empty() && !committing_);
        });
    if (error_) std::rethrow_exception(error_);
    return std::exchange(committed_, {});
}

void PieceStore::fail() {
    {
        const std::lock_guard lock(mutex_);
        if (!error_) error_ = std::current_exception();
    }
    changed_.notify_all();
}

void PieceStore::runWriter() {
    writeAll();
    {
        const std::lock_guard lock(mutex_);
        writerDone_ = true;
    }
    changed_.notify_all();
}

void PieceStore::writeAll() {
    for (;;) {
        Piece piece;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                return error_ || ((stopping_ || !toWrite_.empty()) && toCommit_.size() < kMaxUncommitted);
            });
            if (error_ || toWrite_.empty()) return;
            piece = std::move(toWrite_.front());
            toWrite_.pop_front();
            writing_ = true;
        }
        try {
            if (piece.data != nullptr) {
                // Hashing and writing both only read the buffer: they run side by side,
                // and the hash may go on while the next piece is written. Whichever
                // ends last gives the buffer back.
                const auto users = std::make_shared<std::atomic<int>>(2);
                const auto done = [this, users, data = piece.data] {
                    if (users->fetch_sub(1) == 1) release(data);
                };
                piece.digest =
                    std::async(std::launch::async, [data = piece.data, length = piece.record.length, done] {
                        const AtExit hashed{done};
                        return Sha256::hashHex(data, length);
                    });
                const std::byte* const data = std::exchange(piece.data, nullptr);
                const AtExit written{done};
                piece.file = writeRangeFile(piece.target, data, piece.record.length);
            }
        } catch (...) {
            // The hash could not be started: the buffer is still only this thread's.
            if (piece.data != nullptr) release(piece.data);
            fail();
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            if (piece.file.isOpen()) unwrittenBytes_ -= piece.record.length;
            toCommit_.push_back(std::move(piece));
            writing_ = false;
        }
        changed_.notify_all();
    }
}

void PieceStore::runCommitter() {
    for (;;) {
        std::deque<Piece> batch;
        {
            std::unique_lock lock(mutex_);
            // A sync stalls the writing of the next file (the filesystem's journal
            // commit), so while the writer is busy, pieces are gathered into batches.
            // What was written before an error elsewhere is still committed.
            changed_.wait(lock, [&] {
                const bool writerIdle = writerDone_ || (toWrite_.empty() && !writing_);
                return toCommit_.size() >= kCommitBatch || (writerIdle && !toCommit_.empty()) || writerDone_;
            });
            if (toCommit_.empty()) return;
            batch.swap(toCommit_);
            committing_ = true;
        }
        try {
            commit(batch);
        } catch (...) {
            fail();
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            for (Piece& piece : batch) committed_.emplace_back(piece.offset, std::move(piece.record));
            committing_ = false;
        }
        changed_.notify_all();
    }
}

void PieceStore::commit(std::deque<Piece>& batch) const {
    bool wroteData = false;
    std::string lines;
    for (Piece& piece : batch) {
        if (piece.file.isOpen()) {
            if (::fsync(piece.file.get()) != 0) throwLastSystemError("flushing priority cache data");
            if (!piece.file.close()) throwLastSystemError("closing priority cache data");
            piece.record.sha256 = piece.digest.get();
            wroteData = true;
        }
        lines += recordLine(piece.offset, piece.record);
    }
    // The range files' names must be durable before an index line vouches for them.
    if (wroteData) {
        const FileDescriptor dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.isOpen() || ::fsync(dir.get()) != 0)
            throwLastSystemError("flushing the priority cache directory");
    }
    appendLineLocked(index_, lines, "priority cache index");
}

}  // namespace tvn::priority_cache
