/*
 * Builds one-line JSON events and writes them to standard output while an atomic process-wide
 * switch is on. An event starts as an open object holding its name under "e", the field calls
 * append to that text in order, and emit() closes it and writes it out. The free functions each
 * assemble one kind of event and return early while the switch is off, which saves building text
 * that emit() would discard. A mutex shared by all events keeps lines from different threads
 * apart. The throttle at the end only answers whether a progress line is due; its caller does the
 * emitting.
 */
#include "util/porcelain.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "util/json_text.h"
#include "util/version.h"

namespace tvn::porcelain {
namespace {

std::atomic<bool> g_enabled{false};

std::mutex& writerMutex() {
    static auto* mutex = new std::mutex;  // never destroyed: the process ends without teardown
    return *mutex;
}

}  // namespace

void enable() { g_enabled.store(true, std::memory_order_release); }

void disable() { g_enabled.store(false, std::memory_order_release); }

bool enabled() { return g_enabled.load(std::memory_order_acquire); }

// Leaves the object open, without its closing brace. Event("done").field("exit_code", 0) holds
// {"e":"done","exit_code":0 until emit() adds the brace and newline.
Event::Event(std::string_view name) {
    text_ = "{\"e\":\"";
    appendJsonEscaped(text_, name);
    text_ += '"';
}

// The leading comma is right even for the first field, because the constructor has already written
// the "e" member.
void Event::key(std::string_view key) {
    text_ += ",\"";
    appendJsonEscaped(text_, key);
    text_ += "\":";
}

Event& Event::field(std::string_view k, std::string_view value) {
    key(k);
    text_ += '"';
    appendJsonEscaped(text_, value);
    text_ += '"';
    return *this;
}

// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and beats the one to string_view, and the field would read true.
Event& Event::field(std::string_view k, const char* value) {
    return field(k, std::string_view(value == nullptr ? "" : value));
}

Event& Event::field(std::string_view k, const std::string& value) {
    return field(k, std::string_view(value));
}

Event& Event::field(std::string_view k, std::uint64_t value) {
    key(k);
    text_ += std::to_string(value);
    return *this;
}

Event& Event::field(std::string_view k, int value) {
    key(k);
    text_ += std::to_string(value);
    return *this;
}

Event& Event::field(std::string_view k, bool value) {
    key(k);
    text_ += value ? "true" : "false";
    return *this;
}

Event& Event::field(std::string_view k, const std::vector<std::string>& values) {
    key(k);
    text_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text_ += ',';
        text_ += '"';
        appendJsonEscaped(text_, values[i]);
        text_ += '"';
    }
    text_ += ']';
    return *this;
}

Event& Event::fieldPct(std::string_view k, double value) {
    key(k);
    char buf[64];
    // JSON has no form for NaN or infinity, so either would make the whole line unparsable.
    std::snprintf(buf, sizeof buf, "%.1f", std::isfinite(value) ? value : 0.0);
    text_ += buf;
    return *this;
}

// Either way the text ends up empty, the opening brace included, so an event is good for one line:
// fields added afterwards would not form an object.
void Event::emit() {
    if (!enabled()) {
        text_.clear();
        return;
    }
    text_ += "}\n";
    {
        std::lock_guard<std::mutex> lock(writerMutex());
        std::fwrite(text_.data(), 1, text_.size(), stdout);
        // Flushed under the lock so that a reader on a pipe sees each event at once, not when the
        // buffer fills.
        std::fflush(stdout);
    }
    text_.clear();
}

void emitHello() {
    if (!enabled()) return;
    Event("hello").field("tool", kToolName).field("version", kToolVersion).field("protocol", 1).emit();
}

void emitLog(std::string_view level, std::string_view message) {
    if (!enabled()) return;
    Event("log").field("level", level).field("msg", message).emit();
}

void emitProblem(std::string_view code, std::string_view title, std::string_view detail,
                 const std::vector<std::string>& steps) {
    emitProblem(code, title, detail, steps, {});
}

void emitProblem(std::string_view code, std::string_view title, std::string_view detail,
                 const std::vector<std::string>& steps, const std::vector<std::string>& evidence) {
    if (!enabled()) return;
    Event event("problem");
    event.field("code", code).field("title", title).field("detail", detail).field("steps", steps);
    // The key is left out when there is no evidence, while "steps" is written even as [].
    if (!evidence.empty()) event.field("evidence", evidence);
    event.emit();
}

void emitPhase(std::string_view name, int index, int total) {
    if (!enabled()) return;
    Event("phase").field("name", name).field("index", index).field("total", total).emit();
}

void emitProgress(std::string_view phase, double percentage, std::uint64_t done, std::uint64_t total) {
    if (!enabled()) return;
    Event("progress")
        .field("phase", phase)
        .fieldPct("pct", percentage)
        .field("done", done)
        .field("total", total)
        .emit();
}

void emitReadError(std::uint64_t offset, std::uint64_t length, std::uint64_t count) {
    if (!enabled()) return;
    Event("read-error").field("offset", offset).field("length", length).field("count", count).emit();
}

void emitCaptureState(std::string_view state, const std::string& archiveDirectoryUtf8,
                      std::uint64_t rawCommitted, std::string_view archiveId) {
    if (!enabled()) return;
    Event event("capture-state");
    event.field("state", state)
        .field("archive_dir", archiveDirectoryUtf8)
        .field("raw_committed", rawCommitted);
    if (!archiveId.empty()) event.field("archive_id", archiveId);
    event.emit();
}

void emitDone(int exitStatus) {
    if (!enabled()) return;
    Event("done").field("exit_code", exitStatus).emit();
}

bool ProgressThrottle::shouldEmit(double percentage) {
    const auto now = std::chrono::steady_clock::now();
    if (lastPct_ >= 0.0 && percentage - lastPct_ < 0.1 && now - lastTime_ < std::chrono::seconds(2))
        return false;
    // Only an accepted call moves the mark, so small steps add up: after 10.0 is accepted, 10.06
    // within two seconds is refused, then 10.12 passes, being 0.12 above 10.0. The initial -1.0
    // lets the first call through.
    lastPct_ = percentage;
    lastTime_ = now;
    return true;
}

}  // namespace tvn::porcelain
