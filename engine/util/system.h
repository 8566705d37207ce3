#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace tvn {

// "errno N: description".
std::string describeSystemError(unsigned errorNumber);
int lastSystemError();
// Throws ToolError: what + " (" + describeSystemError(errorNumber) + ")".
[[noreturn]] void throwSystemError(unsigned errorNumber, std::string_view what);
[[noreturn]] void throwLastSystemError(std::string_view what);
// ENXIO and ENODEV: how reads from an unplugged device fail.
bool isDeviceGoneError(unsigned errorNumber);

// A binary input stream with its own read buffer (at least 4096 bytes). An
// unopenable file is reported only through the stream's state. The path-form
// helpers here throw ToolError inside a RootFileAccess scope.
class BufferedInputFile {
public:
    BufferedInputFile(const std::filesystem::path& path, std::size_t bufferBytes);
    BufferedInputFile(const BufferedInputFile&) = delete;
    BufferedInputFile& operator=(const BufferedInputFile&) = delete;

    std::vector<char> buffer;  // declared first: outlives the stream reading into it
    std::ifstream stream;
};

// Creates the directory and its parents; an existing directory is success.
void ensureDirectory(const std::filesystem::path& path);
// `path` made absolute against the working folder and lexically normal, without
// a trailing separator; links are not resolved. Two names of one folder as a
// command joins them compare equal.
std::filesystem::path lexicalAbsolutePath(const std::filesystem::path& path);
// True for a symbolic link; false when the path or its parent does not exist.
bool isLinkOrReparsePoint(const std::filesystem::path& path);

std::string hostOperatingSystem();
std::string machineHostname();
std::string newUuid();
pid_t currentProcessId();
// Directory holding the running executable; empty when unknown.
std::filesystem::path executableDirectory();
// Path of the running executable; empty when unknown.
std::filesystem::path executablePath();
// Up to `limit` bytes of the kernel's file NAME about process `pid`
// (/proc/PID/NAME); empty when it cannot be read.
std::string readProcessFile(pid_t pid, std::string_view name, std::size_t limit);
std::uint64_t physicalMemoryBytes();
// The processors this process may run on: its affinity mask, so a run confined
// with taskset or a container's CPU set sizes its thread pools to what it has
// (at least 1).
unsigned usableProcessors();
// Moves the process to the idle I/O class and lowest CPU priority; true on success.
bool enterBackgroundPriority();
// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that the
// first file the process opens cannot land there (and be written to as
// standard error, or handed to every child). False when /dev/null cannot be
// opened. Call first thing at start, before any thread exists.
bool openClosedStandardStreams();

}  // namespace tvn
