#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>

namespace tolvane {

// Where a view model's work resumes: the thread that owns the screens. The app
// posts through its event loop; tests drain a queue by hand.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    // Runs fn later on the main thread. Safe to call from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn on the main thread once delay has passed. Safe to call from any thread.
    virtual void postDelayed(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// The change notice of a view model: observers are told, on the main thread,
// that something they show may have changed, and read the new state themselves.
class Observable {
public:
    // Keeps an observer registered while it lives.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&&) noexcept = default;
        ~Subscription();

    private:
        friend class Observable;
        Subscription(std::weak_ptr<std::map<std::size_t, std::function<void()>>> observers, std::size_t id)
            : observers_(std::move(observers)), id_(id) {}
        std::weak_ptr<std::map<std::size_t, std::function<void()>>> observers_;
        std::size_t id_ = 0;
    };

    Observable() = default;
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;
    virtual ~Observable() = default;

    [[nodiscard]] Subscription observe(std::function<void()> onChange);
    // Tells every observer registered now; an observer may add or drop observers.
    void notifyChanged();

private:
    std::shared_ptr<std::map<std::size_t, std::function<void()>>> observers_ =
        std::make_shared<std::map<std::size_t, std::function<void()>>>();
    std::size_t nextId_ = 1;
};

}  // namespace tolvane
