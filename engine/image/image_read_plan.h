#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/frame_index.h"
#include "image/image_frame_decoder.h"
#include "util/bad_region.h"
#include "util/large_memory.h"

namespace tvn {

// Planned image bytes decoded ahead on worker threads, one frame per worker at
// a time, for one caller that then reads them in ascending order. Each frame is
// decoded once, from its start to its last planned byte; only the planned bytes
// are kept, and only until the caller has read past them. Memory: the workers'
// decoders plus at most `heldLimit` bytes of decoded data for frames behind the
// one the caller reads, and `frontLimit` for that frame.
class ImageReadPlan {
public:
    struct Job {
        std::filesystem::path chunkPath;
        std::size_t chunk = 0;
        FrameRecord frame;
        std::vector<BadRegion> ranges;  // absolute, ascending, not touching, inside the frame
    };

    // Jobs ascend by frame. Starts `threads` workers (at least one), which start
    // over with the given decoders before they make new ones; as many as the
    // system gives (with none, every read returns false).
    ImageReadPlan(std::vector<Job> jobs, unsigned threads, std::uint64_t heldLimit, std::uint64_t frontLimit,
                  std::vector<std::unique_ptr<ImageFrameDecoder>> decoders);
    ~ImageReadPlan();

    // Stops the workers and hands over their decoders (with the memory they hold).
    std::vector<std::unique_ptr<ImageFrameDecoder>> finish();
    ImageReadPlan(const ImageReadPlan&) = delete;
    ImageReadPlan& operator=(const ImageReadPlan&) = delete;

    // Copies planned bytes into `out`, waiting for the workers as needed. False
    // when [offset, offset + length) is not wholly planned or lies behind what
    // was already read (the caller then reads it another way). Rethrows the
    // error of the frame that holds the bytes when its decoding failed.
    bool read(std::uint64_t offset, std::byte* out, std::uint64_t length);

    // Decoded bytes held now, and the most held at once (for tests and benchmarks).
    std::uint64_t heldBytes() const;
    std::uint64_t peakHeldBytes() const;
    // Raw bytes the workers decoded, passed-over bytes included.
    std::uint64_t decodedBytes() const;

private:
    struct Slab {
        std::uint64_t start = 0;  // absolute image offset
        std::uint64_t length = 0;
        LargeBuffer bytes;  // of kSlabBytes; reused once read
    };
    struct JobState {
        std::deque<Slab> slabs;
        std::uint64_t held = 0;
        std::uint64_t passed = 0;  // absolute offset below which every planned byte was produced
        bool started = false;
        bool done = false;
        std::exception_ptr error;
    };

    void work();
    void runJob(std::size_t index, std::unique_ptr<ImageFrameDecoder>& decoder);
    bool admitted(std::size_t index, std::uint64_t bytes) const;  // mutex held
    std::size_t jobFor(std::uint64_t offset) const;
    bool dropBelow(std::uint64_t offset);  // mutex held
    void release(Slab& slab);              // mutex held
    void keepSpare(LargeBuffer bytes);     // mutex held

    std::vector<Job> jobs_;
    std::vector<JobState> states_;
    std::uint64_t heldLimit_;
    std::uint64_t frontLimit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t nextJob_ = 0;
    std::size_t front_ = 0;       // the lowest job the caller may still read
    std::uint64_t consumed_ = 0;  // the caller has read everything planned below this
    std::uint64_t held_ = 0;
    std::uint64_t peakHeld_ = 0;
    std::uint64_t decoded_ = 0;
    bool stopping_ = false;
    std::vector<LargeBuffer> spare_;  // buffers of released slabs, their pages in place
    std::vector<std::unique_ptr<ImageFrameDecoder>> decoders_;  // not in use by a worker
    std::vector<std::thread> workers_;
};

}  // namespace tvn
