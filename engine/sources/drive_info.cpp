/*
 * Maps media kinds and USB speeds to key words, labels and read rates through two constant tables,
 * and maps key words back by exact comparison. A value with no row, unknown included, falls out of
 * the search loop and gets the fallback answer. The last function asks the operating system
 * whether a disk's device node may be read.
 */
#include "sources/drive_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "sources/sysdisk/whole_disk.h"

namespace tvn {
namespace {

struct SpeedRow {
    UsbSpeed speed;
    const char* name;
    const char* label;
    std::uint64_t bytesPerSecond;
};

// There is no row for unknown, so speedRow returns null for it and its callers supply the
// fallback. The rates sit below the link speed in the label: 480 Mb/s would be 60000000 bytes per
// second, the row says 35000000.
constexpr std::array<SpeedRow, 5> kSpeeds{{
    {UsbSpeed::low, "low", "USB 1.1 low speed (1.5 Mb/s)", 100000},
    {UsbSpeed::full, "full", "USB 1.1 (12 Mb/s)", 1000000},
    {UsbSpeed::high, "high", "USB 2.0 (480 Mb/s)", 35000000},
    {UsbSpeed::super, "super", "USB 3 (5 Gb/s)", 400000000},
    {UsbSpeed::superPlus, "super-plus", "USB 3 (10 Gb/s or faster)", 900000000},
}};

const SpeedRow* speedRow(UsbSpeed speed) {
    for (const SpeedRow& row : kSpeeds) {
        if (row.speed == speed) return &row;
    }
    return nullptr;
}

constexpr std::array<std::pair<MediaKind, const char*>, 4> kMediaKinds{{
    {MediaKind::rotational, "rotational"},
    {MediaKind::solidState, "solid-state"},
    {MediaKind::optical, "optical"},
    {MediaKind::floppy, "floppy"},
}};

}  // namespace

std::string mediaKindName(MediaKind kind) {
    for (const auto& [value, name] : kMediaKinds) {
        if (value == kind) return name;
    }
    return "unknown";
}

MediaKind parseMediaKind(std::string_view text) {
    for (const auto& [value, name] : kMediaKinds) {
        if (text == name) return value;
    }
    return MediaKind::unknown;
}

std::string usbSpeedName(UsbSpeed speed) {
    const SpeedRow* row = speedRow(speed);
    return row != nullptr ? row->name : "unknown";
}

UsbSpeed parseUsbSpeed(std::string_view text) {
    for (const SpeedRow& row : kSpeeds) {
        if (text == row.name) return row.speed;
    }
    return UsbSpeed::unknown;
}

std::string usbSpeedLabel(UsbSpeed speed) {
    const SpeedRow* row = speedRow(speed);
    return row != nullptr ? row->label : "";
}

std::uint64_t usbPracticalReadBytesPerSecond(UsbSpeed speed) {
    const SpeedRow* row = speedRow(speed);
    return row != nullptr ? row->bytesPerSecond : 0;
}

bool sharesUsbController(const UsbLink& a, const UsbLink& b) {
    // Empty means unknown, so plain equality would pair two drives whose controllers are both
    // unknown.
    return !a.controllerId.empty() && a.controllerId == b.controllerId;
}

bool rawDeviceReadableWithoutElevation(std::int32_t number) {
    if (number < 0) return false;
    const sysdisk::Roots roots;
    // An absent disk ends the && below early, so disk->name is not read from an empty optional.
    const std::optional<sysdisk::BlockNode> disk = sysdisk::findWholeDisk(number, roots);
    // The effective ids decide what open() may do, so test with them.
    return disk.has_value() && ::faccessat(AT_FDCWD, sysdisk::devicePathForName(disk->name, roots).c_str(),
                                           R_OK, AT_EACCESS) == 0;
}

}  // namespace tvn
