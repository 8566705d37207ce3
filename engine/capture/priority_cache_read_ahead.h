#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/priority_cache_source.h"
#include "sources/block_source.h"

namespace tvn {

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

    explicit ReadAhead(std::uint32_t sector);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Keeps the slots holding pieces of `wanted` (at most kSlots, in reading order)
    // and queues the others as slots come free. Every other piece is forgotten: a
    // piece being loaded keeps its slot until the load ends.
    void want(const std::vector<Wanted>& wanted);

    // Copies `length` bytes from `within` the piece at `offset`, waiting for its
    // load; false when no slot holds the piece. Throws ToolError when its range
    // file no longer holds the piece.
    bool copy(std::uint64_t offset, std::uint64_t within, std::byte* out, std::uint64_t length);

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

    Slot* holding(std::uint64_t offset);
    void run();

    std::array<Slot, kSlots> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t nextOrder_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tvn
