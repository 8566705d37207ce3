/*
 * Cuts a byte stream into file-aligned blocks and writes only those holding a nonzero byte, at
 * explicit offsets. write() passes whole blocks straight from the caller's buffer to
 * writeBlocks(), which joins neighbouring data blocks into one run for flushRun(); a tail shorter
 * than a block waits in partial_. finish() must come last, since only it writes that tail and
 * gives trailing zeros their length.
 */
#include "util/sparse_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/durable.h"

namespace tvn {
namespace {

// size may be at most kBlockBytes, the length of the zero array compared against.
bool isZeros(const char* bytes, std::size_t size) {
    static const char zeros[SparseWriter::kBlockBytes] = {};
    return std::memcmp(bytes, zeros, size) == 0;
}

}  // namespace

SparseWriter::SparseWriter(int fd) : fd_(fd) {}

int SparseWriter::flushRun() {
    if (runBytes_ == 0) return 0;
    const int error = writeFullyAt(fd_, runStart_, runBytes_, runOffset_);
    if (error == 0) stored_ += runBytes_;
    // Cleared after a failure too, so the next run starts afresh.
    runBytes_ = 0;
    return error;
}

// Whole blocks from `offset` on: data blocks next to each other go in one
// write, zero blocks are skipped.
int SparseWriter::writeBlocks(const char* data, std::size_t size, std::uint64_t offset) {
    for (std::size_t at = 0; at < size; at += kBlockBytes, offset += kBlockBytes) {
        if (isZeros(data + at, kBlockBytes)) {
            if (const int error = flushRun(); error != 0) return error;
            continue;
        }
        if (runBytes_ == 0) {
            runStart_ = data + at;
            runOffset_ = offset;
        }
        runBytes_ += kBlockBytes;
    }
    // runStart_ points into the memory passed in, so no run may outlive this call.
    return flushRun();
}

int SparseWriter::write(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    if (partialBytes_ > 0) {
        const std::size_t take = std::min(size, kBlockBytes - partialBytes_);
        std::memcpy(partial_.data() + partialBytes_, bytes, take);
        partialBytes_ += take;
        length_ += take;
        bytes += take;
        size -= take;
        if (partialBytes_ < kBlockBytes) return 0;
        partialBytes_ = 0;
        // length_ already counts the filled block, so the block starts kBlockBytes before it: 5000
        // bytes leave 904 held, 3192 more make length_ 8192, and the block goes to 4096.
        if (const int error = writeBlocks(partial_.data(), kBlockBytes, length_ - kBlockBytes); error != 0)
            return error;
    }
    const std::size_t whole = size - size % kBlockBytes;
    if (whole > 0) {
        if (const int error = writeBlocks(bytes, whole, length_); error != 0) return error;
        length_ += whole;
    }
    partialBytes_ = size - whole;
    std::memcpy(partial_.data(), bytes + whole, partialBytes_);
    length_ += partialBytes_;
    return 0;
}

int SparseWriter::finish() {
    if (partialBytes_ > 0 && !isZeros(partial_.data(), partialBytes_)) {
        const std::uint64_t offset = length_ - partialBytes_;
        if (const int error = writeFullyAt(fd_, partial_.data(), partialBytes_, offset); error != 0)
            return error;
        stored_ += partialBytes_;
    }
    partialBytes_ = 0;
    if (::ftruncate(fd_, static_cast<off_t>(length_)) != 0) return errno;
    return 0;
}

}  // namespace tvn
