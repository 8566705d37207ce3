#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/observable.h"

namespace tolvane {

// The state of a busy indicator: whether work runs, what it is, and the whole
// seconds since its start ("75s"), counted up once a second on the main queue.
// Owned by the view model that runs the work; main thread only.
class BusyState : public Observable {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit BusyState(
        MainQueue& queue, Clock clock = [] { return std::chrono::steady_clock::now(); });
    ~BusyState() override;

    // Shows the indicator with a fresh count; a start while active restarts it.
    void start(const std::string& label, const std::string& detail);
    // Hides the indicator and stops the count; label and detail stay.
    void stop();
    void setDetail(const std::string& detail);

    bool isActive() const { return isActive_; }
    const std::string& label() const { return label_; }
    const std::string& detail() const { return detail_; }
    const std::string& elapsedText() const { return elapsedText_; }

    // "<n>s" for whole seconds of n >= 1, else empty.
    static std::string formatElapsed(std::chrono::steady_clock::duration elapsed);

private:
    void scheduleTick(std::uint64_t generation);

    MainQueue& queue_;
    Clock clock_;
    bool isActive_ = false;
    std::string label_;
    std::string detail_;
    std::string elapsedText_;
    std::chrono::steady_clock::time_point startedAt_;
    // A tick posted for an earlier start (or after stop) finds another generation and ends.
    std::uint64_t generation_ = 0;
    std::shared_ptr<BusyState*> self_ = std::make_shared<BusyState*>(this);
};

}  // namespace tolvane
