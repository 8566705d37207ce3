#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sources/sysdisk/sysfs.h"

namespace tvn {

// The disk arbitration layer the source guard takes a disk away from the system
// with. On Linux the kernel is the arbiter: a volume is taken offline with
// umount2 (never forced or lazy, mounts inside it first), and a disk is claimed by
// an exclusive open (O_EXCL), which the kernel refuses while any part of the disk
// is mounted, in swap or built upon, and which, once held, makes the kernel refuse
// every mount and every other exclusive open of the disk and its partitions. That
// hold is the mount veto. Each request runs on its own worker thread and is waited
// for with a bound, so a device that hangs in open or umount2 cannot hang the
// capture.

// Status codes of the layer, as the guard's report and the capture journal keep them.
inline constexpr std::uint32_t kDaSuccess = 0;
inline constexpr std::uint32_t kDaError = 0xF8DA0001;
inline constexpr std::uint32_t kDaBusy = 0xF8DA0002;
inline constexpr std::uint32_t kDaBadArgument = 0xF8DA0003;
inline constexpr std::uint32_t kDaExclusiveAccess = 0xF8DA0004;
inline constexpr std::uint32_t kDaNoResources = 0xF8DA0005;
inline constexpr std::uint32_t kDaNotFound = 0xF8DA0006;
inline constexpr std::uint32_t kDaNotMounted = 0xF8DA0007;
inline constexpr std::uint32_t kDaNotPermitted = 0xF8DA0008;
inline constexpr std::uint32_t kDaNotPrivileged = 0xF8DA0009;
inline constexpr std::uint32_t kDaNotReady = 0xF8DA000A;
inline constexpr std::uint32_t kDaNotWritable = 0xF8DA000B;
inline constexpr std::uint32_t kDaUnsupported = 0xF8DA000C;

// The longest a claim and an unmount are waited for.
inline constexpr std::chrono::milliseconds kDaClaimTimeout{30000};
inline constexpr std::chrono::milliseconds kDaUnmountTimeout{120000};

// "success", "busy", "exclusive access held elsewhere", ...; "unknown status" for
// a code outside the table.
std::string daStatusName(std::uint32_t status);

// What a request answered: success, or a dissent with a status code and an
// optional text. A claim that succeeded hands over its exclusive descriptor.
struct DaAnswer {
    bool dissented = false;
    std::uint32_t status = kDaSuccess;
    std::string text;
    int descriptor = -1;  // owned by the answer's receiver; -1 when none
};

// One pending request, shared by the waiter and the worker that answers it; the
// last of the two to let go frees it. A descriptor that nobody took (the waiter
// gave up before the answer came) is closed with it.
class DaCompletion {
public:
    DaCompletion() = default;
    ~DaCompletion();
    DaCompletion(const DaCompletion&) = delete;
    DaCompletion& operator=(const DaCompletion&) = delete;

    // Takes the descriptor a successful claim won; -1 when there is none.
    int takeDescriptor();

private:
    friend void onDaComplete(DaCompletion& completion, DaAnswer answer);
    friend bool awaitDa(const std::shared_ptr<DaCompletion>& completion, std::chrono::milliseconds timeout,
                        std::string& message, std::uint32_t& status);

    std::mutex mutex_;
    std::condition_variable answered_;
    bool done_ = false;
    bool abandoned_ = false;
    bool dissented_ = false;
    std::uint32_t status_ = kDaSuccess;
    std::string text_;
    int descriptor_ = -1;
};

// Delivers an answer: records it, wakes the waiter. When the waiter has already
// given up, the answer has no effect (a won descriptor is closed).
void onDaComplete(DaCompletion& completion, DaAnswer answer);

// Runs work on a detached thread of its own and delivers its answer through
// onDaComplete. An exception from work becomes a dissent with kDaError.
std::shared_ptr<DaCompletion> startDaRequest(std::function<DaAnswer()> work);

// The message of a dissent: the status name, " (status 0x%08X)" and, when there
// is a text, ": " and the text.
std::string describeDaDissent(std::uint32_t status, std::string_view text);

// Waits at most timeout for the answer. True exactly when it came without a
// dissent. On a dissent, message is describeDaDissent and status its code. When
// no answer comes in time, the request is abandoned to its worker, message is
// "disk arbitration did not answer within N s" and status kDaNotReady. Message
// and status are written only on failure.
bool awaitDa(const std::shared_ptr<DaCompletion>& completion, std::chrono::milliseconds timeout,
             std::string& message, std::uint32_t& status);

// The devices the guard keeps offline: the whole disk (kernel name) and every
// volume discovered on it (a volume may be a device-mapper or RAID device with a
// name of its own). Complete before it is installed; never changes afterwards.
struct MountVeto {
    std::string wholeDisk;
    std::set<std::string> volumes;
};

// Whether a device belongs to the vetoed disk: the whole disk itself, one of its
// partitions (told by sysfs, not by name, so loop1 never covers loop10p1), or a
// discovered volume. The guard's unmounts take such a device's mounts inside a
// volume away first; any other mount inside a volume keeps it busy.
bool mountVetoCovers(const MountVeto& veto, std::string_view deviceName, const sysdisk::Roots& roots);

// One session shared by everything the guard holds; it ends when the last holder
// lets go.
class DaSession {
public:
    explicit DaSession(sysdisk::Roots roots) : roots_(std::move(roots)) {}
    DaSession(const DaSession&) = delete;
    DaSession& operator=(const DaSession&) = delete;

