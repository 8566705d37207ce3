#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sources/consistency_mode.h"
#include "sources/sysdisk/sysfs.h"

namespace tvn {

class DaSession;
class HeldDisk;

// Keeps a physical source disk still while it is imaged: its volumes are
// unmounted and the whole disk is held exclusively, so that nothing on this
// computer can mount or claim it during the capture.

// One volume of the source disk as discovered.
struct SourceVolumeInfo {
    std::string bsdName;                  // kernel name of the volume's device, without /dev/
    std::vector<std::string> mountPaths;  // its mount points at discovery time
    bool onSeveralPhysicalDisks = false;
};

struct SourceVolumeDiscovery {
    std::vector<SourceVolumeInfo> volumes;  // in listing order
    bool complete = true;
    std::vector<std::string> errors;
};

// What the guard did with one volume.
struct SourceVolumeOutcome {
    SourceVolumeInfo volume;
    bool attempted = false;          // the guard went through its steps (strict and best-effort)
    bool opened = false;             // the guard found the volume's device
    bool lockAttempted = false;      // a claim was tried, or the whole-disk claim was looked up for it
    bool locked = false;             // held exclusively: by its own claim or by the whole-disk claim
    bool dismountAttempted = false;  // an unmount was tried
    bool dismounted = false;         // unmounted, or not mounted at all
    bool released = false;           // the hold on it has been given up
    std::int32_t status = 0;         // the layer's status code of the failed step; 0 when none failed
    std::string detail;              // one sentence on the result
};

struct SourceGuardReport {
    std::int32_t diskNumber = -1;
    SourceConsistencyMode mode = SourceConsistencyMode::strict;
    std::string effectiveMode = "unknown";
    bool discoveryComplete = true;
    bool fullyConsistent = false;
    bool degraded = false;
    std::uint32_t volumesDiscovered = 0;
    std::uint32_t volumesLocked = 0;
    std::uint32_t volumesDismounted = 0;
    std::vector<std::string> errors;           // the discovery errors
    std::vector<SourceVolumeOutcome> volumes;  // one per discovered volume, in discovery order
};

// The volumes on the whole disk with that number (the disk layer's listing).
// Throws ToolError "disk number must be non-negative" for a negative number.
SourceVolumeDiscovery enumerateSourceVolumes(std::int32_t diskNumber, const sysdisk::Roots& roots = {});

// Holds a source disk in one consistency mode from construction until release
// or destruction. Strict mode throws ToolError (after a porcelain problem, and
// after giving up whatever it took) at the first failure; best-effort records
// failures in the report and goes on; live and snapshot only record the volumes.
// Whatever the mode, the disk of the running system is refused in strict and
// best-effort. Volumes it unmounted stay unmounted after release. Used from one
// thread.
class SourceGuard {
public:
    SourceGuard() = default;
    // Runs acquire; whatever acquire throws leaves the constructor. The roots
    // point the disk layer elsewhere for tests.
    SourceGuard(std::int32_t diskNumber, SourceConsistencyMode mode, const sysdisk::Roots& roots = {});
    ~SourceGuard();
    SourceGuard(SourceGuard&& other) noexcept;
    // Releases this guard's own holds first.
    SourceGuard& operator=(SourceGuard&& other) noexcept;
    SourceGuard(const SourceGuard&) = delete;
    SourceGuard& operator=(const SourceGuard&) = delete;

    // Fills the report and takes the holds. Throws ToolError "source guard is
    // already active" while holds remain.
    void acquire(std::int32_t diskNumber, SourceConsistencyMode mode);
    // Gives every hold up, last taken first; safe to call any number of times.
    void release();

    const SourceGuardReport& report() const { return report_; }
    bool isHolding() const { return !held_.empty(); }

private:
    struct Held {
        std::unique_ptr<HeldDisk> disk;
        int volumeIndex = -1;  // the outcome it belongs to; -1 for the whole-disk claim no volume adopted
    };

    void unmountVolumes(const std::shared_ptr<DaSession>& session, const std::string& wholeName);
    void claimWholeDisk(const std::shared_ptr<DaSession>& session, const std::string& wholeName);
    void wholeDiskClaimFailed(const std::string& wholeName, std::uint32_t status, const std::string& message);
    void claimVolumesSeparately();
    void judge(const std::string& wholeName);

    SourceGuardReport report_;
    std::vector<Held> held_;
    sysdisk::Roots roots_;
};

}  // namespace tvn
