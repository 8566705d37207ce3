/*
 * Serves a raw image file through the block source interface. Sequential read() clips the request
 * to the recorded size, passes it to readAt() at the current position and ends in one of three
 * ways: data, a zero-filled bad region or an exception. readAt() leaves the position and the bad
 * region records alone, so it can be used beside a sequential pass.
 */
#include "sources/file_block_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "util/errors.h"
#include "util/read_only_file.h"
#include "util/text.h"

namespace tvn {
namespace {

// Offsets here are unsigned 64-bit but off_t is signed, so larger values must be refused before
// the read call.
constexpr std::uint64_t kMaxFileOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

// A sector size of 0 is stored as 1, which keeps the modulo checks below from dividing by zero.
FileBlockSource::FileBlockSource(const std::filesystem::path& path, std::uint32_t sectorSize,
                                 std::uint64_t size)
    : sectorSize_(sectorSize == 0 ? 1 : sectorSize), size_(size) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw ToolError("cannot open image file: " + pathToUtf8(path));
    // A capture reads front to back once; tell the kernel to read ahead.
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

FileBlockSource::~FileBlockSource() {
    if (fd_ >= 0) ::close(fd_);
}

RawReadResult FileBlockSource::readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                      std::uint32_t /*timeoutMs*/) {
    if (offset > size_) throw ToolError("FileBlockSource::readAt: offset past end of image");
    if (offset % sectorSize_ != 0) throw ToolError("FileBlockSource::readAt: offset is not sector-aligned");
    RawReadResult result;
    // The check above keeps this subtraction from wrapping. With a size of 1000, 4096 bytes wanted
    // at offset 512 become 488.
    const std::uint64_t wanted = std::min(length, size_ - offset);
    if (wanted == 0) {
        result.ok = true;
        return result;
    }
    // An offset the file API cannot express is a positioning failure, not the end.
    if (offset > kMaxFileOffset || wanted > kMaxFileOffset - offset) {
        result.error = EOVERFLOW;
        return result;
    }
    const ReadOutcome got = readFullyAt(fd_, buffer, wanted, offset);
    if (got.bytes != wanted) {
        // A failed read and an early end both mean the image is no longer whole.
        result.gone = true;
        result.error = got.error;
        return result;
    }
    result.ok = true;
    result.bytes = wanted;
    return result;
}

std::uint64_t FileBlockSource::read(void* buffer, std::uint64_t length) {
    if (position_ >= size_) return 0;
    length = std::min(length, size_ - position_);
    // Only the read that reaches the end may hold a partial sector; otherwise position_ would stop
    // between sectors and the next readAt() would refuse it.
    if (position_ + length != size_ && length % sectorSize_ != 0)
        throw ToolError("FileBlockSource::read: non-final read must be sector-aligned");
    const RawReadResult result = readAt(position_, buffer, length, 0);
    if (result.gone) {
        throw DeviceDisconnectedError("the image file could not be read at offset " +
                                      std::to_string(position_) +
                                      ": it ended early or the read failed. The capture is checkpointed; "
                                      "restore the file and resume.");
    }
    if (!result.ok) {
        // What is left here is an offset the file API cannot express. Zeros keep the buffer filled
        // for the length that is reported.
        std::memset(buffer, 0, length);
        badBytes_ += length;
        appendBadRegion(badRegions_, position_, length);
    }
    position_ += length;
    return length;
}

void FileBlockSource::seekTo(std::uint64_t offset) {
    if (offset % sectorSize_ != 0) throw ToolError("FileBlockSource::seekTo: offset is not sector-aligned");
    if (offset > size_) throw ToolError("FileBlockSource::seekTo: offset past end of image");
    position_ = offset;
}

}  // namespace tvn
