#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/errors.h"
#include "util/system.h"

namespace tvn::par2 {

// Threads the codec's parts share: how many to start when the caller names no
// number, and the one way to run work on several of them.

// The processors this process may run on (its affinity mask, so a run confined
// with taskset starts no more threads than it has processors), at least 1 and
// at most `ceiling`.
inline std::uint32_t usableThreads(std::uint32_t ceiling) {
    const unsigned count = usableProcessors();
    return count < ceiling ? count : ceiling;
}

// Runs work(index) on the calling thread (index 0) and threads - 1 workers, all
// joined before returning. The first exception of any of them sets `stop` and is
// rethrown after the join.
template <typename Work>
void runOnThreads(std::uint32_t threads, std::atomic<bool>& stop, const Work& work) {
    std::mutex mutex;
    std::exception_ptr first;
    auto guarded = [&](std::uint32_t index) {
        try {
            work(index);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!first) first = std::current_exception();
            stop = true;
        }
    };
    std::vector<std::thread> workers;
    std::string startFailure;
    try {
        workers.reserve(threads > 0 ? threads - 1 : 0);
        for (std::uint32_t i = 1; i < threads; ++i) workers.emplace_back(guarded, i);
    } catch (const std::exception& e) {
        stop = true;
        startFailure = e.what();
    }
    if (startFailure.empty()) guarded(0);
    for (std::thread& worker : workers) worker.join();
    if (!startFailure.empty()) throw ToolError("PAR2 could not start a worker thread: " + startFailure);
    if (first) std::rethrow_exception(first);
}

}  // namespace tvn::par2
