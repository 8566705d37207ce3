#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "sources/drive_health.h"
#include "sources/sysdisk/sysfs.h"
#include "sources/wait_clock.h"

namespace tvn {

// Taking one health observation of a whole disk: ATA SMART through SG_IO ATA
// PASS-THROUGH and the NVMe SMART / Health Information log through the NVMe
// admin ioctl. A failing drive can make these hang, so they run on a detached
// worker thread that the caller waits for only up to a deadline.

// The outcome of one command sent to a device: available when it succeeded, else
// the status it maps to and a short text of what went wrong ("errno 25: ...",
// "sense key 0x5, ASC 0x20, ASCQ 0x00", "NVMe status 0x0109").
struct HealthCommandResult {
    DriveHealthQueryStatus status = DriveHealthQueryStatus::available;
    std::string failure;

    bool ok() const { return status == DriveHealthQueryStatus::available; }
};

// The health commands of one open device. Used by one worker thread; may block
// for as long as the device does.
class HealthDevice {
public:
    virtual ~HealthDevice() = default;
    // ATA IDENTIFY DEVICE: the 512-byte identify data.
    virtual HealthCommandResult identifyDevice(HealthPage& data) = 0;
    // ATA SMART RETURN STATUS: whether the drive reports an exceeded threshold.
    virtual HealthCommandResult smartReturnStatus(bool& thresholdExceeded) = 0;
    // ATA SMART READ DATA: the 512-byte SMART data page.
    virtual HealthCommandResult smartReadData(HealthPage& page) = 0;
    // NVMe Get Log Page 02h for the whole controller: the 512-byte health log.
    virtual HealthCommandResult nvmeHealthLog(HealthPage& log) = 0;
};

// The disk a health query asks: the device to open and how detail sentences name it.
struct HealthTarget {
    std::filesystem::path device;  // the whole disk's device (the physical one beneath a mapped disk)
    std::string description;       // "/dev/sda (SATA, ata)", with " via physical media ..." when mapped
    bool scsiDisk = false;         // driven by the SCSI disk layer, which SG_IO reaches
    bool nvmeNamespace = false;    // the device is an NVMe namespace
    std::string failure;           // why no device could be found; empty on success
    DriveHealthQueryStatus failureStatus = DriveHealthQueryStatus::ioError;
};

// What a health query uses besides the disk number; each empty member takes the
// live default. Tests replace them to script a device and to make it hang.
struct HealthQueryHooks {
    sysdisk::Roots roots;
    WaitClock* clock = nullptr;  // default: steadyWaitClock(); used only by the calling thread
    // Default: findHealthTarget with roots.
    std::function<HealthTarget(std::int32_t number)> findTarget;
    // Opens the target's device; on failure returns null with result set. Default:
    // openKernelHealthDevice. Runs on the worker thread.
    std::function<std::unique_ptr<HealthDevice>(const HealthTarget&, HealthCommandResult& result)> openDevice;
};

// One observation of disk N (its diskseq). Returns at the latest shortly after
// timeoutMs: a family that has not answered by then is recorded as timed-out and
// its worker is abandoned. A number outside 0..65535 gives io-error for both
// families ("invalid disk number") without starting a thread. Throws nothing for
// reasons of the drive; only a failure to start the thread propagates
// (std::system_error).
DriveHealthSnapshot captureDriveHealth(std::int32_t number, std::uint32_t timeoutMs);
DriveHealthSnapshot captureDriveHealth(std::int32_t number, std::uint32_t timeoutMs,
                                       const HealthQueryHooks& hooks);

// The device of whole disk N as the disk layer lists it, and which query family
// can reach it. A device-mapper or RAID disk is asked through the one physical
// disk beneath it; with none or several, the failure is unsupported. An unknown
// number is an io-error. Reads sysfs only; opens nothing.
HealthTarget findHealthTarget(std::int32_t number, const sysdisk::Roots& roots = {});

// The kernel's commands on a device opened read-only: SG_IO with SCSI ATA
// PASS-THROUGH (16) and NVME_IOCTL_ADMIN_CMD. An open that fails returns null
// with result set (access-denied for EACCES and EPERM, else io-error).
std::unique_ptr<HealthDevice> openKernelHealthDevice(const HealthTarget& target, HealthCommandResult& result);

}  // namespace tvn
