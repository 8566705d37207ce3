#include "capture/priority_cache_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "archive/digest.h"
#include "capture/allocation_worker.h"
#include "capture/capture_checkpoints.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr std::uint64_t kPieceBytes = 16ull << 20;
constexpr std::size_t kMaxPieces = 1000000;
constexpr std::uint64_t kMaxIndexBytes = 128ull << 20;
constexpr std::size_t kMaxRecordLine = 350;
constexpr std::uint64_t kMaxReadAt = 64ull << 20;
constexpr std::uint64_t kHashReadBytes = 64 * 1024;
constexpr std::uint32_t kAcquireTimeoutMs = 60000;
constexpr const char* kIndexTag = "tolvane-priority-cache-v1";
constexpr const char* kIndexName = "index.txt";

// The plan's ranges cut into 16 MiB pieces (offset to length), checked against the source.
std::map<std::uint64_t, std::uint64_t> pieces(const AllocationPlan& plan, std::uint64_t sourceSize,
                                              std::uint32_t sectorSize) {
    std::map<std::uint64_t, std::uint64_t> cut;
    std::uint64_t previousEnd = 0;
    std::uint64_t total = 0;
    for (const BadRegion& range : plan.ranges) {
        if (range.length == 0 || range.offset < previousEnd || range.offset > sourceSize ||
            range.length > sourceSize - range.offset || range.offset % sectorSize != 0 ||
            range.length % sectorSize != 0)
            throw ToolError("invalid priority plan");
        for (std::uint64_t at = range.offset; at < range.offset + range.length; at += kPieceBytes) {
            if (cut.size() >= kMaxPieces) throw ToolError("priority cache record limit exceeded");
            const std::uint64_t length = std::min(kPieceBytes, range.offset + range.length - at);
            cut.emplace(at, length);
            total += length;
        }
        previousEnd = range.offset + range.length;
    }
    if (total != plan.totalBytes) throw ToolError("priority plan byte count mismatch");
    return cut;
}

bool isLowerHex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool isCacheIdentity(std::string_view id) {
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool isSourceLabel(std::string_view label) {
    return !label.empty() && label.size() <= 128 && std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == ':' || c == '.';
    });
}

std::string recordLine(std::uint64_t offset, const PriorityCacheSource::Record& r) {
    return std::to_string(offset) + " " + std::to_string(r.length) + " " + (r.good ? "good" : "failed") +
           " " + r.sha256 + " " + r.acquiredUtc + " " + r.source + "\n";
}

// Opens a cache file for reading, never through a link: the archive folder belongs to the user.
FileDescriptor openCacheFile(const std::filesystem::path& path, struct stat& st) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.isOpen() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
    return fd;
}

// Reads a part of a range file. The files were written around the page cache, so
// they are read back the same way when the part allows it, and through the page
// cache otherwise.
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

// Writes a piece's bytes to its range file under the final name; the file counts
// only once the store has synced it and appended its index line, so a file left
// by a crash is an orphan that is written afresh. The bytes go to the disk
// straight from the buffer when the filesystem allows: they are read back once,
// by the sweep, and passing the whole cache through the page cache costs more
// than the disk writes themselves (fresh pages to fill, then to write back).
FileDescriptor writeRangeFile(const std::filesystem::path& target, const std::byte* data,
                              std::uint64_t length) {
    // Never truncate what is there: it may be a hard link planted in the user's folder.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        throwLastSystemError("replacing priority cache data");
    FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.isOpen()) throwLastSystemError("creating priority cache data");
    const InvokingUser& user = invokingUser();
    if (user.known) (void)::fchown(fd.get(), user.uid, user.gid);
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
            ::unlink(target.c_str());
            throwSystemError(static_cast<unsigned>(error), "writing priority cache data");
        }
        data += n;
        length -= static_cast<std::uint64_t>(n);
    }
    // Starts the write-back of what went through the page cache; the fsync is what counts.
    if (!direct) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return fd;
}

// Runs `call` on every way out of a scope.
template <typename Call>
struct AtExit {
    Call call;
    ~AtExit() { call(); }
};
// Spelled out: clang 14 deduces no template arguments for an aggregate.
template <typename Call>
AtExit(Call) -> AtExit<Call>;

