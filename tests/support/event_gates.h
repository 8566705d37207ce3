#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace tvn::test {

// Holds every open of `file` (a fanotify permission event) until `action` has
// run once, so that a test acts at a known point of a run: the opener, in this
// process or another, waits inside open(2) meanwhile. The action must not open
// `file` itself. Needs CAP_SYS_ADMIN: available() is false without it, and the
// test skips. The watch ends with the object; later opens pass untouched.
class OpenGate {
public:
    OpenGate(const std::filesystem::path& file, std::function<void()> action);
    ~OpenGate();
    OpenGate(const OpenGate&) = delete;
    OpenGate& operator=(const OpenGate&) = delete;

    bool available() const { return fanotify_ >= 0; }
    // Whether the action has run.
    bool acted() const { return acted_.load(); }

private:
    void answer();

    std::function<void()> action_;
    int fanotify_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::atomic<bool> acted_{false};
    std::thread thread_;
};

// Runs `body` in a forked child that this process traces: each time a system
// call numbered in `calls` returns success in the child's first thread, the
// child waits while `afterCall` runs here. For a step that follows another with
// nothing between them a test could wait on (a folder made, then opened).
// Returns the child's exit status: body's value, 98 for an exception, 128 +
// signal; nullopt, with nothing run, where this system refuses tracing.
std::optional<int> runPausingAfterCalls(const std::function<int()>& body, const std::vector<long>& calls,
                                        const std::function<void()>& afterCall);

}  // namespace tvn::test
