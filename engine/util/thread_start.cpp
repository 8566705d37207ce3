/*
 * Keeps one process-wide count of thread starts still allowed, so tests can make later starts
 * fail; kNoFailure means no limit.
 */
#include "util/thread_start.h"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace tvn {

namespace {

constexpr std::int64_t kNoFailure = -1;
std::atomic<std::int64_t> allowedStarts{kNoFailure};

}  // namespace

void checkThreadStart() {
    std::int64_t left = allowedStarts.load();
    while (left != kNoFailure) {
        if (left == 0)
            throw std::system_error(EAGAIN, std::generic_category(), "thread start refused for a test");
        // A failed exchange reloads left, so each of several racing starters uses up its own
        // permit.
        if (allowedStarts.compare_exchange_weak(left, left - 1)) return;
    }
}

void failThreadStartsAfter(std::uint32_t allowed) { allowedStarts = allowed; }

void clearThreadStartFailures() { allowedStarts = kNoFailure; }

}  // namespace tvn
