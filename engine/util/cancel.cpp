/*
 * Folds two sources, signals and marker files, into process-wide cancel, pause and resume flags.
 * The handlers only set plain signal flags; pollControl, run by the query functions, copies these
 * into atomics and looks for the markers. A cancel is never cleared, while waitForResumeOrCancel
 * clears pause and resume together once a resume is seen. The control directory and the time of
 * the last look share one mutex.
 */
#include "util/cancel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "util/errors.h"
#include "util/log.h"

namespace tvn {
namespace {

// A handler may interrupt code that holds a lock, so it does no more than store to one of these.
volatile std::sig_atomic_t g_cancelSignal = 0;
volatile std::sig_atomic_t g_pauseSignal = 0;
volatile std::sig_atomic_t g_resumeSignal = 0;

std::atomic<bool> g_cancelRequested{false};
std::atomic<bool> g_pauseRequested{false};
std::atomic<bool> g_resumeRequested{false};

struct ControlState {
    std::mutex mutex;
    std::filesystem::path directory;
    // The epoch value means no look yet since the directory was set, so the next poll looks at
    // once.
    std::chrono::steady_clock::time_point lastCheck{};
};

ControlState& controlState() {
    static auto* state = new ControlState;  // never destroyed: signal-time queries may outlive statics
    return *state;
}

void onCancelSignal(int) { g_cancelSignal = 1; }
void onPauseSignal(int) { g_pauseSignal = 1; }
void onResumeSignal(int) { g_resumeSignal = 1; }

bool markerExists(const std::filesystem::path& directory, const char* name) {
    struct stat st {};
    return ::stat((directory / name).c_str(), &st) == 0;
}

void pollControl() {
    // Comes before the directory is considered, so signals count without a control directory and
    // are not held back by the time limit below.
    if (g_cancelSignal) g_cancelRequested = true;
    if (g_pauseSignal) g_pauseRequested = true;
    if (g_resumeSignal) g_resumeRequested = true;

    std::filesystem::path directory;
    {
        auto& state = controlState();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.directory.empty()) return;
        const auto now = std::chrono::steady_clock::now();
        // One limit for all threads together: a poll 50 ms after another thread's look returns
        // here, and one at 200 ms looks again.
        if (state.lastCheck != std::chrono::steady_clock::time_point{} &&
            now - state.lastCheck <= std::chrono::nanoseconds(199'999'999))
            return;
        state.lastCheck = now;
        // Copied so that the stat calls run outside the lock and a slow directory holds up no
        // other poll there.
        directory = state.directory;
    }
    if (markerExists(directory, "cancel")) g_cancelRequested = true;
    if (markerExists(directory, "pause")) g_pauseRequested = true;
    if (markerExists(directory, "resume")) g_resumeRequested = true;
}

bool installHandler(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    return ::sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

void installCancelHandler() {
    // No SA_RESTART for cancel: blocking waits return EINTR so their loops see it.
    if (!installHandler(SIGINT, onCancelSignal, 0) || !installHandler(SIGTERM, onCancelSignal, 0) ||
        !installHandler(SIGHUP, onCancelSignal, 0))
        logWarn("could not install cancel signal handlers; Ctrl+C will abort abruptly");
    if (!installHandler(SIGUSR1, onPauseSignal, SA_RESTART))
        logWarn("could not install SIGUSR1 handler; external pause via signal unavailable");
    if (!installHandler(SIGUSR2, onResumeSignal, SA_RESTART))
        logWarn("could not install SIGUSR2 handler; external resume via signal unavailable");
    // Writing to a closed pipe then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto& state = controlState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A directory given earlier through setControlDirectory wins over the environment.
    if (state.directory.empty()) {
        if (const char* env = std::getenv("TOLVANE_CONTROL_DIR"); env != nullptr && *env != '\0') {
            state.directory = env;
            state.lastCheck = {};
        }
    }
}

void setControlDirectory(const std::filesystem::path& directory) {
    auto& state = controlState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.directory = directory;
    state.lastCheck = {};
}

std::filesystem::path controlDirectory() {
    auto& state = controlState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.directory;
}

bool isCancelRequested() {
    if (g_cancelRequested) return true;
    pollControl();
    return g_cancelRequested;
}

bool isPauseRequested() {
    pollControl();
    return g_pauseRequested;
}

// Tells of the signal alone; a cancel marker does not show here.
bool cancelSignalSeen() { return g_cancelSignal != 0; }

void throwIfCancelled(std::string_view context) {
    if (isCancelRequested()) throw CancelledError("cancelled by user during " + std::string(context));
}

void waitForResumeOrCancel(std::string_view context) {
    for (;;) {
        // Cancel is tested before resume, so it wins when both are present.
        throwIfCancelled(context);
        pollControl();
        if (g_resumeRequested) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The signal flags must go as well, or the next poll would copy the old request back into the
    // atomics.
    g_pauseRequested = false;
    g_resumeRequested = false;
    g_pauseSignal = 0;
    g_resumeSignal = 0;
    const std::filesystem::path directory = controlDirectory();
    if (!directory.empty()) {
        ::unlink((directory / "pause").c_str());
        ::unlink((directory / "resume").c_str());
    }
}

}  // namespace tvn
