#include "verify/mount_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "util/durable.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/invoking_user_access.h"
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

void handOver(int fd, const fs::path& path, const MountOwner& owner) {
    if (::geteuid() != 0) return;
    if (::fchown(fd, owner.uid, owner.gid) != 0)
        throwLastSystemError("cannot hand " + pathToUtf8(path) + " to you");
}

// "tolvane" inside the runtime folder, made for the owner when missing.
OpenFolder openRuntimeMountFolder(int runtimeFd, const fs::path& runtime, const MountOwner& owner) {
    const fs::path path = runtime / kRuntimeFolderName;
    const bool made = ::mkdirat(runtimeFd, kRuntimeFolderName, 0700) == 0;
    if (!made && errno != EEXIST) throwLastSystemError("cannot create " + pathToUtf8(path));
    FileDescriptor fd = openChildFolder(runtimeFd, kRuntimeFolderName);
    if (!fd.isOpen())
        throwLastSystemError("cannot open " + pathToUtf8(path) + " (it must be a folder, not a link)");
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwLastSystemError("cannot examine " + pathToUtf8(path));
    if (made || (info.st_uid == 0 && owner.uid != 0)) {
        handOver(fd.get(), path, owner);
    } else if (info.st_uid != owner.uid) {
        throw ToolError(pathToUtf8(path) + " belongs to another user; remove it and mount again");
    }
    return {std::move(fd), path};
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
    const fs::path runtime = runtimeRoot / std::to_string(owner.uid);
    const FileDescriptor runtimeFd(openFolderWithoutLinks(runtime));
    if (runtimeFd.isOpen() && isPrivateFolderOf(runtimeFd.get(), owner))
        return openRuntimeMountFolder(runtimeFd.get(), runtime, owner);

    // No runtime folder of the owner's: a private folder of theirs in the temporary folder.
    std::error_code ec;
    const fs::path root = fs::canonical(temporary, ec);
    if (ec) throw ToolError("cannot use the temporary folder " + pathToUtf8(temporary) + ": " + ec.message());
    const FileDescriptor rootFd(openFolderWithoutLinks(root));
    if (!rootFd.isOpen()) throwLastSystemError("cannot open the temporary folder " + pathToUtf8(root));
    const std::string name = makeRandomFolder(rootFd.get(), root, kPrivateMountFolderPrefix, 0700);
    FileDescriptor fd = openChildFolder(rootFd.get(), name);
    if (!fd.isOpen()) throwLastSystemError("cannot open " + pathToUtf8(root / name));
    handOver(fd.get(), root / name, owner);
    return {std::move(fd), root / name, true};
}

OpenFolder openGivenMountFolder(const fs::path& folder, const MountOwner& owner) {
    fs::path real;
    FileDescriptor fd;
    {
        // Reached as the user it is for: a link on the way never leads a root
        // mount into a folder that user could not enter.
        const InvokingUserFileAccess asUser;
        ensureDirectory(folder);
        std::error_code ec;
        real = fs::canonical(folder, ec);
        if (ec) throw ToolError("cannot use temporary folder " + pathToUtf8(folder) + ": " + ec.message());
        fd.reset(openFolderWithoutLinks(real));
        if (!fd.isOpen()) throwLastSystemError("cannot use temporary folder " + pathToUtf8(folder));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throwLastSystemError("cannot use temporary folder " + pathToUtf8(folder));
    const bool ownerOk = info.st_uid == ::geteuid() || info.st_uid == 0 || info.st_uid == owner.uid;
    const bool othersCannotRename =
        (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0;
    if (!ownerOk || !othersCannotRename)
        throw ToolError("temporary folder " + pathToUtf8(folder) +
                        " must be a folder owned by root or by you that others cannot write to");
    return {std::move(fd), real};
}

}  // namespace tvn
