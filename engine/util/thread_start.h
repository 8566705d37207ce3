#pragma once

#include <cstdint>
#include <thread>
#include <utility>

namespace tvn {

// Starting a thread, as std::thread's constructor does: it throws
// std::system_error when the system has no thread to give (a process or
// memory limit). Callers that start several must survive any one failing.

// Throws std::system_error (EAGAIN) when a test made the next starts fail.
void checkThreadStart();

template <typename Body>
std::thread startThread(Body&& body) {
    checkThreadStart();
    return std::thread(std::forward<Body>(body));
}

// For tests: after `allowed` more starts, every start fails until cleared.
void failThreadStartsAfter(std::uint32_t allowed);
void clearThreadStartFailures();

}  // namespace tvn