// Stores the pieces the acquisition reads, in the order they are handed over,
// on two threads of its own so that the reading never waits for the disk: one
// writes each piece's range file while a short-lived thread hashes it, the other
// commits written pieces (takes their hashes, syncs their range files, then the
// cache directory, then appends their index lines with one synced write). The
// pieces written while one batch is being synced form the next batch, so one
// directory and one index sync serve several.
class PieceStore {
public:
    using Record = PriorityCacheSource::Record;
    using Committed = std::vector<std::pair<std::uint64_t, Record>>;

    PieceStore(const std::filesystem::path& directory, std::filesystem::path index, std::uint32_t sector)
        : directory_(directory), index_(std::move(index)) {
        for (std::size_t i = 0; i < kBuffers; ++i) {
            buffers_.emplace_back(kPieceBytes, sourceBufferAlignment(sector));
            free_.push_back(buffers_.back().data());
        }
        writer_ = std::thread([this] { runWriter(); });
        committer_ = std::thread([this] { runCommitter(); });
    }

    ~PieceStore() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        writer_.join();
        committer_.join();
    }

    PieceStore(const PieceStore&) = delete;
    PieceStore& operator=(const PieceStore&) = delete;

    // A free 16 MiB buffer to read a piece into; waits for one. Throws a thread's error.
    std::byte* buffer() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return error_ || !free_.empty(); });
        if (error_) std::rethrow_exception(error_);
        std::byte* data = free_.back();
        free_.pop_back();
        return data;
    }

    // Gives back a buffer that is not handed over.
    void release(std::byte* data) {
        {
            const std::lock_guard lock(mutex_);
            free_.push_back(data);
        }
        changed_.notify_all();
    }

    // Hands over a piece: a good one with its bytes in `data` (a buffer from `buffer`,
    // returned once written) and `target` its range file; a failed one with neither.
    void store(std::uint64_t offset, Record record, std::byte* data, std::filesystem::path target) {
        {
            const std::lock_guard lock(mutex_);
            if (data != nullptr) unwrittenBytes_ += record.length;
            toWrite_.push_back(
                Piece{offset, std::move(record), data, std::move(target), FileDescriptor(), {}});
        }
        changed_.notify_all();
    }

    // The bytes of good pieces handed over and not yet in their range files.
    std::uint64_t unwrittenBytes() {
        const std::lock_guard lock(mutex_);
        return unwrittenBytes_;
    }

    // The pieces committed since the last call; with `waitForAll`, once every piece
    // handed over is committed. Throws a thread's error.
    Committed takeCommitted(bool waitForAll) {
        std::unique_lock lock(mutex_);
        if (waitForAll)
            changed_.wait(lock, [&] {
                return error_ || (toWrite_.empty() && !writing_ && toCommit_.empty() && !committing_);
            });
        if (error_) std::rethrow_exception(error_);
        return std::exchange(committed_, {});
    }

