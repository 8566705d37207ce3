#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/drive_info.h"
#include "sources/sysdisk/sysfs.h"

namespace tvn {

// Plain-language advice about a drive, computed from its record. Each advice
// function returns a fixed English text, or an empty string when there is no
// advice. None of them fails on odd input.

// How fast the USB link lets the drive be read and how long a full read takes;
// empty for unresponsive drives, floppies, unknown and USB 3 links.
std::string usbLinkAdvice(const DriveInfo& drive);

// Non-empty exactly when the source's controller is known and the destination
// hangs from the same one.
std::string sharedUsbControllerAdvice(const UsbLink& source, const UsbLink& destination);

// The average read speed of a finished read and whether the link set the pace;
// empty when nothing was read or no time passed.
std::string readSpeedSummary(std::uint64_t bytesRead, double seconds, const UsbLink& link);

// What a floppy, optical or removable capture preserves.
std::string removableCaptureAdvice(const DriveInfo& drive);

// A USB-attached drive whose ids or model name a SATA-to-USB bridge.
bool isLikelySataToUsbAdapter(const DriveInfo& drive);

// What a responsive drive that reports a size of zero most likely means.
std::string emptyDriveAdvice(const DriveInfo& drive);

// How to power and connect a drive behind a SATA-to-USB adapter.
std::string sataAdapterAdvice(const DriveInfo& drive);

// A serial that USB bridges report in place of the drive's own (blank, all zeros,
// all F, one repeated character, counting patterns).
bool isPlaceholderSerial(std::string_view serial);

// That a bridge hid the drive's serial number.
std::string bridgeSerialAdvice(const DriveInfo& drive);

// Flash memory: solid-state media, or an SD, MMC or NVMe bus.
bool isFlashMedia(MediaKind kind, std::string_view bus);
bool isFlashMedia(const DriveInfo& drive);

// That flash memory loses data unpowered, with the drive's write endurance used
// when known.
std::string flashRetentionAdvice(bool flash, std::optional<std::uint32_t> enduranceUsedPercent);

// The ordered notes about a drive. Reads the disk layer (through roots) to tell a
// device-mapper or RAID disk's physical disks. The last note is always
// filesystemPreservationNote(): before the drive is read, nobody knows what it holds.
std::vector<std::string> driveCapabilityNotes(const DriveInfo& drive, const sysdisk::Roots& roots = {});

// That encrypted, Apple, exFAT, NTFS and unrecognised filesystems are kept as raw
// bytes and may need another system or tool to mount.
const std::string& filesystemPreservationNote();

// Whether that note concerns an image whose volumes carry these filesystem names
// (reader names such as "NTFS" or "HFS+", or a volume's probe text such as
// "unsupported filesystem" or "LUKS (encrypted; not opened)").
bool filesystemPreservationNoteApplies(const std::vector<std::string>& filesystems);

}  // namespace tvn
