#include "verify/mount_folder.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "util/durable.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/folder_walk.h"
#include "util/invoking_user_access.h"
#include "util/log.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRuntimeFolderName = "tolvane";

FileDescriptor openChildFolder(int parentFd, const std::string& name) {
    return FileDescriptor(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The runtime folder logind makes for a user: theirs alone.
bool isPrivateFolderOf(int fd, const MountOwner& owner) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner.uid &&
           (info.st_mode & 077) == 0;
}

// "tolvane" inside the runtime folder, made for the owner when missing.
OpenFolder openRuntimeMountFolder(int runtimeFd, const fs::path& runtime, const MountOwner& owner) {
    const fs::path path = runtime / kRuntimeFolderName;
    if (::mkdirat(runtimeFd, kRuntimeFolderName, 0700) != 0 && errno != EEXIST)
        throwLastSystemError("cannot create " + pathToUtf8(path));
    FileDescriptor fd = openChildFolder(runtimeFd, kRuntimeFolderName);
    if (!fd.isOpen())
        throwLastSystemError("cannot open " + pathToUtf8(path) + " (it must be a folder, not a link)");
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwLastSystemError("cannot examine " + pathToUtf8(path));
    if (info.st_uid != owner.uid)
        throw ToolError(pathToUtf8(path) + " belongs to another user; remove it and mount again");
    return {std::move(fd), path, FileDescriptor(), {}};
}

// A new private folder of the owner's in the open folder; refused, and gone
// again, when the filesystem there does not keep it the owner's alone.
OpenFolder makePrivateFolder(FileDescriptor parentFd, const fs::path& parent, const MountOwner& owner) {
    const std::string name = makeRandomFolder(parentFd.get(), parent, kPrivateMountFolderPrefix, 0700);
    FileDescriptor fd = openChildFolder(parentFd.get(), name);
    if (!fd.isOpen()) {
        const int error = errno;
        ::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR);
        throwSystemError(static_cast<unsigned>(error), "cannot open " + pathToUtf8(parent / name));
    }
    // Made 0700; a filesystem that shows every folder open for reading (FAT)
    // still keeps others from changing it.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || info.st_uid != owner.uid || (info.st_mode & 022) != 0) {
        ::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR);
        throw ToolError(mountFolderNotPrivateMessage(parent));
    }
    return {std::move(fd), parent / name, std::move(parentFd), name};
}

}  // namespace

std::string randomHex() {
    std::random_device device("/dev/urandom");
    const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

MountOwner mountOwner() {
    if (isRunningElevated()) {
        const InvokingUser& user = invokingUser();
        if (user.known) return {user.uid, user.gid};
    }
    return {static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid())};
}

int openFolderWithoutLinks(const fs::path& path) {
    if (!path.is_absolute()) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    for (const fs::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(fd);
        if (next < 0) {
            errno = error;
            return -1;
        }
        fd = next;
    }
    return fd;
}

std::string makeRandomFolder(int parentFd, const fs::path& parentPath, const std::string& prefix,
                             unsigned mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = prefix + randomHex();
        if (::mkdirat(parentFd, name.c_str(), static_cast<mode_t>(mode)) == 0) return name;
        if (errno != EEXIST)
            throwLastSystemError("cannot create a private folder in " + pathToUtf8(parentPath));
    }
    throw ToolError("cannot create a private folder in " + pathToUtf8(parentPath) +
                    ": every name tried exists");
}

OpenFolder openDefaultMountFolder(const MountOwner& owner, const fs::path& runtimeRoot,
                                  const fs::path& temporary) {
    // Made as the one the mount is for: theirs by creation.
    const InvokingUserFileAccess asUser;
    const fs::path runtime = runtimeRoot / std::to_string(owner.uid);
    const FileDescriptor runtimeFd(openFolderWithoutLinks(runtime));
    if (runtimeFd.isOpen() && isPrivateFolderOf(runtimeFd.get(), owner))
        return openRuntimeMountFolder(runtimeFd.get(), runtime, owner);

    // No runtime folder of the owner's: a private folder of theirs in the temporary folder.
    std::error_code ec;
    const fs::path root = fs::canonical(temporary, ec);
    if (ec) throw ToolError("cannot use the temporary folder " + pathToUtf8(temporary) + ": " + ec.message());
    FileDescriptor rootFd(openFolderWithoutLinks(root));
    if (!rootFd.isOpen()) throwLastSystemError("cannot open the temporary folder " + pathToUtf8(root));
    return makePrivateFolder(std::move(rootFd), root, owner);
}

