/*
 * Decodes the planned ranges of image frames on worker threads and hands their bytes to one caller
 * reading forward. Each worker takes the next job in order, finds a decoder for it, and fills
 * fixed-size slabs that queue in that job's state until the caller copies them out. One mutex
 * guards the shared counters, queues and decoder pool, while decoding and skipping run outside it.
 * One condition variable carries both directions: workers wait for room, the caller waits for
 * data. Moving the caller's front frame onward releases earlier frames and makes their workers
 * give up.
 */
#include "image/image_read_plan.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "util/thread_start.h"

namespace tvn {

namespace {

// Room is counted in whole slabs, even for a shorter last piece, so every addition to and
// subtraction from the held counters uses this same constant. A 10 MiB range makes pieces of 4, 4
// and 2 MiB but counts as 12 MiB.
constexpr std::uint64_t kSlabBytes = 4ull << 20;

std::uint64_t endOf(const BadRegion& r) { return r.offset + r.length; }

}  // namespace

// The states are sized once here and never resized, so workers can keep references to their
// elements without the mutex. The front limit is raised to at least one slab.
ImageReadPlan::ImageReadPlan(std::vector<Job> jobs, unsigned threads, std::uint64_t heldLimit,
                             std::uint64_t frontLimit,
                             std::vector<std::unique_ptr<ImageFrameDecoder>> decoders)
    : jobs_(std::move(jobs)),
      states_(jobs_.size()),
      heldLimit_(heldLimit),
      frontLimit_(std::max(frontLimit, kSlabBytes)),
      decoders_(std::move(decoders)) {
    // No more workers than jobs are started: 8 threads for 3 jobs give 3. With no jobs the loop
    // below starts none.
    const unsigned count = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(jobs_.size())));
    // Reserving first means that adding a started thread never has to reallocate, which could
    // throw while that thread is still joinable.
    workers_.reserve(count);
    try {
        for (unsigned i = 0; i < count && !jobs_.empty(); ++i)
            workers_.push_back(startThread([this] { work(); }));
    } catch (const std::system_error&) {
        // Fewer workers than wanted share the jobs; with none, reads go the
        // caller's own way.
    }
}

ImageReadPlan::~ImageReadPlan() { finish(); }

std::vector<std::unique_ptr<ImageFrameDecoder>> ImageReadPlan::finish() {
    {
        // Setting the flag under the mutex keeps a worker from missing the wake-up between testing
        // its condition and going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Workers test the flag between jobs and before each slab, so this waits for a skip or a slab
    // in progress. Joining must come before the pool is moved out, because each worker returns its
    // decoder there as it exits. A second call finds no workers and returns an empty list.
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    return std::move(decoders_);
}

std::uint64_t ImageReadPlan::heldBytes() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::uint64_t ImageReadPlan::decodedBytes() const {
    std::lock_guard lock(mutex_);
    return decoded_;
}

std::uint64_t ImageReadPlan::peakHeldBytes() const {
    std::lock_guard lock(mutex_);
    return peakHeld_;
}

void ImageReadPlan::work() {
    std::unique_ptr<ImageFrameDecoder> decoder;
    for (;;) {
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || nextJob_ == jobs_.size()) {
                if (decoder) decoders_.push_back(std::move(decoder));
                return;
            }
            index = nextJob_++;
            states_[index].started = true;
            // A decoder standing before the job's first range goes on from there.
            const Job& job = jobs_[index];
            const std::uint64_t first = job.ranges.front().offset - job.frame.raw_offset;
            if (!decoder || !decoder->serves(job.chunk, job.frame, first)) {
                const auto standing = std::find_if(decoders_.begin(), decoders_.end(), [&](const auto& d) {
                    return d->serves(job.chunk, job.frame, first);
                });
                if (standing != decoders_.end()) {
                    // Swapping leaves the worker's former decoder in the pool, where another job
                    // may still continue from it.
                    if (decoder)
                        std::swap(decoder, *standing);
                    else {
                        decoder = std::move(*standing);
                        decoders_.erase(standing);
                    }
                }
            }
            // Any idle decoder will do here: runJob restarts one that does not fit, which keeps
            // its memory.
            if (!decoder && !decoders_.empty()) {
                decoder = std::move(decoders_.back());
                decoders_.pop_back();
            }
        }
        runJob(index, decoder);
    }
}

