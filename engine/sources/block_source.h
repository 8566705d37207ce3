#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/bad_region.h"

namespace tvn {

// The read interface of every capture source (drive, raw image, container,
// priority cache) and the small value types that travel with it.

// Records [offset, offset + length) at the end of a list of unreadable ranges:
// a range that begins exactly where the last one ends lengthens it, anything else
// is appended. A length of 0 records nothing.
void appendBadRegion(std::vector<BadRegion>& regions, std::uint64_t offset, std::uint64_t length);

// The outcome of one positioned read.
struct RawReadResult {
    bool ok = false;          // the bytes asked for (clipped at the end) arrived
    bool timedOut = false;    // the read did not return within its time-out
    bool gone = false;        // the device vanished, or the image ended early or failed
    std::uint64_t bytes = 0;  // bytes delivered; 0 whenever ok is false
    int error = 0;            // errno of a failed read; 0 when none
};

// A source read front to back by one thread at a time. Geometry is fixed for the
// life of the object. Misuse (unaligned or out-of-range offsets, a non-final read
// that is not whole sectors) throws ToolError naming the class and operation.
class BlockSource {
public:
    virtual ~BlockSource() = default;

    // Reads from the current position into buffer and advances by the count
    // returned. Returns 0 only at or beyond the end. The length is clipped to the
    // bytes left; a read that does not end at the end must be whole sectors.
    // Unreadable ranges are zero-filled, recorded in badRegions and counted in
    // badBytes. Throws DeviceDisconnectedError when the source went away and
    // SourceUnresponsiveError when a device stopped answering.
    virtual std::uint64_t read(void* buffer, std::uint64_t length) = 0;

    // Positioned read that neither moves the position nor records bad regions and
    // never zero-fills. offset must be sector-aligned and not beyond size (at size:
    // ok with 0 bytes); the length is clipped to the end. Failures are reported in
    // the result; only misuse throws. Only a device reader honours timeoutMs.
    virtual RawReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                 std::uint32_t timeoutMs) = 0;

    // offset must be sector-aligned and at most size (size itself is allowed).
    virtual void seekTo(std::uint64_t offset) = 0;
    virtual std::uint64_t position() const = 0;
    virtual std::uint64_t size() const = 0;
    virtual std::uint32_t sectorSize() const = 0;
    // In the order read met them; valid until the next read or the source's end.
    virtual const std::vector<BadRegion>& badRegions() const = 0;
    // Total bytes read zero-filled during the life of this object.
    virtual std::uint64_t badBytes() const = 0;
};

// A block of size bytes at the given alignment; alignments below 8 are raised to 8.
// Throws ToolError "aligned allocation failed". Release with alignedFree.
void* alignedAlloc(std::uint64_t size, std::uint64_t alignment);
void alignedFree(void* block);

// Owns one alignedAlloc block.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    AlignedBuffer(std::uint64_t size, std::uint64_t alignment)
        : data_(static_cast<std::byte*>(alignedAlloc(size, alignment))), size_(size) {}
    ~AlignedBuffer() { alignedFree(data_); }
    AlignedBuffer(AlignedBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
        if (this != &other) {
            alignedFree(data_);
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    std::byte* data() const { return data_; }
    std::uint64_t size() const { return size_; }

private:
    std::byte* data_ = nullptr;
    std::uint64_t size_ = 0;
};

// The alignment every caller uses for source read buffers: 4096 or the sector
// size, whichever is larger.
inline std::uint64_t sourceBufferAlignment(std::uint32_t sectorSize) {
    return sectorSize > 4096 ? sectorSize : 4096;
}

}  // namespace tvn
