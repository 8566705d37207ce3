#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/priority_cache_source.h"
#include "sources/block_source.h"
#include "util/file_descriptor.h"

// The priority cache's range files and the store that writes them.
namespace tvn::priority_cache {

// Opens a cache file for reading, never through a link: the archive folder belongs to the user.
FileDescriptor openCacheFile(const std::filesystem::path& path, struct stat& st);

// Reads a part of a range file. The files were written around the page cache, so
// they are read back the same way when the part allows it, and through the page
// cache otherwise.
bool readRangeFile(int fd, std::byte* out, std::uint64_t length, std::uint64_t offset);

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

    // Throws ToolError when its threads cannot be started.
    PieceStore(const std::filesystem::path& directory, std::filesystem::path index, std::uint32_t sector);
    ~PieceStore();
    PieceStore(const PieceStore&) = delete;
    PieceStore& operator=(const PieceStore&) = delete;

    // A free 16 MiB buffer to read a piece into; waits for one. Throws a thread's error.
    std::byte* buffer();

    // Gives back a buffer that is not handed over.
    void release(std::byte* data);

    // Hands over a piece: a good one with its bytes in `data` (a buffer from `buffer`,
    // returned once written) and `target` its range file; a failed one with neither.
    void store(std::uint64_t offset, Record record, std::byte* data, std::filesystem::path target);

    // The bytes of good pieces handed over and not yet in their range files.
    std::uint64_t unwrittenBytes();

    // The pieces committed since the last call; with `waitForAll`, once every piece
    // handed over is committed. Throws a thread's error.
    Committed takeCommitted(bool waitForAll);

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
    void fail();
    void stopThreads();
    void runWriter();
    void writeAll();
    void runCommitter();
    void commit(std::deque<Piece>& batch) const;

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

}  // namespace tvn::priority_cache
