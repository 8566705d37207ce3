#include "sources/source_guard.h"

#include <algorithm>
#include <utility>

#include "sources/disk_arbitration.h"
#include "sources/sysdisk/volumes.h"
#include "sources/sysdisk/whole_disk.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/text.h"

namespace tvn {

namespace {

// A porcelain problem: code, title, detail sentence and ordered steps.
struct GuardProblem {
    std::string code;
    std::string title;
    std::string detail;
    std::vector<std::string> steps;
};

void emit(const GuardProblem& problem) {
    porcelain::emitProblem(problem.code, problem.title, problem.detail, problem.steps);
}

// A strict-mode failure: the problem, every hold given up, and the error.
[[noreturn]] void failStrict(SourceGuard& guard, const SourceVolumeOutcome& outcome,
                             const GuardProblem& problem) {
    std::string text = "strict source consistency failed for " + outcome.volume.bsdName;
    if (!outcome.detail.empty()) text += ": " + outcome.detail;
    emit(problem);
    guard.release();
    throw ToolError(text);
}

std::string wholeDiskName(std::int32_t number, const sysdisk::Roots& roots) {
    if (const auto node = sysdisk::findWholeDisk(number, roots)) return node->name;
    return "disk " + std::to_string(number);
}

std::string deviceText(const std::string& name, const sysdisk::Roots& roots) {
    return pathToUtf8(sysdisk::devicePathForName(name, roots));
}

// How the user brings a volume back after the capture.
std::string remountHint(const SourceVolumeInfo& volume, const sysdisk::Roots& roots) {
    const std::string where = volume.mountPaths.empty() ? std::string("FOLDER") : volume.mountPaths.front();
    return "(use `mount " + deviceText(volume.bsdName, roots) + " " + where + "` or reconnect the disk)";
}

std::size_t deepestMountDepth(const SourceVolumeInfo& volume) {
    std::size_t depth = 0;
    for (const auto& path : volume.mountPaths)
        depth = std::max(depth, static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')));
    return depth;
}

GuardProblem discoveryIncompleteProblem() {
    return {
        "source-volume-discovery-incomplete",
        "Linux could not identify every volume on the source disk",
        "Strict consistency stopped before imaging because Tolvane could not prove that every volume "
        "belonging to the source disk was found in sysfs.",
        {"Reconnect the source disk directly and run `lsblk` to confirm Linux sees all of it, then retry.",
         "Run Computer check to look for another device or permission problem.",
         "If the source cannot be made idle, choose Best effort under Files in use on the source. Files that "
         "change during capture may not represent one point in time."}};
}

}  // namespace

SourceVolumeDiscovery enumerateSourceVolumes(std::int32_t diskNumber, const sysdisk::Roots& roots) {
    if (diskNumber < 0) throw ToolError("disk number must be non-negative");
    const auto listing = sysdisk::volumesOnWholeDisk(diskNumber, roots);
    SourceVolumeDiscovery discovery;
    discovery.complete = listing.complete;
    discovery.errors = listing.errors;
    for (const auto& volume : listing.volumes)
        discovery.volumes.push_back({volume.name, volume.mountPoints, volume.onSeveralPhysicalDisks});
    return discovery;
}

SourceGuard::SourceGuard(std::int32_t diskNumber, SourceConsistencyMode mode, const sysdisk::Roots& roots)
    : roots_(roots) {
    acquire(diskNumber, mode);
}

SourceGuard::~SourceGuard() { release(); }

SourceGuard::SourceGuard(SourceGuard&& other) noexcept
    : report_(std::exchange(other.report_, SourceGuardReport{})),
      held_(std::exchange(other.held_, {})),
      roots_(other.roots_) {}

SourceGuard& SourceGuard::operator=(SourceGuard&& other) noexcept {
    if (this != &other) {
        release();
        report_ = std::exchange(other.report_, SourceGuardReport{});
        held_ = std::exchange(other.held_, {});
        roots_ = other.roots_;
    }
    return *this;
}

void SourceGuard::release() {
    while (!held_.empty()) {
        const int index = held_.back().volumeIndex;
        held_.pop_back();  // closes the exclusive descriptor, if any
        if (index >= 0 && static_cast<std::size_t>(index) < report_.volumes.size())
            report_.volumes[static_cast<std::size_t>(index)].released = true;
    }
}

void SourceGuard::acquire(std::int32_t diskNumber, SourceConsistencyMode mode) {
    if (!held_.empty()) throw ToolError("source guard is already active");
    report_ = SourceGuardReport{};
    report_.diskNumber = diskNumber;
    report_.mode = mode;
    report_.effectiveMode = sourceConsistencyModeName(mode);

    const auto discovery = enumerateSourceVolumes(diskNumber, roots_);
    report_.discoveryComplete = discovery.complete;
    report_.errors = discovery.errors;
    report_.volumesDiscovered = static_cast<std::uint32_t>(discovery.volumes.size());
    for (const auto& volume : discovery.volumes) {
        SourceVolumeOutcome outcome;
        outcome.volume = volume;
        report_.volumes.push_back(std::move(outcome));
    }

    if (mode != SourceConsistencyMode::strict && mode != SourceConsistencyMode::bestEffort) {
        report_.fullyConsistent = false;
        report_.degraded = !report_.discoveryComplete;
        return;
    }
    const bool strict = mode == SourceConsistencyMode::strict;
    const std::string wholeName = wholeDiskName(diskNumber, roots_);

    if (strict && !discovery.complete) {
        report_.degraded = true;
        emit(discoveryIncompleteProblem());
        std::string text = "strict source consistency cannot prove volume discovery is complete";
        if (!discovery.errors.empty()) text += ": " + discovery.errors.front();
        throw ToolError(text);
    }

    const auto system = sysdisk::systemDisk(roots_);
    if (!system.known) {
        report_.degraded = true;
        porcelain::emitProblem(
            "source-disk-system-unknown", "Tolvane could not tell which disk hosts Linux",
            "Before taking a source disk offline Tolvane checks that it is not the disk the "
            "running system lives on, and that check did not produce an answer: " +
                system.error,
            {"Retry after a moment; the storage stack may have been busy.",
             "Use --consistency live to image without taking volumes offline, accepting that "
             "files in use may be inconsistent."});
        throw ToolError("refusing to take " + wholeName +
                        " offline: the system disk could not be identified (" + system.error + ")");
    }
    if (std::find(system.wholeDisks.begin(), system.wholeDisks.end(), diskNumber) !=
        system.wholeDisks.end()) {
        report_.degraded = true;
        porcelain::emitProblem("source-disk-is-system", "The source disk hosts the running system",
                               wholeName + " carries the system that is running right now (root volume " +
                                   system.rootDevice +
                                   "), or lies beneath the device-mapper or RAID device that does. Its "
                                   "volumes cannot be unmounted; "
                                   "only a live capture is possible.",
                               {"Choose a different source disk, or",
                                "Use --allow-system-drive together with --consistency live to image the "
                                "running system as it is. "
                                "Files that change during capture may not represent one point in time."});
        throw ToolError("refusing to unmount " + wholeName + ": it hosts the running system (root volume " +
                        system.rootDevice + "); use --consistency live");
    }

    std::shared_ptr<DaSession> session;
    try {
        session = openDaSession(roots_);
    } catch (const ToolError& error) {
        report_.degraded = true;
        if (!strict) {
            logWarn(std::string("best-effort consistency: ") + error.what() + "; continuing without claims");
            report_.fullyConsistent = false;
            return;
        }
        porcelain::emitProblem(
            "source-disk-claim-failed", "Disk arbitration is unavailable",
            std::string("Tolvane could not open a disk arbitration session to take the source "
                        "disk offline: ") +
                error.what(),
            {"Retry; if it persists, restart the computer.",
             "Use --consistency live to image without taking volumes offline."});
        throw;
    }

    MountVeto veto{wholeName, {}};
    for (const auto& volume : discovery.volumes) veto.volumes.insert(volume.bsdName);
    installMountVeto(*session, std::move(veto));

    // Swap and device-mapper or RAID devices built on the disk keep the kernel from
    // handing the disk over whatever is unmounted; strict mode says so before it
    // unmounts anything.
    if (strict) {
        const auto blockers = findExclusiveUseBlockers(roots_, wholeName, false);
        if (!blockers.empty()) {
            std::string phrases;
            for (const auto& phrase : blockers) phrases += (phrases.empty() ? "" : "; ") + phrase;
            wholeDiskClaimFailed(wholeName, kDaExclusiveAccess,
                                 describeDaDissent(kDaExclusiveAccess, phrases));
        }
    }

    unmountVolumes(session, wholeName);
    claimWholeDisk(session, wholeName);
    judge(wholeName);
}

// On this kernel a disk cannot be held exclusively while any part of it is
// mounted, so the volumes go offline first and the whole-disk claim follows.
// Mounts nested inside others are taken away first: volumes with deeper mount
// points are handled earlier, and each unmount removes the disk's own mounts
// inside the volume before the volume itself.
void SourceGuard::unmountVolumes(const std::shared_ptr<DaSession>& session, const std::string& wholeName) {
    const bool strict = report_.mode == SourceConsistencyMode::strict;
    std::vector<std::size_t> order(report_.volumes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return deepestMountDepth(report_.volumes[a].volume) > deepestMountDepth(report_.volumes[b].volume);
    });

