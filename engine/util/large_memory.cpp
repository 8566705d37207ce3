/*
 * Hands out large blocks and carves pools of equal buffers from them. allocateLarge enters each
 * mapping's length in a mutex-guarded table, where freeLarge looks a pointer up to tell mappings
 * from heap memory. LargeBuffer ties a block to a lifetime; BufferPool serves buffers from a free
 * list and adds a block when that list runs empty. The pool takes no lock of its own.
 */
#include "util/large_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::size_t kMappedFrom = 1 << 20;
constexpr std::size_t kHugePage = 2 << 20;
constexpr std::size_t kHeapAlignment = 64;

// The mapped blocks and their lengths, so that release needs only the pointer
// (as allocation callbacks of libraries give it).
struct Mappings {
    std::mutex mutex;
    std::unordered_map<void*, std::size_t> lengths;
};

Mappings& mappings() {
    static auto* all = new Mappings;  // never destroyed: released memory may outlive statics
    return *all;
}

std::size_t roundUp(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

void* allocateLarge(std::size_t bytes) noexcept {
    // aligned_alloc gets a multiple of the alignment, and 0 bytes become 64, so null still means
    // failure.
    if (bytes < kMappedFrom)
        return std::aligned_alloc(kHeapAlignment, roundUp(std::max<std::size_t>(bytes, 1), kHeapAlignment));
    // Keeps the rounding and the extra huge page below from wrapping around.
    if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
    // Whole huge pages at a huge-page boundary: the kernel can back them with
    // huge pages only so.
    const std::size_t length = roundUp(bytes, kHugePage);
    // mmap aligns only to ordinary pages, so one huge page more is mapped and the ends are cut
    // off: a start 1 MiB past a 2 MiB boundary loses 1 MiB at each end.
    void* raw =
        ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = roundUp(start, kHugePage);
    if (aligned > start) ::munmap(raw, aligned - start);
    if (const std::size_t tail = start + length + kHugePage - (aligned + length); tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    void* block = reinterpret_cast<void*>(aligned);
    ::madvise(block, length, MADV_HUGEPAGE);  // a hint; without it the mapping still works
    try {
        std::lock_guard lock(mappings().mutex);
        mappings().lengths.emplace(block, length);
    } catch (...) {
        ::munmap(block, length);
        return nullptr;
    }
    return block;
}

void freeLarge(void* memory) noexcept {
    if (memory == nullptr) return;
    std::size_t length = 0;
    {
        std::lock_guard lock(mappings().mutex);
        const auto found = mappings().lengths.find(memory);
        if (found != mappings().lengths.end()) {
            length = found->second;
            // Forgotten before the unmapping: once the address is free, another thread's
            // allocateLarge may get it and enter it anew.
            mappings().lengths.erase(found);
        }
    }
    if (length != 0)
        ::munmap(memory, length);
    else
        std::free(memory);
}

LargeBuffer::LargeBuffer(std::size_t bytes) : data_(allocateLarge(bytes)), size_(bytes) {
    if (data_ == nullptr)
        throw ToolError("out of memory for a buffer of " + std::to_string(bytes) + " bytes");
}

BufferPool::BufferPool(std::size_t bufferBytes) : bufferBytes_(bufferBytes == 0 ? 1 : bufferBytes) {}

// Buffers of 600 KiB go 3 to a block, while one of 3 MiB gets a block to itself.
std::size_t BufferPool::buffersPerBlock() const {
    // A block holds whole buffers, at least 2 MiB of them (one huge page).
    return std::max<std::size_t>(1, kHugePage / bufferBytes_);
}

std::byte* BufferPool::take() {
    if (free_.empty()) {
        const std::size_t count = buffersPerBlock();
        blocks_.emplace_back(count * bufferBytes_);
        for (std::size_t i = count; i-- > 0;) free_.push_back(blocks_.back().data() + i * bufferBytes_);
    }
    std::byte* buffer = free_.back();
    free_.pop_back();
    return buffer;
}

// A buffer may be given back once per take; a second entry in the free list would hand it to two
// users.
void BufferPool::give(std::byte* buffer) { free_.push_back(buffer); }

// Keeps the fullest blocks and moves the buffers of the others into their free slots. relocate
// must not call take or give, since both lists are replaced at the end.
void BufferPool::shrink(const std::function<void(std::byte* from, std::byte* to)>& relocate) {
    const std::size_t perBlock = buffersPerBlock();
    const std::size_t bytes = blockBytes();
    const auto blockOf = [&](const std::byte* buffer) {
        for (std::size_t b = 0; b < blocks_.size(); ++b)
            if (buffer >= blocks_[b].data() && buffer < blocks_[b].data() + bytes) return b;
        return blocks_.size();
    };
    std::vector<std::vector<bool>> isFree(blocks_.size(), std::vector<bool>(perBlock, false));
    std::vector<std::size_t> used(blocks_.size(), perBlock);
    for (std::byte* buffer : free_) {
        const std::size_t b = blockOf(buffer);
        isFree[b][static_cast<std::size_t>(buffer - blocks_[b].data()) / bufferBytes_] = true;
        --used[b];
    }
    std::size_t inUse = 0;
    for (const std::size_t u : used) inUse += u;
    // Rounded up: with 4 buffers per block and 1, 3 and 1 in use, 5 buffers need 2 blocks.
    const std::size_t keep = (inUse + perBlock - 1) / perBlock;
    std::vector<std::size_t> order(blocks_.size());
    for (std::size_t b = 0; b < order.size(); ++b) order[b] = b;
    // Fullest first keeps the moves few: in that example the second and first blocks stay and one
    // buffer moves.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return used[a] > used[b]; });
    std::vector<bool> kept(blocks_.size(), false);
    for (std::size_t i = 0; i < keep; ++i) kept[order[i]] = true;

    std::vector<std::byte*> targets;
    for (std::size_t b = 0; b < blocks_.size(); ++b)
        if (kept[b])
            for (std::size_t i = 0; i < perBlock; ++i)
                if (isFree[b][i]) targets.push_back(blocks_[b].data() + i * bufferBytes_);
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        if (kept[b]) continue;
        for (std::size_t i = 0; i < perBlock; ++i) {
            if (isFree[b][i]) continue;
            // Not empty here: the kept blocks have room for all buffers in use, so their free
            // slots cover those still to move.
            std::byte* to = targets.back();
            targets.pop_back();
            relocate(blocks_[b].data() + i * bufferBytes_, to);
        }
    }
    std::vector<LargeBuffer> remaining;
    for (std::size_t b = 0; b < blocks_.size(); ++b)
        if (kept[b]) remaining.push_back(std::move(blocks_[b]));
    // Releases the blocks not kept, only now that nothing in use is left in them.
    blocks_ = std::move(remaining);
    free_ = std::move(targets);
}

}  // namespace tvn
