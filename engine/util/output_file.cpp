#include "util/output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "util/crc32c.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/invoking_user_access.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

std::filesystem::path parentOf(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

bool entryStatus(int folder, const std::string& name, struct stat& st) {
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

[[noreturn]] void refuseExisting(const std::filesystem::path& path, const struct stat& st,
                                 std::string_view replaceOption) {
    const std::string shown = pathToUtf8(path);
    const std::string option(replaceOption);
    if (S_ISLNK(st.st_mode))
        throw ToolError("refusing to write " + shown +
                        ": a symbolic link is in its place (remove it, or pass " + option +
                        " to replace the link itself)");
    if (S_ISDIR(st.st_mode)) throw ToolError("refusing to write " + shown + ": it is a folder");
    throw ToolError("refusing to write " + shown + ": it already exists (pass " + option + " to replace it)");
}

// The unfinished file beside the output, held under an exclusive lock for as long
// as a run writes it. One left by a run that was killed (nobody holds its lock)
// is removed; one that another run is still writing is refused.
FileDescriptor createPartial(int folder, const std::string& name, const std::filesystem::path& shown,
                             unsigned mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        FileDescriptor fd(::openat(folder, name.c_str(), kCreateFlags, static_cast<mode_t>(mode)));
        if (!fd.isOpen() && errno != EEXIST) throwLastSystemError("cannot create " + pathToUtf8(shown));
        if (!fd.isOpen()) {
            FileDescriptor left(
                ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
            struct stat st {};
            if (!left.isOpen() || ::fstat(left.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
                if (!left.isOpen() && errno == ENOENT) continue;
                throw ToolError("refusing to write beside " + pathToUtf8(shown) +
                                ": something other than an unfinished output is in its place");
            }
            if (::flock(left.get(), LOCK_EX | LOCK_NB) != 0)
                throw ToolError("another run is writing " + pathToUtf8(shown) + " now");
            struct stat now {};
            if (entryStatus(folder, name, now) && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
                ::unlinkat(folder, name.c_str(), 0) != 0)
                throwLastSystemError("cannot remove the unfinished " + pathToUtf8(shown));
            continue;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Another run may have taken the name between the create and the lock.
        struct stat ours {};
        struct stat now {};
        if (::fstat(fd.get(), &ours) == 0 && entryStatus(folder, name, now) && now.st_dev == ours.st_dev &&
            now.st_ino == ours.st_ino)
            return fd;
    }
    throw ToolError("another run is writing " + pathToUtf8(shown) + " now");
}

// rename(2) that never replaces: the name may have been taken since the check.
int renameWithoutReplacing(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A filesystem without the flag: a hard link is just as exclusive.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
        ::unlinkat(folder, from.c_str(), 0);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    // Nor hard links (FAT, many FUSE and shared folders): look, then rename. Only
    // a name taken in between is replaced, which beats losing a finished output.
    struct stat st {};
    if (entryStatus(folder, to, st)) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string nameWithSuffix(std::string_view name, std::string_view suffix, std::size_t limit) {
    constexpr std::size_t kTagBytes = 9;  // "~" and eight hexadecimal digits
    if (name.size() + suffix.size() <= limit) return std::string(name) + std::string(suffix);
    std::size_t keep = limit > suffix.size() + kTagBytes ? limit - suffix.size() - kTagBytes : 0;
    keep = std::min(keep, name.size());
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    static constexpr char kHex[] = "0123456789abcdef";
    const std::uint32_t sum = crc32c(name.data(), name.size());
    std::string out(name.substr(0, keep));
    out += '~';
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(sum >> shift) & 0xF];
    out += suffix;
    return out;
}

std::size_t folderNameLimit(int folderFd) {
    const long limit = ::fpathconf(folderFd, _PC_NAME_MAX);
    return limit > 0 && limit < NAME_MAX ? static_cast<std::size_t>(limit) : NAME_MAX;
}

std::size_t folderNameLimit(const std::filesystem::path& folder) {
    refuseNamedPathInRootScope(folder);
    const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return limit > 0 && limit < NAME_MAX ? static_cast<std::size_t>(limit) : NAME_MAX;
}

std::filesystem::path partialOutputPath(const std::filesystem::path& path) {
    const std::filesystem::path parent = parentOf(path);
    return path.parent_path() /
           nameWithSuffix(path.filename().native(), kPartialOutputSuffix, folderNameLimit(parent));
}

OutputFile::OutputFile(const std::filesystem::path& path, ExistingOutput existing,
                       std::string_view replaceOption, unsigned mode)
    : path_(path), existing_(existing), replaceOption_(replaceOption) {
    refuseNamedPathInRootScope(path);
    if (path.filename().empty() || path.filename() == "." || path.filename() == "..")
        throw ToolError("refusing to write " + pathToUtf8(path) + ": it does not name a file");
    name_ = path.filename().native();
    // The folder as its user reaches it: a root run never follows a link there
    // into a folder that user could not write to.
    const InvokingUserFileAccess asUser;
    const std::filesystem::path parent = parentOf(path);
    folder_.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_.isOpen()) throwLastSystemError("cannot open the folder " + pathToUtf8(parent));
    const std::size_t nameLimit = folderNameLimit(folder_.get());
    // Refused before any work, not at the rename after it.
    if (name_.size() > nameLimit) throwSystemError(ENAMETOOLONG, "cannot create " + pathToUtf8(path));
    partialName_ = nameWithSuffix(name_, kPartialOutputSuffix, nameLimit);
    const std::filesystem::path partialPath = path.parent_path() / partialName_;
    struct stat st {};
    if (entryStatus(folder_.get(), name_, st) && (existing == ExistingOutput::refuse || S_ISDIR(st.st_mode)))
        refuseExisting(path, st, replaceOption);
    fd_ = createPartial(folder_.get(), partialName_, partialPath, mode);
    if (::fstat(fd_.get(), &st) != 0) {
        const int error = errno;
        discard();
        throwSystemError(static_cast<unsigned>(error), "cannot inspect " + pathToUtf8(partialPath));
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
}

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

void OutputFile::commit() {
    if (committed_) return;
    try {
        if (::fsync(fd_.get()) != 0) throwLastSystemError("cannot flush " + pathToUtf8(path_));
        const InvokingUserFileAccess asUser;
        struct stat now {};
        if (!entryStatus(folder_.get(), partialName_, now) || now.st_dev != device_ || now.st_ino != inode_)
            throw ToolError("cannot put " + pathToUtf8(path_) + " in place: its unfinished file was moved");
        if (existing_ == ExistingOutput::replace) {
            if (::renameat(folder_.get(), partialName_.c_str(), folder_.get(), name_.c_str()) != 0)
                throwLastSystemError("cannot put " + pathToUtf8(path_) + " in place");
        } else if (const int error = renameWithoutReplacing(folder_.get(), partialName_, name_); error != 0) {
            if (error == EEXIST && entryStatus(folder_.get(), name_, now))
                refuseExisting(path_, now, replaceOption_);
            throwSystemError(static_cast<unsigned>(error), "cannot put " + pathToUtf8(path_) + " in place");
        }
        // Closed only now: the lock kept another run off the unfinished file until here.
        if (!fd_.close()) throwLastSystemError("cannot write " + pathToUtf8(path_));
    } catch (...) {
        discard();
        throw;
    }
    committed_ = true;
    (void)::fsync(folder_.get());
}

void OutputFile::discard() noexcept {
    struct stat st {};
    // Only the file this object made: a user may have put something else there since.
    if (folder_.isOpen() && entryStatus(folder_.get(), partialName_, st) && st.st_dev == device_ &&
        st.st_ino == inode_) {
        try {
            const InvokingUserFileAccess asUser;
            ::unlinkat(folder_.get(), partialName_.c_str(), 0);
        } catch (...) {
        }
    }
    fd_.reset();
}

}  // namespace tvn
