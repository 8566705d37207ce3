#pragma once

#include <stdexcept>
#include <string>

namespace tvn {

// An expected failure whose text is a complete message for the user.
// A NUL (from a hostile name) would end what() early, so it is shown as a backslash and 0.
class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string& message) : std::runtime_error(withVisibleNul(message)) {}
    explicit ToolError(const char* message) : std::runtime_error(message) {}

private:
    static std::string withVisibleNul(const std::string& message) {
        if (message.find('\0') == std::string::npos) return message;
        std::string shown;
        shown.reserve(message.size() + 8);
        for (const char c : message) {
            if (c == '\0')
                shown += "\\0";
            else
                shown += c;
        }
        return shown;
    }
};

// The user asked to cancel; text "cancelled by user during " + activity. Exit status 4.
class CancelledError : public ToolError {
public:
    using ToolError::ToolError;
};

// The source device went away while it was being read.
class DeviceDisconnectedError : public ToolError {
public:
    using ToolError::ToolError;
};

// The source device stopped answering reads for too long.
class SourceUnresponsiveError : public ToolError {
public:
    using ToolError::ToolError;
};

// A selected entry of an archived image cannot be extracted.
class UnsupportedExtractionEntryError : public ToolError {
public:
    using ToolError::ToolError;
};

// Exit statuses of the engine.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitFailure = 2;
inline constexpr int kExitUnexpected = 3;
inline constexpr int kExitCancelled = 4;

}  // namespace tvn