// The frame behind the caller's position may keep `frontLimit_`; frames ahead
// share `heldLimit_`. The front always gets its first slab, so the caller never
// waits on a worker that waits on it.
bool ImageReadPlan::admitted(std::size_t index, std::uint64_t bytes) const {
    const JobState& state = states_[index];
    // An empty front frame gets its slab whatever the other frames hold.
    if (index == front_) return state.held == 0 || state.held + bytes <= frontLimit_;
    // The front frame's share is taken out, so it never uses up the room of the others. With an 8
    // MiB limit, two slabs fit ahead (4 + 4 <= 8) and a third waits (8 + 4 > 8).
    const std::uint64_t ahead = held_ - (front_ < states_.size() ? states_[front_].held : 0);
    return ahead + bytes <= heldLimit_;
}

// Decodes one frame with the worker's decoder (started over, or made when the
// worker has none); a decoder that failed is dropped.
void ImageReadPlan::runJob(std::size_t index, std::unique_ptr<ImageFrameDecoder>& owned) {
    const Job& job = jobs_[index];
    JobState& state = states_[index];
    // Room counted for a slab that has not been handed over yet; the handler below gives back
    // exactly this much.
    std::uint64_t reserved = 0;
    try {
        if (owned && !owned->serves(job.chunk, job.frame, job.ranges.front().offset - job.frame.raw_offset))
            owned->restart(job.chunkPath, job.chunk, job.frame);
        else if (!owned)
            owned = std::make_unique<ImageFrameDecoder>(job.chunkPath, job.chunk, job.frame);
        ImageFrameDecoder& decoder = *owned;
        for (const BadRegion& range : job.ranges) {
            const std::uint64_t at = job.frame.raw_offset + decoder.position();
            // A decoder that continues from an earlier job may already stand inside the frame, so
            // the gap is measured from its position, not from the frame's start.
            if (range.offset > at) {
                decoder.skip(range.offset - at);
                std::lock_guard lock(mutex_);
                decoded_ += range.offset - at;
            }
            for (std::uint64_t start = range.offset; start < endOf(range);) {
                const std::uint64_t piece = std::min(kSlabBytes, endOf(range) - start);
                {
                    std::unique_lock lock(mutex_);
                    // A worker also wakes when the caller has moved past its frame. It then
                    // abandons the rest, but its decoder remains usable for another job.
                    changed_.wait(lock,
                                  [&] { return stopping_ || index < front_ || admitted(index, kSlabBytes); });
                    if (stopping_ || index < front_) {
                        state.done = true;
                        changed_.notify_all();
                        return;
                    }
                    // Room is taken before decoding, under the same lock as the test, so two
                    // workers cannot both claim the last free slab.
                    reserved = kSlabBytes;
                    state.held += kSlabBytes;
                    held_ += kSlabBytes;
                    peakHeld_ = std::max(peakHeld_, held_);
                }
                Slab slab{start, piece, {}};
                {
                    std::lock_guard lock(mutex_);
                    if (!spare_.empty()) {
                        slab.bytes = std::move(spare_.back());
                        spare_.pop_back();
                    }
                }
                if (slab.bytes.size() == 0) slab.bytes = LargeBuffer(kSlabBytes);
                decoder.decode(slab.bytes.data(), piece);
                {
                    std::lock_guard lock(mutex_);
                    reserved = 0;
                    decoded_ += piece;
                    // The caller moved on during decoding. This slab was not in the queue that
                    // read() cleared, so its room is given back here.
                    if (index < front_) {
                        state.held -= kSlabBytes;
                        held_ -= kSlabBytes;
                        keepSpare(std::move(slab.bytes));
                    } else {
                        state.slabs.push_back(std::move(slab));
                    }
                    state.passed = start + piece;
                }
                changed_.notify_all();
                start += piece;
            }
        }
        std::lock_guard lock(mutex_);
        state.passed = job.frame.raw_offset + job.frame.raw_length;
        state.done = true;
    } catch (...) {
        // Only this frame fails: the worker goes on to the next job with a pooled or new decoder,
        // and the error waits for a read that needs this frame.
        owned.reset();
        std::lock_guard lock(mutex_);
        state.held -= reserved;
        held_ -= reserved;
        state.error = std::current_exception();
        state.done = true;
    }
    changed_.notify_all();
}

