#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/file_descriptor.h"

namespace tvn {

// Files the engine only reads: one holder, one positioned-read loop and one
// bounded whole-file read, so every reader retries interrupted and short reads
// the same way and keeps its own wording for what went wrong.

struct ReadOutcome {
    std::uint64_t bytes = 0;  // bytes placed in the buffer
    int error = 0;            // errno of the read that failed; 0 when the file simply ended
};

// Reads count bytes at offset, retrying interrupted and partial reads; stops
// early only at the end of the file or at the first error.
ReadOutcome readFullyAt(int fd, void* buffer, std::uint64_t count, std::uint64_t offset);

class ReadOnlyFile {
public:
    enum class Links { follow, refuse };

    ReadOnlyFile() = default;
    // Opens path read-only and takes its length once. A failure leaves it closed
    // with error() set; callers word their own message. Inside a RootFileAccess
    // scope it throws ToolError instead: no name is opened there.
    explicit ReadOnlyFile(const std::filesystem::path& path, Links links = Links::follow);

    bool isOpen() const { return fd_.isOpen(); }
    int error() const { return error_; }
    int fd() const { return fd_.get(); }
    // The size at open (0 for what is not a regular file or block device).
    std::uint64_t length() const { return length_; }
    bool regular() const { return regular_; }

    ReadOutcome readAt(std::uint64_t offset, void* buffer, std::uint64_t count) const {
        return readFullyAt(fd_.get(), buffer, count, offset);
    }
    // Whether exactly count bytes were read at offset.
    bool readExactAt(std::uint64_t offset, void* buffer, std::uint64_t count) const {
        return readAt(offset, buffer, count).bytes == count;
    }

private:
    FileDescriptor fd_;
    int error_ = 0;
    std::uint64_t length_ = 0;
    bool regular_ = false;
};

struct BoundedFileRead {
    std::string bytes;
    int error = 0;          // errno when it could not be opened or read
    bool tooLarge = false;  // it holds more than the limit; bytes is then empty
    bool ok() const { return error == 0 && !tooLarge; }
};

// What a bounded read does with a file longer than its limit.
enum class BeyondLimit {
    refuse,     // tooLarge, no bytes
    keepFirst,  // the first `limit` bytes, as if the file ended there
};

// The rest of an open file from its position, read front to back (its reported
// size only sizes the first buffer: sysfs and proc files report none, and a
// file may grow while it is read). Reads at most one byte past limit.
BoundedFileRead readRestBounded(int fd, std::uint64_t limit, BeyondLimit beyond = BeyondLimit::refuse);

// The whole file at path, opened as ReadOnlyFile opens it, read as above.
BoundedFileRead readFileBounded(const std::filesystem::path& path, std::uint64_t limit,
                                ReadOnlyFile::Links links = ReadOnlyFile::Links::follow,
                                BeyondLimit beyond = BeyondLimit::refuse);

}  // namespace tvn
