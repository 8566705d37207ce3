#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/block_source.h"

namespace tvn {

// The record of one capture source (a whole disk or an imported image file) and
// the vocabularies that travel with it: the kind of medium and the USB link.

enum class MediaKind { unknown = 0, rotational = 1, solidState = 2, optical = 3, floppy = 4 };

// "unknown", "rotational", "solid-state", "optical", "floppy"; "unknown" outside 1..4.
std::string mediaKindName(MediaKind kind);
// The kind whose key word equals text exactly (case matters); unknown otherwise.
MediaKind parseMediaKind(std::string_view text);

enum class UsbSpeed { unknown = 0, low = 1, full = 2, high = 3, super = 4, superPlus = 5 };

// "unknown", "low", "full", "high", "super", "super-plus"; "unknown" outside 1..5.
std::string usbSpeedName(UsbSpeed speed);
// The speed whose key word equals text exactly; unknown otherwise.
UsbSpeed parseUsbSpeed(std::string_view text);
// "USB 2.0 (480 Mb/s)" and the like; empty for unknown or outside 1..5.
std::string usbSpeedLabel(UsbSpeed speed);
// The best read rate a capture over that link can expect, bytes per second; 0 for unknown.
std::uint64_t usbPracticalReadBytesPerSecond(UsbSpeed speed);

// The USB path of a drive; every field unknown when the drive is not on USB.
struct UsbLink {
    UsbSpeed speed = UsbSpeed::unknown;
    // Only ever false (a device on a USB 1.1 link that cannot go faster); else absent.
    std::optional<bool> deviceSupportsFasterLink;
    std::string transport;     // "UASP" or "BOT"; empty when unknown
    std::string controllerId;  // identity of the USB host controller; empty when unknown
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;

    bool operator==(const UsbLink&) const = default;
};

// True exactly when a's controller is known and b hangs from the same controller.
bool sharesUsbController(const UsbLink& a, const UsbLink& b);

// One capture source. A fresh record has number -1, sector size 512, every text
// and list empty, every number 0, every flag false and an unknown USB link.
struct DriveInfo {
    std::int32_t number = -1;          // disk number; -1 for an image file
    std::filesystem::path devicePath;  // the device of a drive; absolute path of an image
    std::string model;                 // UTF-8; the file name for an image file
    std::string serial;                // empty when unknown or a placeholder was cleared
    std::string containerFormat;       // "raw", "vhd-fixed", "vhd-dynamic", "vhdx", "e01"; empty for a drive
    std::string diskUuid;              // from here to acquiredDate: an imported container's metadata
    std::string creator;
    std::uint32_t physicalSectorSize = 0;  // 0 when unknown
    std::string sourceMd5;
    std::string sourceSha1;
    std::string caseNumber;
    std::string evidenceNumber;
    std::string examiner;
    std::string description;
    std::string acquiredDate;
    std::vector<BadRegion> badRegions;  // unreadable before reading starts (E01 acquisition errors)
    std::string bus;                    // "USB", "SATA", "NVMe", ..., "Disk Image", "ImageFile"
    std::uint64_t sizeBytes = 0;
    std::uint32_t sectorSize = 512;  // logical sector size
    bool removable = false;          // removable, optical or floppy medium
    MediaKind mediaKind = MediaKind::unknown;
    UsbLink usbLink;
    bool isSystemDrive = false;  // carries the running system, or the system disk is unknown
    bool unresponsive = false;   // the probe missed the enumeration deadline
    bool systemDiskUnknown = false;
    bool serialIsPlaceholder = false;  // a USB bridge's placeholder serial was cleared

    bool operator==(const DriveInfo&) const = default;
};

// False for a negative number or an unknown disk; otherwise whether this process
// may open the disk's device for reading (an access test, nothing is opened).
bool rawDeviceReadableWithoutElevation(std::int32_t number);

}  // namespace tvn