// The job whose frame holds the offset, or jobs_.size().
std::size_t ImageReadPlan::jobFor(std::uint64_t offset) const {
    const auto next = std::upper_bound(jobs_.begin(), jobs_.end(), offset,
                                       [](std::uint64_t o, const Job& j) { return o < j.frame.raw_offset; });
    // No frame starts at or below the offset. Otherwise the candidate starts at or below it, so
    // the subtraction below cannot wrap.
    if (next == jobs_.begin()) return jobs_.size();
    const std::size_t index = static_cast<std::size_t>(next - jobs_.begin()) - 1;
    const FrameRecord& frame = jobs_[index].frame;
    return offset - frame.raw_offset < frame.raw_length ? index : jobs_.size();
}

// Releases every slab that ends at or below the offset, and whole jobs before
// the one that holds it; true when a slab was released.
bool ImageReadPlan::dropBelow(std::uint64_t offset) {
    const std::uint64_t before = held_;
    for (std::size_t i = front_; i < states_.size(); ++i) {
        JobState& state = states_[i];
        while (!state.slabs.empty() && state.slabs.front().start + state.slabs.front().length <= offset) {
            state.held -= kSlabBytes;
            release(state.slabs.front());
            state.slabs.pop_front();
        }
        if (!state.slabs.empty() || jobs_[i].frame.raw_offset + jobs_[i].frame.raw_length > offset) break;
    }
    consumed_ = std::max(consumed_, offset);
    return held_ != before;
}

// Keeps the buffer for the next slabs while held and spare buffers together
// stay within the limits: its pages are in place already, where a new one
// would be faulted in (and cleared) again.
void ImageReadPlan::release(Slab& slab) {
    // Only the total is lowered here; the caller of this method must lower the job's own count.
    // The total goes first because keepSpare tests it.
    held_ -= kSlabBytes;
    keepSpare(std::move(slab.bytes));
}

void ImageReadPlan::keepSpare(LargeBuffer bytes) {
    // With limits of 8 and 4 MiB and 8 MiB held, one spare is kept (8 + 4 <= 12); a second would
    // make 16 and is freed instead.
    if (held_ + (spare_.size() + 1) * kSlabBytes <= heldLimit_ + frontLimit_)
        spare_.push_back(std::move(bytes));
}

bool ImageReadPlan::read(std::uint64_t offset, std::byte* out, std::uint64_t length) {
    if (workers_.empty()) return false;
    std::unique_lock lock(mutex_);
    if (offset < consumed_) return false;
    // Each pass copies from one slab at most, so a read may cross slabs, ranges and frames. If a
    // later pass returns false, the start of the output has already been written.
    while (length > 0) {
        const std::size_t index = jobFor(offset);
        if (index == jobs_.size()) return false;
        const Job& job = jobs_[index];
        const auto range = std::upper_bound(job.ranges.begin(), job.ranges.end(), offset,
                                            [](std::uint64_t o, const BadRegion& r) { return o < r.offset; });
        if (range == job.ranges.begin() || endOf(*std::prev(range)) <= offset) return false;
        if (index > front_) {
            // A slab still being decoded stays counted until its worker drops it.
            for (std::size_t i = front_; i < index; ++i) {
                for (Slab& slab : states_[i].slabs) {
                    release(slab);
                    states_[i].held -= kSlabBytes;
                }
                states_[i].slabs.clear();
            }
            // Workers on earlier frames now stop, and the one on this frame gets the front limit,
            // so both need waking.
            front_ = index;
            changed_.notify_all();
        }
        if (dropBelow(offset)) changed_.notify_all();
        JobState& state = states_[index];
        // This cannot stall on room: jobs are handed out in order, so a worker waiting further
        // ahead means this frame was already taken.
        changed_.wait(
            lock, [&] { return state.error || !state.slabs.empty() || state.passed > offset || state.done; });
        if (!state.slabs.empty() && state.slabs.front().start <= offset) {
            const Slab& slab = state.slabs.front();
            const std::uint64_t within = offset - slab.start;
            const std::uint64_t take = std::min<std::uint64_t>(slab.length - within, length);
            std::memcpy(out, slab.bytes.data() + within, take);
            out += take;
            offset += take;
            length -= take;
            // Workers wait only for room: a read that frees none wakes nobody.
            if (dropBelow(offset)) changed_.notify_all();
            continue;
        }
        // Tested after the slabs, so bytes decoded before the failure are still delivered.
        if (state.error) std::rethrow_exception(state.error);
        return false;  // produced and already released, or never produced
    }
    return true;
}

}  // namespace tvn
