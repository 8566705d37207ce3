#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_value.h"

namespace tolvane {

// Payloads of the porcelain events the app understands. Every field is read
// leniently from the line (a missing or mistyped member gives its default);
// `raw` keeps the whole parsed line, `e` and every other member included.

struct HelloEvent {
    std::string tool;
    std::string version;
    std::int64_t protocolVersion = 0;
    JSONValue raw;
    bool operator==(const HelloEvent&) const = default;
};

struct LogEvent {
    std::string level;
    std::string message;
    JSONValue raw;
    bool operator==(const LogEvent&) const = default;
};

// The optional `evidence` list stays in raw.
struct ProblemEvent {
    std::string code;
    std::string title;
    std::string detail;
    std::vector<std::string> steps;
    JSONValue raw;
    bool operator==(const ProblemEvent&) const = default;
};

struct PhaseEvent {
    std::string name;
    std::int64_t index = 0;
    std::int64_t total = 0;
    JSONValue raw;
    bool operator==(const PhaseEvent&) const = default;
};

struct ProgressEvent {
    std::string phase;
    double pct = 0.0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    JSONValue raw;
    bool operator==(const ProgressEvent&) const = default;
};

struct ReadErrorEvent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t count = 0;
    JSONValue raw;
    bool operator==(const ReadErrorEvent&) const = default;
};

struct CaptureStateEvent {
    std::string state;
    std::string archiveDir;
    std::uint64_t rawCommitted = 0;
    JSONValue raw;
    // The raw line's `archive_id` text; empty when missing or not a text.
    std::string archiveId() const { return raw.string("archive_id"); }
    bool operator==(const CaptureStateEvent&) const = default;
};

struct FileEvent {
    std::string archiveId;
    std::string archive;
    std::string path;
    std::string sha256;
    bool partial = false;
    std::vector<std::string> replicas;
    JSONValue raw;
    bool operator==(const FileEvent&) const = default;
};

struct ScheduledHealthEvent {
    std::string archiveId;
    std::string archive;
    std::string outcome;
    std::string detail;
    std::uint64_t filesChecked = 0;
    JSONValue raw;
    bool operator==(const ScheduledHealthEvent&) const = default;
};

// The USB members (usb_speed, usb_transport, usb_advice) stay in raw.
struct DriveEvent {
    std::int64_t number = 0;
    std::string model;
    std::string serial;
    std::string bus;
    std::uint64_t sizeBytes = 0;
    std::uint32_t sectorSize = 0;  // the low 32 bits of the engine's value
    bool removable = false;
    bool isSystemDrive = false;
    bool unresponsive = false;
    std::string media;
    std::string retentionAdvice;
    std::string emptyAdvice;
    std::string adapterAdvice;
    std::vector<std::string> notes;
    JSONValue raw;
    bool operator==(const DriveEvent&) const = default;
};

// Per-check members stay in raw.
struct CheckEvent {
    std::string name;
    bool ok = false;
    std::string detail;
    JSONValue raw;
    bool operator==(const CheckEvent&) const = default;
};

struct UpdateCheckEvent {
    std::string status;
    std::string currentVersion;
    std::string latestVersion;
    std::string released;
    bool critical = false;
    std::string summary;
    std::string releasesUrl;
    std::string detail;
    JSONValue raw;
    bool operator==(const UpdateCheckEvent&) const = default;
};

struct SettingsEvent {
    bool checkForUpdates = false;
    std::string lastUpdateCheck;
    std::string path;
    JSONValue raw;
    bool operator==(const SettingsEvent&) const = default;
};

// The per-command members of a result stay in raw.
struct ResultEvent {
    std::string cmd;
    JSONValue raw;
    bool operator==(const ResultEvent&) const = default;
};

struct MountedEvent {
    std::string archive;
    std::string vhdPath;
    std::string device;
    std::vector<std::string> mountPoints;
    JSONValue raw;
    bool operator==(const MountedEvent&) const = default;
};

struct DoneEvent {
    std::int64_t exitCode = 0;
    JSONValue raw;
    bool operator==(const DoneEvent&) const = default;
};

// Any event name the app does not map, the empty name included.
struct UnknownEvent {
    std::string type;
    JSONValue raw;
    bool operator==(const UnknownEvent&) const = default;
};

// A standard-output line that did not parse, without its line ending.
struct MalformedLine {
    std::string line;
    std::string error;
    bool operator==(const MalformedLine&) const = default;
};

// A line of the engine's standard error, or a "[gui] " note of the app's own.
struct StderrLine {
    std::string line;
    bool operator==(const StderrLine&) const = default;
};

// Why a standard-output line is not an event.
class CliEventParseError : public std::runtime_error {
public:
    enum class Kind { InvalidJSON, NotAnObject, MissingEventType };
    static CliEventParseError invalidJSON(const std::string& readerDescription);
    static CliEventParseError notAnObject();
    static CliEventParseError missingEventType();

    Kind kind() const { return kind_; }
    // The reader's own description for InvalidJSON, else empty.
    const std::string& readerDescription() const { return readerDescription_; }
    std::string description() const { return what(); }
    bool operator==(const CliEventParseError& other) const {
        return kind_ == other.kind_ && readerDescription_ == other.readerDescription_;
    }

private:
    CliEventParseError(Kind kind, std::string readerDescription, const std::string& text)
        : std::runtime_error(text), kind_(kind), readerDescription_(std::move(readerDescription)) {}
    Kind kind_;
    std::string readerDescription_;
};

// One item of an engine run: a porcelain event, an unparseable standard-output
// line or a standard-error line. Immutable once built.
class CliEvent {
public:
    // Alternatives in this order: hello, log, problem, phase, progress,
    // read-error, capture-state, file, scheduled-health, drive, check,
    // update-check, settings, result, mounted, done, unknown, malformed, stderr.
    using Payload = std::variant<HelloEvent, LogEvent, ProblemEvent, PhaseEvent, ProgressEvent,
                                 ReadErrorEvent, CaptureStateEvent, FileEvent, ScheduledHealthEvent,
                                 DriveEvent, CheckEvent, UpdateCheckEvent, SettingsEvent, ResultEvent,
                                 MountedEvent, DoneEvent, UnknownEvent, MalformedLine, StderrLine>;

    // The porcelain protocol version this app understands.
    static constexpr std::int64_t supportedProtocol = 1;

    template <typename T>
    CliEvent(T payload) : payload_(std::move(payload)) {}  // NOLINT: every payload is an event

    // One standard-output line (without its line ending) to its event. Never
    // gives malformed or stderr; throws CliEventParseError.
    static CliEvent parse(std::string_view line);
    // As parse, but a refused line becomes malformed with the line unchanged
    // and the error's description.
    static CliEvent tryParse(std::string_view line);

    const Payload& payload() const { return payload_; }
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&payload_);
    }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(payload_);
    }

    bool operator==(const CliEvent&) const = default;

private:
    Payload payload_;
};

}  // namespace tolvane
