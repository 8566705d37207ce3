/*
 * Supplies the live WaitClock, whose time and timed waits both follow std::chrono::steady_clock,
 * so setting the system's wall clock does not move a deadline.
 */
#include "sources/wait_clock.h"

namespace tvn {

namespace {

class SteadyWaitClock final : public WaitClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                   const std::function<bool()>& ready) override {
        return cv.wait_until(lock, deadline, ready);
    }
};

}  // namespace

WaitClock& steadyWaitClock() {
    static SteadyWaitClock clock;
    return clock;
}

}  // namespace tvn