    const sysdisk::Roots& roots() const { return roots_; }
    // The installed veto; null before installMountVeto.
    const MountVeto* veto() const { return veto_ ? &*veto_ : nullptr; }

private:
    friend void installMountVeto(DaSession& session, MountVeto veto);
    sysdisk::Roots roots_;
    std::optional<MountVeto> veto_;
};

// Opens a session. It needs the mount table to take volumes offline: when that
// cannot be read it throws ToolError "disk arbitration session could not be
// created: the mount table PATH cannot be read".
std::shared_ptr<DaSession> openDaSession(const sysdisk::Roots& roots = {});

// Hands the veto to the session. The kernel enforces it once the whole disk is
// claimed; until then the session uses it to tell the disk's own mounts from others.
void installMountVeto(DaSession& session, MountVeto veto);

// A disk or volume the guard holds: its device, and its exclusive descriptor once
// claimed. Dropping it closes the descriptor (giving the claim up) and drops its
// share of the session.
class HeldDisk {
public:
    HeldDisk(std::shared_ptr<DaSession> session, std::string name, std::filesystem::path devicePath,
             std::uint64_t deviceNumber);
    ~HeldDisk();
    HeldDisk(const HeldDisk&) = delete;
    HeldDisk& operator=(const HeldDisk&) = delete;

    const std::string& name() const { return name_; }
    const std::filesystem::path& devicePath() const { return devicePath_; }
    std::uint64_t deviceNumber() const { return deviceNumber_; }
    bool isClaimed() const { return descriptor_ >= 0; }
    const std::shared_ptr<DaSession>& session() const { return session_; }
    // Keeps an exclusive descriptor won by a claim (closing any earlier one).
    void adoptClaim(int descriptor);

private:
    std::shared_ptr<DaSession> session_;
    std::string name_;
    std::filesystem::path devicePath_;
    std::uint64_t deviceNumber_ = 0;
    int descriptor_ = -1;
};

// The block device of that kernel name, unclaimed: its node in the device folder
// must be a block device with the number sysfs gives the name. None when there is
// no such device.
std::unique_ptr<HeldDisk> openDisk(const std::shared_ptr<DaSession>& session, const std::string& name);

// The answer to a claim or an unmount, as awaitDa gives it.
struct DaResult {
    bool ok = false;
    std::uint32_t status = kDaSuccess;
    std::string message;  // empty on success
};

// Claims the disk: an exclusive open of its device, waited for at most timeout.
// On success the disk keeps the descriptor. Refused with kDaExclusiveAccess while
// anything else holds the device or part of it (a mount, swap, a device-mapper or
// RAID device, another exclusive opener); the text then names what was found.
DaResult claimDisk(HeldDisk& disk, std::chrono::milliseconds timeout = kDaClaimTimeout);

// Takes every mount of the named device away with umount2 (no force, no lazy
// detach, never following a final link), mounts inside them first, waited for at
// most timeout in all. Mounts of vetoed devices inside it are taken away too; a
// mount of anything else inside or over it fails the request with kDaBusy and a
// text naming it. A device that was not mounted answers kDaNotMounted.
DaResult unmountDisk(const DaSession& session, const std::string& name,
                     std::chrono::milliseconds timeout = kDaUnmountTimeout);

// What keeps the device (and, for a whole disk, its partitions) from being held
// exclusively, one phrase each: "loop0p1 is mounted at /mnt", "sda2 is in use as
// swap", "sda3 is held by dm-0". Mounts are left out unless asked for. Empty when
// nothing visible holds it.
std::vector<std::string> findExclusiveUseBlockers(const sysdisk::Roots& roots, const std::string& name,
                                                  bool includeMounts);

// The status code of an errno from open or umount2; EBUSY from an exclusive open
// is kDaExclusiveAccess, from umount2 kDaBusy.
std::uint32_t daStatusFromOpenError(int error);
std::uint32_t daStatusFromUnmountError(int error);

}  // namespace tvn
