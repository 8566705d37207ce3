/*
 * Starting stamps the clock and posts a one-second tick on the queue; a tick that is still current
 * recomputes the elapsed text from that stamp, notifies observers on a change and posts the next
 * one. Both start and stop advance the generation, which ends the older chain of ticks.
 */
#include "core/busy_state.h"

namespace tolvane {

BusyState::BusyState(MainQueue& queue, Clock clock)
    : queue_(queue), clock_(std::move(clock)), startedAt_(clock_()) {}

BusyState::~BusyState() { *self_ = nullptr; }

std::string BusyState::formatElapsed(std::chrono::steady_clock::duration elapsed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return seconds < 1 ? std::string() : std::to_string(seconds) + "s";
}

void BusyState::start(const std::string& label, const std::string& detail) {
    startedAt_ = clock_();
    label_ = label;
    detail_ = detail;
    isActive_ = true;
    elapsedText_.clear();
    // Advancing the generation first leaves a restart with one chain of ticks instead of two.
    scheduleTick(++generation_);
    notifyChanged();
}

void BusyState::stop() {
    ++generation_;
    isActive_ = false;
    elapsedText_.clear();
    notifyChanged();
}

void BusyState::setDetail(const std::string& detail) {
    detail_ = detail;
    notifyChanged();
}

void BusyState::scheduleTick(std::uint64_t generation) {
    // The tick holds the state weakly: a released state ends its ticker.
    std::weak_ptr<BusyState*> weak = self_;
    queue_.postDelayed(std::chrono::seconds(1), [weak, generation] {
        const auto self = weak.lock();
        if (!self || *self == nullptr) return;
        BusyState& state = **self;
        if (state.generation_ != generation || !state.isActive_) return;
        // Measured from the start rather than counted, so a late tick still shows the right time:
        // 3.4 s gives "3s".
        const std::string text = formatElapsed(state.clock_() - state.startedAt_);
        if (text != state.elapsedText_) {
            state.elapsedText_ = text;
            state.notifyChanged();
        }
        state.scheduleTick(generation);
    });
}

}  // namespace tolvane
