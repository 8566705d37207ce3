#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace tvn {

// Memory for big buffers that are filled once and then used for long (a
// decoder's window, decoded image bytes): anonymous mappings the kernel may back
// with huge pages, so that first use costs one page fault per 2 MiB instead of
// one per 4 KiB. Requests below 1 MiB come from the ordinary heap.

// `bytes` of memory (contents unspecified) aligned to 64 bytes, released with
// freeLarge; null
// when the system has none to give.
void* allocateLarge(std::size_t bytes) noexcept;
// Releases what allocateLarge returned; null does nothing.
void freeLarge(void* memory) noexcept;

// A buffer from allocateLarge, owned; its bytes start unspecified.
class LargeBuffer {
public:
    LargeBuffer() = default;
    // Throws ToolError "out of memory for a buffer of N bytes".
    explicit LargeBuffer(std::size_t bytes);
    ~LargeBuffer() { freeLarge(data_); }
    LargeBuffer(LargeBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    LargeBuffer& operator=(LargeBuffer&& other) noexcept {
        if (this != &other) {
            freeLarge(data_);
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;

    std::byte* data() const { return static_cast<std::byte*>(data_); }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// Buffers of one fixed size carved from large mappings and reused: a buffer
// given back and taken again costs no page fault, where the heap would return
// freed memory to the system and fault it in anew. Memory stays with the pool
// until it is destroyed. One thread at a time.
class BufferPool {
public:
    explicit BufferPool(std::size_t bufferBytes);
    std::size_t bufferBytes() const { return bufferBytes_; }
    // Throws ToolError when no memory is left.
    std::byte* take();
    // Gives back a buffer this pool handed out.
    void give(std::byte* buffer);
    // Returns memory to the system: the buffers in use move into as few blocks
    // as hold them (relocate(from, to) copies one and points its user at the new
    // place), and the blocks left empty are released.
    void shrink(const std::function<void(std::byte* from, std::byte* to)>& relocate);
    // Bytes of the blocks the pool holds.
    std::size_t heldBytes() const { return blocks_.size() * blockBytes(); }

private:
    std::size_t buffersPerBlock() const;
    std::size_t blockBytes() const { return buffersPerBlock() * bufferBytes_; }

    std::size_t bufferBytes_;
    std::vector<LargeBuffer> blocks_;
    std::vector<std::byte*> free_;
};

}  // namespace tvn
