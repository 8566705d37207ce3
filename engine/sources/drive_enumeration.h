#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "sources/drive_info.h"
#include "sources/sysdisk/sysfs.h"
#include "sources/sysdisk/whole_disk.h"
#include "sources/wait_clock.h"

namespace tvn {

// Stores the geometry a probe read from the device: logical sector size and size in bytes.
using ProbeGeometrySink = std::function<void(std::uint32_t sectorSize, std::uint64_t sizeBytes)>;

// What the enumeration uses besides the clock; each empty member takes the live
// default. Tests replace them to run on fixture trees and to make tasks hang.
struct EnumerationHooks {
    sysdisk::Roots roots;
    WaitClock* clock = nullptr;  // default: steadyWaitClock(); must outlive every task
    std::function<std::vector<sysdisk::WholeDisk>()> listWholeDisks;  // default: sysdisk::enumerateWholeDisks
    std::function<sysdisk::SystemDisk()> findSystemDisk;              // default: sysdisk::systemDisk
    // Probes one disk's device. Default: when the device is readable, opens it,
    // stores its geometry (BLKSSZGET, BLKGETSIZE64) and reads its first sector to
    // prove it answers. Runs on its own thread and may outlive the enumeration.
    std::function<void(const std::filesystem::path& device, std::uint32_t listedSectorSize,
                       const ProbeGeometrySink& store)>
        probe;
};

inline constexpr std::chrono::seconds kEnumerationDeadline{15};

// The whole disks of the machine as drive records, ascending by disk number. The
// listing, the system disk and each disk's probe run on threads of their own,
// all waited for against one deadline 15 s after the start: a disk whose probe
// is late is listed with unresponsive set, and a late or failed system-disk
// answer marks every drive as a system drive with systemDiskUnknown. Throws
// ToolError when the listing is late or fails. Late tasks are left to finish on
// their own.
std::vector<DriveInfo> enumerateDrives();
std::vector<DriveInfo> enumerateDrives(const EnumerationHooks& hooks);

// The record of one listed whole disk before its probe: identity, bus, geometry
// from sysfs, medium, USB link (read through roots) with a placeholder serial cleared.
DriveInfo driveFromWholeDisk(const sysdisk::WholeDisk& disk, const sysdisk::Roots& roots = {});

}  // namespace tvn
