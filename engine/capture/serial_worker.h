#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace tvn {

// One thread of its own that runs the tasks handed to it, one at a time and in
// the order they came, so that a stream's hashing or writing can go on beside
// the thread that produces the stream. The first task that throws stops the
// worker: every later task is dropped and the error is rethrown to the producer
// by its next post, waitFor or drain.
class SerialWorker {
public:
    // Starts the thread; a failure to start it throws std::system_error.
    SerialWorker();
    // Lets the running task end, drops the queued ones and joins; never throws.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues the task and returns its ticket (1, 2, …). Rethrows an earlier
    // task's error instead of queueing.
    std::uint64_t post(std::function<void()> task);
    // Returns once every task up to `ticket` has run (0: at once). Rethrows the
    // error of a task that failed.
    void waitFor(std::uint64_t ticket);
    // waitFor the last ticket handed out.
    void drain() { waitFor(posted_); }
    // Whether every task up to `ticket` has run, without waiting. Rethrows as waitFor.
    bool reached(std::uint64_t ticket);

private:
    void run();
    void rethrowLocked();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    std::uint64_t posted_ = 0;  // touched by the producer only
    std::uint64_t done_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace tvn
