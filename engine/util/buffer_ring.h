#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tvn {

// Buffers handed from one producing thread to consuming ones and back: a fixed
// set goes round, so memory stays bounded and neither side waits for the other
// unless it is the slower. The producer takes free buffers and pushes them
// filled, then finishes (with its failure, if any); consumers take filled ones
// and give them back. Either side closes the ring to stop the other at its
// next wait.
template <typename Buffer>
class BufferRing {
public:
    template <typename Make>
    BufferRing(std::size_t buffers, Make&& make) {
        for (std::size_t i = 0; i < buffers; ++i) free_.push_back(make());
    }

    // The producer's side: an empty buffer, or nullopt once the ring is closed.
    std::optional<Buffer> takeFree() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !free_.empty(); });
        if (closed_) return std::nullopt;
        Buffer buffer = std::move(free_.front());
        free_.pop_front();
        return buffer;
    }
    void pushFilled(Buffer buffer) {
        const std::lock_guard lock(mutex_);
        filled_.push_back(std::move(buffer));
        changed_.notify_all();
    }
    // The producer is done, after its last buffer or failing.
    void finish(std::exception_ptr failure = nullptr) {
        const std::lock_guard lock(mutex_);
        finished_ = true;
        failure_ = failure;
        changed_.notify_all();
    }

    // The consumers' side: the next filled buffer; nullopt once the producer
    // has finished and every buffer is taken (its failure is rethrown then), or
    // once the ring is closed.
    std::optional<Buffer> takeFilled() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || finished_ || !filled_.empty(); });
        if (closed_) return std::nullopt;
        if (filled_.empty()) {
            if (failure_) std::rethrow_exception(failure_);
            return std::nullopt;
        }
        Buffer buffer = std::move(filled_.front());
        filled_.pop_front();
        return buffer;
    }
    void giveBack(Buffer buffer) {
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffer));
        changed_.notify_all();
    }

    // Ends every wait, now and later.
    void close() {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Buffer> free_;
    std::deque<Buffer> filled_;
    bool finished_ = false;
    bool closed_ = false;
    std::exception_ptr failure_;
};

}  // namespace tvn
