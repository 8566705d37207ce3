/*
 * Answers questions about the host and the running process, and turns errno values into ToolError.
 * Helpers that open, inspect or create a path given by the caller pass it to
 * refuseNamedPathInRootScope first. Failures surface in different ways: ensureDirectory and
 * isLinkOrReparsePoint throw, the host and process queries fall back to an empty, zero or
 * placeholder value, and the two functions that change process state return false.
 */
#include "util/system.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/invoking_user_access.h"
#include "util/text.h"

namespace tvn {

// For ENOENT on Linux this gives "errno 2: No such file or directory"; without a description only
// the number remains.
std::string describeSystemError(unsigned errorNumber) {
    std::string text = "errno " + std::to_string(errorNumber);
    const char* description = std::strerror(static_cast<int>(errorNumber));
    if (description != nullptr && *description != '\0') text += std::string(": ") + description;
    return text;
}

int lastSystemError() { return errno; }

void throwSystemError(unsigned errorNumber, std::string_view what) {
    throw ToolError(std::string(what) + " (" + describeSystemError(errorNumber) + ")");
}

// Call it directly after the failed call: errno is read here, and any library call in between may
// change it.
void throwLastSystemError(std::string_view what) {
    throwSystemError(static_cast<unsigned>(lastSystemError()), what);
}

bool isDeviceGoneError(unsigned errorNumber) { return errorNumber == ENXIO || errorNumber == ENODEV; }

BufferedInputFile::BufferedInputFile(const std::filesystem::path& path, std::size_t bufferBytes)
    : buffer(bufferBytes < 4096 ? 4096 : bufferBytes, '\0') {
    refuseNamedPathInRootScope(path);
    // The buffer is set before open because libstdc++ ignores a buffer offered once the file is
    // open.
    stream.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    stream.open(path, std::ios::binary | std::ios::in);
    if (stream.is_open())
        stream.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

void ensureDirectory(const std::filesystem::path& path) {
    refuseNamedPathInRootScope(path);
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        throw ToolError("failed to create directory " + pathToUtf8(path) + ": " + std::strerror(ec.value()));
    }
}

std::filesystem::path lexicalAbsolutePath(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    absolute = absolute.lexically_normal();
    // A trailing separator leaves an empty filename, so "/a/b/../c/" becomes "/a/c/" and then
    // "/a/c". The root has no relative path and stays "/".
    if (absolute.filename().empty() && absolute.has_relative_path()) absolute = absolute.parent_path();
    return absolute;
}

bool isLinkOrReparsePoint(const std::filesystem::path& path) {
    refuseNamedPathInRootScope(path);
    struct stat st {};
    // lstat looks at the link itself, so a dangling link still counts as one. Errors other than a
    // missing path, such as EACCES, throw rather than pass for "not a link".
    if (::lstat(path.c_str(), &st) == 0) return S_ISLNK(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw ToolError("inspecting " + pathToUtf8(path) + ": " + std::strerror(errno));
}

std::string hostOperatingSystem() {
    // The distribution's name from os-release, else the kernel's name and release.
    std::ifstream osRelease("/etc/os-release");
    std::string line;
    while (std::getline(osRelease, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            std::string value = line.substr(12);
            // Only a matching pair of double quotes is removed; an empty value lets the search go
            // on to later lines and then to uname.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            if (!value.empty()) return value;
        }
    }
    struct utsname u {};
    if (::uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
    return "unknown";
}

std::string machineHostname() {
    char buf[256] = {};
    // One byte is held back so that the zeroed buffer stays terminated even if a long name is cut.
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown-host";
    std::string name(buf);
    const auto dot = name.find('.');
    // "web1.example.org" becomes "web1"; a name that starts with a dot is kept whole, as cutting
    // there would leave nothing.
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    return name;
}

std::string newUuid() {
    unsigned char bytes[16];
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    // Marks a version 4 (random) UUID of the standard variant: the high half of byte 6 becomes 4,
    // and the top two bits of byte 8 become 10, so 0xFF turns into 0x4F and 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    const std::string hex = toHex(bytes, sizeof bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20, 12);
}

pid_t currentProcessId() { return ::getpid(); }

std::filesystem::path executablePath() {
    char buf[4096];
    // readlink adds no terminator, so the path is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

std::string readProcessFile(pid_t pid, std::string_view name, std::size_t limit) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen()) return {};
    std::string text(limit, '\0');
    std::size_t filled = 0;
    // A proc file may arrive in several pieces, so reading goes on until the end or the limit. An
    // error after some bytes keeps those bytes.
    while (filled < limit) {
        const ssize_t got = ::read(fd.get(), text.data() + filled, limit - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return text;
}

std::filesystem::path executableDirectory() {
    const auto exe = executablePath();
    if (exe.empty()) return {};
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(exe, ec);
    // When the path cannot be resolved, the parent of the unresolved link text is used.
    return (ec ? exe : resolved).parent_path();
}

std::uint64_t physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    // Widened before multiplying, so the product does not overflow where long has 32 bits.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

bool openClosedStandardStreams() {
    // Goes upwards because open returns the lowest free descriptor: with the lower ones already
    // filled, /dev/null normally lands on fd itself, and dup2 covers the case where it does not.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // Not close-on-exec: children inherit their standard streams.
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null < 0) return false;
        if (null != fd) {
            const bool placed = ::dup2(null, fd) == fd;
            ::close(null);
            if (!placed) return false;
        }
    }
    return true;
}

bool enterBackgroundPriority() {
    // The idle I/O class (class 3 in the top bits of the priority) and nice 19.
    constexpr int kIoprioWhoProcess = 1;
    constexpr int kIoprioClassIdle = 3;
    constexpr int kIoprioClassShift = 13;
    const long io = ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
    // Runs even if the I/O call failed, so a false result can still mean that one of the two
    // settings took effect.
    const int cpu = ::setpriority(PRIO_PROCESS, 0, 19);
    return io == 0 && cpu == 0;
}

unsigned usableProcessors() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    unsigned count = 0;
    if (::sched_getaffinity(0, sizeof mask, &mask) == 0) count = static_cast<unsigned>(CPU_COUNT(&mask));
    // Reached when the affinity call fails, as it does if the kernel's mask is larger than
    // cpu_set_t. hardware_concurrency may itself return 0, hence the final floor of 1.
    if (count == 0) count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

}  // namespace tvn
