/*
 * Describes the USB link of a disk in a single walk over its sysfs ancestor folders, taken nearest
 * first. On the way up, an interface folder gives the transport, the first USB device gives speed
 * and ids, and the root hub ends the walk, with the folder after it naming the controller. The
 * helpers turn unusable text into zero, empty or unknown, so one bad attribute leaves a gap in the
 * result and the rest is still reported.
 */
#include "sources/usb_link_query.h"

#include <cctype>
#include <charconv>
#include <string>
#include <string_view>

#include "sources/sysdisk/whole_disk.h"

namespace tvn {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSteps = 48;

bool isUsbFolder(const fs::path& folder) { return sysdisk::linkTargetName(folder / "subsystem") == "usb"; }

// Interface folders share the usb subsystem but have no idVendor file, which is what tells the two
// apart.
bool isUsbDevice(const fs::path& folder) {
    std::error_code ec;
    return isUsbFolder(folder) && fs::exists(folder / "idVendor", ec);
}

// Root hubs are named usb followed by the bus number.
bool isRootHub(const fs::path& folder) {
    const std::string name = folder.filename().string();
    if (name.size() <= 3 || name.compare(0, 3, "usb") != 0) return false;
    for (std::size_t i = 3; i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// sysfs gives the negotiated speed in Mb/s: 1.5, 12, 480, 5000, 10000, 20000.
UsbSpeed speedFromMbps(std::string_view text) {
    double mbps = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mbps);
    // Text after the number is tolerated here. The limits below are upper bounds, so 5000 is super
    // and 10000 falls through to superPlus.
    if (ec != std::errc() || end == text.data() || mbps <= 0) return UsbSpeed::unknown;
    if (mbps <= 1.5) return UsbSpeed::low;
    if (mbps <= 12) return UsbSpeed::full;
    if (mbps <= 480) return UsbSpeed::high;
    if (mbps <= 5000) return UsbSpeed::super;
    return UsbSpeed::superPlus;
}

// A USB id in hexadecimal, accepted between 1 and 65535.
std::uint16_t hexId(const fs::path& file) {
    const std::string text = sysdisk::readTrimmed(file);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The parse must consume the whole text: "0781" gives 0x0781, while "0x0781" stops at the x
    // and gives 0.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 0xFFFF)
        return 0;
    return static_cast<std::uint16_t>(value);
}

// The declared USB version ("2.10") as its binary-coded decimal (0x0210); 0 when unreadable.
unsigned bcdUsb(const fs::path& file) {
    const std::string text = sysdisk::readTrimmed(file);
    const auto dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 3 != text.size()) return 0;
    unsigned value = 0;
    for (char c : text) {
        if (c == '.') continue;
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        // Each decimal digit takes four bits, so "1.10" becomes 0x0110, which is 272.
        value = value * 16 + static_cast<unsigned>(c - '0');
    }
    return value;
}

std::string transportOfInterface(const fs::path& folder) {
    const std::string driver = sysdisk::linkTargetName(folder / "driver");
    if (driver == "uas") return "UASP";
    // The bulk-only driver, and its per-bridge variants (ums-*).
    if (driver == "usb-storage" || driver.rfind("ums", 0) == 0) return "BOT";
    return {};
}

std::string controllerIdentity(const fs::path& controller) {
    std::string bus = sysdisk::linkTargetName(controller / "subsystem");
    if (bus.empty()) bus = "device";
    return bus + "-" + controller.filename().string();
}

}  // namespace

std::optional<UsbLink> queryUsbLink(std::int32_t number, const sysdisk::Roots& roots) {
    if (number < 0) return std::nullopt;
    const auto disk = sysdisk::findWholeDisk(number, roots);
    if (!disk) return std::nullopt;
    const auto ancestors = sysdisk::deviceAncestors(disk->wholePath);
    UsbLink link;
    bool deviceMet = false;
    for (std::size_t i = 0; i < ancestors.size() && i < kMaxSteps; ++i) {
        const fs::path& folder = ancestors[i];
        // This test must come before the device test, because a root hub has an idVendor of its
        // own and would otherwise pass for the drive.
        if (isUsbFolder(folder) && isRootHub(folder)) {
            // The controller is the device the root hub belongs to.
            if (!deviceMet) return std::nullopt;
            if (i + 1 < ancestors.size()) link.controllerId = controllerIdentity(ancestors[i + 1]);
            break;
        }
        // Only interfaces below the drive's own device count, and the first one with a recognised
        // driver settles the transport.
        if (!deviceMet && link.transport.empty() && isUsbFolder(folder) && !isUsbDevice(folder))
            link.transport = transportOfInterface(folder);
        // Hubs above the drive are USB devices too; deviceMet keeps them from overwriting its
        // speed and ids.
        if (!deviceMet && isUsbDevice(folder)) {
            deviceMet = true;
            link.speed = speedFromMbps(sysdisk::readTrimmed(folder / "speed"));
            link.vendorId = hexId(folder / "idVendor");
            link.productId = hexId(folder / "idProduct");
            const unsigned bcd = bcdUsb(folder / "version");
            // 511 is 0x01FF, the last value below 2.00 (0x0200). The lower bound keeps out 0,
            // which means the version was unreadable.
            if ((link.speed == UsbSpeed::low || link.speed == UsbSpeed::full) && bcd >= 1 && bcd <= 511)
                link.deviceSupportsFasterLink = false;
        }
    }
    if (!deviceMet) return std::nullopt;
    if (link.speed == UsbSpeed::unknown && link.transport.empty() && link.controllerId.empty() &&
        link.vendorId == 0)
        return std::nullopt;
    return link;
}

}  // namespace tvn
