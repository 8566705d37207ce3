#include "util/large_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::size_t kMappedFrom = 1 << 20;
// Keeps the size and the kind of every block in front of it, so that release
// needs only the pointer (as allocation callbacks of libraries give it).
constexpr std::size_t kHeader = 64;
constexpr std::uint64_t kHeap = 0;
constexpr std::uint64_t kMapped = 1;

}  // namespace

void* allocateLarge(std::size_t bytes) noexcept {
    if (bytes > SIZE_MAX - kHeader) return nullptr;
    const std::size_t total = bytes + kHeader;
    void* block = nullptr;
    std::uint64_t kind = kHeap;
    if (bytes >= kMappedFrom) {
        block = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return nullptr;
        ::madvise(block, total, MADV_HUGEPAGE);  // a hint; without it the mapping still works
        kind = kMapped;
    } else {
        block = std::aligned_alloc(kHeader, (total + kHeader - 1) / kHeader * kHeader);
        if (block == nullptr) return nullptr;
    }
    auto* header = static_cast<std::uint64_t*>(block);
    header[0] = total;
    header[1] = kind;
    return static_cast<std::byte*>(block) + kHeader;
}

void freeLarge(void* memory) noexcept {
    if (memory == nullptr) return;
    void* block = static_cast<std::byte*>(memory) - kHeader;
    const auto* header = static_cast<const std::uint64_t*>(block);
    if (header[1] == kMapped)
        ::munmap(block, header[0]);
    else
        std::free(block);
}

LargeBuffer::LargeBuffer(std::size_t bytes) : data_(allocateLarge(bytes)), size_(bytes) {
    if (data_ == nullptr) throw ToolError("out of memory for a buffer of " + std::to_string(bytes) + " bytes");
}

}  // namespace tvn
