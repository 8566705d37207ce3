/*
 * Attaches, finds and detaches loop devices by ioctl on their /dev nodes, and reads from sysfs
 * what the kernel tells of them. Attaching asks /dev/loop-control for a free number and then
 * configures that device. Detaching by path opens the device and hands it to the same code that
 * takes the open devices of a search by backing file. The attachments live in the kernel and not
 * in this process, so each lookup reads them afresh.
 */
#include "verify/loop_devices.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "sources/sysdisk/sysfs.h"
#include "util/errors.h"
#include "util/invoking_user_access.h"
#include "util/read_only_file.h"
#include "util/system.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// A loop device by kernel name, opened with root's rights (the caller holds
// none of its own here). -1 with errno set on failure.
int openLoop(const std::string& name, int flags) {
    const RootFileAccess asRoot;
    return ::open(("/dev/" + name).c_str(), flags | O_CLOEXEC);
}

// Line ends are stripped because the suffix test in loopBackingFile compares the very end of the
// text.
std::string readSysText(const fs::path& path) {
    constexpr std::uint64_t kMaxSysText = 64 * 1024;
    std::string text = readFileBounded(path, kMaxSysText).bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The kernel's encoding of a device number in loop_info64's lo_device.
std::uint64_t kernelDeviceEncoding(dev_t device) {
    // For major 7, minor 300 (0x12c): 0x2c, 0x700 and 0x100 << 12 combine to 0x10072c. The minor
    // is split around the major.
    const std::uint64_t major = ::major(device);
    const std::uint64_t minor = ::minor(device);
    return (minor & 0xff) | (major << 8) | ((minor & ~std::uint64_t{0xff}) << 12);
}

bool allDigits(const std::string& text) {
    // all_of is true for an empty range, so empty text is refused first; wholeLoopName relies on
    // this for "loop" and "loop3p".
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Shorter names first, so loop10 comes after loop9.
bool deviceNameOrder(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

std::string attachLoop(int imageFd, const std::string& imagePath, std::uint64_t offset,
                       std::uint64_t sizeLimit, bool partscan) {
    const RootFileAccess asRoot;
    const FileDescriptor control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control.isOpen()) throwLastSystemError("cannot open /dev/loop-control");
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) throwLastSystemError("no free loop device");
        const std::string device = "/dev/loop" + std::to_string(number);
        const FileDescriptor loop(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
        if (!loop.isOpen()) throwLastSystemError("cannot open " + device);
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(imageFd);
        config.info.lo_offset = offset;
        config.info.lo_sizelimit = sizeLimit;
        config.info.lo_flags = LO_FLAGS_READ_ONLY | (partscan ? LO_FLAGS_PARTSCAN : 0);
        // The config starts zeroed and the last byte is left alone, so a path too long for the
        // field is cut but still ends in a zero.
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), imagePath.c_str(), LO_NAME_SIZE - 1);
        // The attachment outlasts both descriptors closed on return: the kernel keeps its own
        // reference to the image, and autoclear is not among the flags set.
        if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) return device;
        if (errno != EBUSY) throwLastSystemError("cannot attach " + imagePath + " to " + device);
        // Another process took this device between the two calls: ask again.
    }
    throw ToolError("no loop device stayed free long enough to attach " + imagePath);
}

void detachLoop(const std::string& device) {
    const std::string name = fs::path(device).filename().string();
    const HeldLoop loop{name, FileDescriptor(openLoop(name, O_RDONLY))};
    if (!loop.fd.isOpen()) throwLastSystemError("cannot open " + device);
    detachHeldLoop(loop);
}

void detachHeldLoop(const HeldLoop& loop) {
    const RootFileAccess asRoot;
    // ENXIO means that no file is bound to the device, so it is already detached.
    if (::ioctl(loop.fd.get(), LOOP_CLR_FD) != 0 && errno != ENXIO)
        throwLastSystemError("cannot detach /dev/" + loop.name);
}

std::vector<HeldLoop> loopsReading(const struct stat& image) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("loop", 0) == 0 && !loopBackingFile(name).empty()) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), deviceNameOrder);
    std::vector<HeldLoop> held;
    for (const std::string& name : names) {
        FileDescriptor fd(openLoop(name, O_RDONLY));
        loop_info64 info{};
        // A device can be detached after the sysfs scan; its status call then fails and it is
        // skipped, its descriptor closing here.
        if (!fd.isOpen() || ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) continue;
        // Matching device and inode numbers rather than paths still finds an image that was
        // renamed or unlinked after it was attached.
        if (info.lo_device == kernelDeviceEncoding(image.st_dev) && info.lo_inode == image.st_ino)
            held.push_back({name, std::move(fd)});
    }
    return held;
}

fs::path loopBackingFile(const std::string& name) {
    std::string text = readSysText(fs::path("/sys/block") / name / "loop" / "backing_file");
    // The kernel adds this to the path of an unlinked backing file; it is cut off so callers get
    // the path alone.
    const std::string deleted = " (deleted)";
    if (text.size() > deleted.size() &&
        text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
        text.resize(text.size() - deleted.size());
    return text;
}

std::vector<std::string> kernelPartitions(const std::string& name) {
    std::vector<std::string> parts;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path("/sys/block") / name, ec)) {
        const std::string child = entry.path().filename().string();
        if (child.rfind(name + "p", 0) == 0 && fs::exists(entry.path() / "partition")) parts.push_back(child);
    }
    std::sort(parts.begin(), parts.end(), deviceNameOrder);
    return parts;
}

std::uint64_t partitionStartBytes(const std::string& whole, const std::string& part) {
    const auto sectors = sysdisk::readUnsigned(fs::path("/sys/block") / whole / part / "start");
    // The limit is 2^55 - 1 sectors, the most whose byte count fits 64 bits. Its product is 2^64 -
    // 512, so no real start equals the all-ones answer.
    if (!sectors || *sectors > (~std::uint64_t{0} >> 9)) return ~std::uint64_t{0};
    return *sectors * 512;  // sysfs counts 512-byte sectors whatever the device's own size
}

std::string wholeLoopName(const std::string& name) {
    if (name.rfind("loop", 0) != 0) return {};
    const std::string rest = name.substr(4);
    // "loop3p1" leaves "3p1": the digits before the p give "loop3", and those after it are only
    // checked. Without a p, the whole rest must be digits, so "loop-control" gives an empty name.
    const std::size_t p = rest.find('p');
    const std::string number = rest.substr(0, p);
    if (!allDigits(number)) return {};
    if (p != std::string::npos && !allDigits(rest.substr(p + 1))) return {};
    return "loop" + number;
}

}  // namespace tvn
