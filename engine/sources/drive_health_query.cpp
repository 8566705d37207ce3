/*
 * Takes one health snapshot of a disk without letting a hung drive hold up the caller.
 * captureDriveHealth starts a detached worker and waits on a shared WorkerState until the worker
 * finishes or the deadline passes. The worker resolves the disk number to a target, asks the ATA
 * family, publishes, then asks the NVMe family and publishes again. It fills a private snapshot
 * and takes the lock only to copy it across or read a flag, so device commands never run under the
 * lock. Families still unanswered at the deadline are marked as timed out.
 */
#include "sources/drive_health_query.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "sources/sysdisk/whole_disk.h"
#include "util/text.h"

namespace tvn {
namespace {

// Inclusive bound: 65535 is accepted and 65536 is refused.
constexpr std::int32_t kHighestDiskNumber = 65535;
constexpr const char* kAtaFacility = "SG_IO ATA PASS-THROUGH";
constexpr const char* kNvmeFacility = "NVMe admin Get Log Page";

// Shared by the caller and the worker; lives as long as its last holder, which
// may be an abandoned worker.
struct WorkerState {
    // Guards every other member except wakeUp, because an abandoned worker may still write while
    // the caller reads.
    std::mutex lock;
    std::condition_variable wakeUp;
    DriveHealthSnapshot snapshot;
    // Means the ATA part is settled, whether by data, a refusal or an error; it does not mean
    // success.
    bool ataDone = false;
    bool nvmeDone = false;
    bool finished = false;
};

// Every call settles the ATA part, so the first call must come after the ATA fields of local are
// final. The whole snapshot is copied, so a reader holding the lock never sees a half-filled one.
void publish(WorkerState& state, const DriveHealthSnapshot& local, bool nvmeDone, bool finished) {
    {
        std::lock_guard guard(state.lock);
        state.snapshot = local;
        state.ataDone = true;
        if (nvmeDone) state.nvmeDone = true;
        state.finished = finished;
    }
    state.wakeUp.notify_all();
}

// "Virtual, virtio": the bus class and the kernel's attachment word, when known.
std::string interconnectText(const sysdisk::WholeDisk& disk) {
    std::string text;
    if (!disk.bus.empty() && disk.bus != "Unknown") text = disk.bus;
    // Bus "SATA" with attachment "ata" gives "SATA, ata"; an "Unknown" bus with "nvme" gives just
    // "nvme".
    if (!disk.interconnect.empty()) text += (text.empty() ? "" : ", ") + disk.interconnect;
    return text.empty() ? "unknown interconnect" : text;
}

bool identifyReportsSmart(const HealthPage& identify) {
    // Word 82, bit 0: the SMART feature set is supported; 0000h and FFFFh mean the word is not valid.
    const std::uint16_t word82 = detail::readLe16(identify.data() + 2 * 82);
    // FFFFh has bit 0 set, so without its own test an invalid word would pass as SMART support.
    return word82 != 0x0000 && word82 != 0xFFFF && (word82 & 0x0001) != 0;
}

// Goes from IDENTIFY to SMART RETURN STATUS to SMART READ DATA. A failed IDENTIFY or a missing
// SMART feature set ends the query, while the two SMART commands may fail independently of each
// other.
void queryAta(HealthDevice& device, const HealthTarget& target, DriveHealthSnapshot& s) {
    HealthPage identify{};
    const HealthCommandResult identified = device.identifyDevice(identify);
    if (!identified.ok()) {
        s.ataStatus = identified.status;
        if (identified.status == DriveHealthQueryStatus::unsupported)
            s.ataDetail = target.description + " does not answer ATA IDENTIFY DEVICE through " +
                          kAtaFacility + " (" + identified.failure +
                          "), so ATA SMART is not available for it";
        else
            s.ataDetail = std::string(kAtaFacility) + " IDENTIFY DEVICE failed (" + identified.failure +
                          ") on " + target.description;
        return;
    }
    if (!identifyReportsSmart(identify)) {
        s.ataStatus = DriveHealthQueryStatus::unsupported;
        s.ataDetail =
            target.description +
            " does not report the SMART feature set in its IDENTIFY DEVICE data, so ATA SMART is not "
            "available for it";
        return;
    }
    std::string note;
    bool exceeded = false;
    // A failure here does not stop the query: it leaves predictFailureKnown unset, and its text is
    // appended to whichever detail sentence follows.
    const HealthCommandResult status = device.smartReturnStatus(exceeded);
    if (status.ok()) {
        s.predictFailureKnown = true;
        s.predictFailure = exceeded;
    } else {
        note = "; SMART RETURN STATUS failed (" + status.failure + ")";
    }
    HealthPage page{};
    const HealthCommandResult read = device.smartReadData(page);
    if (read.ok()) {
        s.ataStatus = DriveHealthQueryStatus::available;
        s.ataDetail = std::string("SMART READ DATA through ") + kAtaFacility +
                      " returned the ATA SMART data page on " + target.description + note;
        s.ataSmartDataPresent = true;
        // parseAtaSmart receives only the snapshot, so the page must be stored in it before the
        // call.
        s.ataSmartData = page;
        detail::parseAtaSmart(s);
    } else {
        // The drive's own verdict counts as an answer even without the data page. Readers must
        // therefore check ataSmartDataPresent, not the status, before using the page.
        s.ataStatus = s.predictFailureKnown ? DriveHealthQueryStatus::available : read.status;
        s.ataDetail = std::string("SMART READ DATA through ") + kAtaFacility + " failed (" + read.failure +
                      ") on " + target.description + note;
    }
}

void queryNvme(HealthDevice& device, const HealthTarget& target, DriveHealthSnapshot& s) {
    HealthPage log{};
    const HealthCommandResult read = device.nvmeHealthLog(log);
    if (read.ok()) {
        s.nvmeStatus = DriveHealthQueryStatus::available;
        s.nvmeDetail = std::string(kNvmeFacility) +
                       " returned the standardized NVMe SMART / Health Information log page 02h on " +
                       target.description;
        s.nvmeHealthLogPresent = true;
        s.nvmeHealthLog = log;
        detail::parseNvmeHealth(s);
    } else {
        s.nvmeStatus = read.status;
        s.nvmeDetail =
            std::string(kNvmeFacility) + " 02h failed (" + read.failure + ") on " + target.description;
    }
}

// Body of the worker thread. Each path through it, including a caught exception, ends with a
// publish that sets finished, which lets the caller return before its deadline.
void runQueries(std::int32_t number, const std::shared_ptr<WorkerState>& state,
                const HealthQueryHooks& hooks) {
    DriveHealthSnapshot local;
    try {
        const HealthTarget target =
            hooks.findTarget ? hooks.findTarget(number) : findHealthTarget(number, hooks.roots);
        if (!target.failure.empty()) {
            // Without a device neither family can be asked, so both carry the same status and
            // reason.
            local.ataStatus = local.nvmeStatus = target.failureStatus;
            local.ataDetail = local.nvmeDetail = target.failure;
            publish(*state, local, true, true);
            return;
        }
        // One open serves both families; it happens only when one of them can reach the device.
        std::unique_ptr<HealthDevice> device;
        HealthCommandResult opening;
        bool openTried = false;
        const auto openDevice = [&]() -> HealthDevice* {
            // The attempt is remembered even when it fails, so the NVMe step does not open again
            // and opening still holds the reason for its sentence.
            if (!openTried) {
                openTried = true;
                device = hooks.openDevice ? hooks.openDevice(target, opening)
                                          : openKernelHealthDevice(target, opening);
                // A null device with an ok result would otherwise be recorded as available
                // although nothing was asked.
                if (!device && opening.ok())
                    opening = {DriveHealthQueryStatus::ioError, "no device came back"};
            }
            return device.get();
        };
        const auto openingSentence = [&](const char* facility) {
            return std::string(facility) + " could not open the device (" + opening.failure + ") on " +
                   target.description;
        };

        if (!target.scsiDisk) {
            local.ataStatus = DriveHealthQueryStatus::unsupported;
            local.ataDetail =
                target.description + " is not a SCSI disk, so " + kAtaFacility + " is not available for it";
        } else if (HealthDevice* d = openDevice()) {
            queryAta(*d, target, local);
        } else {
            local.ataStatus = opening.status;
            local.ataDetail = openingSentence(kAtaFacility);
        }
        // Published before the NVMe step starts, so that a hang there still leaves the caller the
        // ATA answer.
        publish(*state, local, false, false);

        if (!target.nvmeNamespace) {
            local.nvmeStatus = DriveHealthQueryStatus::unsupported;
            local.nvmeDetail = target.description + " is not an NVMe namespace, so " + kNvmeFacility +
                               " 02h is not available for it";
        } else if (HealthDevice* d = openDevice()) {
            queryNvme(*d, target, local);
        } else {
            local.nvmeStatus = opening.status;
            local.nvmeDetail = openingSentence(kNvmeFacility);
        }
        publish(*state, local, true, true);
    } catch (const std::exception& error) {
        // An exception leaving a thread's function would terminate the process, so it becomes the
        // detail text instead.
        const std::string sentence = std::string("health query raised: ") + error.what();
        bool ataDone = false;
        {
            std::lock_guard guard(state->lock);
            ataDone = state->ataDone;
        }
        // An ATA outcome already published is kept; only an unsettled one is replaced by the
        // error.
        if (!ataDone) {
            local.ataStatus = DriveHealthQueryStatus::ioError;
            local.ataDetail = sentence;
        }
        local.nvmeStatus = DriveHealthQueryStatus::ioError;
        local.nvmeDetail = sentence;
        publish(*state, local, true, true);
    }
}

}  // namespace

HealthTarget findHealthTarget(std::int32_t number, const sysdisk::Roots& roots) {
    HealthTarget target;
    const auto disk = sysdisk::describeWholeDisk(number, roots);
    if (!disk) {
        // failureStatus keeps its default here, which is ioError.
        target.failure = "no whole disk has the disk number " + std::to_string(number);
        return target;
    }
    const sysdisk::WholeDisk* physical = &*disk;
    std::optional<sysdisk::WholeDisk> store;
    std::string via;
    if (disk->synthesized) {
        // The size test comes first because it protects the [0] access; the lookup then fills
        // store as part of the condition.
        if (disk->physicalStores.size() != 1 ||
            !(store = sysdisk::describeWholeDisk(disk->physicalStores[0], roots))) {
            target.failure = "no single physical disk lies beneath " + pathToUtf8(disk->devicePath) +
                             ", so its health cannot be asked";
            target.failureStatus = DriveHealthQueryStatus::unsupported;
            return target;
        }
        physical = &*store;
        via = " via physical media " + pathToUtf8(store->devicePath);
    }
    target.device = physical->devicePath;
    target.description = pathToUtf8(physical->devicePath) + " (" + interconnectText(*physical) + ")" + via;
    const auto node = sysdisk::findWholeDisk(physical->number, roots);
    std::error_code ignored;  // an unreadable attribute means no SCSI device
    // The error_code overload returns false instead of throwing, and a missing node also gives
    // false.
    target.scsiDisk = node && std::filesystem::exists(node->wholePath / "device" / "scsi_level", ignored);
    // When both flags are false, runQueries reports both families as unsupported without opening
    // the device.
    target.nvmeNamespace = physical->interconnect == "nvme";
    return target;
}

DriveHealthSnapshot captureDriveHealth(std::int32_t number, std::uint32_t timeoutMs) {
    return captureDriveHealth(number, timeoutMs, HealthQueryHooks{});
}

DriveHealthSnapshot captureDriveHealth(std::int32_t number, std::uint32_t timeoutMs,
                                       const HealthQueryHooks& hooks) {
    DriveHealthSnapshot result;
    const std::string capturedUtc = isoTimestampUtc();
    result.capturedUtc = capturedUtc;
    result.driveNumber = number;
    if (number < 0 || number > kHighestDiskNumber) {
        result.ataStatus = result.nvmeStatus = DriveHealthQueryStatus::ioError;
        result.ataDetail = result.nvmeDetail = "invalid disk number";
        return result;
    }

    WaitClock& clock = hooks.clock != nullptr ? *hooks.clock : steadyWaitClock();
    auto state = std::make_shared<WorkerState>();
    // Everything is captured by value because the worker can outlive this call. Anything a hook
    // itself refers to must live as long as the worker might.
    std::thread([number, state, hooks] { runQueries(number, state, hooks); }).detach();

    bool ataDone = false;
    bool nvmeDone = false;
    bool finished = false;
    {
        std::unique_lock guard(state->lock);
        const auto deadline = clock.now() + std::chrono::milliseconds(timeoutMs);
        // The predicate asks for finished, so the ATA-only publish does not end the wait. The
        // outcome is read from the flags under the same lock, so a worker that finishes right at
        // the deadline still counts.
        clock.waitUntil(state->wakeUp, guard, deadline, [&state] { return state->finished; });
        result = state->snapshot;
        ataDone = state->ataDone;
        nvmeDone = state->nvmeDone;
        finished = state->finished;
    }
    // The assignment from the shared snapshot overwrote both fields, and the worker never sets
    // them.
    result.capturedUtc = capturedUtc;
    result.driveNumber = number;
    // For example, with timeoutMs 2000 and a drive that answers ATA but hangs on NVMe, the ATA
    // result stays and only the NVMe part becomes timedOut.
    if (!finished) {
        const std::string ending = " did not answer within " + std::to_string(timeoutMs) +
                                   " ms; the query was abandoned on its worker thread";
        if (!ataDone) {
            result.ataStatus = DriveHealthQueryStatus::timedOut;
            result.ataDetail =
                std::string(kAtaFacility) + " query for disk" + std::to_string(number) + ending;
            // A family marked as timed out must not appear to carry data.
            result.predictFailureKnown = false;
            result.ataSmartDataPresent = false;
            result.smartAttributes.clear();
        }
        if (!nvmeDone) {
            result.nvmeStatus = DriveHealthQueryStatus::timedOut;
            result.nvmeDetail =
                std::string(kNvmeFacility) + " query for disk" + std::to_string(number) + ending;
            result.nvmeHealthLogPresent = false;
        }
    }
    return result;
}

}  // namespace tvn
