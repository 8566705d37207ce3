#pragma once

#include <stdexcept>
#include <string>

namespace tvn {

// An expected failure whose text is a complete message for the user.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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
