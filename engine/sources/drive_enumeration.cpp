/*
 * Builds the list of drives while the disk listing, the system-disk search and the device probes
 * run on separate threads, so that one that hangs holds the list up only until a shared deadline.
 * The listing must arrive first, since a probe thread is started for each disk in it; the
 * system-disk answer is collected last and decides which records count as system drives. Each
 * thread shares a DriveProbe slot with the caller: it fills the slot under the mutex and sets
 * done, which waitForProbe watches for. A late thread is detached and keeps its slot alive through
 * a shared_ptr.
 */
#include "sources/drive_enumeration.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "sources/drive_advice.h"
#include "sources/usb_link_query.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/invoking_user_access.h"
#include "util/log.h"
#include "util/read_only_file.h"

namespace tvn {

namespace {

// Alignment of the sector buffer: a descriptor opened with O_DIRECT can refuse a read into memory
// that is not aligned to the device's block size.
constexpr std::uint64_t kProbeBufferAlignment = 4096;

// The shared result slot of one background task, owned jointly by the
// enumerating thread and the task's thread.
template <typename Payload>
struct DriveProbe {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex, like payload. It goes from false to true once and is the condition waited
    // for, so a notification sent before the wait begins is not lost.
    bool done = false;
    Payload payload{};
};

struct ListingPayload {
    std::vector<sysdisk::WholeDisk> disks;
    // Empty means the listing succeeded, so a failure must leave some text here.
    std::string error;
};

template <typename Payload>
void markDone(DriveProbe<Payload>& slot) {
    std::lock_guard lock(slot.mutex);
    slot.done = true;
    slot.changed.notify_all();
}

// Waits until the task is done or the deadline passes; joins a finished task's
// thread. A deadline already past still reports a finished task.
template <typename Payload>
bool waitForProbe(DriveProbe<Payload>& slot, std::thread& thread, WaitClock& clock,
                  WaitClock::TimePoint deadline) {
    bool finished;
    {
        std::unique_lock lock(slot.mutex);
        finished = slot.done || clock.waitUntil(slot.changed, lock, deadline, [&] { return slot.done; });
    }
    // Joined with the mutex released, because the task may still hold it while notifying. Setting
    // done is the task's last real step, so the join is short.
    if (finished && thread.joinable()) thread.join();
    return finished;
}

// Detaches whichever of the listing and system-disk threads is still joinable
// when the enumeration ends in any way.
struct DetachGuard {
    // Pointers, because the guard is built before the threads start; one that never started is not
    // joinable and is passed over.
    std::thread* threads[2];
    ~DetachGuard() {
        for (std::thread* t : threads)
            if (t->joinable()) t->detach();
    }
};

// The outcome of the read is dropped: a read that returns, even with an error, ends the probe, and
// only one that hangs makes the drive late. Geometry is stored before the read so that it survives
// such a hang.
void probeDevice(const std::filesystem::path& device, std::uint32_t listedSectorSize,
                 const ProbeGeometrySink& store) {
    // access() judges by the real user ID. A disk that user cannot read is left unopened, and the
    // listing's values stand.
    if (::access(device.c_str(), R_OK) != 0) return;
    int fd = -1;
    {
        const RootFileAccess asRoot;
        // A node under /dev, where only root makes names. Uncached, so that the
        // first-sector read reaches the device.
        fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_DIRECT);
        // EINVAL is how open refuses O_DIRECT, so the second try goes through the page cache.
        if (fd < 0 && errno == EINVAL) fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    const FileDescriptor descriptor(fd);
    if (fd < 0) return;
    std::uint32_t sectorSize = listedSectorSize;
    int blockSize = 0;
    std::uint64_t bytes = 0;
    // Both values must arrive before either is stored, so a record never mixes the device's sector
    // size with the listing's byte count.
    if (::ioctl(fd, BLKSSZGET, &blockSize) == 0 && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 && blockSize > 0) {
        sectorSize = static_cast<std::uint32_t>(blockSize);
        store(sectorSize, bytes);
    }
    if (sectorSize == 0) return;
    AlignedBuffer sector(sectorSize, kProbeBufferAlignment);
    (void)readFullyAt(fd, sector.data(), sectorSize, 0);
}

std::string modelOf(const sysdisk::WholeDisk& disk) {
    if (!disk.vendor.empty() && !disk.product.empty()) return disk.vendor + " " + disk.product;
    if (!disk.product.empty()) return disk.product;
    return disk.vendor;
}

}  // namespace

DriveInfo driveFromWholeDisk(const sysdisk::WholeDisk& disk, const sysdisk::Roots& roots) {
    DriveInfo drive;
    drive.number = disk.number;
    drive.devicePath = disk.devicePath;
    drive.model = modelOf(disk);
    drive.serial = disk.serial;
    drive.bus = disk.bus;
    drive.sizeBytes = disk.size;
    drive.sectorSize = disk.preferredBlockSize;
    drive.removable = disk.removable || disk.optical || disk.floppy;
    if (disk.mediumType == "Rotational") drive.mediaKind = MediaKind::rotational;
    if (disk.mediumType == "Solid State") drive.mediaKind = MediaKind::solidState;
    // The optical and floppy flags come after the medium type and override it: a floppy listed as
    // "Rotational" ends up as floppy.
    if (disk.optical) drive.mediaKind = MediaKind::optical;
    if (disk.floppy) drive.mediaKind = MediaKind::floppy;
    if (drive.bus == "USB") {
        if (auto link = queryUsbLink(disk.number, roots)) drive.usbLink = std::move(*link);
        // The flag outlives the cleared text, so a hidden serial can be told from one that was
        // never reported.
        if (!drive.serial.empty() && isPlaceholderSerial(drive.serial)) {
            drive.serial.clear();
            drive.serialIsPlaceholder = true;
        }
    }
    return drive;
}

std::vector<DriveInfo> enumerateDrives() { return enumerateDrives(EnumerationHooks{}); }

std::vector<DriveInfo> enumerateDrives(const EnumerationHooks& hooksIn) {
    EnumerationHooks hooks = hooksIn;
    WaitClock& clock = hooks.clock != nullptr ? *hooks.clock : steadyWaitClock();
    // The default tasks copy roots instead of referring to hooks, since a late task can still be
    // running after this function has returned.
    if (!hooks.listWholeDisks)
        hooks.listWholeDisks = [roots = hooks.roots] { return sysdisk::enumerateWholeDisks(roots); };
    if (!hooks.findSystemDisk)
        hooks.findSystemDisk = [roots = hooks.roots] { return sysdisk::systemDisk(roots); };
    if (!hooks.probe) hooks.probe = probeDevice;

    // Taken once, before any thread starts. If the listing needs 14 s, the probes and the
    // system-disk answer share the remaining second.
    const auto deadline = clock.now() + kEnumerationDeadline;

    auto listing = std::make_shared<DriveProbe<ListingPayload>>();
    auto system = std::make_shared<DriveProbe<sysdisk::SystemDisk>>();
    std::thread listingThread;
    std::thread systemThread;
    // Declared after both threads so that it is destroyed before them; destroying a joinable
    // std::thread ends the program.
    const DetachGuard guard{{&listingThread, &systemThread}};

    listingThread = std::thread([listing, list = hooks.listWholeDisks] {
        ListingPayload result;
        // Runs without the mutex, so a listing that hangs cannot block waitForProbe on the lock.
        try {
            result.disks = list();
        } catch (const std::exception& error) {
            result.error = error.what();
            if (result.error.empty()) result.error = "unknown error";
        }
        std::lock_guard lock(listing->mutex);
        listing->payload = std::move(result);
        listing->done = true;
        listing->changed.notify_all();
    });
    systemThread = std::thread([system, find = hooks.findSystemDisk] {
        sysdisk::SystemDisk result;
        try {
            result = find();
        } catch (const std::exception& error) {
            result.known = false;
            result.error = error.what();
        }
        std::lock_guard lock(system->mutex);
        system->payload = std::move(result);
        system->done = true;
        system->changed.notify_all();
    });

    if (!waitForProbe(*listing, listingThread, clock, deadline))
        throw ToolError(
            "sysfs did not answer a disk listing within 15 s; the system's storage stack may be wedged");
    if (!listing->payload.error.empty())
        throw ToolError("disk enumeration failed: " + listing->payload.error);

    struct DiskProbe {
        std::shared_ptr<DriveProbe<DriveInfo>> slot;
        std::thread thread;
    };
    std::vector<DiskProbe> probes;
    probes.reserve(listing->payload.disks.size());
    for (const auto& disk : listing->payload.disks) {
        auto slot = std::make_shared<DriveProbe<DriveInfo>>();
        // Filled before the probe starts, so a late or failed probe still leaves a complete record
        // from the listing.
        slot->payload = driveFromWholeDisk(disk, hooks.roots);
        const std::filesystem::path device = slot->payload.devicePath;
        const std::uint32_t listedSectorSize = slot->payload.sectorSize;
        std::thread thread([slot, device, listedSectorSize, probe = hooks.probe] {
            const ProbeGeometrySink store = [&slot](std::uint32_t sectorSize, std::uint64_t sizeBytes) {
                std::lock_guard lock(slot->mutex);
                slot->payload.sectorSize = sectorSize;
                slot->payload.sizeBytes = sizeBytes;
            };
            try {
                probe(device, listedSectorSize, store);
            } catch (const std::exception&) {
                // A probe that fails proves nothing either way; the listing's values stand.
            }
            markDone(*slot);
        });
        probes.push_back({std::move(slot), std::move(thread)});
    }

    std::vector<DriveInfo> drives;
    drives.reserve(probes.size());
    for (auto& probe : probes) {
        if (waitForProbe(*probe.slot, probe.thread, clock, deadline)) {
            drives.push_back(probe.slot->payload);
            continue;
        }
        // The detached probe may still call store, hence the lock around this copy.
        probe.thread.detach();
        std::lock_guard lock(probe.slot->mutex);
        drives.push_back(probe.slot->payload);
        drives.back().unresponsive = true;
    }

    // An unknown answer counts as yes for each drive, with systemDiskUnknown telling it from a
    // real match.
    const auto markAllAsSystem = [&drives] {
        for (auto& drive : drives) {
            drive.isSystemDrive = true;
            drive.systemDiskUnknown = true;
        }
    };
    if (!waitForProbe(*system, systemThread, clock, deadline)) {
        markAllAsSystem();
    } else if (system->payload.known) {
        const auto& disks = system->payload.wholeDisks;
        for (auto& drive : drives)
            drive.isSystemDrive = std::find(disks.begin(), disks.end(), drive.number) != disks.end();
    } else {
        logWarn("could not determine which disk hosts Linux: " + system->payload.error);
        markAllAsSystem();
    }

    for (auto& drive : drives)
        if (drive.unresponsive && drive.model.empty()) drive.model = "(device not responding)";
    return drives;
}

}  // namespace tvn
