#include "util/archive_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/archive_folder.h"
#include "util/errors.h"
#include "util/invoking_user_access.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// Whether the kernel lets a user make a hard link only to a file that user
// owns or may read and write (fs.protected_hardlinks).
bool kernelProtectsHardLinks() {
    static const bool protectedLinks = [] {
        const FileDescriptor fd(::open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC));
        char value = '0';
        return fd.isOpen() && ::read(fd.get(), &value, 1) == 1 && value == '1';
    }();
    return protectedLinks;
}

// A write through a second hard link changes a file elsewhere. A read through
// one shows nothing its maker could not read while the kernel protects hard
// links; without that protection a root run reads none.
bool refusesHardLinks(int flags) {
    return opensForWriting(flags) || (::geteuid() == 0 && !kernelProtectsHardLinks());
}

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
    throw ToolError("refusing to open " + pathToUtf8(path) + ": " + why);
}

// The archive folder as the caller named it; a link there is the caller's choice.
// A folder inside the bound archive folder is reached from its descriptor, and
// is written only while the archive folder's name still leads to it.
FileDescriptor openFolder(const std::filesystem::path& directory, bool forWriting) {
    const std::filesystem::path shown = directory.empty() ? std::filesystem::path(".") : directory;
    refuseNamedPathInRootScope(shown);
    if (const ArchiveFolder* bound = boundArchiveFolder()) {
        if (const auto relative = bound->relativeOf(shown)) {
            if (forWriting) bound->requireStillNamed();
            return bound->openFolderBelow(*relative);
        }
    }
    FileDescriptor fd(::open(shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isOpen()) throwLastSystemError("cannot open the folder " + pathToUtf8(shown));
    return fd;
}

}  // namespace

std::string archiveRelativePathProblem(const std::filesystem::path& relative) {
    const std::string& text = relative.native();
    if (text.empty()) return "it is empty";
    if (relative.is_absolute() || text.front() == '/') return "it is not a relative path";
    if (text.back() == '/') return "it ends with a folder separator";
    if (text.find('\0') != std::string::npos) return "it contains a NUL byte";
    for (const std::filesystem::path& part : relative) {
        if (part.empty()) return "it has an empty component";
        if (part == "." || part == "..") return "it has a \".\" or \"..\" component";
    }
    return {};
}

std::optional<FileDescriptor> tryOpenArchiveFile(const std::filesystem::path& archiveDirectory,
                                                 const std::filesystem::path& relative, int flags,
                                                 unsigned mode) {
    const std::filesystem::path full = archiveDirectory / relative;
    if (const std::string problem = archiveRelativePathProblem(relative); !problem.empty())
        refuse(full, problem);
    std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
    FileDescriptor folder = openFolder(archiveDirectory, opensForWriting(flags));
    std::filesystem::path reached = archiveDirectory;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        reached /= parts[i];
        // O_PATH with O_NOFOLLOW opens a link itself, so fstat tells it apart.
        FileDescriptor next(::openat(folder.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isOpen()) {
            if (errno == ENOENT && (flags & O_CREAT) == 0) return std::nullopt;
            throwLastSystemError("cannot open " + pathToUtf8(full));
        }
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) throwLastSystemError("cannot inspect " + pathToUtf8(reached));
        if (S_ISLNK(st.st_mode)) refuse(full, pathToUtf8(reached) + " is a symbolic link");
        if (!S_ISDIR(st.st_mode)) refuse(full, pathToUtf8(reached) + " is not a folder");
        folder = std::move(next);
    }
    // A device node is never opened (an open alone can act on a device); the
    // check after the open still covers a file swapped in meanwhile.
    struct stat before {};
    if (::fstatat(folder.get(), parts.back().c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(before.st_mode) && !S_ISLNK(before.st_mode))
        refuse(full, "it is not an ordinary file");
    FileDescriptor fd(::openat(folder.get(), parts.back().c_str(),
                               flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                               static_cast<mode_t>(mode)));
    if (!fd.isOpen()) {
        const int error = errno;
        if (error == ENOENT && (flags & O_CREAT) == 0) return std::nullopt;
        if (error == ELOOP) refuse(full, "it is a symbolic link");
        throwSystemError(static_cast<unsigned>(error), "cannot open " + pathToUtf8(full));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throwLastSystemError("cannot inspect " + pathToUtf8(full));
    if (!S_ISREG(st.st_mode)) refuse(full, "it is not an ordinary file");
    // 0 is a file renamed over since the open, which leads nowhere else.
    if (st.st_nlink > 1 && refusesHardLinks(flags)) refuse(full, "it has a second hard link");
    // Only the open must not block; reads and writes wait as usual.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

FileDescriptor openArchiveFile(const std::filesystem::path& archiveDirectory,
                               const std::filesystem::path& relative, int flags, unsigned mode) {
    std::optional<FileDescriptor> fd = tryOpenArchiveFile(archiveDirectory, relative, flags, mode);
    if (!fd) throwSystemError(ENOENT, "cannot open " + pathToUtf8(archiveDirectory / relative));
    return std::move(*fd);
}

std::optional<std::string> readArchiveFileIfPresent(const std::filesystem::path& archiveDirectory,
                                                    const std::filesystem::path& relative,
                                                    std::uint64_t limit) {
    const std::optional<FileDescriptor> fd = tryOpenArchiveFile(archiveDirectory, relative);
    if (!fd) return std::nullopt;
    const std::filesystem::path full = archiveDirectory / relative;
    const auto tooLarge = [&] {
        return ToolError(pathToUtf8(full) + " is larger than " + std::to_string(limit) +
                         " bytes, more than this file ever holds");
    };
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) throwLastSystemError("cannot inspect " + pathToUtf8(full));
    if (static_cast<std::uint64_t>(st.st_size) > limit) throw tooLarge();
    // The size is only a first guess: the file may grow while it is read.
    BoundedFileRead read = readRestBounded(fd->get(), limit);
    if (read.error != 0)
        throwSystemError(static_cast<unsigned>(read.error), "cannot read " + pathToUtf8(full));
    if (read.tooLarge) throw tooLarge();
    return std::move(read.bytes);
}

}  // namespace tvn