    for (const std::size_t i : order) {
        SourceVolumeOutcome& outcome = report_.volumes[i];
        const std::string& name = outcome.volume.bsdName;
        outcome.attempted = true;
        const bool onWholeDisk = name == wholeName;
        std::unique_ptr<HeldDisk> disk;
        if (!onWholeDisk) {
            disk = openDisk(session, name);
            if (!disk) {
                outcome.status = static_cast<std::int32_t>(kDaNotFound);
                outcome.detail = "the kernel has no block device named " + name +
                                 " (it may have been detached since discovery)";
                report_.degraded = true;
                if (strict) {
                    failStrict(
                        *this, outcome,
                        {"source-volume-open-failed",
                         "Tolvane could not prepare the source volume",
                         "The kernel no longer lists a volume that was discovered on the source disk "
                         "moments earlier. Strict consistency stopped before any drive sectors were copied.",
                         {"Check the cable and power of the source disk; it may have disconnected.",
                          "Run list-drives again and confirm the disk number has not changed.",
                          "Run Computer check and copy the diagnostics below if the problem continues."}});
                }
                continue;
            }
            outcome.opened = true;
        }

        outcome.dismountAttempted = true;
        const DaResult unmounted = unmountDisk(*session, name);
        if (unmounted.ok || unmounted.status == kDaNotMounted) {
            outcome.dismounted = true;
            ++report_.volumesDismounted;
            if (!unmounted.ok) {
                outcome.detail = "was not mounted; nothing to unmount";
            } else if (onWholeDisk) {
                outcome.detail =
                    "unmounted (the filesystem lives on the whole disk, which the guard holds); "
                    "not remounted automatically when the guard is released " +
                    remountHint(outcome.volume, roots_);
            } else {
                outcome.detail = "unmounted; not remounted automatically when the guard is released " +
                                 remountHint(outcome.volume, roots_);
            }
            if (disk) held_.push_back({std::move(disk), static_cast<int>(i)});
            continue;
        }

        outcome.status = static_cast<std::int32_t>(unmounted.status);
        outcome.detail = "umount2 failed: " + unmounted.message;
        report_.degraded = true;
        if (disk) outcome.released = true;
        if (!strict) continue;
        const bool busy = unmounted.status == kDaBusy;
        const std::string code = busy ? "source-volume-busy" : "source-volume-dismount-failed";
        const std::string title =
            busy ? "The source disk is still in use" : "Linux could not take the source disk offline";
        if (onWholeDisk) {
            failStrict(
                *this, outcome,
                {code,
                 title,
                 "Linux could not unmount the filesystem that lives directly on the source disk. Strict "
                 "consistency stopped before imaging.",
                 {"Close file manager windows and every program using the source disk, then retry.",
                  "Pause backup, file indexing, antivirus, and sync activity that may reopen files on the "
                  "source.",
                  "If Linux still cannot unmount it, choose Best effort."}});
        }
        failStrict(
            *this, outcome,
            {code,
             title,
             "Tolvane asked Linux to unmount the source volume, but it could not. Strict consistency "
             "stopped before imaging.",
             {"Close file manager windows and every program using the source disk, then retry.",
              "Pause backup, file indexing, antivirus, and sync activity that may reopen files on the "
              "source.",
              "Retry after those programs are paused. If Linux still cannot unmount the volume, choose "
              "Best effort; files that change during capture may not all represent the same moment in "
              "time."}});
    }
}

// The whole-disk claim is the mount veto: while it is held the kernel refuses to
// mount the disk or any partition of it, and refuses every other exclusive open.
void SourceGuard::claimWholeDisk(const std::shared_ptr<DaSession>& session, const std::string& wholeName) {
    auto whole = openDisk(session, wholeName);
    DaResult claimed;
    if (!whole) {
        claimed.status = kDaNotFound;
        claimed.message = "the kernel has no disk named " + wholeName;
    } else {
        claimed = claimDisk(*whole);
    }

    if (claimed.ok) {
        held_.push_back({std::move(whole), -1});
        for (std::size_t i = 0; i < report_.volumes.size(); ++i) {
            SourceVolumeOutcome& outcome = report_.volumes[i];
            if (outcome.volume.bsdName == wholeName) {
                outcome.lockAttempted = true;
                outcome.opened = true;
                if (!outcome.dismounted) continue;
                outcome.locked = true;
                ++report_.volumesLocked;
                if (held_.back().volumeIndex == -1) held_.back().volumeIndex = static_cast<int>(i);
                continue;
            }
            const bool held = std::any_of(held_.begin(), held_.end(), [&](const Held& h) {
                return h.volumeIndex == static_cast<int>(i);
            });
            if (!held) continue;
            outcome.lockAttempted = true;
            outcome.locked = true;
            ++report_.volumesLocked;
        }
        return;
    }

    wholeDiskClaimFailed(wholeName, claimed.status, claimed.message);
    for (auto& outcome : report_.volumes) {
        if (outcome.volume.bsdName != wholeName || !outcome.attempted) continue;
        outcome.lockAttempted = true;
        outcome.status = static_cast<std::int32_t>(claimed.status);
        outcome.detail = "whole-disk claim is missing from the guard";
    }
    claimVolumesSeparately();
}

void SourceGuard::wholeDiskClaimFailed(const std::string& wholeName, std::uint32_t status,
                                       const std::string& message) {
    report_.degraded = true;
    const std::string text = "exclusive open of " + wholeName + " failed: " + message;
    if (report_.mode != SourceConsistencyMode::strict) {
        logWarn("best-effort consistency: " + text);
        return;
    }
    SourceVolumeOutcome outcome;
    outcome.volume.bsdName = wholeName;
    outcome.attempted = true;
    outcome.lockAttempted = true;
    outcome.status = static_cast<std::int32_t>(status);
    outcome.detail = text;
    const bool notAllowed = status == kDaNotPermitted || status == kDaNotPrivileged;
    failStrict(
        *this, outcome,
        {"source-disk-claim-failed",
         notAllowed ? "Tolvane is not allowed to take the source disk offline"
                    : "Linux would not hand the source disk to Tolvane",
         "Strict consistency claims the whole source disk before any sector is copied, and the kernel "
         "refused: " +
             message,
         {notAllowed
              ? "Run the capture with sudo so Tolvane may claim the disk."
              : "Quit disk utilities, file manager windows, and any tool holding the disk, then retry.",
          "Retry after a few seconds.",
          "If the disk cannot be made idle, choose Best effort; Tolvane will still try to unmount each "
          "volume but will continue when one stays in use."}});
}

// Best effort without the whole disk: each volume that went offline is held on
// its own, so that at least those cannot be mounted again during the capture.
void SourceGuard::claimVolumesSeparately() {
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->volumeIndex < 0) {
            ++it;
            continue;
        }
        SourceVolumeOutcome& outcome = report_.volumes[static_cast<std::size_t>(it->volumeIndex)];
        outcome.lockAttempted = true;
        const DaResult claimed = claimDisk(*it->disk);
        if (claimed.ok) {
            outcome.locked = true;
            ++report_.volumesLocked;
            ++it;
            continue;
        }
        outcome.status = static_cast<std::int32_t>(claimed.status);
        outcome.detail = "exclusive open failed: " + claimed.message;
        outcome.released = true;
        report_.degraded = true;
        it = held_.erase(it);
    }
}

void SourceGuard::judge(const std::string& wholeName) {
    const bool wholeDiskHeld = std::any_of(held_.begin(), held_.end(), [&](const Held& h) {
        return h.disk->isClaimed() && h.disk->name() == wholeName;
    });
    if (!report_.discoveryComplete || !wholeDiskHeld) {
        report_.fullyConsistent = false;
        report_.degraded = true;
    } else {
        report_.fullyConsistent = report_.volumesDismounted == report_.volumesDiscovered;
        report_.degraded = !report_.fullyConsistent;
    }
    if (report_.mode == SourceConsistencyMode::strict && !report_.fullyConsistent) {
        release();
        throw ToolError("strict source consistency was not achieved");
    }
}

}  // namespace tvn
