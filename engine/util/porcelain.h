#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvn::porcelain {

// Machine-readable mode: one JSON object per line on standard output. Set once
// by --porcelain; readable from any thread.
void enable();
bool enabled();
// Clears the mode before any event: the hidden allocation worker's standard
// output carries its own protocol and no event.
void disable();

// One event line under construction; key order on the wire is call order.
class Event {
public:
    explicit Event(std::string_view name);

    Event& field(std::string_view key, std::string_view value);
    Event& field(std::string_view key, const char* value);  // null writes ""
    Event& field(std::string_view key, const std::string& value);
    Event& field(std::string_view key, std::uint64_t value);
    Event& field(std::string_view key, int value);
    Event& field(std::string_view key, bool value);
    Event& field(std::string_view key, const std::vector<std::string>& values);
    // "%.1f"; a value that is not finite is written as 0.0.
    Event& fieldPct(std::string_view key, double value);

    // Writes the line whole under the writer's lock (only in porcelain mode) and clears it.
    void emit();

    // The line so far, for tests.
    const std::string& text() const { return text_; }

private:
    void key(std::string_view key);
    std::string text_;
};

void emitHello();
void emitLog(std::string_view level, std::string_view message);
void emitProblem(std::string_view code, std::string_view title, std::string_view detail,
                 const std::vector<std::string>& steps);
void emitProblem(std::string_view code, std::string_view title, std::string_view detail,
                 const std::vector<std::string>& steps, const std::vector<std::string>& evidence);
void emitPhase(std::string_view name, int index, int total);
void emitProgress(std::string_view phase, double percentage, std::uint64_t done, std::uint64_t total);
void emitReadError(std::uint64_t offset, std::uint64_t length, std::uint64_t count);
void emitCaptureState(std::string_view state, const std::string& archiveDirectoryUtf8,
                      std::uint64_t rawCommitted, std::string_view archiveId);
void emitDone(int exitStatus);

// At most one progress line per tenth of a percentage point, plus one every 2 s.
class ProgressThrottle {
public:
    bool shouldEmit(double percentage);

private:
    double lastPct_ = -1.0;
    std::chrono::steady_clock::time_point lastTime_{};
};

}  // namespace tvn::porcelain
