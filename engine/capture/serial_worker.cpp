/*
 * Hands tasks from one producer to one thread through queue_ and reports progress by count. Tasks
 * run in posting order, so ticket N is finished once done_ reaches N. The mutex guards the queue,
 * done_, stopping_ and failure_, and the one condition variable wakes both sides.
 */
#include "capture/serial_worker.h"

#include <utility>

namespace tvn {

SerialWorker::SerialWorker() {
    thread_ = std::thread([this] { run(); });
}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SerialWorker::rethrowLocked() {
    if (failure_) std::rethrow_exception(failure_);
}

std::uint64_t SerialWorker::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        rethrowLocked();
        queue_.push_back(std::move(task));
    }
    changed_.notify_all();
    return ++posted_;
}

void SerialWorker::waitFor(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ >= ticket || failure_; });
    // A stored failure wins even when done_ had already reached this ticket.
    rethrowLocked();
}

bool SerialWorker::reached(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    rethrowLocked();
    return done_ >= ticket;
}

void SerialWorker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        // Running the task without the lock lets the producer keep posting and asking meanwhile.
        lock.unlock();
        std::exception_ptr error;
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        task = nullptr;  // whatever the task held goes before the producer hears it is done
        lock.lock();
        if (error) {
            // failure_ is not reset afterwards, so later post, waitFor and reached calls keep
            // rethrowing it.
            failure_ = error;
            queue_.clear();
        } else {
            ++done_;
        }
        changed_.notify_all();
        if (error) return;
    }
}

}  // namespace tvn
