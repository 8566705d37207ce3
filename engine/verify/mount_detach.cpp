// unmount: undoes what mount attached for the user who asks, and nothing else.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "sources/sysdisk/sysfs.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/invoking_user_access.h"
#include "util/log.h"
#include "util/system.h"
#include "util/text.h"
#include "verify/loop_devices.h"
#include "verify/mount_archive.h"
#include "verify/mount_folder.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

bool isGeneratedMountImage(const fs::path& path) {
    return path.extension() == ".img" && pathToUtf8(path.filename()).rfind(kMountImagePrefix, 0) == 0;
}

// The device number of the block device `path` leads to, looked at with the
// rights of the user who asks; nothing when it leads to anything else or nowhere.
std::optional<dev_t> blockDeviceAt(const std::string& path) {
    const InvokingUserFileAccess asUser;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return st.st_rdev;
}

std::string notAttachedMessage(const std::string& path) {
    return "no attached disk image is backed by " + path +
           " (no loop device lists it); pass the image path `mount` printed or the /dev/loopN it attached";
}

std::string notMountedForYou(const std::string& path, const std::string& reason) {
    return path + " is not a disk image that Tolvane's `mount` attached for you (" + reason +
           "); refusing to detach it. Use losetup and umount for anything else.";
}

// An image mount made, reached as the user who asks: the folder it was made
// in (the user's), the root-owned folder made for the image inside it, and
// the image's status. Every later step goes through these descriptors.
struct MountedFiles {
    fs::path image;       // as asked for, for messages
    fs::path folderPath;  // the folder made for the image, where it is now
    FileDescriptor folderFd;
    fs::path basePath;  // the folder that holds it
    FileDescriptor baseFd;
    std::string folderName;
    std::string imageName;
    struct stat imageStatus {};
};

// Opens the image's folders with the rights of the user who asks (a root run
// without one is that user itself), so a path that user could not reach is
// refused. `shown` names the request in refusals. Throws ToolError.
MountedFiles reachAsUser(const fs::path& image, const std::string& shown) {
    MountedFiles files;
    files.image = image;
    files.imageName = image.filename().string();
    const auto unreachable = [&](int error) {
        if (error == ENOENT || error == ENOTDIR) throw ToolError(notAttachedMessage(shown));
        throw ToolError(notMountedForYou(
            shown, "you cannot reach it: " + describeSystemError(static_cast<unsigned>(error))));
    };
    {
        // The path as the user would follow it; from the folder on, nothing by name.
        const InvokingUserFileAccess asUser;
        const fs::path folder = image.has_parent_path() ? image.parent_path() : fs::path(".");
        files.folderFd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!files.folderFd.isOpen()) unreachable(errno);
        files.baseFd.reset(::openat(files.folderFd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!files.baseFd.isOpen()) unreachable(errno);
        if (::fstatat(files.folderFd.get(), files.imageName.c_str(), &files.imageStatus,
                      AT_SYMLINK_NOFOLLOW) != 0)
            unreachable(errno);
    }
    // Where the folder really is, for its name in the base folder and for messages.
    std::error_code ec;
    files.folderPath = fs::read_symlink("/proc/self/fd/" + std::to_string(files.folderFd.get()), ec);
    if (ec || !files.folderPath.is_absolute()) throw ToolError(notAttachedMessage(shown));
    files.folderName = files.folderPath.filename().string();
    files.basePath = files.folderPath.parent_path();
    return files;
}

// Whether the files are what mount makes for this user: a root-owned image
// named as mount names them, with a single name, in a folder only root may
// change, which lies in a folder of the user's. Throws the refusal.
void requireMadeByMount(const MountedFiles& files, const std::string& shown) {
    if (!isGeneratedMountImage(files.image))
        throw ToolError(notMountedForYou(shown, "its name is not one mount gives, tvn-mount-*.img"));
    struct stat base {};
    struct stat folder {};
    if (::fstat(files.baseFd.get(), &base) != 0 || ::fstat(files.folderFd.get(), &folder) != 0)
        throwLastSystemError("cannot examine " + pathToUtf8(files.folderPath));
    const InvokingUser& user = invokingUser();
    if (isRunningElevated() && user.known && base.st_uid != user.uid)
        throw ToolError(notMountedForYou(shown, "it does not lie in a folder of yours"));
    const struct stat& image = files.imageStatus;
    if (!S_ISREG(image.st_mode) || image.st_nlink != 1 || image.st_uid != 0 || folder.st_uid != 0 ||
        (folder.st_mode & 022) != 0)
        throw ToolError(notMountedForYou(shown,
                                         "it is not an image in a folder only root may change, as "
                                         "mount makes them"));
}

