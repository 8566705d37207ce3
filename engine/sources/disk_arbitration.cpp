/*
 * Claims and unmounts block devices on detached worker threads while the caller waits for a
 * limited time. startDaRequest runs the work and posts its DaAnswer to a DaCompletion shared with
 * awaitDa, whose mutex settles whether a descriptor goes to the waiter or is closed. claimDisk and
 * unmountDisk put claimWork and unmountWork through this path. A claim is an exclusively opened
 * descriptor, held by a HeldDisk until it is replaced or destroyed; openDisk comes first, as it
 * records the device number that claimWork checks.
 */
#include "sources/disk_arbitration.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sources/sysdisk/mount_table.h"
#include "util/errors.h"
#include "util/invoking_user_access.h"
#include "util/number_text.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// A volume whose mounts keep coming back (an automounter) is given up after this
// many umount2 calls.
constexpr int kMaxUnmountSteps = 64;

// Taken by reference and reset to -1, so closing the same variable again does nothing.
void closeDescriptor(int& descriptor) {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
}

// The device number sysfs gives a block device ("dev" holds "major:minor").
std::optional<dev_t> sysfsDeviceNumber(const sysdisk::BlockNode& node) {
    const auto text = sysdisk::readAttribute(node.path / "dev");
    if (!text) return std::nullopt;
    const std::string trimmed = sysdisk::trimSpaces(*text);
    const auto colon = trimmed.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // Both parts whole: from_chars let an empty or overflowing part through as 0.
    const auto major = parseDecimal(std::string_view(trimmed).substr(0, colon), UINT32_MAX);
    const auto minor = parseDecimal(std::string_view(trimmed).substr(colon + 1), UINT32_MAX);
    if (!major || !minor) return std::nullopt;
    return makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor));
}

DaAnswer dissent(std::uint32_t status, std::string text) {
    DaAnswer answer;
    answer.dissented = true;
    answer.status = status;
    answer.text = std::move(text);
    return answer;
}

std::string joinPhrases(const std::vector<std::string>& phrases) {
    std::string text;
    for (const auto& phrase : phrases) {
        if (!text.empty()) text += "; ";
        text += phrase;
    }
    return text;
}

// One mount of the table with the kernel name of the device it comes from
// (empty when it does not come from a block device).
struct ResolvedMount {
    sysdisk::MountEntry entry;
    std::string device;
    std::size_t order = 0;  // position in the mount table; later mounts sit on top
};

