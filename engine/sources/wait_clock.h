#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tvn {

// The clock behind the time-outs of device reads and of the drive enumeration.
// The live one is the steady clock; tests substitute one whose time moves only
// when a wait could not otherwise end, so that time-outs are tested without
// waiting for them.
class WaitClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~WaitClock() = default;
    virtual TimePoint now() = 0;
    // Waits on cv (lock held by the caller) until ready() holds or the deadline has
    // passed; returns ready() as last seen. ready() is called with the lock held.
    virtual bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline, const std::function<bool()>& ready) = 0;
};

// The steady clock; shared by every caller, stateless.
WaitClock& steadyWaitClock();

}  // namespace tvn