private:
    struct Piece {
        std::uint64_t offset = 0;
        Record record;
        std::byte* data = nullptr;  // the bytes of a good piece until they are written
        std::filesystem::path target;
        FileDescriptor file;              // the written range file of a good piece until it is committed
        std::future<std::string> digest;  // the SHA-256 of a good piece, taken by the commit
    };

    // One being read, one being written, one still being hashed, one spare for the
    // reader to go on with.
    static constexpr std::size_t kBuffers = 4;
    // Written pieces waiting for their sync: bounds the open files and how long a
    // stop or a pause waits for the queue to be committed.
    static constexpr std::size_t kMaxUncommitted = 16;
    static constexpr std::size_t kCommitBatch = 8;

    // Keeps the first error; every later call of the reader rethrows it.
    void fail() {
        {
            const std::lock_guard lock(mutex_);
            if (!error_) error_ = std::current_exception();
        }
        changed_.notify_all();
    }

    void runWriter() {
        writeAll();
        {
            const std::lock_guard lock(mutex_);
            writerDone_ = true;
        }
        changed_.notify_all();
    }

    void writeAll() {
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
                    piece.digest = std::async(std::launch::async,
                                              [data = piece.data, length = piece.record.length, done] {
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

    void runCommitter() {
        for (;;) {
            std::deque<Piece> batch;
            {
                std::unique_lock lock(mutex_);
                // A sync stalls the writing of the next file (the filesystem's journal
                // commit), so while the writer is busy, pieces are gathered into batches.
                // What was written before an error elsewhere is still committed.
                changed_.wait(lock, [&] {
                    const bool writerIdle = writerDone_ || (toWrite_.empty() && !writing_);
                    return toCommit_.size() >= kCommitBatch || (writerIdle && !toCommit_.empty()) ||
                           writerDone_;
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

    void commit(std::deque<Piece>& batch) const {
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
            const FileDescriptor dir(
                ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!dir.isOpen() || ::fsync(dir.get()) != 0)
                throwLastSystemError("flushing the priority cache directory");
        }
        appendLineLocked(index_, lines, "priority cache index");
    }

    const std::filesystem::path directory_;
    const std::filesystem::path index_;
    std::vector<AlignedBuffer> buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::byte*> free_;
    std::deque<Piece> toWrite_;
    std::deque<Piece> toCommit_;
    Committed committed_;
    std::uint64_t unwrittenBytes_ = 0;
    bool writing_ = false;
    bool writerDone_ = false;
    bool committing_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::thread writer_;
    std::thread committer_;
};

// Whether a range file still holds exactly `length` bytes, read into `out`.
bool loadRangeFile(const std::filesystem::path& path, std::byte* out, std::uint64_t length) {
    struct stat st {};
    const FileDescriptor fd = openCacheFile(path, st);
    return fd.isOpen() && static_cast<std::uint64_t>(st.st_size) == length &&
           readRangeFile(fd.get(), out, length, 0);
}

}  // namespace

// Loads the good pieces the sweep reads next from their range files on a thread
// of its own. The range files come from the disk (they were written around the
// page cache), and the imaging loop reads, hashes and hands over to the
// compressors in turn: reading them when they are reached stalled the loop for
// each piece, while a plain capture's reads come from the page cache.
class PriorityCacheSource::ReadAhead {
public:
    struct Wanted {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::filesystem::path file;
    };

    // A read of 16 MiB from the sweep spans two pieces; the next two load meanwhile.
    static constexpr std::size_t kSlots = 4;

    explicit ReadAhead(std::uint32_t sector) {
        for (Slot& slot : slots_) slot.buffer = AlignedBuffer(kPieceBytes, sourceBufferAlignment(sector));
        thread_ = std::thread([this] { run(); });
    }

    ~ReadAhead() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Keeps the slots holding pieces of `wanted` (at most kSlots, in reading order)
    // and queues the others as slots come free. Every other piece is forgotten: a
    // piece being loaded keeps its slot until the load ends.
    void want(const std::vector<Wanted>& wanted) {
        {
            const std::lock_guard lock(mutex_);
            for (Slot& slot : slots_) {
                if (slot.state == State::idle) continue;
                const bool kept = std::any_of(wanted.begin(), wanted.end(),
                                              [&](const Wanted& w) { return w.offset == slot.offset; });
                if (slot.state == State::loading)
                    slot.dropped = !kept;
                else if (!kept)
                    slot.state = State::idle;
            }
            for (const Wanted& piece : wanted) {
                if (holding(piece.offset) != nullptr) continue;
                const auto idle = std::find_if(slots_.begin(), slots_.end(),
                                               [](const Slot& slot) { return slot.state == State::idle; });
                if (idle == slots_.end()) break;
                idle->state = State::queued;
                idle->offset = piece.offset;
                idle->length = piece.length;
                idle->file = piece.file;
                idle->order = nextOrder_++;
            }
        }
        changed_.notify_all();
    }

    // Copies `length` bytes from `within` the piece at `offset`, waiting for its
    // load; false when no slot holds the piece. Throws ToolError when its range
    // file no longer holds the piece.
    bool copy(std::uint64_t offset, std::uint64_t within, std::byte* out, std::uint64_t length) {
        std::unique_lock lock(mutex_);
        Slot* const slot = holding(offset);
        if (slot == nullptr) return false;
        changed_.wait(lock, [&] { return slot->state == State::ready || slot->state == State::failed; });
        if (slot->state == State::failed) throw ToolError("priority cache changed during acquisition");
        lock.unlock();
        // Only `want`, on this thread, gives a ready slot to another piece.
        std::memcpy(out, slot->buffer.data() + within, length);
        return true;
    }

private:
    enum class State { idle, queued, loading, ready, failed };
    struct Slot {
        AlignedBuffer buffer;
        State state = State::idle;
        bool dropped = false;  // a piece no longer wanted whose load is still running
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::filesystem::path file;
        std::uint64_t order = 0;
    };

    Slot* holding(std::uint64_t offset) {
        for (Slot& slot : slots_)
            if (slot.state != State::idle && !slot.dropped && slot.offset == offset) return &slot;
        return nullptr;
    }

    void run() {
        for (;;) {
            Slot* slot = nullptr;
            std::filesystem::path file;
            std::uint64_t length = 0;
            {
                std::unique_lock lock(mutex_);
                const auto next = [&] {
                    Slot* first = nullptr;
                    for (Slot& s : slots_)
                        if (s.state == State::queued && (first == nullptr || s.order < first->order))
                            first = &s;
                    return first;
                };
                changed_.wait(lock, [&] { return stopping_ || next() != nullptr; });
                if (stopping_) return;
                slot = next();
                slot->state = State::loading;
                file = slot->file;
                length = slot->length;
            }
            bool loaded = false;
            try {
                loaded = loadRangeFile(file, slot->buffer.data(), length);
            } catch (...) {
                // Only a failed allocation: the piece counts as unreadable from its file.
            }
            {
                const std::lock_guard lock(mutex_);
                if (slot->dropped) {
                    slot->dropped = false;
                    slot->state = State::idle;
                } else {
                    slot->state = loaded ? State::ready : State::failed;
                }
            }
            changed_.notify_all();
        }
    }

    std::array<Slot, kSlots> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t nextOrder_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

PriorityCacheSource::PriorityCacheSource(BlockSource& source, std::filesystem::path directory,
                                         std::string archiveId, AllocationPlan plan)
    : source_(source),
      directory_(std::move(directory)),
      archiveId_(std::move(archiveId)),
      plan_(std::move(plan)) {
    const std::uint32_t sector = source_.sectorSize();
    if (sector == 0 || kPieceBytes % sector != 0 || !isCacheIdentity(archiveId_))
        throw ToolError("invalid priority cache identity");
    (void)pieces(plan_, source_.size(), sector);

    std::string identity = std::string(kIndexTag) + " " + archiveId_ + " " + std::to_string(source_.size()) +
                           " " + std::to_string(sector) + "\n";
    for (const BadRegion& range : plan_.ranges)
        identity += std::to_string(range.offset) + " " + std::to_string(range.length) + "\n";
    const std::string header =
        std::string(kIndexTag) + " " + Sha256::hashHex(identity.data(), identity.size());

    struct stat st {};
    if (::lstat(directory_.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw ToolError("invalid priority cache directory");
    } else if (errno == ENOENT) {
        if (::mkdir(directory_.c_str(), 0755) != 0)
            throwLastSystemError("creating the priority cache directory " + pathToUtf8(directory_));
    } else {
        throwLastSystemError("inspecting the priority cache directory " + pathToUtf8(directory_));
    }

    const std::filesystem::path index = directory_ / kIndexName;
    if (::lstat(index.c_str(), &st) != 0 && errno == ENOENT) {
        std::error_code ec;
        if (!std::filesystem::is_empty(directory_, ec) || ec)
            throw ToolError("priority cache has data but no index");
        writeFileAtomically(index, header + "\n", "priority cache index");
        return;
    }
    loadIndex(index, header);
}

PriorityCacheSource::~PriorityCacheSource() = default;

void PriorityCacheSource::loadIndex(const std::filesystem::path& index, const std::string& header) {
    struct stat st {};
    if (::lstat(index.c_str(), &st) != 0 || S_ISLNK(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxIndexBytes)
        throw ToolError("invalid priority cache index");
    FileDescriptor fd = openCacheFile(index, st);
    if (!fd.isOpen() || static_cast<std::uint64_t>(st.st_size) > kMaxIndexBytes)
        throw ToolError("invalid priority cache index");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ToolError("priority index read failed");
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);

    const std::size_t headerEnd = text.find('\n');
    if (text.substr(0, headerEnd) != header)
        throw ToolError("priority cache belongs to another source or allocation plan");
    const std::map<std::uint64_t, std::uint64_t> cut = pieces(plan_, source_.size(), source_.sectorSize());
    std::string kept = header + "\n";
    if (headerEnd == std::string::npos) {
        writeFileAtomically(index, kept, "discard incomplete priority cache record");
        return;
    }
    std::vector<std::byte> chunk(kHashReadBytes);
    for (std::size_t start = headerEnd + 1; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // An append cut short by a crash: the piece is simply read again.
            writeFileAtomically(index, kept, "discard incomplete priority cache record");
            return;
        }
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.size() > kMaxRecordLine) throw ToolError("oversized priority cache record");
        const std::vector<std::string_view> words = allocationLineWords(line);
        if (words.size() != 6) throw ToolError("invalid priority cache record");
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        try {
            offset = parseAllocationNumber(words[0]);
            length = parseAllocationNumber(words[1]);
        } catch (const ToolError&) {
            throw ToolError("invalid priority cache number");
        }
        const auto piece = cut.find(offset);
        if (piece == cut.end() || piece->second != length || records_.count(offset) != 0 ||
            (words[2] != "good" && words[2] != "failed"))
            throw ToolError("priority cache ranges do not match plan");
        Record record;
        record.length = length;
        record.good = words[2] == "good";
        record.sha256 = std::string(words[3]);
        record.acquiredUtc = std::string(words[4]);
        record.source = std::string(words[5]);
        if (record.good) {
            if (!isLowerHex64(record.sha256)) throw ToolError("priority cache checksum mismatch");
            struct stat file {};
            const std::filesystem::path path = rangeFile(offset);
            FileDescriptor data = openCacheFile(path, file);
            if (!data.isOpen() || static_cast<std::uint64_t>(file.st_size) != length)
                throw ToolError("priority cache file is missing or changed");
            Sha256 hasher;
            std::uint64_t done = 0;
            while (done < length) {
                const ssize_t n =
                    ::read(data.get(), chunk.data(), std::min<std::uint64_t>(kHashReadBytes, length - done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                hasher.update(chunk.data(), static_cast<std::size_t>(n));
                done += static_cast<std::uint64_t>(n);
            }
            std::byte extra{};
            if (done != length || ::read(data.get(), &extra, 1) != 0)
                throw ToolError("priority cache read failed");
            if (hasher.finalizeHex() != record.sha256) throw ToolError("priority cache checksum mismatch");
            cachedBytes_ += length;
        } else {
            if (record.sha256 != "-") throw ToolError("invalid failed priority record");
            failedBytes_ += length;
        }
        records_.emplace(offset, std::move(record));
        kept.append(line);
        kept += '\n';
    }
}

std::filesystem::path PriorityCacheSource::rangeFile(std::uint64_t offset) const {
    return directory_ / ("range-" + std::to_string(offset) + ".raw");
}

void PriorityCacheSource::acquire(const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                  const std::function<void()>& pause, std::uint32_t maxConsecutiveFailures,
                                  const std::string& sourceLabel) {
    if (!isSourceLabel(sourceLabel)) throw ToolError("invalid allocation source provenance");
    const std::uint32_t sector = source_.sectorSize();
    const std::map<std::uint64_t, std::uint64_t> cut = pieces(plan_, source_.size(), sector);
    std::uint64_t done = cachedBytes_ + failedBytes_;
    ReadFailureMonitor failures;
    failures.limit = static_cast<int>(std::min<std::uint32_t>(maxConsecutiveFailures, INT32_MAX));
    PieceStore store(directory_, directory_ / kIndexName, sector);
    // Records what the store has made durable, in piece order.
    const auto takeCommitted = [&](bool waitForAll) {
        for (auto& [offset, record] : store.takeCommitted(waitForAll)) {
            (record.good ? cachedBytes_ : failedBytes_) += record.length;
            done += record.length;
            records_.emplace(offset, std::move(record));
            if (progress) progress(done, plan_.totalBytes);
        }
    };
    try {
        for (const auto& [offset, length] : cut) {
            throwIfCancelled("acquiring allocated ranges");
            takeCommitted(false);
            if (pause) {
                // A pause is a durable checkpoint: what was read is committed first.
                if (isPauseRequested()) takeCommitted(true);
                pause();
            }
            if (records_.count(offset) != 0) continue;
            Record record;
            record.length = length;
            record.acquiredUtc = isoTimestampUtc();
            record.source = sourceLabel;
            std::byte* const data = store.buffer();
            const RawReadResult result = source_.readAt(offset, data, length, kAcquireTimeoutMs);
            record.good = result.ok && !result.gone && result.bytes == length;
            if (!record.good) store.release(data);
            if (result.gone)
                throw DeviceDisconnectedError("source disappeared during allocation-priority acquisition");
            std::filesystem::path target;
            if (record.good) {
                struct statvfs space {};
                // The pieces still on their way to the disk need their room too.
                if (::statvfs(directory_.c_str(), &space) == 0 &&
                    static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize <
                        length + store.unwrittenBytes()) {
                    store.release(data);
                    throw ToolError("not enough space for the allocation-priority cache");
                }
                target = rangeFile(offset);
                struct stat st {};
                if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                    store.release(data);
                    throw ToolError("priority cache target is a symbolic link");
                }
            } else {
                record.sha256 = "-";
            }
            const bool good = record.good;
            store.store(offset, std::move(record), good ? data : nullptr, std::move(target));
            failures.noteBlock(good, offset, length);
        }
        takeCommitted(true);
    } catch (...) {
        // Whatever was read completely is still stored, as when each piece was
        // committed before the next read; a failing store leaves the first error.
        try {
            takeCommitted(true);
        } catch (...) {
        }
        throw;
    }
}

void PriorityCacheSource::saveReceipt(const std::filesystem::path& path) const {
    std::string text =
        "tolvane-allocation-acquisitions-v1\n"
        "# offset length state sha256 acquired_utc source\n"
        "# snapshot indices are zero-based [begin,end) entries in manifest "
        "[[capture_consistency.snapshots]]\n"
        "# good ranges override snapshot from_raw_offset; failed ranges use the ordinary sweep\n";
    for (const auto& [offset, record] : records_) text += recordLine(offset, record);
    writeFileAtomically(path, text, "allocation acquisition receipt");
}

const std::pair<const std::uint64_t, PriorityCacheSource::Record>* PriorityCacheSource::goodPieceAt(
    std::uint64_t offset) const {
    auto it = records_.upper_bound(offset);
    if (it == records_.begin()) return nullptr;
    --it;
    if (!it->second.good || offset >= it->first + it->second.length) return nullptr;
    return &*it;
}

std::uint64_t PriorityCacheSource::nextGoodPiece(std::uint64_t offset) const {
    for (auto it = records_.upper_bound(offset); it != records_.end(); ++it)
        if (it->second.good) return it->first;
    return source_.size();
}

void PriorityCacheSource::readCached(std::uint64_t pieceOffset, std::uint64_t pieceLength,
                                     std::uint64_t within, std::byte* out, std::uint64_t length) const {
    struct stat st {};
    const FileDescriptor fd = openCacheFile(rangeFile(pieceOffset), st);
    if (!fd.isOpen() || static_cast<std::uint64_t>(st.st_size) != pieceLength ||
        !readRangeFile(fd.get(), out, length, within))
        throw ToolError("priority cache changed during acquisition");
}

std::uint64_t PriorityCacheSource::read(void* buffer, std::uint64_t length) {
    const std::uint64_t size = source_.size();
    if (position_ >= size) return 0;
    length = std::min(length, size - position_);
    scheduleReadAhead();
    auto* out = static_cast<std::byte*>(buffer);
    std::uint64_t delivered = 0;
    while (delivered < length) {
        throwIfCancelled("reading priority cache");
        const std::uint64_t want = length - delivered;
        std::uint64_t part = 0;
        if (const auto* piece = goodPieceAt(position_)) {
            const std::uint64_t within = position_ - piece->first;
            part = std::min(want, piece->second.length - within);
            if (!readAhead_ || !readAhead_->copy(piece->first, within, out + delivered, part))
                readCached(piece->first, piece->second.length, within, out + delivered, part);
        } else {
            part = std::min(want, nextGoodPiece(position_) - position_);
            if (source_.position() != position_) source_.seekTo(position_);
            if (source_.read(out + delivered, part) != part) throw ToolError("short priority source read");
        }
        delivered += part;
        position_ += part;
    }
    // The next pieces load while the caller works on these bytes.
    scheduleReadAhead();
    return length;
}

void PriorityCacheSource::scheduleReadAhead() {
    if (cachedBytes_ == 0 && !readAhead_) return;
    std::vector<ReadAhead::Wanted> wanted;
    auto it = records_.upper_bound(position_);
    if (it != records_.begin()) {
        const auto previous = std::prev(it);
        if (position_ < previous->first + previous->second.length) it = previous;
    }
    for (; it != records_.end() && wanted.size() < ReadAhead::kSlots; ++it)
        if (it->second.good) wanted.push_back({it->first, it->second.length, rangeFile(it->first)});
    if (!readAhead_) {
        if (wanted.empty()) return;
        readAhead_ = std::make_unique<ReadAhead>(source_.sectorSize());
    }
    readAhead_->want(wanted);
}

RawReadResult PriorityCacheSource::readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                          std::uint32_t timeoutMs) {
    const std::uint64_t size = source_.size();
    if (offset % source_.sectorSize() != 0 || offset > size || length > kMaxReadAt)
        throw ToolError("invalid priority source read");
    RawReadResult result;
    length = std::min(length, size - offset);
    if (length == 0) {
        result.ok = true;
        return result;
    }
    const AlignedBuffer work(length, sourceBufferAlignment(source_.sectorSize()));
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        const std::uint64_t want = length - done;
        if (const auto* piece = goodPieceAt(at)) {
            const std::uint64_t within = at - piece->first;
            const std::uint64_t part = std::min(want, piece->second.length - within);
            readCached(piece->first, piece->second.length, within, work.data() + done, part);
            done += part;
        } else {
            const std::uint64_t part = std::min(want, nextGoodPiece(at) - at);
            const RawReadResult real = source_.readAt(at, work.data() + done, part, timeoutMs);
            if (!real.ok) return real;
            if (real.bytes != part) {
                RawReadResult gone;
                gone.gone = true;
                return gone;
            }
            done += part;
        }
    }
    std::memcpy(buffer, work.data(), length);
    result.ok = true;
    result.bytes = length;
    return result;
}

void PriorityCacheSource::seekTo(std::uint64_t offset) {
    if (offset > source_.size() || offset % source_.sectorSize() != 0)
        throw ToolError("invalid priority source seek");
    position_ = offset;
    // What was loaded ahead is read again from the files after a jump.
    if (readAhead_) readAhead_->want({});
}

// The thread owns nothing but the descriptors, so a forked child that does not
// inherit it only holds its own copies until it ends.
void RemovedFiles::closeInBackground() {
    if (files_.empty()) return;
    try {
        std::thread([files = std::move(files_)]() mutable { files.clear(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the files are closed here and now.
    }
    files_.clear();
}

void removePriorityCacheFiles(const std::filesystem::path& directory, const AllocationPlan& plan,
                              RemovedFiles* held) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw ToolError("invalid completed priority cache directory");
    }
    if (!S_ISDIR(st.st_mode)) throw ToolError("invalid completed priority cache directory");
    // Each piece is held open (as a path only: nothing is read, and a device planted
    // under a piece's name is never opened) while its name goes, so that freeing its
    // blocks happens at the close, later and on another thread.
    RemovedFiles ownHold;
    RemovedFiles& removed = held != nullptr ? *held : ownHold;
    const AtExit freeOwn{[&] { ownHold.closeInBackground(); }};
    for (const auto& [offset, length] : pieces(plan, UINT64_MAX, 1)) {
        (void)length;
        const std::filesystem::path file = directory / ("range-" + std::to_string(offset) + ".raw");
        FileDescriptor path(::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            throw ToolError("could not remove completed priority cache data");
        if (path.isOpen()) removed.add(std::move(path));
    }
    const std::filesystem::path index = directory / kIndexName;
    if (::unlink(index.c_str()) != 0 && errno != ENOENT)
        throw ToolError("could not remove completed priority cache data");
    if (::rmdir(directory.c_str()) != 0) {
        if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST)
            throw ToolError("priority cache contains unexpected files");
        throwLastSystemError("removing " + pathToUtf8(directory));
    }
}

}  // namespace tvn