// An unreadable table gives nullopt, which differs from an empty one: unmountWork refuses to go
// on, while findExclusiveUseBlockers carries on without mounts.
std::optional<std::vector<ResolvedMount>> readResolvedMounts(const sysdisk::Roots& roots) {
    auto table = sysdisk::readMountTable(roots);
    if (!table) return std::nullopt;
    std::vector<ResolvedMount> mounts;
    mounts.reserve(table->size());
    for (std::size_t i = 0; i < table->size(); ++i) {
        ResolvedMount mount{std::move((*table)[i]), {}, i};
        if (const auto node = sysdisk::mountedBlockNode(mount.entry, roots)) mount.device = node->name;
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

// A path is not inside itself. The separator test keeps "/mnt/ab" from counting as inside
// "/mnt/a". "/" needs its own case, because the character after it is the first letter of a name,
// not a slash.
bool isInside(const std::string& path, const std::string& folder) {
    if (folder == "/") return path != "/" && !path.empty() && path.front() == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// Counts slashes, so "/mnt/a/b" is 3 and "/mnt/a" is 2, which places a nested mount before the one
// that contains it.
std::size_t pathDepth(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

std::string describeMount(const ResolvedMount& mount) {
    return mount.entry.mountPoint + " (" + mount.entry.filesystemType + " from " +
           (mount.entry.source.empty() ? std::string("?") : mount.entry.source) + ")";
}

// Removes the topmost mount at a path after checking that it is still the one
// the table showed: the path, reached through descriptors, leads to the root of
// that very mount. Nothing when the mount is gone (by this call or meanwhile);
// the dissent otherwise. vanished says the path was no mount point any more
// when umount2 came.
std::optional<DaAnswer> unmountOne(const ResolvedMount& mount, bool& vanished) {
    const std::string& path = mount.entry.mountPoint;
    vanished = false;
    const RootFileAccess asRoot;
    // The folder holding the mount point is held, and umount2 reaches the mount
    // point through it without following its last component: a folder or link
    // swapped in on the way meanwhile is never unmounted. The mount point
    // itself is not held open, which would keep it busy.
    const std::optional<sysdisk::MountPointEntry> point = sysdisk::openMountPointFolder(path);
    if (!point) {
        // Copied at once, since building the message may change errno.
        const int error = errno;
        return dissent(error == ENOENT ? kDaNotFound : daStatusFromUnmountError(error),
                       path + ": " + describeSystemError(static_cast<unsigned>(error)));
    }
    if (!sysdisk::isRootOfMount(*point, mount.entry)) {
        const int error = errno;
        // An errno other than 0 means the check itself failed; 0 means it ran and found a
        // different mount at the path.
        if (error != 0)
            return dissent(error == ENOENT ? kDaNotFound : daStatusFromUnmountError(error),
                           path + ": " + describeSystemError(static_cast<unsigned>(error)));
        return dissent(kDaBusy, path + ": another filesystem now sits on this mount point");
    }
    // Neither a forced nor a lazy unmount is asked for, so a filesystem with open files answers
    // EBUSY and stays mounted.
    if (::umount2(point->throughFolder().c_str(), UMOUNT_NOFOLLOW) != 0) {
        const int error = errno;
        // umount2 gives EINVAL when the path is not a mount point. That counts as gone rather than
        // failed, and the caller reads the table again to find out.
        if (error == EINVAL) {
            vanished = true;
            return std::nullopt;
        }
        return dissent(daStatusFromUnmountError(error),
                       path + ": " + describeSystemError(static_cast<unsigned>(error)));
    }
    return std::nullopt;
}

// Takes off one mount per step and reads the table anew each time, since other programs may mount
// or unmount in between. With sdb1 at /mnt/a and a covered sdb2 at /mnt/a/b, step one removes
// /mnt/a/b, step two /mnt/a, and step three finds nothing left and succeeds.
DaAnswer unmountWork(const sysdisk::Roots& roots, const std::string& name,
                     const std::optional<MountVeto>& veto) {
    bool unmountedAny = false;
    int vanishedInARow = 0;
    for (int step = 0; step < kMaxUnmountSteps; ++step) {
        const auto mounts = readResolvedMounts(roots);
        if (!mounts)
            return dissent(kDaError, "the mount table " + pathToUtf8(roots.mountinfo) + " cannot be read");
        const ResolvedMount* target = nullptr;
        for (const auto& mount : *mounts)
            if (mount.device == name) target = &mount;  // the last one in the table is on top
        if (target == nullptr) {
            // Finding no mount is success once this call has removed one. Otherwise the answer is
            // "not mounted", even if the mount was there at first and someone else removed it.
            if (unmountedAny) return {};
            return dissent(kDaNotMounted, {});
        }
        const std::string& where = target->entry.mountPoint;
        // Whatever sits inside or on top of the mount has to go first, deepest first.
        std::vector<const ResolvedMount*> above;
        for (const auto& mount : *mounts) {
            // A mount older than the target that lies below its path belongs to the
            // filesystem underneath, hidden by the target; it is no obstacle.
            if (mount.order <= target->order) continue;
            if (mount.entry.mountPoint == where || isInside(mount.entry.mountPoint, where))
                above.push_back(&mount);
        }
        // The front of the list goes first: the deepest path, and among mounts stacked on one path
        // the latest, which is the one on top.
        std::sort(above.begin(), above.end(), [](const ResolvedMount* a, const ResolvedMount* b) {
            const auto da = pathDepth(a->entry.mountPoint);
            const auto db = pathDepth(b->entry.mountPoint);
            return da != db ? da > db : a->order > b->order;
        });
        // The whole list is checked before anything is removed in this step, so a foreign
        // filesystem further down the list stops the work before its neighbours are touched.
        for (const auto* mount : above) {
            // A mount counts as ours when it comes from the same device or from one the veto
            // covers. A mount without a block device, such as a tmpfs, has an empty name and so
            // refuses the unmount.
            const bool ours = mount->device == name || (veto && !mount->device.empty() &&
                                                        mountVetoCovers(*veto, mount->device, roots));
            if (!ours)
                return dissent(kDaBusy, describeMount(*mount) + " is mounted " +
                                            (mount->entry.mountPoint == where ? "over " : "inside ") + where);
        }
        const ResolvedMount* next = above.empty() ? target : above.front();
        bool vanished = false;
        if (auto failure = unmountOne(*next, vanished)) return std::move(*failure);
        // A mount the table keeps listing but umount2 cannot find at its path is
        // out of reach (its mount point was renamed or deleted).
        vanishedInARow = vanished ? vanishedInARow + 1 : 0;
        // One vanished mount may just have been removed by someone else since the table was read.
        // A second in a row means the table still lists a mount that the path does not reach, and
        // more steps would not help.
        if (vanishedInARow > 1)
            return dissent(kDaError, next->entry.mountPoint +
                                         ": the mount table lists a mount there, but it "
                                         "cannot be reached through that path");
        // A vanished mount is not counted as work done by this call.
        unmountedAny = unmountedAny || !vanished;
    }
    return dissent(kDaBusy, "the mounts of " + name + " kept coming back after " +
                                std::to_string(kMaxUnmountSteps) + " unmounts");
}

DaAnswer claimWork(const sysdisk::Roots& roots, const std::string& name,
                   const std::filesystem::path& devicePath, dev_t deviceNumber) {
    // On a block device O_EXCL without O_CREAT fails with EBUSY while a mount or another exclusive
    // opener holds it, and the claim then lasts as long as the descriptor is open. The lambda ends
    // asRoot right after the open.
    const int descriptor = [&] {
        const RootFileAccess asRoot;
        // A node under /dev, where only root makes names; its number is checked below.
        return ::open(devicePath.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
    }();
    if (descriptor < 0) {
        const int error = errno;
        std::string text = pathToUtf8(devicePath) + ": " + describeSystemError(static_cast<unsigned>(error));
        // EBUSY does not say who holds the device, so the known holders are looked up for the
        // message. The mount table shows one mount namespace, hence the wording when none is
        // found.
        if (error == EBUSY) {
            const auto blockers = findExclusiveUseBlockers(roots, name, true);
            text += "; " + (blockers.empty()
                                ? std::string("another program or a mount in another mount namespace "
                                              "holds it")
                                : joinPhrases(blockers));
        }
        return dissent(daStatusFromOpenError(error), std::move(text));
    }
    struct stat st {};
    // Checked on the open descriptor rather than the path, so the answer is about the very device
    // that was claimed. Kernel names are reused: after a disk is unplugged the same name may lead
    // to another one with a different number.
    if (::fstat(descriptor, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != deviceNumber) {
        ::close(descriptor);
        return dissent(kDaNotFound, pathToUtf8(devicePath) + " is no longer the block device " + name);
    }
    DaAnswer answer;
    // Ownership passes to the answer; onDaComplete then stores the descriptor or closes it.
    answer.descriptor = descriptor;
    return answer;
}

}  // namespace

std::string daStatusName(std::uint32_t status) {
    static const std::map<std::uint32_t, const char*> kNames{
        {kDaSuccess, "success"},
        {kDaError, "error"},
        {kDaBusy, "busy"},
        {kDaBadArgument, "bad argument"},
        {kDaExclusiveAccess, "exclusive access held elsewhere"},
        {kDaNoResources, "no resources"},
        {kDaNotFound, "not found"},
        {kDaNotMounted, "not mounted"},
        {kDaNotPermitted, "not permitted"},
        {kDaNotPrivileged, "not privileged"},
        {kDaNotReady, "not ready"},
        {kDaNotWritable, "not writable"},
        {kDaUnsupported, "unsupported"},
    };
    const auto found = kNames.find(status);
    // A number without a name still reaches the user, because describeDaDissent prints the code
    // beside this text.
    return found == kNames.end() ? "unknown status" : found->second;
}

namespace {

// The mapping shared by opening and unmounting. Each caller first takes out the one errno that has
// a different meaning for it.
std::uint32_t statusFromCommonError(int error) {
    switch (error) {
        case 0:
            return kDaSuccess;
        case EBUSY:
            return kDaBusy;
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return kDaNotFound;
        case EACCES:
            return kDaNotPermitted;
        case EPERM:
            return kDaNotPrivileged;
        case EROFS:
            return kDaNotWritable;
        case ENOMEM:
        case EMFILE:
        case ENFILE:
            return kDaNoResources;
        case ENOMEDIUM:
        case EAGAIN:
            return kDaNotReady;
        case EINVAL:
        case ENAMETOOLONG:
            return kDaBadArgument;
        case EOPNOTSUPP:
        case ENOTTY:
            return kDaUnsupported;
        default:
            return kDaError;
    }
}

}  // namespace

// EBUSY from an exclusive open means that someone else has the claim; from umount2 it means files
// are in use, so there it stays plain busy.
std::uint32_t daStatusFromOpenError(int error) {
    return error == EBUSY ? kDaExclusiveAccess : statusFromCommonError(error);
}

// For umount2 EINVAL says that nothing is mounted at the path, not that an argument was malformed.
std::uint32_t daStatusFromUnmountError(int error) {
    return error == EINVAL ? kDaNotMounted : statusFromCommonError(error);
}

// Closes a descriptor that nobody took, which releases the claim with the last reference to the
// completion.
DaCompletion::~DaCompletion() { closeDescriptor(descriptor_); }

// Hands ownership to the caller. The stored value becomes -1, so the destructor leaves the
// descriptor alone and a second call returns -1.
int DaCompletion::takeDescriptor() {
    std::lock_guard lock(mutex_);
    return std::exchange(descriptor_, -1);
}

// Everything happens under the mutex that awaitDa uses for its time-out, so a descriptor is either
// stored for a waiter that is still there or closed for one that has left.
void onDaComplete(DaCompletion& completion, DaAnswer answer) {
    std::lock_guard lock(completion.mutex_);
    completion.dissented_ = answer.dissented;
    completion.status_ = answer.status;
    completion.text_ = std::move(answer.text);
    // A descriptor from an earlier answer is closed before it is overwritten, which would
    // otherwise leak it and keep the device claimed.
    closeDescriptor(completion.descriptor_);
    if (completion.abandoned_) {
        closeDescriptor(answer.descriptor);  // the waiter is gone: the claim is not kept
    } else {
        completion.descriptor_ = answer.descriptor;
    }
    // Set after the other fields and under the lock, so a waiter that sees done_ sees the complete
    // answer.
    completion.done_ = true;
    completion.answered_.notify_all();
}

// The thread is detached and may outlive the caller, so it holds its own reference to the
// completion, and work must own whatever it uses.
std::shared_ptr<DaCompletion> startDaRequest(std::function<DaAnswer()> work) {
    auto completion = std::make_shared<DaCompletion>();
    try {
        std::thread([completion, work = std::move(work)]() mutable {
            DaAnswer answer;
            // An exception leaving a thread function would end the whole process, so it becomes an
            // ordinary error answer.
            try {
                answer = work();
            } catch (const std::exception& error) {
                answer = dissent(kDaError, error.what());
            }
            onDaComplete(*completion, std::move(answer));
        }).detach();
    } catch (const std::system_error& error) {
        // No thread will answer in this case. Posting the refusal here lets awaitDa return at once
        // instead of waiting out its time.
        onDaComplete(*completion, dissent(kDaNoResources, std::string("no worker thread: ") + error.what()));
    }
    return completion;
}

// Returns true only for an answer without dissent, and then leaves message and status untouched.
bool awaitDa(const std::shared_ptr<DaCompletion>& completion, std::chrono::milliseconds timeout,
             std::string& message, std::uint32_t& status) {
    std::unique_lock lock(completion->mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested before the first wait and after each wake-up, so an answer that came
    // early is not missed and a spurious wake-up is not taken for one.
    if (!completion->answered_.wait_until(lock, deadline, [&] { return completion->done_; })) {
        // The worker is not stopped by this: an unmount may still take effect after the time-out
        // has been reported. A claim that arrives late is closed by onDaComplete.
        completion->abandoned_ = true;
        message = "disk arbitration did not answer within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
        // A time-out is reported with the same status as a device that is not ready, so the
        // message is what tells them apart.
        status = kDaNotReady;
        return false;
    }
    if (!completion->dissented_) return true;
    status = completion->status_;
    message = describeDaDissent(completion->status_, completion->text_);
    return false;
}

std::string describeDaDissent(std::uint32_t status, std::string_view text) {
    // The code takes ten characters and the closing zero, so 16 bytes are enough. A status of 5
    // would print as 0x00000005.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
    std::string message = daStatusName(status) + " (status " + code + ")";
    if (!text.empty()) message += ": " + std::string(text);
    return message;
}

bool mountVetoCovers(const MountVeto& veto, std::string_view deviceName, const sysdisk::Roots& roots) {
    // An empty name stands for a mount that comes from no block device, which no veto covers.
    if (deviceName.empty()) return false;
    // The names held in the veto are compared first. The lookup below also covers partitions
    // missing from volumes: with sdb as the whole disk, sdb3 counts because its node names sdb as
    // its parent.
    if (deviceName == veto.wholeDisk || veto.volumes.count(std::string(deviceName)) != 0) return true;
    const auto node = sysdisk::blockNodeByName(deviceName, roots);
    return node && node->isPartition && node->wholeName == veto.wholeDisk;
}

std::shared_ptr<DaSession> openDaSession(const sysdisk::Roots& roots) {
    // The table is read just to see that it can be and is then thrown away; each unmount step
    // reads a fresh one. A system without it is refused here rather than at the first unmount.
    if (!sysdisk::readMountTable(roots))
        throw ToolError("disk arbitration session could not be created: the mount table " +
                        pathToUtf8(roots.mountinfo) + " cannot be read");
    return std::make_shared<DaSession>(roots);
}

// Replaces any earlier veto. An unmount that is already running keeps the copy it started with.
void installMountVeto(DaSession& session, MountVeto veto) { session.veto_ = std::move(veto); }

HeldDisk::HeldDisk(std::shared_ptr<DaSession> session, std::string name, std::filesystem::path devicePath,
                   std::uint64_t deviceNumber)
    : session_(std::move(session)),
      name_(std::move(name)),
      devicePath_(std::move(devicePath)),
      deviceNumber_(deviceNumber) {}

// Closing the descriptor gives up the claim; a disk that was never claimed holds -1 and nothing
// happens.
HeldDisk::~HeldDisk() { closeDescriptor(descriptor_); }

// Takes ownership of the descriptor and drops an earlier claim first.
void HeldDisk::adoptClaim(int descriptor) {
    closeDescriptor(descriptor_);
    descriptor_ = descriptor;
}

// Gives nullptr when the name is unknown, its number cannot be read, or the path does not lead to
// a block device with that number.
std::unique_ptr<HeldDisk> openDisk(const std::shared_ptr<DaSession>& session, const std::string& name) {
    const auto node = sysdisk::blockNodeByName(name, session->roots());
    if (!node) return nullptr;
    const auto number = sysfsDeviceNumber(*node);
    const auto path = sysdisk::devicePathForName(name, session->roots());
    struct stat st {};
    // The number from sysfs must match the node's own, so a stale or replaced node under the same
    // name is not accepted.
    if (!number || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != *number)
        return nullptr;
    return std::make_unique<HeldDisk>(session, name, path, static_cast<std::uint64_t>(*number));
}

DaResult claimDisk(HeldDisk& disk, std::chrono::milliseconds timeout) {
    // The work gets copies of all it needs, because after a time-out it runs on while the HeldDisk
    // may already be destroyed.
    const auto completion = startDaRequest(
        [roots = disk.session()->roots(), name = disk.name(), path = disk.devicePath(),
         number = static_cast<dev_t>(disk.deviceNumber())] { return claimWork(roots, name, path, number); });
    DaResult result;
    result.ok = awaitDa(completion, timeout, result.message, result.status);
    // Taken only on success; from here on the HeldDisk closes the descriptor.
    if (result.ok) disk.adoptClaim(completion->takeDescriptor());
    return result;
}

DaResult unmountDisk(const DaSession& session, const std::string& name, std::chrono::milliseconds timeout) {
    // Copied for the worker, which may outlast the session. Without a veto, unmountWork treats
    // just the mounts of the named device itself as its own.
    std::optional<MountVeto> veto;
    if (session.veto() != nullptr) veto = *session.veto();
    const auto completion = startDaRequest(
        [roots = session.roots(), name, veto = std::move(veto)] { return unmountWork(roots, name, veto); });
    DaResult result;
    result.ok = awaitDa(completion, timeout, result.message, result.status);
    return result;
}

// Collects reasons for an error text. An empty list means that nothing was found, not that the
// device is free: an unknown name gives one too, and unreadable tables count as empty.
std::vector<std::string> findExclusiveUseBlockers(const sysdisk::Roots& roots, const std::string& name,
                                                  bool includeMounts) {
    std::vector<std::string> phrases;
    const auto node = sysdisk::blockNodeByName(name, roots);
    if (!node) return phrases;
    std::vector<sysdisk::BlockNode> devices{*node};
    // A whole disk cannot be opened exclusively while one of its partitions is in use, so the
    // partitions are searched as well.
    if (!node->isPartition) {
        const auto partitions = sysdisk::partitionsOf(*node);
        devices.insert(devices.end(), partitions.begin(), partitions.end());
    }
    std::vector<ResolvedMount> mounts;
    if (includeMounts) mounts = readResolvedMounts(roots).value_or(std::vector<ResolvedMount>{});
    std::vector<std::string> swapDevices;
    // Swap files that do not resolve to a block device are left out, and the rest are compared by
    // kernel name, so different paths to one device match.
    for (const auto& file : sysdisk::readSwapAreas(roots).value_or(std::vector<std::string>{}))
        if (const auto swapNode = sysdisk::blockNodeFromDevicePath(file, roots))
            swapDevices.push_back(swapNode->name);

    for (const auto& device : devices) {
        for (const auto& mount : mounts)
            if (mount.device == device.name)
                phrases.push_back(device.name + " is mounted at " + mount.entry.mountPoint);
        if (std::find(swapDevices.begin(), swapDevices.end(), device.name) != swapDevices.end())
            phrases.push_back(device.name + " is in use as swap");
        // sysfs lists here the devices built on top of this one, such as dm-0 over an encrypted or
        // logical volume; they keep it in use without any mount of its own.
        const auto holders = sysdisk::listFolderNames(device.path / "holders");
        if (holders && !holders->empty()) {
            std::string list;
            for (const auto& holder : *holders) list += (list.empty() ? "" : ", ") + holder;
            phrases.push_back(device.name + " is held by " + list);
        }
    }
    return phrases;
}

}  // namespace tvn