OpenFolder openGivenMountFolder(const fs::path& folder, const MountOwner& owner) {
    // Reached, and the private folder made, as the user it is for: a folder
    // that user could not create files in refuses it, and a link on the way
    // never leads a root mount where that user could not go.
    const InvokingUserFileAccess asUser;
    ensureDirectory(folder);
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (ec) throw ToolError("cannot use temporary folder " + pathToUtf8(folder) + ": " + ec.message());
    FileDescriptor fd(openFolderWithoutLinks(real));
    if (!fd.isOpen()) throwLastSystemError("cannot use temporary folder " + pathToUtf8(folder));
    return makePrivateFolder(std::move(fd), real, owner);
}

void removePrivateFolderIfEmpty(const OpenFolder& folder) {
    if (!folder.parentFd.isOpen()) return;
    try {
        const InvokingUserFileAccess asUser;
        ::unlinkat(folder.parentFd.get(), folder.name.c_str(), AT_REMOVEDIR);
    } catch (const ToolError&) {
        // Without the user's rights it is left for them, as a folder not empty is.
    }
}

void unmountVolumeFolders(int folderFd, const fs::path& folderPath, const std::string& device) {
    const RootFileAccess asRoot;
    for (unsigned index = 1; index <= kMaxVolumeFolders; ++index) {
        const std::string name = kVolumeFolderPrefix + std::to_string(index);
        struct stat info {};
        if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Through the held folder: only root changes what is in it, so the name
        // inside leads to the mount point mount made there.
        const std::string target = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
        const std::string shown = pathToUtf8(folderPath / name);
        for (;;) {
            if (::umount2(target.c_str(), UMOUNT_NOFOLLOW) == 0) continue;
            const int error = errno;
            if (error == EINVAL || error == ENOENT) break;  // nothing (more) mounted there
            if (error != EBUSY) throwSystemError(static_cast<unsigned>(error), "cannot unmount " + shown);
            logWarn("the loop device reports " + device +
                    " busy; forcing the detach of the read-only volume");
            if (::umount2(target.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
                throwLastSystemError("cannot unmount " + shown);
        }
        ::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR);
    }
}

void settleMountFolder(int baseFd, const std::string& folderName, int folderFd) {
    try {
        {
            // Only when the name still leads to this folder: the user may have moved it.
            const InvokingUserFileAccess asUser;
            struct stat named {};
            struct stat held {};
            if (::fstatat(baseFd, folderName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                ::fstat(folderFd, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
                ::unlinkat(baseFd, folderName.c_str(), AT_REMOVEDIR) == 0)
                return;
        }
        struct stat base {};
        if (::fstat(baseFd, &base) != 0 || base.st_uid == 0) return;
        const RootFileAccess asRoot;
        walkFolderTree(
            folderFd,
            [&](const FolderWalkEntry& entry) {
                if (S_ISREG(entry.status.st_mode) || S_ISDIR(entry.status.st_mode))
                    ::fchownat(entry.folderFd, std::string(entry.name).c_str(), base.st_uid, base.st_gid,
                               AT_SYMLINK_NOFOLLOW);
            },
            [](std::string_view, int) {});
        ::fchown(folderFd, base.st_uid, base.st_gid);
    } catch (const ToolError& error) {
        logWarn(error.what());
    }
}

std::string mountFolderNotPrivateMessage(const fs::path& folder) {
    return "temporary folder " + pathToUtf8(folder) +
           " cannot keep the mount's folders private (its filesystem does not keep the owner and mode they "
           "are made with); choose another folder with --temp FOLDER";
}

}  // namespace tvn