// Deletes the image the loop devices read: only that file, checked again by
// its device and inode numbers through the held folder.
void removeImage(const MountedFiles& files) {
    const RootFileAccess asRoot;
    struct stat now {};
    const bool same =
        ::fstatat(files.folderFd.get(), files.imageName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == files.imageStatus.st_dev && now.st_ino == files.imageStatus.st_ino;
    if (!same) {
        logWarn("Detached image but did not remove temp file " + pathToUtf8(files.image) +
                ": the file at that path is no longer the image that was attached");
        return;
    }
    if (::unlinkat(files.folderFd.get(), files.imageName.c_str(), 0) != 0) {
        logWarn("Detached image but failed to remove temp file " + pathToUtf8(files.image) + ": " +
                describeSystemError(static_cast<unsigned>(errno)));
        return;
    }
    logInfo("Removed temp image file " + pathToUtf8(files.image));
}

// The private folder mount made for the user in the temporary folder or in a
// folder given with --temp goes once empty, with the user's rights.
void removeEmptyPrivateBase(const MountedFiles& files) {
    if (files.basePath.filename().string().rfind(kPrivateMountFolderPrefix, 0) != 0) return;
    try {
        const InvokingUserFileAccess asUser;
        const FileDescriptor parent(
            ::open(files.basePath.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat named {};
        struct stat held {};
        // Only the folder held here, when the name still leads to it.
        if (parent.isOpen() &&
            ::fstatat(parent.get(), files.basePath.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fstat(files.baseFd.get(), &held) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            ::unlinkat(parent.get(), files.basePath.filename().c_str(), AT_REMOVEDIR);
    } catch (const ToolError&) {
        // Left for the user, as a folder that is not empty is.
    }
}

}  // namespace

void detachVhd(const std::string& path) {
    fs::path image;
    std::string wholeDevice;
    // What the path is decides, not how it is spelled: an image may lie in a
    // folder under /dev (a tmpfs such as /dev/shm), and a device may be named
    // by a link anywhere.
    if (const std::optional<dev_t> device = blockDeviceAt(path)) {
        const std::optional<sysdisk::BlockNode> node =
            sysdisk::blockNodeByDevNumber(::major(*device), ::minor(*device), sysdisk::Roots{});
        if (node) wholeDevice = wholeLoopName(node->wholeName);
        if (!wholeDevice.empty()) image = loopBackingFile(wholeDevice);
        if (image.empty() || !isGeneratedMountImage(image))
            throw ToolError(
                path +
                " is not a disk image that Tolvane's `mount` attached (the loop device lists no "
                "tvn-mount-*.img behind it); refusing to detach a device that may be a real disk. Use "
                "losetup and umount for anything else.");
    } else {
        image = utf8ToPath(path);
    }
    const MountedFiles files = reachAsUser(image, path);
    const std::vector<HeldLoop> loops = loopsReading(files.imageStatus);
    if (loops.empty()) throw ToolError(notAttachedMessage(path));
    requireMadeByMount(files, path);
    if (!wholeDevice.empty() && std::none_of(loops.begin(), loops.end(),
                                             [&](const HeldLoop& loop) { return loop.name == wholeDevice; }))
        throw ToolError(
            notMountedForYou(path, "the loop device no longer reads the image its name leads to"));

    unmountVolumeFolders(files.folderFd.get(), files.folderPath, "/dev/" + loops.front().name);
    for (const HeldLoop& loop : loops) {
        detachHeldLoop(loop);
        logInfo("Detached /dev/" + loop.name);
    }
    removeImage(files);
    settleMountFolder(files.baseFd.get(), files.folderName, files.folderFd.get());
    removeEmptyPrivateBase(files);
}

}  // namespace tvn
