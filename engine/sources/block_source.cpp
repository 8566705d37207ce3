#include "sources/block_source.h"

#include <cstdlib>

#include "util/errors.h"

namespace tvn {

void appendBadRegion(std::vector<BadRegion>& regions, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    if (!regions.empty() && regions.back().offset + regions.back().length == offset) {
        regions.back().length += length;
        return;
    }
    regions.push_back({offset, length});
}

void* alignedAlloc(std::uint64_t size, std::uint64_t alignment) {
    if (alignment < 8) alignment = 8;
    void* block = nullptr;
    // posix_memalign is never handed an alignment that is not a power of two (a
    // sanitizer treats that as an error of ours), and it may return no block for
    // size 0: at least one byte is asked for, so that success means a block.
    if (size > SIZE_MAX || alignment > SIZE_MAX || (alignment & (alignment - 1)) != 0 ||
        posix_memalign(&block, static_cast<std::size_t>(alignment),
                       size == 0 ? 1 : static_cast<std::size_t>(size)) != 0 ||
        block == nullptr) {
        throw ToolError("aligned allocation failed");
    }
    return block;
}

void alignedFree(void* block) { std::free(block); }

}  // namespace tvn
